// TCP sockets over the BSD socket calls (socket owners: sock_diag.cpp).
#include "kiv/platform/tcp.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "socket_util.hpp"

namespace kiv::platform {

namespace {

using detail::os_error;
using detail::set_socket_timeout;
using detail::SocketHandle;
using Clock = std::chrono::steady_clock;

IoError timed_out(std::string_view what) { return IoError::make(IoErrorKind::timed_out, std::string(what) + " timed out"); }

// ---- addresses ----

template <class Query>
std::expected<SocketAddress, IoError> query_address(int fd, Query query, std::string_view what) {
  // Large enough for any address family. The length goes in as the room available and comes back
  // as the address's real size, which from_raw checks against the family.
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (query(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::unexpected(os_error(errno, what));
  if (auto address = SocketAddress::from_raw(&storage, length)) return *address;
  return std::unexpected(IoError::make(IoErrorKind::invalid_data, std::string(what) + ": not an IP address"));
}

// ---- descriptors ----

// A non-blocking socket for `address`: connecting and accepting wait in poll.
std::expected<std::shared_ptr<SocketHandle>, IoError> new_socket(const SocketAddress& address) {
  const int family = address.family() == AddressFamily::ipv6 ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error(errno, "socket"));
  // From here the handle owns the descriptor, so the callers' early error returns close it.
  return std::make_shared<SocketHandle>(fd);
}

// Waits for `events` on `fd` until `deadline`; false when the time ran out.
std::expected<bool, IoError> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that a remaining 0.3 ms waits 1 ms instead of spinning through polls of 0 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A passed deadline still gets one poll that does not wait. Long waits are cut into slices:
    // 2,500,000 ms is polled as 1,000,000 twice and then about 500,000.
    int ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    // poll also wakes for an error or hang-up that was not asked for, so true means the descriptor
    // needs attention, not that the operation succeeded.
    if (n > 0) return true;
    if (n == 0) {
      // The slice may have ended before the deadline; only the clock decides that the time is up.
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return std::unexpected(os_error(errno, "poll"));
  }
}

}  // namespace

// ---- TcpStream ----------------------------------------------------------------------------

std::expected<TcpStream, IoError> TcpStream::connect(const SocketAddress& address, std::chrono::milliseconds limit) {
  // One deadline covers the whole connection attempt, and a limit below 1 ms counts as 1 ms.
  const auto deadline = Clock::now() + std::max(limit, std::chrono::milliseconds(1));
  auto handle = new_socket(address);
  if (!handle) return std::unexpected(handle.error());
  const int fd = (*handle)->fd;
  const std::string what = "connect " + address.to_string();
  // Non-blocking while connecting, so the time-out holds; blocking after.
  if (::connect(fd, static_cast<const sockaddr*>(address.data()), address.size()) != 0) {
    // An interrupted connect carries on in the background just like one in progress, so both wait
    // for the outcome instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno, what));
    auto ready = wait_for(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out(what));
    // A failed attempt makes the socket writable as well; SO_ERROR tells the two apart, with 0
    // meaning connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error(errno, what));
    if (err != 0) return std::unexpected(os_error(err, what));
  }
  // read and write take EAGAIN as an expired time-out, which is only right on a blocking socket;
  // left non-blocking, they would report time-outs at once.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error(errno, "fcntl"));
  return TcpStream(std::move(*handle));
}

// Returns what has arrived, possibly less than the buffer holds; 0 for a non-empty buffer means
// the peer ended its side.
std::expected<std::size_t, IoError> TcpStream::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::recv(handle_->fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out("read"));
    return std::unexpected(os_error(errno, "read"));
  }
}

// May accept only part of the bytes; write_all loops until the rest is sent.
std::expected<std::size_t, IoError> TcpStream::write(std::span<const char> bytes) {
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; this way it comes back as broken_pipe.
    ssize_t n = ::send(handle_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out("write"));
    return std::unexpected(os_error(errno, "write"));
  }
}

// Bounds each wait inside recv, not a whole exchange: a peer that sends a byte now and then keeps
// read_exact going past the limit.
std::expected<void, IoError> TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> limit) {
  return set_socket_timeout(handle_->fd, SO_RCVTIMEO, limit);
}

std::expected<void, IoError> TcpStream::set_write_timeout(std::optional<std::chrono::milliseconds> limit) {
  return set_socket_timeout(handle_->fd, SO_SNDTIMEO, limit);
}

std::expected<SocketAddress, IoError> TcpStream::local_address() const {
  return query_address(handle_->fd, ::getsockname, "getsockname");
}

std::expected<SocketAddress, IoError> TcpStream::peer_address() const {
  return query_address(handle_->fd, ::getpeername, "getpeername");
}

// Asks this machine's kernel who owns the other end, so it can be true only for a peer socket the
// kernel itself lists. Any failure along the way answers false.
bool TcpStream::peer_is_current_user() const {
  // The peer's socket has our address as its peer, and its own as ours.
  auto ours = local_address();
  auto theirs = peer_address();
  if (!ours || !theirs) return false;
  auto owner = tcp_socket_owner(*theirs, *ours);
  // Three steps in order: the lookup worked, it found an open socket, and that socket's user is
  // our effective user.
  return owner && *owner && (*owner)->uid == current_uid();
}

// Acts on the shared descriptor, so anything else holding the same handle loses the connection
// too. The handle is left at -1, so a second call does nothing and the destructor does not close
// again.
void TcpStream::reset() {
  if (!handle_ || handle_->fd < 0) return;
  // A zero linger makes the close send a reset instead of a clean end.
  linger off{1, 0};
  (void)::setsockopt(handle_->fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(std::exchange(handle_->fd, -1));
}

// ---- TcpListener --------------------------------------------------------------------------

std::expected<TcpListener, IoError> TcpListener::bind(const SocketAddress& address) {
  // The listening socket itself never blocks: `accept` waits in poll, so a
  // connection that vanishes between poll and accept cannot hold it.
  auto handle = new_socket(address);
  if (!handle) return std::unexpected(handle.error());
  const int fd = (*handle)->fd;
  if (::bind(fd, static_cast<const sockaddr*>(address.data()), address.size()) != 0) {
    return std::unexpected(os_error(errno, "bind " + address.to_string()));
  }
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(os_error(errno, "listen " + address.to_string()));
  TcpListener out;
  // Moves the descriptor out and leaves -1 behind, so the handle going out of scope does not close
  // the new listener's socket. Until this point the handle closes it on each failure.
  out.fd_ = std::exchange((*handle)->fd, -1);
  return out;
}

// After binding to port 0 this is how to learn the port the system chose.
std::expected<SocketAddress, IoError> TcpListener::local_address() const {
  return query_address(fd_, ::getsockname, "getsockname");
}

// Tries to accept before looking at the time, so a wait of zero or less still takes a connection
// that is already queued.
std::expected<TcpStream, IoError> TcpListener::accept(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + std::max(wait, std::chrono::milliseconds(0));
  for (;;) {
    // Accepted sockets do not inherit O_NONBLOCK: they block as usual.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpStream(std::make_shared<SocketHandle>(fd));
    // ECONNABORTED concerns one queued connection that died, not the listener, so the next one is
    // tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno, "accept"));
    auto ready = wait_for(fd_, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    // When poll reports a connection that is gone by the next accept4, the loop waits again, but
    // only for what is left of the same deadline.
    if (!*ready) return std::unexpected(timed_out("accept"));
  }
}

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  // Assigning a listener to itself must not close its own descriptor. Otherwise the old one is
  // closed first, as overwriting it would leak it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- ownership ----------------------------------------------------------------------------

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace kiv::platform
