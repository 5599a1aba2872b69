// Pseudo-consoles on pseudo-terminal pairs (see pseudo_console.hpp).
#include "kiv/platform/pseudo_console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>

#include "process_proc.hpp"
#include "socket_util.hpp"

namespace kiv::platform {
namespace detail {

// The master side, non-blocking so that every wait on it can also watch for
// the console's close, and the event that close raises.
struct ConsoleLink {
  int master = -1;
  int closed_event = -1;  // readable once the console is closed; never drained
  std::atomic<bool> closed{false};

  ConsoleLink() = default;
  ConsoleLink(const ConsoleLink&) = delete;
  ConsoleLink& operator=(const ConsoleLink&) = delete;
  ~ConsoleLink() {
    if (master >= 0) ::close(master);
    if (closed_event >= 0) ::close(closed_event);
  }

  // Waits until the master is ready for `events` or the console is closed;
  // false when it was closed first.
  std::expected<bool, IoError> wait_for(short events, const char* what) const {
    for (;;) {
      pollfd fds[2] = {{master, events, 0}, {closed_event, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno, what));
      }
      // A hang-up or error on the master is for the next read or write to
      // report.
      if (fds[0].revents != 0) return true;
      if (fds[1].revents != 0) return false;
    }
  }
};

// Puts the terminal's input side in raw mode with echo off. Set through the
// master, which on Linux changes the slave's settings, before anything has
// opened the slave.
std::expected<void, ProcessError> make_input_raw(int master) {
  termios mode{};
  if (::tcgetattr(master, &mode) != 0) return std::unexpected(os_error(errno));
  mode.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                         IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE | ISIG |
                                         IEXTEN);
  mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  mode.c_cflag |= CS8;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (::tcsetattr(master, TCSANOW, &mode) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace detail

std::expected<std::size_t, IoError> ConsoleReader::read(std::span<char> buffer) {
  for (;;) {
    // What the program wrote comes first, also when the console was closed
    // meanwhile, so an output's tail is never cut off.
    ssize_t n = ::read(link_->master, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // EIO: every holder of the slave side has closed it and the output is
    // drained: the end of output.
    if (errno == EIO) return 0;
    if (errno != EAGAIN) return std::unexpected(detail::os_error(errno, "read from pseudo-console"));
    auto ready = link_->wait_for(POLLIN, "wait for pseudo-console output");
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return 0;
  }
}

std::expected<std::size_t, IoError> ConsoleWriter::write(std::span<const char> bytes) {
  for (;;) {
    if (link_->closed.load(std::memory_order_acquire)) {
      return std::unexpected(IoError::make(IoErrorKind::broken_pipe, "the pseudo-console is closed"));
    }
    ssize_t n = ::write(link_->master, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(detail::os_error(errno, "write to pseudo-console"));
    auto ready = link_->wait_for(POLLOUT, "wait for pseudo-console input room");
    if (!ready) return std::unexpected(std::move(ready.error()));
  }
}

std::expected<std::size_t, IoError> ConsoleWriter::write_now(std::span<const char> bytes) {
  for (;;) {
    if (link_->closed.load(std::memory_order_acquire)) {
      return std::unexpected(IoError::make(IoErrorKind::broken_pipe, "the pseudo-console is closed"));
    }
    ssize_t n = ::write(link_->master, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return std::unexpected(detail::os_error(errno, "write to pseudo-console"));
  }
}

std::expected<bool, IoError> ConsoleWriter::wait_writable(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{link_->master, POLLOUT, 0}, {link_->closed_event, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(detail::os_error(errno, "wait for pseudo-console input room"));
    }
    if (n > 0) return true;
  }
}

std::expected<PseudoConsole, ProcessError> PseudoConsole::open(ConsoleSize size, ConsoleInput input) {
  auto link = std::make_shared<detail::ConsoleLink>();
  link->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (link->master < 0) return std::unexpected(detail::os_error(errno));
  char name[128];
  if (::grantpt(link->master) != 0 || ::unlockpt(link->master) != 0 ||
      ::ptsname_r(link->master, name, sizeof name) != 0) {
    return std::unexpected(detail::os_error(errno));
  }
  const int flags = ::fcntl(link->master, F_GETFL);
  if (flags < 0 || ::fcntl(link->master, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(detail::os_error(errno));
  }
  if (input == ConsoleInput::Raw) {
    if (auto raw = detail::make_input_raw(link->master); !raw) return std::unexpected(raw.error());
  }
  link->closed_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (link->closed_event < 0) return std::unexpected(detail::os_error(errno));
  PseudoConsole console(std::move(link), name);
  if (auto sized = console.resize(size); !sized) return std::unexpected(sized.error());
  return console;
}

PseudoConsole& PseudoConsole::operator=(PseudoConsole&& other) noexcept {
  if (this != &other) {
    close();
    link_ = std::move(other.link_);
    terminal_ = std::move(other.terminal_);
  }
  return *this;
}

PseudoConsole::~PseudoConsole() { close(); }

void PseudoConsole::close() {
  if (!link_) return;
  link_->closed.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(link_->closed_event, &one, sizeof one);
  link_.reset();
}

std::expected<Child, ProcessError> PseudoConsole::spawn(const Command& command) const {
  if (!link_) return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0, "no pseudo-console"});
  return Child::spawn_on_terminal(command, terminal_);
}

std::expected<void, ProcessError> PseudoConsole::resize(ConsoleSize size) {
  if (!link_) return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, 0, "no pseudo-console"});
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (::ioctl(link_->master, TIOCSWINSZ, &ws) != 0) return std::unexpected(detail::os_error(errno));
  return {};
}

}  // namespace kiv::platform
