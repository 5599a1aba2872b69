// SIGTERM and SIGINT caught into a self-pipe.
#include "kiv/platform/termination.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "socket_util.hpp"

namespace kiv::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

// The pipe's writing end while a watch exists, else -1. Read by the signal
// handler, so it is a lock-free atomic.
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_installed{false};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_termination_signal(int signal) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds more than enough events to wake the waiter.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

struct TerminationWatch::Saved {
  struct sigaction previous[std::size(kSignals)] {};
};

std::string TerminationCause::name() const {
  switch (signal) {
    case 0: return "stop request";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "signal " + std::to_string(signal);
  }
}

std::expected<std::unique_ptr<TerminationWatch>, IoError> TerminationWatch::install() {
  if (g_installed.exchange(true)) {
    return std::unexpected(IoError::make(IoErrorKind::already_exists, "a termination watch is already installed"));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    g_installed = false;
    return std::unexpected(detail::os_error(err, "termination pipe"));
  }
  // The handler must never block; the waiter does.
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);

  std::unique_ptr<TerminationWatch> watch(new TerminationWatch());
  watch->read_fd_ = fds[0];
  watch->write_fd_ = fds[1];
  watch->saved_ = std::make_unique<Saved>();
  g_write_fd = fds[1];

  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], &action, &watch->saved_->previous[i]) != 0) {
      const int err = errno;
      // Put back what was already replaced; the destructor would restore
      // dispositions that were never saved.
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &watch->saved_->previous[j], nullptr);
      watch->saved_.reset();
      return std::unexpected(detail::os_error(err, "sigaction"));
    }
  }
  return watch;
}

TerminationWatch::~TerminationWatch() {
  // A signal that arrives from here on has nowhere to go and is dropped; the
  // process is on its way out of the watch anyway.
  g_write_fd = -1;
  if (saved_) {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved_->previous[i], nullptr);
  }
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  g_installed = false;
}

TerminationCause TerminationWatch::wait() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(read_fd_, &byte, 1);
    if (n == 1) return TerminationCause{static_cast<int>(byte)};
    if (n < 0 && errno == EINTR) continue;
    // The pipe cannot end while we hold its writing end; should reading
    // fail anyway, returning is better than spinning or blocking for ever.
    return TerminationCause{};
  }
}

void TerminationWatch::wake() {
  const unsigned char byte = 0;
  (void)!::write(write_fd_, &byte, 1);
}

}  // namespace kiv::platform
