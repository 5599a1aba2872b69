// Child processes on posix_spawn and pidfds (see process.hpp for the rules).
#include "kiv/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <tuple>

#include "child_registry.hpp"
#include "job_cgroup.hpp"
#include "process_proc.hpp"
#include "socket_util.hpp"

extern char** environ;

namespace kiv::platform {
namespace {

using detail::os_error;
using Clock = std::chrono::steady_clock;

// How long the destructor waits for a killed child to become reapable before
// it hands it to the reaper instead (SIGKILL takes effect within moments; this
// only guards against a child we may not signal).
constexpr std::chrono::milliseconds kReapGrace{2000};

// Bytes fed to a child's input per write, so a slow reader never blocks us.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Bytes taken from a child's output per read: a full pipe in one call.
constexpr std::size_t kReadChunk = 64 * 1024;

// Reads one call of `pump` makes from one stream before it looks at the
// clock again: a child that writes without pause would otherwise keep the
// stream readable, and the run, going past its deadline.
constexpr int kReadSlices = 16;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// One output stream as a run keeps it (see kOutputKeep): the head fills
// first, then the tail is a ring of the latest bytes. The head holds a few
// bytes beyond its half so that its cut can step back to the start of a
// character.
class OutputCapture {
 public:
  static constexpr std::size_t kHalf = kOutputKeep / 2;
  static constexpr std::size_t kHeadRoom = kHalf + 4;

  void add(const char* data, std::size_t size) {
    total_ += size;
    if (head_.size() < kHeadRoom) {
      const std::size_t take = std::min(size, kHeadRoom - head_.size());
      head_.append(data, take);
      data += take;
      size -= take;
    }
    if (size == 0) return;
    if (ring_.size() < kHalf) {
      const std::size_t take = std::min(size, kHalf - ring_.size());
      ring_.append(data, take);
      data += take;
      size -= take;
      if (size == 0) return;
    }
    // The ring is full: overwrite from `at_`, keeping only the last kHalf.
    if (size >= kHalf) {
      std::copy(data + size - kHalf, data + size, ring_.data());
      at_ = 0;
      return;
    }
    while (size > 0) {
      const std::size_t take = std::min(size, kHalf - at_);
      std::copy(data, data + take, ring_.data() + at_);
      at_ = (at_ + take) % kHalf;
      data += take;
      size -= take;
    }
  }

  // The kept bytes, and how many were dropped from the middle.
  std::pair<std::string, std::uint64_t> finish() && {
    std::string tail = ring_.substr(at_) + ring_.substr(0, at_);
    if (total_ <= kOutputKeep) return {head_ + tail, 0};
    std::size_t head_end = kHalf;
    while (head_end > 0 && is_continuation_byte(head_[head_end])) --head_end;
    std::size_t tail_start = 0;
    while (tail_start < tail.size() && is_continuation_byte(tail[tail_start])) ++tail_start;
    std::string kept = head_.substr(0, head_end);
    kept.append(tail, tail_start);
    return {std::move(kept), total_ - kept.size()};
  }

 private:
  std::string head_;
  std::string ring_;
  std::size_t at_ = 0;  // where the next byte goes once the ring is full
  std::uint64_t total_ = 0;
};

// Reaps the children handed to it: detached starts and children whose owner
// could not wait for them. One thread for the whole process, started on first
// use and never stopped (it holds nothing but pidfds).
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: outlives static destructors
    return *reaper;
  }

  void adopt(int pidfd, pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back({pidfd, pid});
    }
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { loop(); }).detach();
  }

  // A child handed over: its pidfd, and its pid to forget once reaped.
  struct Adopted {
    int pidfd;
    pid_t pid;
  };

  void loop() {
    std::vector<Adopted> pidfds;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        pidfds.insert(pidfds.end(), incoming_.begin(), incoming_.end());
        incoming_.clear();
      }
      std::vector<pollfd> fds;
      fds.push_back({wake_, POLLIN, 0});
      for (const auto& a : pidfds) fds.push_back({a.pidfd, POLLIN, 0});
      // Without an eventfd, look for new children now and then.
      int n = ::poll(fds.data(), fds.size(), wake_ >= 0 ? -1 : 200);
      if (n < 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
      }
      std::vector<Adopted> still;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        const Adopted& a = pidfds[i - 1];
        if (fds[i].revents != 0) {
          siginfo_t info{};
          int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(a.pidfd), &info,
                           WEXITED | WNOHANG);
          if ((r == 0 && info.si_pid != 0) || (r < 0 && errno == ECHILD)) {
            ::close(a.pidfd);
            detail::forget_child(a.pid);
            continue;
          }
        }
        still.push_back(a);
      }
      pidfds.swap(still);
    }
  }

  std::mutex mutex_;
  std::vector<Adopted> incoming_;
  int wake_;
};

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

