// What the start of a harness session needs, worked out from its adapter's
// manifest alone: the argument list, the injected environment and the
// translation program (`prepare_harness_spawn`), and fresh session ids.
//
// Nothing here starts a process, reads a file or logs: the bring-up path
// hands the prepared spawn to the session broker unchanged, and the broker
// finds the program.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::runtime {

struct Manifest;

// The three things a harness session's spawn request carries.
struct PreparedSpawn {
  // The rendered argument list, never empty; the first is the program as
  // the manifest writes it, not resolved against any folder.
  std::vector<std::string> tokens;
  // One entry per `[env]` entry with direction `inject` and a value, the
  // value rendered; ordered by name.
  std::map<std::string, std::string, std::less<>> env;
  // The `[message-idle-translation-binary]` path as written, if any.
  std::optional<std::string> translation_binary;

  friend bool operator==(const PreparedSpawn&, const PreparedSpawn&) = default;
};

// `PreparedSpawn { tokens: [...], env: {...}, translation_binary: None }`.
std::string debug_form(const PreparedSpawn& spawn);

// Prepares the session of a harness adapter: the `[session.resume]` role
// when resuming and declared, else `[session.self]`; its command and the
// injected values rendered with the variables "id" and "session_name" (both
// the endpoint id), "adapter_name" and "session_id". The first failure is a
// message for the user: the adapter is not a harness, no role to bring up,
// a placeholder without a value (the command's before any value's; values
// in name order), or a command that renders to no argument.
[[nodiscard]] std::expected<PreparedSpawn, std::string> prepare_harness_spawn(
    std::string_view endpoint_id, std::string_view adapter_name, std::string_view session_id,
    const Manifest& manifest, bool resume);

// A new session id: 16 lower-case hex digits, the first 8 bytes of the
// public key of a freshly generated node identity (whose secret is dropped
// at once). Never fails; two calls give different ids.
std::string mint_session_id();

}  // namespace kiv::runtime
