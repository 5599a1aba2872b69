// Kill-on-close jobs by an inherited marker, a guardian process and /proc
// (see job.hpp).
#include "kiv/platform/job.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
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

std::size_t KillOnCloseJob::terminate() const { return terminate_job_members(id_); }

std::size_t terminate_job_members(std::string_view id) {
  const std::string entry = marker_entry(id);
  const pid_t self = ::getpid();
  std::map<pid_t, int> held;  // each member found, through a pidfd of our own
  for (int round = 0; round < kMaxSweepRounds; ++round) {
    bool found = false;
    for (pid_t pid : detail::list_pids()) {
      if (pid == self || held.contains(pid) || !carries(pid, entry)) continue;
      int fd = static_cast<int>(::pidfd_open(pid, 0));
      if (fd < 0) continue;
      // The id may name another process since the look: ask again now that
      // the pidfd holds one process.
      if (!carries(pid, entry)) {
        ::close(fd);
        continue;
      }
      ::pidfd_send_signal(fd, SIGSTOP, nullptr, 0);
      held.emplace(pid, fd);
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

int run_job_guardian() {
  // The id first, then nothing but the end of the input.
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
  if (newline == std::string::npos || newline + 1 != input.size()) return 2;
  const std::string id = input.substr(0, newline);
  if (!well_formed_id(id)) return 2;
  while (!ended) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Anything the owner writes later is no part of the protocol; only the
    // end counts.
    if (n <= 0) ended = true;
  }
  terminate_job_members(id);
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