// Whether the child held by `pidfd` has ended, without waiting. `flags`
// adds WNOWAIT to leave the zombie (which keeps the pid ours), or not, to
// reap it.
std::expected<std::optional<ExitStatus>, ProcessError> query_exit(int pidfd, int flags) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
               WEXITED | WNOHANG | flags) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  return status_from(info);
}

// Asks `try_wait` until the child ends or `timeout` passes, sleeping on its
// pidfd in between.
template <class TryWait>
std::expected<std::optional<ExitStatus>, ProcessError> wait_within(int pidfd,
                                                                   std::chrono::milliseconds timeout,
                                                                   TryWait try_wait) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto status = try_wait();
    if (!status || *status) return status;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return std::unexpected(os_error(errno));
    }
  }
}

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Moves a descriptor above the standard three, so that placing one child
// stream cannot overwrite another child stream's source.
int above_stdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

}  // namespace

std::vector<std::string> detail::child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  const auto drop = [&](const std::string& name) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  };
  for (const auto& name : command.env_remove) drop(name);
  for (const auto& [name, value] : command.env) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// write(2) with SIGPIPE held back for this thread only, so writing to a child
// that has gone answers EPIPE even when the process has not ignored SIGPIPE.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return n;
}

std::expected<std::size_t, ProcessError> read_from(int fd, std::span<char> buffer,
                                                   const char* stream) {
  if (fd < 0) {
    return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0,
                                        std::string(stream) + " is not a pipe"});
  }
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

struct SpawnResult {
  pid_t pid = -1;
  int pidfd = -1;
  int ends[3] = {-1, -1, -1};  // our ends of the child's standard streams
};

