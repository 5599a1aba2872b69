// Kill-on-close jobs by an inherited marker, a guardian process and /proc
// (see job.hpp).
#include "kiv/platform/job.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "child_registry.hpp"
#include "process_proc.hpp"

namespace kiv::platform {
namespace {

using detail::os_error;

// Rounds of "find new members, stop them" before the set counts as complete
// (as for a tree kill: normally two; the bound only stops a fork storm).
constexpr int kMaxSweepRounds = 32;
// How long a terminate waits for the killed members to end.
constexpr std::chrono::seconds kSettle{2};
// Bytes of randomness in a job id (written as twice as many hex digits).
constexpr std::size_t kIdBytes = 16;
// How long a job that is dropped waits for its guardian to finish.
constexpr std::chrono::seconds kGuardianGrace{5};
// How often the orphan collector looks for adopted children that ended.
constexpr std::chrono::seconds kCollectEvery{1};

bool well_formed_id(std::string_view id) {
  return id.size() == 2 * kIdBytes && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// True when the environment of `pid` holds `entry` as one whole variable.
bool carries(pid_t pid, std::string_view entry) {
  auto block = detail::read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  if (!block) return false;
  std::string_view rest = *block;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// "session <leader id>": a session made for one of the job's programs.
std::string fmt_session_line(std::uint32_t leader) { return "session " + std::to_string(leader) + "\n"; }

std::optional<std::uint32_t> parse_session_line(std::string_view line) {
  constexpr std::string_view kPrefix = "session ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  std::uint32_t sid = 0;
  auto [end, err] = std::from_chars(line.data(), line.data() + line.size(), sid);
  if (err != std::errc() || end != line.data() + line.size() || sid <= 1) return std::nullopt;
  return sid;
}

std::string marker_entry(std::string_view id) {
  return std::string(kJobMarkerEnv) + "=" + std::string(id);
}

// The children of this process now, zombies included: the kernel's list per
// thread, or, where the kernel keeps none, a scan of every process.
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  bool listed = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto text = detail::read_proc_file(task.path() / "children");
    if (!text) continue;
    listed = true;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      const auto word = rest.substr(0, space);
      pid_t pid = 0;
      auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), pid);
      if (err == std::errc() && end == word.data() + word.size() && pid > 0) out.push_back(pid);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  if (!listed) {
    for (const auto& p : detail::scan_processes()) {
      if (p.ppid == self) out.push_back(p.pid);
    }
  }
  return out;
}

// Reaps the adopted children that have ended; children of our own are their
// owners' to reap.
void collect_orphans_once() {
  // A cheap look first: is any child of ours a zombie at all?
  siginfo_t peek{};
  if (::waitid(P_ALL, 0, &peek, WEXITED | WNOHANG | WNOWAIT) != 0 || peek.si_pid == 0) return;
  auto no_creation = detail::hold_off_child_creation();
  for (pid_t pid : own_children()) {
    if (detail::is_own_child(pid)) continue;
    auto stat = detail::read_proc_stat(pid);
    if (!stat || stat->state != 'Z') continue;
    siginfo_t info{};
    (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  }
}

}  // namespace

// ---- the job ----------------------------------------------------------------------------------

std::expected<std::unique_ptr<KillOnCloseJob>, ProcessError> KillOnCloseJob::create() {
  std::array<unsigned char, kIdBytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return std::unique_ptr<KillOnCloseJob>(new KillOnCloseJob(std::move(id)));
}

KillOnCloseJob::~KillOnCloseJob() {
  if (!guardian_) return;
  // Closing the handle is the guardian's signal; it ends the members and
  // exits. Its end is awaited a moment, so an owner that goes in order leaves
  // no process behind; a guardian still busy then finishes on its own.
  guardian_->close_stdin();
  auto ended = guardian_->wait_for(kGuardianGrace);
  if (ended && *ended) return;  // the handle reaps it
  (void)std::move(*guardian_).detach();
}

std::expected<void, ProcessError> KillOnCloseJob::set_kill_on_close(const Command& guardian) {
  if (guardian_) return {};
  Command command = guardian;
  command.stdin_mode = Stdio::pipe;
  // The guardian must outlive the members it is to end.
  command.env_remove.push_back(std::string(kJobMarkerEnv));
  auto child = Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  if (auto written = child->write_stdin(id_ + "\n"); !written) return std::unexpected(written.error());
  guardian_.emplace(std::move(*child));
  return {};
}

std::uint32_t KillOnCloseJob::guardian_pid() const { return guardian_ ? guardian_->pid() : 0; }

void KillOnCloseJob::assign(Command& command) const {
  std::erase(command.env_remove, std::string(kJobMarkerEnv));
  command.env.emplace_back(std::string(kJobMarkerEnv), id_);
}

std::size_t KillOnCloseJob::terminate() const {
  const auto sessions = recorded_sessions();
  return terminate_job_members(id_, sessions);
}

void KillOnCloseJob::add_session(std::uint32_t member) const {
  auto stat = detail::read_proc_stat(static_cast<pid_t>(member));
  if (!stat || stat->sid <= 1 || stat->sid == ::getsid(0)) return;
  const auto sid = static_cast<std::uint32_t>(stat->sid);
  std::lock_guard guard(sessions_lock_);
  sessions_.push_back(sid);
  // The guardian learns it too, so the session ends also when we are killed.
  if (guardian_) (void)guardian_->write_stdin(fmt_session_line(sid));
}

std::vector<std::uint32_t> KillOnCloseJob::recorded_sessions() const {
  std::lock_guard guard(sessions_lock_);
  return sessions_;
}

namespace {

// Who belongs to a job: the processes that carry its marker, every process of
// a session recorded for it, and every process of a group or session that a
// member is found in (a member that cleared its environment stays in the
// session and group it was started in). The group and session of the process
// that terminates are never taken along: a guardian and its owner share them
// with the owner's own terminal.
struct JobScope {
  std::string entry;
  std::set<pid_t> sessions;
  std::set<pid_t> groups;
  pid_t own_sid = 0;
  pid_t own_pgid = 0;

