// Self-pipe signal handling: the handler only writes one byte, which is all
// an asynchronous signal handler may safely do.
#include "kiv/platform/signals.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "socket_util.hpp"

namespace kiv::platform {
namespace {

// Written by the handler, so plain ints set once before it is installed.
int g_pipe_read = -1;
int g_pipe_write = -1;

extern "C" void on_stop_signal(int signo) {
  const int saved = errno;
  const char byte = signo == SIGINT ? 'i' : 't';
  // A full pipe already holds enough wake-ups; nothing else to do.
  [[maybe_unused]] auto n = ::write(g_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

std::string_view to_string(StopSignal signal) {
  return signal == StopSignal::interrupt ? "SIGINT" : "SIGTERM";
}

std::expected<void, IoError> catch_stop_signals() {
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (g_pipe_write >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(detail::os_error(errno, "pipe"));
  g_pipe_read = fds[0];
  g_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume, so no other thread sees the signal.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return {};
}

std::optional<StopSignal> wait_stop_signal(std::optional<std::chrono::milliseconds> limit) {
  if (g_pipe_read < 0) return std::nullopt;
  const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  for (;;) {
    char byte = 0;
    if (::read(g_pipe_read, &byte, 1) == 1) return byte == 'i' ? StopSignal::interrupt : StopSignal::terminate;
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd pfd{g_pipe_read, POLLIN, 0};
    ::poll(&pfd, 1, wait_ms);
  }
}

}  // namespace kiv::platform
