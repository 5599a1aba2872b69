// Killing a process tree, and the /proc reading it stands on.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "kiv/platform/probes.hpp"
#include "process_proc.hpp"

namespace kiv::platform::detail {
namespace {

// Rounds of "find new members, stop them" before the tree counts as complete.
// A stopped process cannot fork, so a tree is normally complete after two;
// the bound only keeps a pathological fork storm from holding us forever.
constexpr int kMaxSweepRounds = 32;

std::optional<long> parse_long(std::string_view s) {
  long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> read_proc_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<ProcStat> parse_proc_stat(const std::string& text) {
  // "<pid> (<comm>) <state> <ppid> <pgrp> <session> ..."
  auto open = text.find(" (");
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  auto pid = parse_long(std::string_view(text).substr(0, open));
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 1);
  // Field 22 of the line, the start time, is the 20th after the name.
  while (fields.size() < 20) {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (!pid || fields.size() < 4 || fields[0].size() != 1) return std::nullopt;
  auto ppid = parse_long(fields[1]);
  auto pgid = parse_long(fields[2]);
  auto sid = parse_long(fields[3]);
  if (!ppid || !pgid || !sid) return std::nullopt;
  ProcStat stat{static_cast<pid_t>(*pid), fields[0][0], static_cast<pid_t>(*ppid),
                static_cast<pid_t>(*pgid), static_cast<pid_t>(*sid)};
  if (fields.size() == 20) {
    if (auto start = parse_long(fields[19]); start && *start >= 0)
      stat.start_time = static_cast<std::uint64_t>(*start);
  }
  return stat;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

std::vector<pid_t> list_pids() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_long(entry->d_name);
    if (pid && *pid > 0) out.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(dir);
  return out;
}

std::vector<ProcStat> scan_processes() {
  std::vector<ProcStat> out;
  for (pid_t pid : list_pids()) {
    if (auto stat = read_proc_stat(pid)) out.push_back(*stat);
  }
  return out;
}

ProcessError os_error(int err) {
  ProcessErrorKind kind = ProcessErrorKind::other;
  switch (err) {
    case ENOENT:
    case ESRCH:
    case ENOTDIR: kind = ProcessErrorKind::not_found; break;
    case EACCES:
    case EPERM: kind = ProcessErrorKind::access_denied; break;
    case EINVAL: kind = ProcessErrorKind::invalid_input; break;
    default: break;
  }
  return ProcessError{kind, err,
                      std::generic_category().message(err) + " (os error " + std::to_string(err) + ")"};
}

void await_exit(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  std::vector<pollfd> pending;
  for (int fd : fds) pending.push_back(pollfd{fd, POLLIN, 0});
  while (!pending.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    int n = ::poll(pending.data(), pending.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
  }
}

namespace {

// How long a stop may take to show (see `await_stopped`).
constexpr std::chrono::milliseconds kStopShowsWithin{1000};

}  // namespace

void await_stopped(pid_t pid) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kStopShowsWithin;
  for (;;) {
    const auto stat = read_proc_stat(pid);
    if (!stat || stat->state == 'T' || stat->state == 't' || stat->state == 'Z' || stat->state == 'X') return;
    if (Clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

int kill_tree_from(int root_fd, pid_t root, bool root_is_our_child, std::chrono::milliseconds settle) {
  // Stop the root first so it cannot fork while its tree is collected.
  int root_err = 0;
  if (::pidfd_send_signal(root_fd, SIGSTOP, nullptr, 0) != 0) root_err = errno;
  if (root_err == EPERM) return root_err;
  if (root_err == 0) await_stopped(root);

  // Members found so far, each held through a pidfd of our own.
  std::map<pid_t, int> held;
  // A group or session id is its creator's pid, and the kernel gives that
  // pid to no other process while the group or session has a member. So a
  // process whose group or session was created by the root or by a member
  // held alive belongs to the tree: this reaches what a member started and
  // handed away (a daemon that double-forked out of a session of its own).
  auto of_tree = [&](pid_t id) { return id == root || held.contains(id); };
  auto in_tree = [&](const ProcStat& p) {
    if (p.pid == root || held.contains(p.pid)) return false;
    return of_tree(p.ppid) || of_tree(p.pgid) || of_tree(p.sid);
  };
  for (int round = 0; round < kMaxSweepRounds; ++round) {
    bool found = false;
    std::vector<pid_t> stopped_now;
    // One scan can reveal a chain (child, grandchild, ...) in any order:
    // repeat over the same scan until it adds nothing.
    auto procs = scan_processes();
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& p : procs) {
        if (!in_tree(p)) continue;
        int fd = static_cast<int>(::pidfd_open(p.pid, 0));
        if (fd < 0) continue;
        // The pid may have been given to another process since the scan:
        // keep it only when the process the pidfd holds still belongs.
        auto now = read_proc_stat(p.pid);
        if (!now || !in_tree(*now)) {
          ::close(fd);
          continue;
        }
        ::pidfd_send_signal(fd, SIGSTOP, nullptr, 0);
        held.emplace(p.pid, fd);
        stopped_now.push_back(p.pid);
        grew = found = true;
      }
    }
    if (!found) break;
    // The next scan sees what these forked before they stopped.
    for (pid_t pid : stopped_now) await_stopped(pid);
  }

  if (::pidfd_send_signal(root_fd, SIGKILL, nullptr, 0) == 0) root_err = 0;
  std::vector<int> fds{root_fd};
  for (auto& [pid, fd] : held) {
    ::pidfd_send_signal(fd, SIGKILL, nullptr, 0);
    fds.push_back(fd);
  }
  // Our unreaped child keeps its pid, so the group id is still ours: this
  // also reaches members that left the tree between the scans.
  if (root_is_our_child) ::killpg(root, SIGKILL);
  if (settle.count() > 0) await_exit(fds, settle);
  for (auto& [pid, fd] : held) ::close(fd);
  return root_err;
}

}  // namespace kiv::platform::detail

namespace kiv::platform {

namespace {

// How long a tree kill waits for its members to end: a killed process takes
// a moment to go, and callers go on to remove the files that named it.
constexpr std::chrono::seconds kTreeKillSettle{2};

std::expected<void, ProcessError> kill_tree_checked(std::uint32_t pid,
                                                    const ProcessIdentity* identity) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return std::unexpected(detail::os_error(ESRCH));
  }
  int fd = static_cast<int>(::pidfd_open(static_cast<pid_t>(pid), 0));
  if (fd < 0) return std::unexpected(detail::os_error(errno));
  // The pidfd holds one process from here on; a process that took the id
  // after a check could not be signalled through it. The check itself reads
  // by id, so it comes after the open.
  if (identity != nullptr && process_identity(pid) != *identity) {
    ::close(fd);
    return std::unexpected(detail::os_error(ESRCH));
  }
  int err = detail::kill_tree_from(fd, static_cast<pid_t>(pid), false, kTreeKillSettle);
  ::close(fd);
  if (err != 0) return std::unexpected(detail::os_error(err));
  return {};
}

}  // namespace

std::expected<void, ProcessError> kill_process_tree(std::uint32_t pid) {
  return kill_tree_checked(pid, nullptr);
}

std::expected<void, ProcessError> kill_process_tree(std::uint32_t pid,
                                                    const ProcessIdentity& identity) {
  return kill_tree_checked(pid, &identity);
}

std::expected<void, ProcessError> request_process_stop(std::uint32_t pid, const ProcessIdentity& identity) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return std::unexpected(detail::os_error(ESRCH));
  }
  int fd = static_cast<int>(::pidfd_open(static_cast<pid_t>(pid), 0));
  if (fd < 0) return std::unexpected(detail::os_error(errno));
  // As for a tree kill: the check reads by id, so it comes after the open.
  if (process_identity(pid) != identity) {
    ::close(fd);
    return std::unexpected(detail::os_error(ESRCH));
  }
  const int sent = ::pidfd_send_signal(fd, SIGTERM, nullptr, 0);
  const int err = errno;
  ::close(fd);
  if (sent != 0) return std::unexpected(detail::os_error(err));
  return {};
}

std::expected<OpenedExecutable, ProcessError> OpenedExecutable::open(const std::filesystem::path& path) {
  int fd = -1;
  for (;;) {
    fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) break;
  }
  if (fd < 0) return std::unexpected(detail::os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(detail::os_error(err));
  }
  if (S_ISLNK(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ProcessError{ProcessErrorKind::access_denied, 0, path.string() + " is a symbolic link"});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0, path.string() + " is not a regular file"});
  }
  return OpenedExecutable(fd);
}

OpenedExecutable& OpenedExecutable::operator=(OpenedExecutable&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenedExecutable::~OpenedExecutable() {
  if (fd_ >= 0) ::close(fd_);
}

void OpenedExecutable::use_in(Command& command) const {
  // The child finds the file through its own descriptor 3.
  command.program = "/proc/self/fd/3";
  command.shared_descriptor = fd_;
}

}  // namespace kiv::platform
