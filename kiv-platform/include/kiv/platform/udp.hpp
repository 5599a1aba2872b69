// UDP datagram sockets for the mesh endpoint, the multicast socket of local
// discovery, and the machine's network interfaces.
//
// One socket per address family, bound to a given address (an IPv6 socket
// never also takes IPv4 traffic), non-blocking and closed on exec. Where the
// kernel offers them, sends use segmentation offload (one call carries many
// equal-sized datagrams) and receives use receive offload (one read returns
// several datagrams of one sender, with their segment size). Callers wait for
// readiness on `native_handle()` themselves; every call here returns at once.
//
// Addresses are `SocketAddress` values (kiv/platform/socket_address.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/platform/socket_address.hpp"

namespace kiv::platform {

// `unavailable`: the address or its family does not exist on this machine.
enum class UdpErrorKind { address_in_use, would_block, unavailable, other };

struct UdpError {
  UdpErrorKind kind = UdpErrorKind::other;
  std::string text;  // the system's description
};

// One received datagram, or with receive offload several datagrams of one
// sender laid end to end, each `segment_size` bytes except the last.
struct UdpReceived {
  std::size_t size = 0;
  std::size_t segment_size = 0;
  SocketAddress from;
};

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Binds a new socket to `address` (port 0: a free port). A port that is
  // taken gives `address_in_use`.
  [[nodiscard]] static std::expected<UdpSocket, UdpError> bind(const SocketAddress& address);

  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }
  // The bound address with the port the system chose.
  const SocketAddress& local_address() const { return local_; }
  bool send_offload() const { return gso_; }
  bool receive_offload() const { return gro_; }

  // Receives one datagram (or one offloaded batch) into `buffer`;
  // `would_block` when nothing is waiting. A datagram longer than the
  // buffer is cut.
  [[nodiscard]] std::expected<UdpReceived, UdpError> receive(std::span<std::uint8_t> buffer);

  // Sends `data` to `to`: as one datagram when `segment_size` is 0 or not
  // smaller than the data, else as datagrams of `segment_size` bytes (the
  // last may be shorter), with offload when offered and one call per
  // datagram otherwise. `would_block` means nothing (or, without offload,
  // only a leading part) was sent; the count of bytes sent is returned.
  [[nodiscard]] std::expected<std::size_t, UdpError> send(const SocketAddress& to,
                                                          std::span<const std::uint8_t> data,
                                                          std::size_t segment_size);

  void close();

 private:
  int fd_ = -1;
  SocketAddress local_;
  bool gso_ = false;
  bool gro_ = false;
};

// One network interface of this machine that is up.
struct NetworkInterface {
  std::string name;
  std::uint32_t index = 0;
  bool loopback = false;
  bool multicast = false;  // the link carries multicast
  // Its addresses of both families with port 0; link-local IPv6 addresses,
  // which need a scope, are left out.
  std::vector<SocketAddress> addresses;
  // The length of the network prefix of each address, in the same order.
  std::vector<std::uint8_t> prefix_lengths;

  // Whether `peer` lies in one of the interface's networks: a host on
  // this link, which needs no router to reach us.
  bool on_link(const SocketAddress& peer) const;
};

// The interfaces that are up. Empty when the list cannot be read.
std::vector<NetworkInterface> network_interfaces();

// The concrete addresses of the machine's interfaces that are up, of one
// family (link-local IPv6 addresses, which need a scope, are left out), with
// port 0, each once. Empty when the list cannot be read.
std::vector<SocketAddress> interface_addresses(AddressFamily family);

// One datagram taken from a multicast socket.
struct MulticastReceived {
  std::size_t size = 0;
  bool truncated = false;           // longer than the buffer: the rest is lost
  SocketAddress from;
  std::uint32_t interface_index = 0;  // the interface it arrived on
  bool to_group = false;            // sent to a multicast group, not to us alone
};

// An IPv4 UDP socket for a link-local multicast group such as the one of
// multicast DNS (224.0.0.251, port 5353). It is bound to the group's port on
// every interface and shares that port with the other programs of the
// machine that use it (each of them gets every datagram sent to the group);
// it joins the group interface by interface, sends out of one chosen
// interface with a hop limit of 255 (what link-local protocols check), hears
// its own datagrams, and tells on which interface each datagram arrived.
// Non-blocking and closed on exec, like `UdpSocket`.
class MulticastSocket {
 public:
  MulticastSocket() = default;
  MulticastSocket(MulticastSocket&& other) noexcept;
  MulticastSocket& operator=(MulticastSocket&& other) noexcept;
  MulticastSocket(const MulticastSocket&) = delete;
  MulticastSocket& operator=(const MulticastSocket&) = delete;
  ~MulticastSocket();

  // `only_interface` other than 0 ties the socket to that one interface: it
  // hears only what arrives there and sends only out of it (a host that
  // keeps to loopback reads nothing from the network).
  [[nodiscard]] static std::expected<MulticastSocket, UdpError> open(std::uint16_t port,
                                                                     std::uint32_t only_interface = 0);

  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }

  // Joins `group` on one interface; joining again is a success.
  [[nodiscard]] std::expected<void, UdpError> join(const SocketAddress& group,
                                                   std::uint32_t interface_index);
  // Sends one datagram to `to` (the group, or one host) out of the interface.
  [[nodiscard]] std::expected<void, UdpError> send(const SocketAddress& to,
                                                   std::span<const std::uint8_t> data,
                                                   std::uint32_t interface_index);
  // One datagram, or `would_block` when nothing is waiting.
  [[nodiscard]] std::expected<MulticastReceived, UdpError> receive(std::span<std::uint8_t> buffer);

  void close();

 private:
  int fd_ = -1;
};

}  // namespace kiv::platform
