/*
 * Runs a test's body in a forked child and gives its exit status back to the parent. Both public
 * fork calls share one path: fork, switch the user in the child if a uid is given, run the body,
 * while the parent polls until the child ends or its time runs out. A failed fork or wait comes
 * back as an IoError, but a failed switch shows only as exit status 125.
 */
#include "kiv/platform/local_socket_testing.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "socket_util.hpp"

namespace kiv::platform {
namespace {

// Switches to `uid` keeping only the file-permission overrides.
bool switch_user(std::uint32_t uid) {
  // Without this flag the kernel clears the permitted capabilities when setresuid gives up root,
  // and capset below would have none to keep.
  if (::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) return false;
  // Groups change before the uid: once root is left, the effective capabilities are gone and these
  // calls would be refused.
  if (::setgroups(0, nullptr) != 0) return false;
  if (::setresgid(uid, uid, uid) != 0) return false;
  if (::setresuid(uid, uid, uid) != 0) return false;
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  // Version 3 splits each set into two 32-bit words. The kept capabilities are bits 1 and 2, so
  // the first word is 6 and the second stays zero.
  __user_cap_data_struct data[2]{};
  const auto keep = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  data[0].effective = keep;
  data[0].permitted = keep;
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  return ::geteuid() == uid;
}

IoError errno_error(const char* what) {
  return IoError::make(IoErrorKind::other, std::string(what) + ": " + std::strerror(errno));
}

// Waits in short slices; a child past its time is killed and reaped.
std::expected<int, IoError> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      // Only the low eight bits of the body's result arrive: 256 reads as 0.
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::unexpected(
          IoError::make(IoErrorKind::other, "child ended by signal " + std::to_string(WTERMSIG(status))));
    }
    if (got < 0 && errno != EINTR) return std::unexpected(errno_error("waitpid"));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // This wait may block, as SIGKILL cannot be caught; it reaps the child so that no zombie
      // stays.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(IoError::make(IoErrorKind::timed_out, "child did not end in time"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<int, IoError> start(const std::function<int()>& body, std::chrono::milliseconds limit,
                                  std::optional<std::uint32_t> uid) {
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_error("fork"));
  if (pid == 0) {
    // _exit: the child must not run the parent's exit handlers or flush its buffers.
    int code = (!uid || switch_user(*uid)) ? body() : 125;
    ::_exit(code);
  }
  return wait_child(pid, limit);
}

}  // namespace

std::expected<int, IoError> fork_and_run(const std::function<int()>& body, std::chrono::milliseconds limit) {
  return start(body, limit, std::nullopt);
}

std::expected<int, IoError> fork_and_run_as(std::uint32_t uid, const std::function<int()>& body,
                                              std::chrono::milliseconds limit) {
  return start(body, limit, uid);
}

bool can_switch_user() { return ::geteuid() == 0; }

std::expected<LocalStream, IoError> connect_socket_file(const std::filesystem::path& path) {
  return detail::connect_socket_path(path, path.native());
}

}  // namespace kiv::platform