// The one place children are started. `new_session` puts the child in a new
// session, else in a new process group; both make it a group leader. With a
// `terminal` (only with a new session) the child's standard streams are that
// terminal device, which becomes its controlling terminal.
std::expected<SpawnResult, ProcessError> start(const Command& command, bool new_session,
                                               const std::filesystem::path* terminal = nullptr) {
  const std::string what = "start " + command.program;
  if (command.program.empty() || holds_nul(command.program)) {
    return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0, what + ": bad program name"});
  }
  for (const auto& a : command.args) {
    if (holds_nul(a)) {
      return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0,
                                          what + ": an argument holds a NUL character"});
    }
  }
  for (const auto& [name, value] : command.env) {
    if (name.empty() || holds_nul(name) || holds_nul(value) || name.find('=') != std::string::npos) {
      return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0,
                                          what + ": bad environment variable " + name});
    }
  }
  if (command.cwd && holds_nul(command.cwd->native())) {
    return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0, what + ": bad folder"});
  }

  std::vector<std::string> argv_texts{command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto env_texts = detail::child_environment(command);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  SpawnResult result;
  int child_ends[3] = {-1, -1, -1};
  auto cleanup = [&] {
    for (int& fd : child_ends) close_fd(fd);
    for (int& fd : result.ends) close_fd(fd);
  };
  Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  if (terminal != nullptr) modes[0] = modes[1] = modes[2] = Stdio::inherit;  // placed below
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::pipe) continue;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int err = errno;
      cleanup();
      return std::unexpected(os_error(err));
    }
    // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
    child_ends[i] = above_stdio(i == 0 ? p[0] : p[1]);
    result.ends[i] = i == 0 ? p[1] : p[0];
    if (child_ends[i] < 0) {
      int err = errno;
      cleanup();
      return std::unexpected(os_error(err));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int err = 0;
  for (int i = 0; i < 3 && err == 0; ++i) {
    switch (modes[i]) {
      case Stdio::pipe: err = posix_spawn_file_actions_adddup2(&actions, child_ends[i], i); break;
      case Stdio::null:
        err = posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::inherit: break;
    }
  }
  if (err == 0 && terminal != nullptr) {
    // setsid runs before the file actions, so the child is a session leader
    // without a controlling terminal when it opens the terminal; opening it
    // without O_NOCTTY makes it the controlling one.
    err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal->c_str(), O_RDWR, 0);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  }
  // A shared descriptor becomes the child's descriptor 3 (a dup2 onto
  // itself clears its close-on-exec flag).
  const bool shares = command.shared_descriptor >= 0 && terminal == nullptr;
  if (err == 0 && shares) err = posix_spawn_file_actions_adddup2(&actions, command.shared_descriptor, STDERR_FILENO + 1);
  // Whatever else is open here, close-on-exec or not, stays here.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + (shares ? 2 : 1));
  if (err == 0 && command.cwd) err = posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  if (err == 0) err = posix_spawnattr_setflags(&attr, flags);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &no_signals);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all_signals);
  if (err == 0 && !new_session) err = posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  if (err == 0) {
    const bool search = command.program.find('/') == std::string::npos;
    auto creating = detail::hold_child_creation();
    err = search ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                 : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    if (err == 0) detail::note_child(pid);
    // At once: until it is in its job's group, what it starts is not.
    if (err == 0) detail::enter_job_cgroup(command.job_cgroup, pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int& fd : child_ends) close_fd(fd);
  if (err != 0) {
    cleanup();
    return std::unexpected(os_error(err));
  }

  // The child is ours and unreaped, so its pid cannot name anything else yet.
  int pidfd = static_cast<int>(::pidfd_open(pid, 0));
  if (pidfd < 0) {
    int open_err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    detail::forget_child(pid);
    cleanup();
    return std::unexpected(os_error(open_err));
  }
  result.pid = pid;
  result.pidfd = pidfd;
  return result;
}

// SIGKILL to the tree of our unreaped child. Once the child has ended its
// own children have moved to another parent, so what is left of the tree is
// its group, which the zombie still keeps ours; a session leader's session
// may also hold processes of other groups, found through /proc.
void kill_child_tree(int pidfd, std::uint32_t pid, bool leads_session, bool ended) {
  if (ended && !leads_session) {
    ::killpg(static_cast<pid_t>(pid), SIGKILL);
    return;
  }
  detail::kill_tree_from(pidfd, static_cast<pid_t>(pid), true);
}

}  // namespace

std::expected<Child, ProcessError> Child::spawn(const Command& command) {
  auto started = start(command, false);
  if (!started) return std::unexpected(started.error());
  Child child;
  child.pid_ = static_cast<std::uint32_t>(started->pid);
  child.pidfd_ = started->pidfd;
  child.stdin_fd_ = started->ends[0];
  child.stdout_fd_ = started->ends[1];
  child.stderr_fd_ = started->ends[2];
  return child;
}

std::expected<Child, ProcessError> Child::spawn_on_terminal(const Command& command,
                                                            const std::filesystem::path& terminal) {
  if (holds_nul(terminal.native())) {
    return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0,
                                        "start " + command.program + ": bad terminal path"});
  }
  auto started = start(command, true, &terminal);
  if (!started) return std::unexpected(started.error());
  Child child;
  child.pid_ = static_cast<std::uint32_t>(started->pid);
  child.pidfd_ = started->pidfd;
  child.leads_session_ = true;
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release_all();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    leads_session_ = std::exchange(other.leads_session_, false);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release_all(); }

void Child::release_all() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (pidfd_ < 0) return;
  kill_tree();
  pollfd p{pidfd_, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(kReapGrace.count())) < 0 && errno == EINTR) {
  }
  siginfo_t info{};
  int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                   WEXITED | WNOHANG);
  if (r == 0 && info.si_pid == 0) {
    Reaper::instance().adopt(pidfd_, static_cast<pid_t>(pid_));
  } else {
    ::close(pidfd_);
    detail::forget_child(static_cast<pid_t>(pid_));
  }
  pidfd_ = -1;
  pid_ = 0;
  leads_session_ = false;
  status_.reset();
}

