// TCP sockets over the BSD socket calls; socket ownership from /proc/net.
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

// The address bytes of `address` in network order (4 of them for IPv4).
struct IpBytes {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t len = 0;
};

IpBytes ip_of(const SocketAddress& address) {
  IpBytes out;
  if (address.family() == AddressFamily::ipv6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address.data(), sizeof in6);
    std::memcpy(out.bytes.data(), &in6.sin6_addr, 16);
    out.len = 16;
  } else {
    sockaddr_in in{};
    std::memcpy(&in, address.data(), sizeof in);
    std::memcpy(out.bytes.data(), &in.sin_addr, 4);
    out.len = 4;
  }
  return out;
}

template <class Query>
std::expected<SocketAddress, IoError> query_address(int fd, Query query, std::string_view what) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (query(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::unexpected(os_error(errno, what));
  if (auto address = SocketAddress::from_raw(&storage, length)) return *address;
  return std::unexpected(IoError::make(IoErrorKind::invalid_data, std::string(what) + ": not an IP address"));
}

// The IPv6 form of an address: itself, or ::ffff:a.b.c.d for IPv4.
std::array<std::uint8_t, 16> as_v6(const IpBytes& ip) {
  if (ip.len == 16) return ip.bytes;
  std::array<std::uint8_t, 16> out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::copy_n(ip.bytes.begin(), 4, out.begin() + 12);
  return out;
}

// ---- /proc/net/tcp ----

// "0100007F:0277": the address as 32-bit words printed in the kernel's (this
// machine's) byte order, then the port as a plain number.
struct TableAddress {
  std::array<std::uint8_t, 16> ip{};
  std::size_t ip_len = 0;
  std::uint16_t port = 0;
};

std::optional<TableAddress> parse_table_address(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip_hex = text.substr(0, colon);
  auto port_hex = text.substr(colon + 1);
  if ((ip_hex.size() != 8 && ip_hex.size() != 32) || port_hex.size() != 4) return std::nullopt;
  TableAddress out;
  out.ip_len = ip_hex.size() / 2;
  for (std::size_t word = 0; word * 8 < ip_hex.size(); ++word) {
    std::uint32_t value = 0;
    auto piece = ip_hex.substr(word * 8, 8);
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    std::memcpy(out.ip.data() + word * 4, &value, 4);  // host order, as the kernel wrote it
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
  if (ec != std::errc{} || end != port_hex.data() + port_hex.size()) return std::nullopt;
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

bool same_socket(const TableAddress& entry, const SocketAddress& address) {
  if (entry.port != address.port()) return false;
  const auto ip = ip_of(address);
  if (entry.ip_len == 4) return ip.len == 4 && std::equal(entry.ip.begin(), entry.ip.begin() + 4, ip.bytes.begin());
  const auto want = as_v6(ip);
  return std::equal(entry.ip.begin(), entry.ip.end(), want.begin());
}

std::string read_proc_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- descriptors ----

// A non-blocking socket for `address`: connecting and accepting wait in poll.
std::expected<std::shared_ptr<SocketHandle>, IoError> new_socket(const SocketAddress& address) {
  const int family = address.family() == AddressFamily::ipv6 ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error(errno, "socket"));
  return std::make_shared<SocketHandle>(fd);
}

// Waits for `events` on `fd` until `deadline`; false when the time ran out.
std::expected<bool, IoError> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    int ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return std::unexpected(os_error(errno, "poll"));
  }
}

}  // namespace

// ---- TcpStream ----------------------------------------------------------------------------

std::expected<TcpStream, IoError> TcpStream::connect(const SocketAddress& address, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + std::max(limit, std::chrono::milliseconds(1));
  auto handle = new_socket(address);
  if (!handle) return std::unexpected(handle.error());
  const int fd = (*handle)->fd;
  const std::string what = "connect " + address.to_string();
  // Non-blocking while connecting, so the time-out holds; blocking after.
  if (::connect(fd, static_cast<const sockaddr*>(address.data()), address.size()) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno, what));
    auto ready = wait_for(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out(what));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error(errno, what));
    if (err != 0) return std::unexpected(os_error(err, what));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error(errno, "fcntl"));
  return TcpStream(std::move(*handle));
}

std::expected<std::size_t, IoError> TcpStream::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::recv(handle_->fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out("read"));
    return std::unexpected(os_error(errno, "read"));
  }
}

std::expected<std::size_t, IoError> TcpStream::write(std::span<const char> bytes) {
  for (;;) {
    ssize_t n = ::send(handle_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out("write"));
    return std::unexpected(os_error(errno, "write"));
  }
}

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

bool TcpStream::peer_is_current_user() const {
  // The peer's socket is listed with its own address first and ours second.
  auto ours = local_address();
  auto theirs = peer_address();
  if (!ours || !theirs) return false;
  const std::uint32_t me = current_uid();
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto owner = tcp_socket_owner(read_proc_file(table), *theirs, *ours)) return *owner == me;
  }
  return false;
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
  out.fd_ = std::exchange((*handle)->fd, -1);
  return out;
}

std::expected<SocketAddress, IoError> TcpListener::local_address() const {
  return query_address(fd_, ::getsockname, "getsockname");
}

std::expected<TcpStream, IoError> TcpListener::accept(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + std::max(wait, std::chrono::milliseconds(0));
  for (;;) {
    // Accepted sockets do not inherit O_NONBLOCK: they block as usual.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpStream(std::make_shared<SocketHandle>(fd));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno, "accept"));
    auto ready = wait_for(fd_, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out("accept"));
  }
}

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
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

std::optional<std::uint32_t> tcp_socket_owner(std::string_view table, const SocketAddress& local,
                                              const SocketAddress& remote) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string sl, loc, rem, st, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    auto l = parse_table_address(loc);
    auto r = parse_table_address(rem);
    if (!l || !r || !same_socket(*l, local) || !same_socket(*r, remote)) continue;
    // A socket its owner has closed (waiting out its time, or orphaned) has
    // no inode and lists no real owner.
    if (inode == "0") return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (ec != std::errc{} || end != uid.data() + uid.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace kiv::platform
