/*
 * Performs a single UDP request and reply over a blocking socket, and turns host:port text into
 * IPv4 addresses that can serve as its server argument. Each udp_request opens its own socket,
 * sets the time-outs, connects, sends once and waits for one datagram. Nothing is sent again, so a
 * lost packet shows up as a time-out and retrying is left to the caller.
 */
#include "kiv/platform/udp_request.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "socket_util.hpp"

namespace kiv::platform {

namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A blocking socket whose time-out runs out reports EAGAIN or EWOULDBLOCK, which would otherwise
// read as a non-blocking condition.
IoError timed_out_or(int err, std::string_view what) {
  if (err == EAGAIN || err == EWOULDBLOCK)
    return IoError::make(IoErrorKind::timed_out, std::string(what) + ": timed out");
  return detail::os_error(err, what);
}

}  // namespace

std::expected<std::size_t, IoError> udp_request(const SocketAddress& server, std::span<const std::uint8_t> request,
                                                std::span<std::uint8_t> reply, std::chrono::milliseconds timeout) {
  if (server.family() != AddressFamily::ipv4 || server.size() == 0)
    return std::unexpected(IoError::make(IoErrorKind::addr_not_available, "not an IPv4 server address"));
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (s.fd < 0) return std::unexpected(detail::os_error(errno, "udp socket"));
  // Port 0 lets the kernel pick a free source port for this request.
  auto any = SocketAddress::any(AddressFamily::ipv4, 0);
  if (::bind(s.fd, static_cast<const sockaddr*>(any.data()), any.size()) != 0)
    return std::unexpected(detail::os_error(errno, "udp bind"));
  if (auto r = detail::set_socket_timeout(s.fd, SO_RCVTIMEO, timeout); !r) return std::unexpected(r.error());
  if (auto r = detail::set_socket_timeout(s.fd, SO_SNDTIMEO, timeout); !r) return std::unexpected(r.error());
  // Connected: the kernel takes datagrams from the server's address only.
  if (::connect(s.fd, static_cast<const sockaddr*>(server.data()), server.size()) != 0)
    return std::unexpected(detail::os_error(errno, "udp connect"));
  ssize_t n;
  do {
    n = ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(timed_out_or(errno, "udp send"));
  // An interrupted wait starts its time-out afresh; the time-out itself
  // still bounds each wait.
  do {
    // With MSG_TRUNC the result is the datagram's full length, even beyond the buffer.
    n = ::recv(s.fd, reply.data(), reply.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(timed_out_or(errno, "udp receive"));
  // A 1500-byte reply into a 512-byte buffer therefore returns 512, the bytes really stored.
  return std::min(static_cast<std::size_t>(n), reply.size());
}

// Splits at the last colon and requires a nonempty host before it. The lookup may block, and the
// addresses keep the resolver's order.
std::expected<std::vector<SocketAddress>, IoError> resolve_ipv4(std::string_view host_port) {
  auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected(IoError::make(IoErrorKind::invalid_input, "expected host:port"));
  auto port_text = host_port.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end test rejects trailing text such as "53x"; a number too large for unsigned is caught
  // through ec.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return std::unexpected(IoError::make(IoErrorKind::invalid_input, "invalid port"));
  std::string host(host_port.substr(0, colon));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return std::unexpected(IoError::make(IoErrorKind::not_found, ::gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    auto addr = SocketAddress::from_raw(a->ai_addr, a->ai_addrlen);
    if (!addr) continue;
    // The lookup was made without a service, so the parsed port is filled in here.
    addr->set_port(static_cast<std::uint16_t>(port));
    out.push_back(*addr);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return std::unexpected(IoError::make(IoErrorKind::not_found, "no IPv4 address"));
  return out;
}

}  // namespace kiv::platform
