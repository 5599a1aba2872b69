/*
 * Turns errno values into IoError and sets socket time-outs for the socket code, and closes the
 * descriptor a SocketHandle owns.
 */
#include "socket_util.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kiv::platform::detail {

// A handle whose descriptor was closed early or handed on holds -1 and closes nothing.
SocketHandle::~SocketHandle() {
  if (fd >= 0) ::close(fd);
}

IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::not_found;
    case EACCES:
    case EPERM: return IoErrorKind::permission_denied;
    case ECONNREFUSED: return IoErrorKind::connection_refused;
    case ECONNRESET: return IoErrorKind::connection_reset;
    case ECONNABORTED: return IoErrorKind::connection_aborted;
    case ENOTCONN: return IoErrorKind::not_connected;
    case EADDRINUSE: return IoErrorKind::addr_in_use;
    case EADDRNOTAVAIL: return IoErrorKind::addr_not_available;
    case EPIPE: return IoErrorKind::broken_pipe;
    case EEXIST: return IoErrorKind::already_exists;
    // EWOULDBLOCK is the same number on Linux, so this case covers both names.
    case EAGAIN: return IoErrorKind::would_block;
    case EINVAL:
    case ENAMETOOLONG: return IoErrorKind::invalid_input;
    case ETIMEDOUT: return IoErrorKind::timed_out;
    case EINTR: return IoErrorKind::interrupted;
    default: return IoErrorKind::other;
  }
}

// For ECONNREFUSED with context "bind x" the text reads "bind x: Connection refused (os error
// 111)" on common Linux systems. The raw number is also kept in os_code, since several errno
// values share one kind.
IoError os_error(int err, std::string_view context) {
  char buf[256];
  // GNU strerror_r returns the text (which may or may not live in buf).
  const char* text = ::strerror_r(err, buf, sizeof buf);
  IoError error = IoError::make(kind_of_errno(err), std::string(context) + ": " + text + " (os error " +
                                                        std::to_string(err) + ")");
  error.os_code = err;
  return error;
}

std::expected<void, IoError> set_socket_timeout(int fd, int option, std::optional<std::chrono::milliseconds> limit) {
  // Left at zero when there is no limit, which the kernel takes as no time-out.
  timeval tv{};
  if (limit) {
    // 1500 ms becomes 1 s and 500000 us. Zero or negative limits are raised to 1 ms.
    auto ms = std::max<std::int64_t>(limit->count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(os_error(errno, "setsockopt"));
  return {};
}

}  // namespace kiv::platform::detail
