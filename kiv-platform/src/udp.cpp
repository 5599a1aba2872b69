/*
 * Wraps non-blocking UDP sockets, IPv4 multicast sockets and the listing of network interfaces.
 * UdpSocket::bind finds out whether the kernel can split and merge datagrams; send and receive
 * then exchange segment sizes with it through control messages, and send falls back to single
 * datagrams once offload is refused. A MulticastSocket is opened first and then joined to groups,
 * with packet information tying datagrams to interfaces. Both socket types own their descriptor,
 * -1 meaning none, and both receive through receive_message. The interface list feeds
 * interface_addresses, and its address and prefix pairs feed on_link.
 */
#include "kiv/platform/udp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#ifndef UDP_SEGMENT
// A fallback for headers that lack the name. A kernel without the option rejects it at run time,
// and bind records that.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kiv::platform {

namespace {

// Callers pass errno as read right after the failed call, before another library call can change
// it. would_block is kept apart because it means retry later, not a broken socket.
UdpError error_from_errno(int err) {
  UdpError e;
  if (err == EADDRINUSE)
    e.kind = UdpErrorKind::address_in_use;
  else if (err == EAGAIN || err == EWOULDBLOCK)
    e.kind = UdpErrorKind::would_block;
  else if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT)
    e.kind = UdpErrorKind::unavailable;
  else
    e.kind = UdpErrorKind::other;
  e.text = std::strerror(err);
  return e;
}

// Socket buffers large enough for bursts of offloaded datagrams; the kernel
// caps them at its own limit, so a refusal is not an error.
void enlarge_buffers(int fd) {
  int size = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// One datagram into `buffer`, its sender into `from` and its control data
// into `control`, resumed when interrupted; `msg` describes what came (its
// flags, its control messages). Returns what recvmsg returns.
ssize_t receive_message(int fd, std::span<std::uint8_t> buffer, char* control, std::size_t control_size,
                        sockaddr_storage& from, msghdr& msg) {
  iovec iov{buffer.data(), buffer.size()};
  msg = msghdr{};
  msg.msg_name = &from;
  // The name and control lengths go both ways: capacity on entry, the length actually filled in on
  // return. Callers rely on the returned values to parse the sender and walk the control messages.
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = control_size;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  msg.msg_iov = nullptr;  // the vector lived here only
  msg.msg_iovlen = 0;
  return n;
}

// The IP address of `a` as bytes, network order.
std::vector<std::uint8_t> host_bytes(const SocketAddress& a) {
  if (a.family() == AddressFamily::ipv6) {
    sockaddr_in6 sa;
    // Copying into a typed local avoids assumptions about the alignment of the raw address
    // storage.
    std::memcpy(&sa, a.data(), sizeof sa);
    return {sa.sin6_addr.s6_addr, sa.sin6_addr.s6_addr + 16};
  }
  sockaddr_in sa;
  std::memcpy(&sa, a.data(), sizeof sa);
  // s_addr is held in network order, so its bytes in memory already run from the most significant
  // to the least.
  auto* p = reinterpret_cast<const std::uint8_t*>(&sa.sin_addr.s_addr);
  return {p, p + 4};
}

// The number of leading one bits of a netmask (0 when there is none).
std::uint8_t prefix_length(const sockaddr* mask, int family) {
  if (mask == nullptr) return 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t n = 0;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  std::uint8_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (int b = 7; b >= 0; --b) {
      if (((bytes[i] >> b) & 1) == 0) return bits;
      ++bits;
    }
  }
  return bits;
}

}  // namespace

// ---- UdpSocket -------------------------------------------------------------------------

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(other.local_), gso_(other.gso_), gro_(other.gro_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must be closed before it is overwritten, or it would leak. The
    // self-assignment test keeps this from closing the very descriptor being moved.
    close();
    fd_ = std::exchange(other.fd_, -1);
    local_ = other.local_;
    gso_ = other.gso_;
    gro_ = other.gro_;
  }
  return *this;
}