std::expected<void, ProcessError> Child::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) {
    return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0, "stdin is not a pipe"});
  }
  while (!bytes.empty()) {
    ssize_t n = write_no_sigpipe(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::close_stdin() { close_fd(stdin_fd_); }

std::expected<std::size_t, ProcessError> Child::read_stdout(std::span<char> buffer) {
  return read_from(stdout_fd_, buffer, "stdout");
}

namespace {

// One end of a pipe to a child, owning its descriptor.
class PipeReader final : public ByteReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader() override { close_fd(fd_); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  std::expected<std::size_t, IoError> read(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(os_error(errno, "pipe read"));
    }
  }

 private:
  int fd_;
};

// Our end of the pipe is non-blocking (the child's end is a description of
// its own), so a write can also be tried without waiting; `write` waits for
// room as a blocking write would.
class PipeWriter final : public ByteWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  ~PipeWriter() override { close_fd(fd_); }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  std::expected<std::size_t, IoError> write(std::span<const char> bytes) override {
    for (;;) {
      auto n = write_now(bytes);
      if (!n || *n > 0) return n;
      auto room = wait_writable(std::chrono::steady_clock::time_point::max());
      if (!room) return std::unexpected(std::move(room.error()));
    }
  }

  std::expected<std::size_t, IoError> write_now(std::span<const char> bytes) override {
    for (;;) {
      ssize_t n = write_no_sigpipe(fd_, bytes.data(), bytes.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EAGAIN) return 0;
      if (errno != EINTR) return std::unexpected(os_error(errno, "pipe write"));
    }
  }

  // A pipe whose reader has gone counts as writable: the write then fails
  // with broken pipe.
  std::expected<bool, IoError> wait_writable(std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      int timeout = -1;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
      }
      pollfd p{fd_, POLLOUT, 0};
      const int n = ::poll(&p, 1, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno, "pipe wait"));
      }
      if (n > 0) return true;
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ByteWriter> Child::take_stdin() {
  if (stdin_fd_ < 0) return nullptr;
  auto out = std::make_unique<PipeWriter>(stdin_fd_);
  stdin_fd_ = -1;
  return out;
}

std::unique_ptr<ByteReader> Child::take_stdout() {
  if (stdout_fd_ < 0) return nullptr;
  auto out = std::make_unique<PipeReader>(stdout_fd_);
  stdout_fd_ = -1;
  return out;
}

std::expected<std::size_t, ProcessError> Child::read_stderr(std::span<char> buffer) {
  return read_from(stderr_fd_, buffer, "stderr");
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  if (pidfd_ < 0) return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0, "no child"});
  // WNOWAIT: see the exit but leave the zombie, which keeps the pid ours.
  auto status = query_exit(pidfd_, WNOWAIT);
  if (status && *status) status_ = *status;
  return status;
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::wait_for(
    std::chrono::milliseconds timeout) {
  return wait_within(pidfd_, timeout, [this] { return try_wait(); });
}

std::expected<ExitStatus, ProcessError> Child::wait() {
  for (;;) {
    auto status = wait_for(std::chrono::hours(1));
    if (!status) return std::unexpected(status.error());
    if (*status) return **status;
  }
}

void Child::kill_tree() {
  if (pidfd_ < 0) return;
  auto ended = try_wait();
  kill_child_tree(pidfd_, pid_, leads_session_, ended && *ended);
}

std::expected<ChildKiller, ProcessError> Child::clone_killer() const {
  if (pidfd_ < 0) return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0, "no child"});
  int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  return ChildKiller(fd, pid_, leads_session_);
}

ChildKiller::ChildKiller(ChildKiller&& other) noexcept { *this = std::move(other); }

ChildKiller& ChildKiller::operator=(ChildKiller&& other) noexcept {
  if (this != &other) {
    close_fd(pidfd_);
    pidfd_ = std::exchange(other.pidfd_, -1);
    pid_ = std::exchange(other.pid_, 0);
    leads_session_ = std::exchange(other.leads_session_, false);
  }
  return *this;
}

