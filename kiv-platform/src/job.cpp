// Kill-on-close jobs by an inherited marker, a guardian process and /proc
// (see job.hpp).
#include "kiv/platform/job.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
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
#include "job_cgroup.hpp"
#include "kiv/platform/env.hpp"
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

// ---- control groups ---------------------------------------------------------------------------

constexpr std::string_view kCgroupPrefix = "kiv-job-";

std::atomic<int> default_group_fd{-1};

int open_cloexec(const std::filesystem::path& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Writes `text` whole in one write (a control file takes one value a write).
bool write_control(int fd, std::string_view text) {
  for (;;) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n == static_cast<ssize_t>(text.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool write_control_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = open_cloexec(path, O_WRONLY);
  if (fd < 0) return false;
  const bool written = write_control(fd, text);
  ::close(fd);
  return written;
}

// The folder of this process's own cgroup v2 group: its path from
// /proc/self/cgroup ("0::<path>") below the cgroup2 mount /proc/self/mountinfo
// names.
std::optional<std::filesystem::path> own_cgroup_folder() {
  auto groups = detail::read_proc_file("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::optional<std::string> path;
  std::string_view rest = *groups;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    if (line.starts_with("0::")) path = std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!path || !path->starts_with('/')) return std::nullopt;
  auto mounts = detail::read_proc_file("/proc/self/mountinfo");
  if (!mounts) return std::nullopt;
  rest = *mounts;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    // "<id> <parent> <dev> <root> <mount point> <options> ... - <type> <source> <options>"
    const auto dash = line.find(" - ");
    if (dash != std::string_view::npos && line.substr(dash + 3).starts_with("cgroup2 ")) {
      std::vector<std::string_view> fields;
      std::string_view head = line.substr(0, dash);
      while (!head.empty()) {
        const auto space = head.find(' ');
        fields.push_back(head.substr(0, space));
        if (space == std::string_view::npos) break;
        head.remove_prefix(space + 1);
      }
      // A mount point with blanks is written escaped; such a mount is not used.
      if (fields.size() >= 5 && fields[3] == "/" && fields[4].find('\\') == std::string_view::npos) {
        return std::filesystem::path(std::string(fields[4])) / std::filesystem::path(*path).relative_path();
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// A group for job `id` below this process's group, with its `cgroup.procs`
// open; none where no such group can be made and used.
std::optional<std::pair<std::filesystem::path, int>> make_job_cgroup(std::string_view id) {
  if (auto off = get_env(kJobCgroupEnv); off && *off == "off") return std::nullopt;
  auto own = own_cgroup_folder();
  if (!own) return std::nullopt;
  auto group = *own / (std::string(kCgroupPrefix) + std::string(id));
  if (::mkdir(group.c_str(), 0700) != 0) return std::nullopt;
  struct stat st {};
  const int procs = open_cloexec(group / "cgroup.procs", O_WRONLY);
  // Without `cgroup.kill` (kernels before 5.14) the group cannot end its members at once.
  if (procs < 0 || ::stat((group / "cgroup.kill").c_str(), &st) != 0) {
    if (procs >= 0) ::close(procs);
    ::rmdir(group.c_str());
    return std::nullopt;
  }
  return std::pair{std::move(group), procs};
}

// "populated 0" in the group's `cgroup.events`: no process left in it or below.
bool group_empty(int events_fd) {
  char buffer[256];
  const ssize_t n = ::pread(events_fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return true;  // the group is gone
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  return text.starts_with("populated 0") || text.find("\npopulated 0") != std::string_view::npos;
}

std::size_t count_lines(const std::filesystem::path& path) {
  auto text = detail::read_proc_file(path.string());
  if (!text) return 0;
  return static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
}

}  // namespace

int detail::default_job_cgroup() { return default_group_fd.load(std::memory_order_acquire); }

void detail::set_default_job_cgroup(int procs_fd) {
  // The earlier one stays open: a start may be about to write to it.
  const int copy = procs_fd >= 0 ? ::fcntl(procs_fd, F_DUPFD_CLOEXEC, 3) : -1;
  default_group_fd.store(copy, std::memory_order_release);
}

void detail::enter_job_cgroup(int job_cgroup, pid_t pid) {
  const int fd = job_cgroup >= 0                          ? job_cgroup
                 : job_cgroup == Command::kDefaultJobGroup ? default_job_cgroup()
                                                           : -1;
  if (fd < 0) return;
  char text[24];
  auto [end, err] = std::to_chars(text, text + sizeof text, pid);
  if (err != std::errc()) return;
  (void)write_control(fd, std::string_view(text, static_cast<std::size_t>(end - text)));
}

void detail::enter_job_cgroup_self(int procs_fd) {
  if (procs_fd < 0) return;
  // "0" names the writer.
  (void)!::write(procs_fd, "0", 1);
}

std::size_t kill_job_cgroup(const std::filesystem::path& group, std::chrono::milliseconds wait) {
  const int events = open_cloexec(group / "cgroup.events", O_RDONLY);
  if (events < 0) return 0;
  const std::size_t count = count_lines(group / "cgroup.procs");
  if (!group_empty(events)) {
    (void)write_control_file(group / "cgroup.kill", "1");
    // The file signals a change of its content as a priority event.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!group_empty(events)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{events, POLLPRI, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) break;
    }
  }
  ::close(events);
  return count;
}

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
  std::unique_ptr<KillOnCloseJob> job(new KillOnCloseJob(std::move(id)));
  if (auto group = make_job_cgroup(job->id_)) {
    job->cgroup_ = std::move(group->first);
    job->procs_fd_ = group->second;
  }
  return job;
}

KillOnCloseJob::~KillOnCloseJob() {
  // The default group's descriptor was copied; this one goes with the job.
  if (procs_fd_ >= 0) ::close(procs_fd_);
  if (!guardian_) {
    // No guardian to end the group: what is still in it ends now, and the
    // group goes.
    if (cgroup_) {
      (void)kill_job_cgroup(*cgroup_, kSettle);
      ::rmdir(cgroup_->c_str());
    }
    return;
  }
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
  command.job_cgroup = Command::kOwnGroup;
  auto child = Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  const std::string told = id_ + "\n" + (cgroup_ ? "cgroup " + cgroup_->string() + "\n" : std::string());
  if (auto written = child->write_stdin(told); !written) return std::unexpected(written.error());
  guardian_.emplace(std::move(*child));
  return {};
}

std::uint32_t KillOnCloseJob::guardian_pid() const { return guardian_ ? guardian_->pid() : 0; }

void KillOnCloseJob::assign(Command& command) const {
  std::erase(command.env_remove, std::string(kJobMarkerEnv));
  command.env.emplace_back(std::string(kJobMarkerEnv), id_);
  if (procs_fd_ >= 0) command.job_cgroup = procs_fd_;
}

void KillOnCloseJob::make_default_for_children() const {
  set_env(kJobMarkerEnv, id_);
  if (procs_fd_ >= 0) detail::set_default_job_cgroup(procs_fd_);
}

std::size_t KillOnCloseJob::terminate() const {
  // The marker first: its members lead to their groups and sessions, which
  // hold a program started before its parent was moved into the group. The
  // group then takes whatever is left in it, whatever it did to its
  // environment, group or session.
  const auto sessions = recorded_sessions();
  const std::size_t marked = terminate_job_members(id_, sessions);
  return marked + (cgroup_ ? kill_job_cgroup(*cgroup_, kSettle) : 0);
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
  // A child a member forked is a member, also while its environment cannot
  // be read (a process in the middle of an exec shows none).
  bool holds(const detail::ProcStat& p, const std::map<pid_t, int>& held) const {
    return held.contains(p.ppid) || holds(p);
  }
  void widen(const detail::ProcStat& p) {
    if (p.sid != own_sid) sessions.insert(p.sid);
    if (p.pgid != own_pgid) groups.insert(p.pgid);
  }
};

// Stops the processes `pick` chooses from each look at /proc (each asked
// again through `still` once a pidfd holds it), round after round until no
// new one is found, then kills them all and waits up to `kSettle` for them to
// end. Before each next look it waits for the stops of the round to show, so
// that look sees every child forked before them. Returns how many.
template <class Pick, class Still>
std::size_t stop_then_kill(Pick&& pick, Still&& still) {
  const pid_t self = ::getpid();
  std::map<pid_t, int> held;  // each process found, through a pidfd of our own
  for (int round = 0; round < kMaxSweepRounds; ++round) {
    bool found = false;
    std::vector<pid_t> stopped_now;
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
      stopped_now.push_back(p.pid);
      found = true;
    }
    if (!found) break;
    for (pid_t pid : stopped_now) detail::await_stopped(pid);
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
  auto pick = [&](std::vector<detail::ProcStat> all, const Held& held) {
    std::vector<detail::ProcStat> out;
    std::set<pid_t> taken;
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& p : all) {
        // The second pass only adds what shares a group or session found
        // late in the first.
        if (p.state == 'Z' || taken.contains(p.pid)) continue;
        if (pass == 0 ? !scope.holds(p, held) : !scope.shares_group_or_session(p)) continue;
        scope.widen(p);
        taken.insert(p.pid);
        out.push_back(p);
      }
    }
    return out;
  };
  return stop_then_kill(pick, [&](const detail::ProcStat& p, const Held& held) { return scope.holds(p, held); });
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
  std::optional<std::filesystem::path> group;
  auto take_lines = [&] {
    for (auto end = rest.find('\n'); end != std::string::npos; end = rest.find('\n')) {
      const std::string_view line = std::string_view(rest).substr(0, end);
      if (auto sid = parse_session_line(line)) sessions.push_back(*sid);
      // Only a group named for this job is ever killed or removed.
      if (line.starts_with("cgroup /")) {
        std::filesystem::path named(std::string(line.substr(7)));
        if (named.filename() == std::string(kCgroupPrefix) + id && named.lexically_normal() == named) group = named;
      }
      // Anything else the owner writes is no part of the protocol.
      rest.erase(0, end + 1);
    }
    if (rest.size() > 4096) rest.clear();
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
  // As `KillOnCloseJob::terminate`: the marker, then the group.
  terminate_job_members(id, sessions);
  if (group) {
    (void)kill_job_cgroup(*group, kSettle);
    ::rmdir(group->c_str());
  }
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
