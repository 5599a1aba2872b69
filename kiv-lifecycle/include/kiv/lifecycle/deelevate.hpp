// De-elevation: an elevated launcher never starts a root daemon for a home
// folder that a user owns.
//
// "Elevated" means running as root. The unelevated identity to drop to is
// the owner of the home folder; while the folder does not exist yet, the user
// that sudo names (SUDO_UID). A home folder owned by root, or no such user,
// leaves no identity: the daemon then runs as root, and the launcher says
// why. The daemon started under the user's identity gets that user's own
// environment (kiv/platform/identity.hpp), overlaid with the launcher's
// `KIV_` variables and with `KIV_HOME` set to the launcher's home folder, so
// both sides name the same sockets and the daemon serves the same folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/platform/identity.hpp"
#include "kiv/platform/stream.hpp"
#include "kiv/lifecycle/environment.hpp"

namespace kiv::lifecycle {

using platform::IoError;

enum class SpawnPlan : std::uint8_t { DeElevate, Inherit };

std::string_view to_string(SpawnPlan plan);  // "DeElevate", "Inherit"
std::ostream& operator<<(std::ostream& out, SpawnPlan plan);

// DeElevate only when elevated and a target identity is available.
SpawnPlan plan_spawn(bool elevated, bool target_available);

// The overlay of the de-elevated start: every forwarded `KIV_` variable of
// this process (see `forwarded_environment` in environment.hpp), then
// ("KIV_HOME", `home`).
EnvOverrides env_overlay(const std::filesystem::path& home);

// An environment block ("NAME=value" entries) with the overrides forced in:
// for each pair in order, every entry whose name (the text before the first
// "=", the whole entry without one) equals the pair's name when both are
// upper-cased (ASCII) is dropped, then "name=value" is appended. Entries keep
// their order; an entry that begins with "=" is never dropped.
std::vector<std::string> merge_env_block(std::vector<std::string> block, const EnvOverrides& overrides);

// Who an elevated launcher drops to for `home`, or none with the reason.
struct DropTarget {
  std::optional<platform::UserIdentity> user{};
  std::string reason{};  // why there is none
};

// The owner of `home` when it exists, else the user `sudo_uid` names. An
// error when an owner other than root was found but its account cannot be
// read, or a SUDO_UID is no number.
[[nodiscard]] std::expected<DropTarget, IoError> deelevation_target(const std::filesystem::path& home,
                                                                    std::optional<std::string> sudo_uid);

// The identity a daemon for `home` runs as when this process starts it: the
// drop target's user id when elevated and there is one, else none (ours).
// Errors as for `deelevation_target`.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, IoError> daemon_owner(const std::filesystem::path& home);

// What `spawn_deelevated` did.
struct DeElevated {
  std::optional<std::uint32_t> pid{};  // the daemon's id; none: nothing was started
  std::string reason{};                // when elevated and nothing was started: why
};

// Starts `program` with `arguments` detached under the drop target of `home`
// when this process is elevated and there is one. Nothing is started when
// this process is not elevated, or there is no target (the reason says why).
// An error when the target cannot be obtained or the start under it fails.
[[nodiscard]] std::expected<DeElevated, IoError> spawn_deelevated(const std::filesystem::path& program,
                                                                  const std::vector<std::string>& arguments,
                                                                  const std::filesystem::path& home,
                                                                  const std::optional<std::filesystem::path>& stderr_file = std::nullopt);

}  // namespace kiv::lifecycle