ChildKiller::~ChildKiller() { close_fd(pidfd_); }

void ChildKiller::kill_tree() {
  if (pidfd_ < 0) return;
  // WNOWAIT: look without reaping, which stays the Child's job. A reaped
  // child (ECHILD) has given its ids up: nothing may be signalled by number.
  const auto ended = query_exit(pidfd_, WNOWAIT);
  if (!ended) return;
  kill_child_tree(pidfd_, pid_, leads_session_, ended->has_value());
}

std::expected<void, ProcessError> Child::kill() {
  if (pidfd_ < 0) return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0, "no child"});
  auto ended = try_wait();
  if (ended && *ended) return {};
  // The unreaped child keeps its pidfd valid, so the signal cannot reach a stranger.
  if (::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::uint32_t Child::detach() && {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  const auto pid = pid_;
  if (pidfd_ >= 0) Reaper::instance().adopt(pidfd_, static_cast<pid_t>(pid_));
  pidfd_ = -1;
  pid_ = 0;
  leads_session_ = false;
  status_.reset();
  return pid;
}

std::expected<RunOutput, ProcessError> Child::communicate(std::optional<std::string_view> input,
                                                         Clock::time_point deadline) {
  return pump(input, deadline, false);
}

std::expected<RunOutput, ProcessError> Child::pump(std::optional<std::string_view> input,
                                                   Clock::time_point deadline,
                                                   bool streams_bound_the_run) {
  if (pidfd_ < 0) return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0, "no child"});
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  std::string_view to_write = input.value_or(std::string_view{});
  if (to_write.empty()) close_stdin();

  RunOutput output;
  OutputCapture out_capture;
  OutputCapture err_capture;
  std::string chunk(kReadChunk, '\0');
  // Reads what the stream holds now, up to `kReadSlices` reads; closes it at
  // its end (or on a read failure, keeping what came).
  auto drain = [&chunk](int& fd, OutputCapture& into) {
    for (int slice = 0; slice < kReadSlices; ++slice) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n > 0) {
        into.add(chunk.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      close_fd(fd);
      return;
    }
  };
  // Ends the run with an error: the child and all it started go.
  auto fail = [&](ProcessError error) {
    kill_tree();
    close_stdin();
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    return std::unexpected(std::move(error));
  };

  for (;;) {
    // The exit query comes first, so a child that has ended is never taken
    // for one that outlived the deadline.
    auto status = try_wait();
    if (!status) return fail(status.error());
    const bool ended = status->has_value();
    if (ended && stdout_fd_ < 0 && stderr_fd_ < 0) break;

    const auto now = Clock::now();
    if (now >= deadline) {
      if (!ended || streams_bound_the_run) {
        return fail(ProcessError{ProcessErrorKind::timed_out, 0, "still running at the deadline"});
      }
      // The child is done; what holds its streams open is something it
      // started. That goes, and the child's output is what the pipes hold.
      kill_tree();
      for (int* fd : {&stdout_fd_, &stderr_fd_}) {
        if (*fd >= 0) drain(*fd, fd == &stdout_fd_ ? out_capture : err_capture);
        close_fd(*fd);
      }
      break;
    }

    std::vector<pollfd> fds;
    if (stdin_fd_ >= 0) fds.push_back({stdin_fd_, POLLOUT, 0});
    if (stdout_fd_ >= 0) fds.push_back({stdout_fd_, POLLIN, 0});
    if (stderr_fd_ >= 0) fds.push_back({stderr_fd_, POLLIN, 0});
    if (!ended) fds.push_back({pidfd_, POLLIN, 0});
    // Bounded per call so that a far deadline never overflows the time-out.
    const auto left = std::min<Clock::duration>(deadline - now, std::chrono::hours(1));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec time_left{static_cast<time_t>(secs.count()),
                        static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
    if (::ppoll(fds.data(), fds.size(), &time_left, nullptr) < 0 && errno != EINTR) {
      return fail(os_error(errno));
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == stdin_fd_) {
        ssize_t n = write_no_sigpipe(p.fd, to_write.data(), std::min(to_write.size(), kWriteChunk));
        if (n > 0) to_write.remove_prefix(static_cast<std::size_t>(n));
        // A child that stops reading its input is its own business.
        if (to_write.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) close_stdin();
      } else if (p.fd == stdout_fd_) {
        drain(stdout_fd_, out_capture);
      } else if (p.fd == stderr_fd_) {
        drain(stderr_fd_, err_capture);
      }
    }
  }
  close_stdin();
  // Leftovers of the group (a background process that let go of the
  // streams) end with the run.
  kill_tree();
  std::tie(output.out, output.out_cut) = std::move(out_capture).finish();
  std::tie(output.err, output.err_cut) = std::move(err_capture).finish();
  output.status = *status_;
  return output;
}

