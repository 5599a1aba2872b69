/*
 * Records which processes belong to a shell instance and ends them later, using more than the pid
 * to recognise them. write_pid_file stores a pid and, beside it, the boot id and start time of its
 * process; known_process reads both back and reports the pid only while the running process still
 * matches. kill_shell_pid and kill_waker act on that answer alone. The instance folder check and
 * the per-instance lock are here too.
 */
#include "kiv/shell/instance.hpp"

#include <charconv>
#include <climits>
#include <string>

#include <fmt/format.h>

#include "kiv/base/text.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/shellinfo.hpp"

namespace kiv::shell {
namespace {

// The highest id the kernel reads as one process (above it, a signal's
// target turns negative: a process group, or every process).
constexpr std::uint32_t kMaxPid = static_cast<std::uint32_t>(INT_MAX);

// Accepts the text only when all of it is the number: "12x", "+12", an empty text and a value too
// large for T give nothing.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Ids that may name a process other than ours: not 0 (no process known),
// not 1 (init), not this process, not above the highest process id.
bool may_end(std::uint32_t pid) {
  return pid > 1 && pid <= kMaxPid && pid != platform::current_pid();
}

fs::path ident_path(const fs::path& folder, std::string_view name) {
  return folder / (std::string(name) + std::string(kIdentSuffix));
}

// "<boot id> <start time>".
std::string identity_text(const platform::ProcessIdentity& identity) {
  return fmt::format("{} {}", identity.boot_id, identity.start_time);
}

// "b1 900" gives boot id "b1" and start time 900; "b1 900 7" gives nothing, since all that follows
// the first space must be one number.
std::optional<platform::ProcessIdentity> parse_identity(std::string_view text) {
  text = text::trim_unicode_whitespace(text);
  auto space = text.find(' ');
  if (space == 0 || space == std::string_view::npos) return std::nullopt;
  auto start = parse_decimal<std::uint64_t>(text.substr(space + 1));
  if (!start) return std::nullopt;
  return platform::ProcessIdentity{std::string(text.substr(0, space)), *start};
}

}  // namespace

std::expected<fs::path, std::string> instance_folder(const fs::path& zezava, std::string_view owner,
                                                    std::string_view instance) {
  if (auto folder = store::checked_shell_path(zezava, owner, instance)) return std::move(*folder);
  return std::unexpected(fmt::format("{}/shells/{} names no shell instance folder",
                                     text::debug_quote(owner), text::debug_quote(instance)));
}

// 1234 with a trailing newline gives 1234. 0, 1, this process's own id and 2147483648 (which fits
// the type but is above kMaxPid) give nothing.
std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  auto pid = parse_decimal<std::uint32_t>(text::trim_unicode_whitespace(text));
  if (!pid || !may_end(*pid)) return std::nullopt;
  return pid;
}

platform::FsResult<> write_pid_file(const fs::path& folder, std::string_view name,
                                    std::uint32_t pid) {
  if (auto r = platform::write_file_in_place(folder / name, std::to_string(pid),
                                             store::kPrivateFileMode);
      !r) {
    return r;
  }
  const auto ident = ident_path(folder, name);
  auto identity = pid == 0 ? std::nullopt : platform::process_identity(pid);
  if (!identity) {
    // With no identity for the new pid, an older identity file must go, as it would describe an
    // earlier process. known_process then reports nothing for this name.
    auto removed = platform::remove_file(ident);
    if (!removed && removed.error().kind != platform::FsErrorKind::not_found) return removed;
    return {};
  }
  return platform::write_file_in_place(ident, identity_text(*identity), store::kPrivateFileMode);
}

void remove_pid_file(const fs::path& folder, std::string_view name) {
  (void)platform::remove_file(folder / name);
  (void)platform::remove_file(ident_path(folder, name));
}

std::optional<KnownProcess> known_process(const fs::path& folder, std::string_view name) {
  auto pid_text = platform::read_file(folder / name);
  if (!pid_text) return std::nullopt;
  auto pid = parse_pid_text(*pid_text);
  if (!pid) return std::nullopt;
  auto ident_text = platform::read_file(ident_path(folder, name));
  if (!ident_text) return std::nullopt;
  auto recorded = parse_identity(*ident_text);
  // Guards against a reused pid: 500 recorded with "b1 900" is rejected once 500 runs with start
  // time 1200, after a reboot changes the boot id, or when the process has no identity any more.
  if (!recorded || platform::process_identity(*pid) != recorded) return std::nullopt;
  return KnownProcess{*pid, std::move(*recorded)};
}

// Goes by the pid alone, with no recorded identity to compare, so the caller must know that the
// pid still names its process.
void kill_tree(std::uint32_t pid) {
  if (!may_end(pid)) return;
  (void)platform::kill_process_tree(pid);
}

void kill_shell_pid(const fs::path& instance_folder) {
  // Not asked first whether the program still runs: ending one that has
  // ended does nothing.
  if (auto known = known_process(instance_folder, kShellPidFile)) {
    (void)platform::kill_process_tree(known->pid, known->identity);
  }
}

void kill_waker(const fs::path& instance_folder) {
  auto known = known_process(instance_folder, kWakerPidFile);
  if (known && platform::pid_alive(known->pid)) {
    (void)platform::kill_process_tree(known->pid, known->identity);
  }
  // Comes last because known_process needs both files, and runs even when nothing was ended, so
  // that no stale record stays.
  remove_pid_file(instance_folder, kWakerPidFile);
}

void rearm_waker(const fs::path& instance_folder) {
  (void)platform::remove_file(instance_folder / kWakerGaveUpFile);
}

// ---- the instance lock ------------------------------------------------------------------------

fs::path instance_lock_path(const fs::path& instance_folder) {
  // A path ending in a slash has no filename: /x/demo/ and /x/demo must both give the name demo
  // and the parent /x, or two callers would lock different files. The lock lies beside the folder,
  // so removing the folder leaves it in place.
  const fs::path folder = instance_folder.lexically_normal();
  const fs::path name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
  const fs::path parent = folder.has_filename() ? folder.parent_path() : folder.parent_path().parent_path();
  return parent / (name.string() + std::string(kInstanceLockSuffix));
}

std::expected<InstanceLock, std::string> InstanceLock::take(const fs::path& instance_folder,
                                                           std::chrono::milliseconds wait) {
  auto lock = platform::FileLock::acquire_for(instance_lock_path(instance_folder), wait,
                                              store::kPrivateFileMode);
  if (!lock) return std::unexpected(fmt::format("instance lock: {}", lock.error().message));
  // The wait ran out while another holder kept the lock, which is told apart from a failure to
  // lock at all.
  if (!*lock) {
    return std::unexpected(
        fmt::format("instance lock: held by another operation for {} ms", wait.count()));
  }
  return InstanceLock(std::move(**lock));
}

}  // namespace kiv::shell