UdpSocket::~UdpSocket() { close(); }

// Can be called repeatedly: after the first call the descriptor is -1 and nothing is closed again.
void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<UdpSocket, UdpError> UdpSocket::bind(const SocketAddress& address) {
  int domain = address.family() == AddressFamily::ipv6 ? AF_INET6 : AF_INET;
  int fd = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(error_from_errno(errno));
  // From here the object owns the descriptor, so each early return below closes it. The error is
  // built from errno before that destructor runs.
  UdpSocket s;
  s.fd_ = fd;
  if (domain == AF_INET6) {
    // An IPv6-only socket leaves the same port free for a separate IPv4 socket.
    int on = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
      return std::unexpected(error_from_errno(errno));
  }
  if (::bind(fd, static_cast<const sockaddr*>(address.data()), address.size()) != 0)
    return std::unexpected(error_from_errno(errno));
  // Asking the socket for its address yields the real port when the caller bound port 0 and the
  // kernel chose one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(error_from_errno(errno));
  auto local = SocketAddress::from_raw(&ss, len);
  if (!local) return std::unexpected(UdpError{UdpErrorKind::other, "unexpected address family"});
  s.local_ = *local;
  enlarge_buffers(fd);
  int seg = 0;
  socklen_t seglen = sizeof seg;
  // A successful read only shows that the kernel knows the option. No segment size is set on the
  // socket itself, since send passes one with each batch.
  s.gso_ = ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, &seglen) == 0;
  int on = 1;
  // Once this is on, a single receive may return several datagrams of one sender joined together,
  // which is why receive reports a segment size.
  s.gro_ = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  return s;
}

// Returns one datagram or a merged run. For a run, segment_size gives the length of each datagram
// but the last, which may be shorter: 2500 bytes with a segment size of 1000 are datagrams of
// 1000, 1000 and 500 bytes.
std::expected<UdpReceived, UdpError> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  sockaddr_storage from{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  ssize_t n = receive_message(fd_, buffer, control, sizeof control, from, msg);
  if (n < 0) return std::unexpected(error_from_errno(errno));
  UdpReceived r;
  r.size = static_cast<std::size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      // The kernel delivers this size as an int, unlike the 16-bit value that send hands over.
      int gso = 0;
      std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
      if (gso > 0) r.segment_size = static_cast<std::size_t>(gso);
    }
  }
  auto addr = SocketAddress::from_raw(&from, msg.msg_namelen);
  if (addr) r.from = *addr;
  return r;
}