std::expected<RunOutput, ProcessError> run(const Command& command,
                                           std::optional<std::string_view> input,
                                           std::chrono::milliseconds timeout) {
  Command piped = command;
  piped.stdin_mode = input ? Stdio::pipe : Stdio::null;
  piped.stdout_mode = Stdio::pipe;
  piped.stderr_mode = Stdio::pipe;
  auto spawned = Child::spawn(piped);
  if (!spawned) return std::unexpected(spawned.error());
  auto out = spawned->pump(input, Clock::now() + timeout, true);
  if (!out && out.error().kind == ProcessErrorKind::timed_out) {
    out.error().message =
        command.program + " timed out after " + std::to_string(timeout.count()) + " ms";
  }
  return out;
}

std::expected<DetachedChild, ProcessError> DetachedChild::spawn(const Command& command) {
  Command quiet = command;
  quiet.stdin_mode = quiet.stdout_mode = quiet.stderr_mode = Stdio::null;
  auto started = start(quiet, true);
  if (!started) return std::unexpected(started.error());
  DetachedChild child;
  child.pid_ = static_cast<std::uint32_t>(started->pid);
  child.pidfd_ = started->pidfd;
  return child;
}

DetachedChild::DetachedChild(DetachedChild&& other) noexcept { *this = std::move(other); }

DetachedChild& DetachedChild::operator=(DetachedChild&& other) noexcept {
  if (this != &other) {
    hand_to_reaper();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

DetachedChild::~DetachedChild() { hand_to_reaper(); }

void DetachedChild::hand_to_reaper() {
  if (pidfd_ >= 0) Reaper::instance().adopt(pidfd_, static_cast<pid_t>(pid_));
  pidfd_ = -1;
}

std::expected<void, ProcessError> DetachedChild::kill() {
  if (status_ || pidfd_ < 0) return {};
  // Unreaped, so the pidfd still names our child and no other process.
  if (::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

void DetachedChild::kill_tree() {
  if (status_ || pidfd_ < 0) return;
  // Unreaped, so its pid is still a session id no stranger can hold.
  detail::kill_tree_from(pidfd_, static_cast<pid_t>(pid_), true, kReapGrace);
}

std::expected<std::optional<ExitStatus>, ProcessError> DetachedChild::try_wait() {
  if (status_) return status_;
  if (pidfd_ < 0) return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0, "no child"});
  auto status = query_exit(pidfd_, 0);
  if (status && *status) {
    status_ = *status;
    close_fd(pidfd_);  // reaped: nothing is left to hand on
    detail::forget_child(static_cast<pid_t>(pid_));
  }
  return status;
}

std::expected<std::optional<ExitStatus>, ProcessError> DetachedChild::wait_for(
    std::chrono::milliseconds timeout) {
  return wait_within(pidfd_, timeout, [this] { return try_wait(); });
}

std::uint32_t DetachedChild::release() && {
  const auto pid = pid_;
  hand_to_reaper();
  pid_ = 0;
  status_.reset();
  return pid;
}

std::expected<std::uint32_t, ProcessError> spawn_detached(const Command& command) {
  auto child = DetachedChild::spawn(command);
  if (!child) return std::unexpected(child.error());
  return std::move(*child).release();
}

std::expected<std::filesystem::path, ProcessError> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  // The kernel marks an executable whose file was removed; the mark is not
  // part of the name.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = path.string();
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return std::filesystem::path(text);
}

std::filesystem::path current_exe_image() { return "/proc/self/exe"; }


bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace kiv::platform
