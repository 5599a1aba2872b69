/*
 * Converts the session records to and from JSON, checks the endpoint text of a spawn, and maps a
 * process's end to one signed exit code. The endpoint check stands apart from decoding:
 * SpawnReq::from_json doesn't call it here, so a caller that needs the check makes it separately.
 */
#include "kiv/ipc/session_msg.hpp"

#include <fmt/format.h>

#include "kiv/base/text.hpp"
#include "kiv/proto/endpoint.hpp"

namespace kiv::ipc {

// The members that read and write each record from its declaration.
Json SpawnReq::to_json() const { return json::encode(*this); }
json::Result<SpawnReq> SpawnReq::from_json(const Json& value) { return json::decode<SpawnReq>(value); }
Json Spawned::to_json() const { return json::encode(*this); }
json::Result<Spawned> Spawned::from_json(const Json& value) { return json::decode<Spawned>(value); }
Json KillReq::to_json() const { return json::encode(*this); }
json::Result<KillReq> KillReq::from_json(const Json& value) { return json::decode<KillReq>(value); }
Json ResizeReq::to_json() const { return json::encode(*this); }
json::Result<ResizeReq> ResizeReq::from_json(const Json& value) { return json::decode<ResizeReq>(value); }
Json SizeEvent::to_json() const { return json::encode(*this); }
json::Result<SizeEvent> SizeEvent::from_json(const Json& value) { return json::decode<SizeEvent>(value); }
Json ExitEvent::to_json() const { return json::encode(*this); }
json::Result<ExitEvent> ExitEvent::from_json(const Json& value) { return json::decode<ExitEvent>(value); }
Json ErrorEvent::to_json() const { return json::encode(*this); }
json::Result<ErrorEvent> ErrorEvent::from_json(const Json& value) { return json::decode<ErrorEvent>(value); }
Json SessionInfo::to_json() const { return json::encode(*this); }
json::Result<SessionInfo> SessionInfo::from_json(const Json& value) { return json::decode<SessionInfo>(value); }
Json SessionsReply::to_json() const { return json::encode(*this); }
json::Result<SessionsReply> SessionsReply::from_json(const Json& value) { return json::decode<SessionsReply>(value); }

std::expected<void, std::string> validate_spawn_endpoint(std::string_view endpoint) {
  // An empty endpoint passes without reaching the id check.
  if (endpoint.empty()) return {};
  constexpr std::string_view kShells = "/shells/";
  const auto cut = endpoint.find(kShells);
  // Without the marker, cut is npos and substr takes the whole text, so the owner id is checked in
  // both forms. "a/shells/b" gives owner "a" and shell "b". The first marker is the one that cuts,
  // so in "a/shells/b/shells/c" the shell is "b/shells/c", which its slashes rule out.
  const auto owner = endpoint.substr(0, cut);
  if (auto valid = proto::validate_endpoint_id(owner); !valid) {
    return std::unexpected(fmt::format("endpoint {}: {}", text::debug_quote(endpoint), valid.error().message()));
  }
  if (cut == std::string_view::npos) return {};
  const auto shell = endpoint.substr(cut + kShells.size());
  // The length 3 is given because the set holds a NUL, at which a plain C string would end. Only
  // the exact names "." and ".." are refused for their dots; ".b" passes.
  const bool plain = !shell.empty() && shell != "." && shell != ".." &&
                     shell.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!plain) {
    return std::unexpected(
        fmt::format("endpoint {}: shell name {} is not one plain name", text::debug_quote(endpoint),
                    text::debug_quote(shell)));
  }
  return {};
}

std::optional<std::int32_t> exit_code_of(const platform::ExitStatus& status) {
  // A code wins over a signal when both are set. Signal 9 becomes 137, the shell's 128 + n
  // convention, and with neither set the result is empty.
  if (status.code) return static_cast<std::int32_t>(*status.code);
  if (status.signal) return static_cast<std::int32_t>(128 + *status.signal);
  return std::nullopt;
}

// The cast keeps the 32 bits, so a status above INT32_MAX turns negative: 4294967295 becomes -1.
std::int32_t exit_code_from_status(std::uint32_t status) { return static_cast<std::int32_t>(status); }

std::string debug_text(const SessionInfo& info) { return json::debug_form(info); }

std::string debug_text(const SessionsReply& reply) { return json::debug_form(reply); }

}  // namespace kiv::ipc
