// The owner of one TCP socket, asked of the kernel over a sock_diag netlink
// socket: one exact lookup of the connection's address pair, however many
// sockets the machine has open (reading /proc/net/tcp instead costs a walk
// of every socket's line).
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kiv/platform/tcp.hpp"
#include "socket_util.hpp"

namespace kiv::platform {

namespace {

using detail::os_error;

// The kernel's TCP states (include/net/tcp_states.h) that list no owner.
constexpr std::uint8_t kTcpTimeWait = 6;
constexpr std::uint8_t kTcpListen = 10;
// The kernel answers within the call; this only bounds a kernel that does not.
constexpr std::chrono::milliseconds kAnswerWait{2000};
constexpr std::uint32_t kSequence = 1;

struct Query {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// The address and port of `address` as sock_diag writes them: network order,
// an IPv4 address in the first word.
void put_address(const SocketAddress& address, __be32 (&ip)[4], __be16& port) {
  if (address.family() == AddressFamily::ipv6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address.data(), sizeof in6);
    std::memcpy(ip, &in6.sin6_addr, sizeof in6.sin6_addr);
    port = in6.sin6_port;
  } else {
    sockaddr_in in{};
    std::memcpy(&in, address.data(), sizeof in);
    ip[0] = in.sin_addr.s_addr;
    port = in.sin_port;
  }
}

// An address of `family` in its IPv6 form (IPv4 as ::ffff:a.b.c.d), so that
// an IPv4 connection of a dual-stack socket compares equal to its IPv4 form.
std::array<std::uint8_t, 16> as_v6(const __be32 (&ip)[4], int family) {
  std::array<std::uint8_t, 16> out{};
  if (family == AF_INET6) {
    std::memcpy(out.data(), ip, out.size());
  } else {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &ip[0], 4);
  }
  return out;
}

bool same_pair(const inet_diag_sockid& a, int a_family, const inet_diag_sockid& b, int b_family) {
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         as_v6(a.idiag_src, a_family) == as_v6(b.idiag_src, b_family) &&
         as_v6(a.idiag_dst, a_family) == as_v6(b.idiag_dst, b_family);
}

class NetlinkSocket {
 public:
  explicit NetlinkSocket(int fd) : fd_(fd) {}
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::optional<TcpSocketOwner>, IoError> tcp_socket_owner(const SocketAddress& local,
                                                                       const SocketAddress& remote) {
  if (local.family() != remote.family()) return std::nullopt;
  NetlinkSocket sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.fd() < 0) return std::unexpected(os_error(errno, "sock_diag socket"));
  if (auto ok = detail::set_socket_timeout(sock.fd(), SO_RCVTIMEO, kAnswerWait); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  Query query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  query.header.nlmsg_seq = kSequence;
  query.request.sdiag_family = local.family() == AddressFamily::ipv6 ? AF_INET6 : AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  put_address(local, query.request.id.idiag_src, query.request.id.idiag_sport);
  put_address(remote, query.request.id.idiag_dst, query.request.id.idiag_dport);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(sock.fd(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >=
        0) {
      break;
    }
    if (errno != EINTR) return std::unexpected(os_error(errno, "sock_diag send"));
  }

  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(sock.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return std::unexpected(IoError::make(IoErrorKind::timed_out, "sock_diag answer timed out"));
      }
      return std::unexpected(os_error(errno, "sock_diag receive"));
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != kSequence) continue;
      if (h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return std::unexpected(IoError::make(IoErrorKind::invalid_data, "sock_diag: short error answer"));
        }
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (err->error == 0) continue;  // an acknowledgement
        if (err->error == -ENOENT) return std::nullopt;
        return std::unexpected(os_error(-err->error, "sock_diag"));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The exact lookup falls back to a listening socket on the local
      // address, and finds closed sockets waiting out their time: neither is
      // the open socket asked for, and neither lists a real owner.
      if (msg->idiag_state == kTcpListen || msg->idiag_state == kTcpTimeWait || msg->idiag_inode == 0 ||
          !same_pair(msg->id, msg->idiag_family, query.request.id, query.request.sdiag_family)) {
        return std::nullopt;
      }
      return TcpSocketOwner{msg->idiag_uid, msg->idiag_inode};
    }
  }
}

}  // namespace kiv::platform
