/*
 * Decides which user a daemon started by an elevated process should run as, and starts it detached
 * under that identity. `deelevation_target` picks the user from the home folder's owner, or from
 * SUDO_UID when no owner can be had. `spawn_deelevated` and `daemon_owner` both rely on it, so
 * they agree on the user for the same home and environment. A result without a user means no drop
 * takes place, while an error means the target could not be settled.
 */
#include "kiv/lifecycle/deelevate.hpp"

#include <fmt/format.h>

#include <charconv>

#include "kiv/base/text.hpp"
#include "kiv/platform/detach.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::lifecycle {
namespace {

using platform::IoErrorKind;

constexpr std::string_view kSudoUidEnv = "SUDO_UID";

// Changes only a to z, so the result does not depend on the locale and other bytes stay as they
// are.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An entry without "=" is all name, because `substr` cuts the npos length to the end; one that
// begins with "=" has an empty name.
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The account of `uid`; an error when it cannot be read or there is none.
std::expected<platform::UserIdentity, IoError> account_of(std::uint32_t uid, std::string_view who) {
  auto user = platform::user_identity(uid);
  if (!user) {
    return std::unexpected(IoError::make(IoErrorKind::other, fmt::format("cannot read the account of {} (uid {}): {}",
                                                                         who, uid, user.error().message)));
  }
  // The outer result tells whether the lookup worked, the inner one whether the account exists, so
  // the two failures get different error kinds.
  if (!*user) {
    return std::unexpected(
        IoError::make(IoErrorKind::not_found, fmt::format("{} (uid {}) has no account", who, uid)));
  }
  return std::move(**user);
}

}  // namespace

std::string_view to_string(SpawnPlan plan) { return plan == SpawnPlan::DeElevate ? "DeElevate" : "Inherit"; }

std::ostream& operator<<(std::ostream& out, SpawnPlan plan) { return out << to_string(plan); }

SpawnPlan plan_spawn(bool elevated, bool target_available) {
  return elevated && target_available ? SpawnPlan::DeElevate : SpawnPlan::Inherit;
}

EnvOverrides env_overlay(const std::filesystem::path& home) {
  auto overlay = forwarded_environment();
  // Any forwarded home setting is dropped first, so the overlay holds exactly one, naming the
  // `home` passed in.
  std::erase_if(overlay, [](const auto& pair) { return pair.first == store::kHomeEnv; });
  overlay.emplace_back(std::string(store::kHomeEnv), home.string());
  return overlay;
}

// Names match without regard to ASCII case, and each override removes every earlier match before
// it is appended. Block "Path=/a", "X=1" with override PATH=/b becomes "X=1", "PATH=/b". If
// overrides repeat a name, the last one wins.
std::vector<std::string> merge_env_block(std::vector<std::string> block, const EnvOverrides& overrides) {
  for (const auto& [name, value] : overrides) {
    const auto key = upper_ascii(name);
    std::erase_if(block, [&](const std::string& entry) {
      const auto own = entry_name(entry);
      // Entries with an empty name are kept, whatever the overrides hold.
      return !own.empty() && upper_ascii(own) == key;
    });
    block.push_back(name + "=" + value);
  }
  return block;
}

// Gives a user to drop to, a reason why there is none, or an error when a uid was found but is
// malformed or its account cannot be had.
std::expected<DropTarget, IoError> deelevation_target(const std::filesystem::path& home,
                                                      std::optional<std::string> sudo_uid) {
  // The owner takes precedence over SUDO_UID. A root-owned home ends the search here, even if
  // SUDO_UID names an ordinary user.
  if (auto owner = platform::path_owner(home)) {
    if (*owner == 0) return DropTarget{.reason = fmt::format("the home folder {} is owned by root", home.string())};
    auto user = account_of(*owner, fmt::format("the owner of the home folder {}", home.string()));
    if (!user) return std::unexpected(std::move(user.error()));
    return DropTarget{.user = std::move(*user)};
  }
  if (!sudo_uid || sudo_uid->empty()) {
    return DropTarget{.reason = fmt::format("the home folder {} does not exist and no SUDO_UID names a user",
                                            home.string())};
  }
  std::uint32_t uid = 0;
  const auto* end = sudo_uid->data() + sudo_uid->size();
  auto [stop, err] = std::from_chars(sudo_uid->data(), end, uid);
  // The whole text must be a number that fits: "1000x" stops early, and "-1" or a value over 32
  // bits fails to parse.
  if (err != std::errc() || stop != end) {
    return std::unexpected(
        IoError::make(IoErrorKind::invalid_input, fmt::format("SUDO_UID {} is no user id", text::debug_quote(*sudo_uid))));
  }
  if (uid == 0) return DropTarget{.reason = "SUDO_UID names root"};
  auto user = account_of(uid, "the user SUDO_UID names");
  if (!user) return std::unexpected(std::move(user.error()));
  return DropTarget{.user = std::move(*user)};
}

// None both when the process is not elevated and when there is no user to drop to.
std::expected<std::optional<std::uint32_t>, IoError> daemon_owner(const std::filesystem::path& home) {
  if (!platform::is_elevated()) return std::optional<std::uint32_t>{};
  auto target = deelevation_target(home, platform::get_env(kSudoUidEnv));
  if (!target) return std::unexpected(std::move(target.error()));
  if (!target->user) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{target->user->uid};
}

std::expected<DeElevated, IoError> spawn_deelevated(const std::filesystem::path& program,
                                                    const std::vector<std::string>& arguments,
                                                    const std::filesystem::path& home,
                                                    const std::optional<std::filesystem::path>& stderr_file) {
  // Without elevation there is nothing to drop, so the result carries neither a pid nor a reason.
  if (!platform::is_elevated()) return DeElevated{};
  auto target = deelevation_target(home, platform::get_env(kSudoUidEnv));
  if (!target) return std::unexpected(std::move(target.error()));
  // Elevation was established above, so the plan depends on the user alone. Past this line
  // `target->user` is set, which the dereference below needs.
  if (plan_spawn(true, target->user.has_value()) == SpawnPlan::Inherit) return DeElevated{.reason = target->reason};
  const auto& user = *target->user;
  platform::Command command{.program = program.string(), .args = arguments};
  // The environment starts from the target user's own block rather than the elevated caller's; the
  // overlay is merged over it, so its values win.
  auto pid = platform::spawn_detached_with_flags(
      command, {.breakaway = true,
                .as_user = user,
                .environment = merge_env_block(platform::user_environment(user), env_overlay(home)),
                .stderr_file = stderr_file});
  // A failed start is returned as an error; there is no second attempt under the elevated
  // identity.
  if (!pid) {
    return std::unexpected(IoError::make(IoErrorKind::other, fmt::format("start as {} (uid {}): {}", user.name,
                                                                         user.uid, pid.error().to_string())));
  }
  return DeElevated{.pid = *pid};
}

}  // namespace kiv::lifecycle