  bool shares_group_or_session(const detail::ProcStat& p) const {
    return (p.sid != own_sid && sessions.contains(p.sid)) || (p.pgid != own_pgid && groups.contains(p.pgid));
  }
  bool holds(const detail::ProcStat& p) const { return shares_group_or_session(p) || carries(p.pid, entry); }
  void widen(const detail::ProcStat& p) {
    if (p.sid != own_sid) sessions.insert(p.sid);
    if (p.pgid != own_pgid) groups.insert(p.pgid);
  }
};

// Stops the processes `pick` chooses from each look at /proc (each asked
// again through `still` once a pidfd holds it), round after round until no
// new one is found, then kills them all and waits up to `kSettle` for them to
// end. Returns how many.
template <class Pick, class Still>
std::size_t stop_then_kill(Pick&& pick, Still&& still) {
  const pid_t self = ::getpid();
  std::map<pid_t, int> held;  // each process found, through a pidfd of our own
  for (int round = 0; round < kMaxSweepRounds; ++round) {
    bool found = false;
    for (const auto& p : pick(detail::scan_processes(), held)) {
      if (p.pid == self || p.state == 'Z' || held.contains(p.pid)) continue;
      int fd = static_cast<int>(::pidfd_open(p.pid, 0));
      if (fd < 0) continue;
      // The id may name another process since the look: ask again now that
      // the pidfd holds one process.
      auto now = detail::read_proc_stat(p.pid);
      if (!now || now->start_time != p.start_time || !still(*now, held)) {
        ::close(fd);
        continue;
      }
      ::pidfd_send_signal(fd, SIGSTOP, nullptr, 0);
      held.emplace(p.pid, fd);
      found = true;
    }
    if (!found) break;
  }
  std::vector<int> fds;
  for (auto& [pid, fd] : held) {
    ::pidfd_send_signal(fd, SIGKILL, nullptr, 0);
    fds.push_back(fd);
  }
  detail::await_exit(fds, kSettle);
  for (int fd : fds) ::close(fd);
  return held.size();
}

using Held = std::map<pid_t, int>;

}  // namespace

std::size_t terminate_job_members(std::string_view id, std::span<const std::uint32_t> sessions) {
  JobScope scope;
  scope.entry = marker_entry(id);
  scope.own_sid = ::getsid(0);
  scope.own_pgid = ::getpgrp();
  for (auto sid : sessions) {
    if (static_cast<pid_t>(sid) != scope.own_sid) scope.sessions.insert(static_cast<pid_t>(sid));
  }
  // Each look first takes in the groups and sessions of the members found
  // so far, so one round reaches all of a member's group.
  auto pick = [&](std::vector<detail::ProcStat> all, const Held&) {
    std::vector<detail::ProcStat> out;
    std::set<pid_t> taken;
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& p : all) {
        // The second pass only adds what shares a group or session found
        // late in the first.
        if (p.state == 'Z' || taken.contains(p.pid)) continue;
        if (pass == 0 ? !scope.holds(p) : !scope.shares_group_or_session(p)) continue;
        scope.widen(p);
        taken.insert(p.pid);
        out.push_back(p);
      }
    }
    return out;
  };
  return stop_then_kill(pick, [&](const detail::ProcStat& p, const Held&) { return scope.holds(p); });
}

