// Detached starts by double fork (see detach.hpp).
//
// Everything is prepared before the first fork: between fork and exec the
// children of a multi-threaded process may only make system calls, so they
// do nothing but setsid, fork, drop the identity, place the standard
// streams, close the rest, change folder and exec, reporting on the pipe.
#include "kiv/platform/detach.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child_registry.hpp"
#include "job_cgroup.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/job.hpp"
#include "process_proc.hpp"

namespace kiv::platform {
namespace {

using detail::os_error;

// One report on the pipe: the program's id, or the step that failed and its
// error number.
struct Report {
  std::int32_t step = -1;  // -1: `value` is the program's id
  std::int32_t value = 0;
};

DetachError failure(DetachStep step, ProcessError error) { return DetachError{step, std::move(error)}; }

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The program as posix_spawnp would find it: a name with a "/" as it is,
// else the first executable file of that name in a folder of our PATH.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const std::string path = get_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find(':', start);
    std::string dir(std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (dir.empty()) dir.push_back('.');
    const auto candidate = std::filesystem::path(dir) / program;
    if (is_executable_file(candidate)) return candidate.string();
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// Writes a report; async-signal-safe.
void send(int fd, DetachStep step, int value) {
  Report r{static_cast<std::int32_t>(step), value};
  (void)!::write(fd, &r, sizeof r);
}

// Closes every descriptor above the standard three except `keep`.
void close_all_but(int keep) {
  if (keep > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(keep - 1), 0);
  ::close_range(static_cast<unsigned>(keep + 1), ~0u, 0);
}

// The program's side, in the second child: never returns.
[[noreturn]] void become_program(int report, const char* program, char* const* argv, char* const* envp,
                                 const char* cwd, const UserIdentity* user, const gid_t* groups,
                                 std::size_t group_count, int error_output) {
  // What we ignore or block is no business of the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);

  if (user != nullptr) {
    // Groups first: once the user id is dropped they cannot be changed.
    if (::setgroups(group_count, groups) != 0 || ::setgid(static_cast<gid_t>(user->gid)) != 0 ||
        ::setuid(static_cast<uid_t>(user->uid)) != 0) {
      send(report, DetachStep::identity, errno);
      ::_exit(127);
    }
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) {
    send(report, DetachStep::exec, errno);
    ::_exit(127);
  }
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    if (null != fd) ::dup2(null, fd);
  }
  if (null > STDERR_FILENO) ::close(null);
  if (error_output >= 0) ::dup2(error_output, STDERR_FILENO);
  close_all_but(report);
  if (cwd != nullptr && ::chdir(cwd) != 0) {
    send(report, DetachStep::exec, errno);
    ::_exit(127);
  }
  ::execve(program, argv, envp);
  send(report, DetachStep::exec, errno);
  ::_exit(127);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

ProcessError with_context(ProcessError error, const std::string& what) {
  error.message = what + ": " + error.message;
  return error;
}

}  // namespace

std::expected<std::uint32_t, DetachError> spawn_detached_with_flags(const Command& command,
                                                                   const DetachOptions& options) {
  const std::string what = "start " + command.program;
  auto invalid = [&](const std::string& why) {
    return std::unexpected(
        failure(DetachStep::prepare, ProcessError{ProcessErrorKind::invalid_input, 0, what + ": " + why}));
  };
  if (command.program.empty() || holds_nul(command.program)) return invalid("bad program name");
  for (const auto& a : command.args) {
    if (holds_nul(a)) return invalid("an argument holds a NUL character");
  }
  for (const auto& [name, value] : command.env) {
    if (name.empty() || holds_nul(name) || holds_nul(value) || name.find('=') != std::string::npos) {
      return invalid("bad environment variable " + name);
    }
  }
  if (command.cwd && holds_nul(command.cwd->native())) return invalid("bad folder");
  auto program = resolve_program(command.program);
  if (!program) {
    return std::unexpected(failure(DetachStep::exec, with_context(os_error(ENOENT), what)));
  }

  std::vector<std::string> env_texts = options.environment ? *options.environment
                                                           : detail::child_environment(command);
  if (options.breakaway) {
    // Away from the job: the marker stays behind.
    const std::string prefix = std::string(kJobMarkerEnv) + "=";
    std::erase_if(env_texts, [&](const std::string& e) { return e.starts_with(prefix); });
  }
  for (const auto& e : env_texts) {
    if (holds_nul(e)) return invalid("an environment entry holds a NUL character");
  }
  std::vector<std::string> argv_texts{command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();
  const std::string error_path = options.stderr_file ? options.stderr_file->string() : std::string();
  std::vector<gid_t> groups;
  if (options.as_user) {
    for (auto g : options.as_user->groups) groups.push_back(static_cast<gid_t>(g));
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(failure(DetachStep::prepare, with_context(os_error(errno), what)));
  }
  const int job_group = detail::default_job_cgroup();
  pid_t middle = -1;
  int fork_err = 0;
  {
    auto creating = detail::hold_child_creation();
    middle = ::fork();
    fork_err = errno;
    if (middle == 0) {
      ::close(fds[0]);
      // A start away from the job leaves its group too; any other stays in
      // the job this process made the default.
      if (!options.breakaway) detail::enter_job_cgroup_self(job_group);
      if ((options.breakaway || options.own_session) && ::setsid() < 0) {
        send(fds[1], DetachStep::breakaway, errno);
        ::_exit(1);
      }
      const int error_output =
          error_path.empty() ? -1 : ::open(error_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      const pid_t program_pid = ::fork();
      if (program_pid == 0) {
        become_program(fds[1], program->c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
                       options.as_user ? &*options.as_user : nullptr, groups.data(), groups.size(), error_output);
      }
      if (program_pid < 0) {
        send(fds[1], DetachStep::fork, errno);
        ::_exit(1);
      }
      Report r{-1, static_cast<std::int32_t>(program_pid)};
      (void)!::write(fds[1], &r, sizeof r);
      ::_exit(0);
    }
    if (middle > 0) detail::note_child(middle);
  }
  ::close(fds[1]);
  if (middle < 0) {
    ::close(fds[0]);
    return std::unexpected(failure(DetachStep::fork, with_context(os_error(fork_err), what)));
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  detail::forget_child(middle);

  // Reports until both children have let go of the pipe: the middle one by
  // its exit, the program by its start.
  std::optional<std::uint32_t> pid;
  std::optional<DetachError> error;
  Report r{};
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&r) + have, sizeof r - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof r) continue;
    have = 0;
    if (r.step < 0) {
      pid = static_cast<std::uint32_t>(r.value);
    } else if (!error) {
      error = failure(static_cast<DetachStep>(r.step), with_context(os_error(r.value), what));
    }
  }
  ::close(fds[0]);
  if (error) return std::unexpected(std::move(*error));
  if (!pid) {
    return std::unexpected(failure(
        DetachStep::fork, ProcessError{ProcessErrorKind::other, 0, what + ": the start reported nothing"}));
  }
  return *pid;
}

}  // namespace kiv::platform
