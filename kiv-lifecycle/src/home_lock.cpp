/*
 * Tells who holds a home folder and whether that hold is over, using a lock file whose text is the
 * holder's JSON record. A record counts only while the process it names still runs. Helpers here
 * also cut the last lines out of log files for error messages.
 */
#include "kiv/lifecycle/home_lock.hpp"

#include <fmt/format.h>

#include "kiv/platform/fs.hpp"

namespace kiv::lifecycle {

json::Result<HomeHolder> HomeHolder::from_json(const json::Json& value) {
  auto f = json::Fields::open(value, "struct HomeHolder");
  if (!f) return std::unexpected(f.error());
  HomeHolder out;
  f->required(out.pid, "pid");
  f->required(out.boot_id, "boot_id");
  f->required(out.start_time, "start_time");
  f->required(out.socket_folder, "socket_folder");
  return f->finish(std::move(out));
}

json::Json HomeHolder::to_json() const {
  return json::Json{{"pid", pid}, {"boot_id", boot_id}, {"start_time", start_time}, {"socket_folder", socket_folder}};
}

fs::path home_lock_path(const fs::path& home) { return home / kHomeLockFile; }

std::optional<HomeHolder> this_process_holder(const fs::path& socket_folder) {
  const auto pid = platform::current_pid();
  auto identity = platform::process_identity(pid);
  if (!identity) return std::nullopt;
  return HomeHolder{pid, identity->boot_id, identity->start_time, socket_folder.string()};
}

std::optional<HomeHolder> live_home_holder(const fs::path& home) {
  auto text = platform::read_lock_holder(home_lock_path(home));
  if (!text || text->empty()) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  auto holder = HomeHolder::from_json(*value);
  if (!holder) return std::nullopt;
  // A pid can be reused, so the identity read now must equal the recorded boot id and start time.
  // A process that has ended has no identity and fails the comparison too.
  if (platform::process_identity(holder->pid) != holder->identity()) return std::nullopt;
  return std::move(*holder);
}

std::string describe_holder(const HomeHolder& holder) {
  return fmt::format("pid {}, sockets in {}", holder.pid, holder.socket_folder);
}

std::expected<bool, platform::FsError> wait_home_released(const fs::path& home, std::chrono::milliseconds wait) {
  auto lock = platform::HolderLock::acquire_for(home_lock_path(home), wait);
  if (!lock) {
    // No home folder, no lock file: nothing holds it.
    if (lock.error().kind == platform::FsErrorKind::not_found) return true;
    return std::unexpected(lock.error());
  }
  // The lock is a local that goes away on return, so true says it could be taken within the wait,
  // not that the caller holds it.
  return lock->has_value();
}

std::string file_tail(const fs::path& path, std::size_t count) {
  constexpr std::size_t kTailBytes = 64 * 1024;
  auto bytes = platform::read_regular_file(path, 64ull * 1024 * 1024);
  if (!bytes || count == 0) return {};
  std::string_view text = *bytes;
  // The cut can fall inside a line, so the first line kept may be partial.
  if (text.size() > kTailBytes) text.remove_prefix(text.size() - kTailBytes);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Walks back to the newline before the wanted lines. With "a\nb\nc" and count 2, the newline
  // before c is the first, the one before b the second, and "b\nc" is returned. Text with fewer
  // lines comes back whole.
  std::size_t start = text.size();
  for (std::size_t lines = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++lines == count) break;
  }
  return std::string(text.substr(start));
}

std::string daemon_log_tail(const fs::path& home, std::size_t count) { return file_tail(home / kDaemonLogFile, count); }

}  // namespace kiv::lifecycle
