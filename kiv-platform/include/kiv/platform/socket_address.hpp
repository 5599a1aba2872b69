// An IPv4 or IPv6 socket address: an IP address and a port.
//
// The text forms are "127.0.0.1:4433" and "[::1]:4433"; the raw form
// (`data()`/`size()`) is the operating system's socket address, for the QUIC
// library, which uses addresses apart from any socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform {

enum class AddressFamily { ipv4, ipv6 };

class SocketAddress {
 public:
  SocketAddress() = default;

  // "a.b.c.d:port" or "[v6]:port"; nothing for any other text.
  static std::optional<SocketAddress> parse(std::string_view text);
  // The wildcard address of a family with a port.
  static SocketAddress any(AddressFamily family, std::uint16_t port);
  // The loopback address of a family with a port.
  static SocketAddress loopback(AddressFamily family, std::uint16_t port);
  // From a raw operating-system address of `size` bytes; nothing when it is
  // not an IPv4 or IPv6 address.
  static std::optional<SocketAddress> from_raw(const void* data, std::size_t size);

  AddressFamily family() const;
  std::uint16_t port() const;
  void set_port(std::uint16_t port);
  bool is_unspecified() const;
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  // The same IP address, whatever the ports.
  bool same_host(const SocketAddress& other) const;
  // The network a source is counted by: the whole IPv4 address, or the
  // first 64 bits of an IPv6 address (one site's subnet). Raw bytes,
  // usable as a map key; two addresses of one network give the same key.
  std::string network_key() const;
  std::string to_string() const;

  const void* data() const { return storage_.data(); }
  void* data() { return storage_.data(); }
  std::uint32_t size() const { return size_; }

  friend bool operator==(const SocketAddress& a, const SocketAddress& b);

 private:
  alignas(8) std::array<std::uint8_t, 28> storage_{};
  std::uint32_t size_ = 0;
};

}  // namespace kiv::platform