// Sends data as one datagram, or cut into pieces of segment_size when that is nonzero and smaller
// than the data. The result is the number of bytes accepted, which may fall short of data.size()
// when the socket buffer fills between pieces.
std::expected<std::size_t, UdpError> UdpSocket::send(const SocketAddress& to,
                                                     std::span<const std::uint8_t> data,
                                                     std::size_t segment_size) {
  auto send_one = [&](std::span<const std::uint8_t> part, std::size_t seg) -> ssize_t {
    // The cast only satisfies the iovec type; sendmsg does not write to the payload.
    iovec iov{const_cast<std::uint8_t*>(part.data()), part.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<void*>(to.data());
    msg.msg_namelen = to.size();
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Without a segment size no control message is attached, and the kernel sends the part as a
    // single datagram.
    if (seg != 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      auto s = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &s, sizeof s);
    }
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  };

  // Empty data is never batched, so it goes out as one empty datagram.
  bool batched = segment_size != 0 && segment_size < data.size();
  if (batched && gso_) {
    ssize_t n = send_one(data, segment_size);
    if (n >= 0) return data.size();
    // A full socket buffer says nothing about offload, so gso_ stays on and the caller can retry
    // the whole batch.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(error_from_errno(errno));
    // The device refused offload (EIO, EINVAL): send one by one from now on.
    gso_ = false;
  }
  if (!batched) {
    ssize_t n = send_one(data, 0);
    if (n < 0) return std::unexpected(error_from_errno(errno));
    return data.size();
  }
  std::size_t sent = 0;
  while (sent < data.size()) {
    // The last part takes the remainder: 3000 bytes in segments of 1200 go out as 1200, 1200 and
    // 600.
    auto part = data.subspan(sent, std::min(segment_size, data.size() - sent));
    ssize_t n = send_one(part, 0);
    if (n < 0) {
      // Parts already sent are reported as a success, so the caller can resume at that offset
      // without repeating them. If the very first part would block, the caller gets the
      // would_block error instead.
      if (sent > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return sent;
      return std::unexpected(error_from_errno(errno));
    }
    sent += part.size();
  }
  return sent;
}

// getifaddrs lists an interface once per address, so entries are gathered by name into one
// NetworkInterface. Interfaces that are down are left out, and a failed query gives an empty list.
std::vector<NetworkInterface> network_interfaces() {
  std::vector<NetworkInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The reference points into out and holds only until the next push_back, so it must not be kept
  // across loop rounds.
  auto entry_for = [&](const ifaddrs* i) -> NetworkInterface& {
    for (auto& n : out)
      if (n.name == i->ifa_name) return n;
    NetworkInterface n;
    n.name = i->ifa_name;
    n.index = ::if_nametoindex(i->ifa_name);
    n.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    n.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    out.push_back(std::move(n));
    return out.back();
  };
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    auto& n = entry_for(i);
    // The interface was entered before this test, so one without a usable address still appears,
    // with an empty address list.
    if (i->ifa_addr == nullptr) continue;
    std::optional<SocketAddress> a;
    if (i->ifa_addr->sa_family == AF_INET) {
      a = SocketAddress::from_raw(i->ifa_addr, sizeof(sockaddr_in));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sa;
      std::memcpy(&sa, i->ifa_addr, sizeof sa);
      // Link-local addresses are ambiguous without an interface scope, and the scope is dropped
      // below.
      if (IN6_IS_ADDR_LINKLOCAL(&sa.sin6_addr)) continue;
      sa.sin6_scope_id = 0;
      a = SocketAddress::from_raw(&sa, sizeof sa);
    }
    if (!a) continue;
    a->set_port(0);
    bool seen = false;
    for (auto& b : n.addresses) seen = seen || b == *a;
    if (seen) continue;
    n.addresses.push_back(*a);
    // Both vectors must grow together, since on_link pairs an address with its prefix length by
    // index.
    n.prefix_lengths.push_back(prefix_length(i->ifa_netmask, i->ifa_addr->sa_family));
  }
  ::freeifaddrs(list);
  return out;
}

bool NetworkInterface::on_link(const SocketAddress& peer) const {
  for (std::size_t i = 0; i < addresses.size() && i < prefix_lengths.size(); ++i) {
    auto& a = addresses[i];
    if (a.family() != peer.family()) continue;
    auto mine = host_bytes(a);
    auto theirs = host_bytes(peer);
    // Capping at 32 or 128 bits keeps the byte index below within the address.
    std::size_t bits = std::min<std::size_t>(prefix_lengths[i], mine.size() * 8);
    bool same = true;
    for (std::size_t b = 0; b < bits && same; ++b) {
      // Bit 0 is the top bit of the first byte; bit 10 is byte 1 shifted right by 5.
      auto bit = [&](const std::vector<std::uint8_t>& v) { return (v[b / 8] >> (7 - b % 8)) & 1; };
      same = bit(mine) == bit(theirs);
    }
    if (same) return true;
  }
  return false;
}

// An address carried by several interfaces is returned once, in the order it was first met.
std::vector<SocketAddress> interface_addresses(AddressFamily family) {
  std::vector<SocketAddress> unique;
  for (auto& n : network_interfaces()) {
    for (auto& a : n.addresses) {
      if (a.family() != family) continue;
      bool seen = false;
      for (auto& u : unique) seen = seen || u == a;
      if (!seen) unique.push_back(a);
    }
  }
  return unique;
}

// ---- MulticastSocket -------------------------------------------------------------------