std::size_t terminate_descendants(std::span<const std::uint32_t> spared) {
  const pid_t self = ::getpid();
  const std::set<pid_t> spare(spared.begin(), spared.end());
  // Below us: a chain of parents that reaches us without passing a spared
  // process (a spared one keeps its own subtree), read from one look.
  auto pick = [&](std::vector<detail::ProcStat> all, const Held&) {
    std::multimap<pid_t, const detail::ProcStat*> children;
    for (const auto& p : all) children.emplace(p.ppid, &p);
    std::vector<detail::ProcStat> out;
    std::vector<pid_t> todo{self};
    while (!todo.empty()) {
      const pid_t parent = todo.back();
      todo.pop_back();
      auto [first, last] = children.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        const auto& child = *it->second;
        if (spare.contains(child.pid)) continue;
        out.push_back(child);
        todo.push_back(child.pid);
      }
    }
    return out;
  };
  // Still below us: its parent is us or a process already held.
  auto still = [&](const detail::ProcStat& p, const Held& held) {
    return !spare.contains(p.pid) && (p.ppid == self || held.contains(p.ppid));
  };
  return stop_then_kill(pick, still);
}

int run_job_guardian() {
  // The id first; then "session <id>" lines for sessions made for the job's
  // programs, until the input ends.
  std::string input;
  char buffer[256];
  bool ended = false;
  while (input.find('\n') == std::string::npos && input.size() <= 2 * kIdBytes) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    input.append(buffer, static_cast<std::size_t>(n));
  }
  const auto newline = input.find('\n');
  if (newline == std::string::npos || newline > 2 * kIdBytes) return 2;
  const std::string id = input.substr(0, newline);
  if (!well_formed_id(id)) return 2;
  std::string rest = input.substr(newline + 1);
  std::vector<std::uint32_t> sessions;
  auto take_lines = [&] {
    for (auto end = rest.find('\n'); end != std::string::npos; end = rest.find('\n')) {
      if (auto sid = parse_session_line(std::string_view(rest).substr(0, end))) sessions.push_back(*sid);
      // Anything else the owner writes is no part of the protocol.
      rest.erase(0, end + 1);
    }
    if (rest.size() > 256) rest.clear();
  };
  take_lines();
  while (!ended) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    rest.append(buffer, static_cast<std::size_t>(n));
    take_lines();
  }
  terminate_job_members(id, sessions);
  return 0;
}

std::expected<void, ProcessError> become_child_subreaper() {
  static std::atomic<bool> collecting{false};
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return std::unexpected(os_error(errno));
  if (collecting.exchange(true)) return {};
  try {
    // One thread for the life of the process, like the background reaper.
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(kCollectEvery);
        collect_orphans_once();
      }
    }).detach();
  } catch (const std::system_error& e) {
    collecting = false;
    return std::unexpected(os_error(e.code().value()));
  }
  return {};
}

std::expected<void, ProcessError> end_with_parent() {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace kiv::platform