MulticastSocket::MulticastSocket(MulticastSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

MulticastSocket& MulticastSocket::operator=(MulticastSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

MulticastSocket::~MulticastSocket() { close(); }

void MulticastSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<MulticastSocket, UdpError> MulticastSocket::open(std::uint16_t port, std::uint32_t only_interface) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(error_from_errno(errno));
  MulticastSocket s;
  s.fd_ = fd;
  auto set = [fd](int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
  };
  // Both reuse options: other responders on the machine set one or the
  // other, and the port is shared only when every holder agrees.
  if (!set(SOL_SOCKET, SO_REUSEADDR, 1) || !set(SOL_SOCKET, SO_REUSEPORT, 1) ||
      !set(IPPROTO_IP, IP_PKTINFO, 1) || !set(IPPROTO_IP, IP_MULTICAST_LOOP, 1))
    return std::unexpected(error_from_errno(errno));
  // Linux takes the multicast TTL as a byte here and the unicast TTL as an int. 255 is the highest
  // value, so a packet that arrives with it intact has crossed no router.
  unsigned char ttl = 255;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 || !set(IPPROTO_IP, IP_TTL, 255))
    return std::unexpected(error_from_errno(errno));
  // Index 0 leaves the socket open to all interfaces.
  if (only_interface != 0 && !set(SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(only_interface)))
    return std::unexpected(error_from_errno(errno));
  // Room for a burst: a flood from one sender must not push everyone
  // else's datagrams out of the queue while the reader waits for the CPU.
  // The kernel caps the size at its own limit, so a refusal is no error.
  int rcvbuf = 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // The reuse options have to be set before this bind, or a port held by another process would be
  // refused. The wildcard address lets both group and unicast datagrams in.
  auto any = SocketAddress::any(AddressFamily::ipv4, port);
  if (::bind(fd, static_cast<const sockaddr*>(any.data()), any.size()) != 0)
    return std::unexpected(error_from_errno(errno));
  return s;
}

std::expected<void, UdpError> MulticastSocket::join(const SocketAddress& group,
                                                    std::uint32_t interface_index) {
  if (group.family() != AddressFamily::ipv4)
    return std::unexpected(UdpError{UdpErrorKind::unavailable, "not an IPv4 group"});
  sockaddr_in g;
  std::memcpy(&g, group.data(), sizeof g);
  ip_mreqn m{};
  m.imr_multiaddr = g.sin_addr;
  m.imr_ifindex = static_cast<int>(interface_index);
  // EADDRINUSE means the socket is already a member on that interface, so joining twice counts as
  // success.
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 && errno != EADDRINUSE)
    return std::unexpected(error_from_errno(errno));
  return {};
}

std::expected<void, UdpError> MulticastSocket::send(const SocketAddress& to,
                                                    std::span<const std::uint8_t> data,
                                                    std::uint32_t interface_index) {
  if (to.family() != AddressFamily::ipv4)
    return std::unexpected(UdpError{UdpErrorKind::unavailable, "not an IPv4 address"});
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(to.data());
  msg.msg_namelen = to.size();
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The interface index in the packet information picks the way out, for
  // a group address too.
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  // The zeroed source address field leaves the choice of source to the kernel.
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(interface_index);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(error_from_errno(errno));
  return {};
}

std::expected<MulticastReceived, UdpError> MulticastSocket::receive(std::span<std::uint8_t> buffer) {
  sockaddr_storage from{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  ssize_t n = receive_message(fd_, buffer, control, sizeof control, from, msg);
  if (n < 0) return std::unexpected(error_from_errno(errno));
  MulticastReceived r;
  r.size = static_cast<std::size_t>(n);
  // The size then covers only the part that fitted into the buffer; the rest of the datagram is
  // lost.
  r.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      r.interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
      r.to_group = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
    }
  }
  if (auto a = SocketAddress::from_raw(&from, msg.msg_namelen)) r.from = *a;
  return r;
}

}  // namespace kiv::platform
