/*
 * Holds an IPv4 or IPv6 socket address as the raw bytes of a sockaddr_in or sockaddr_in6, and
 * converts it to and from text. The stored size doubles as the family tag: each method compares it
 * with the struct sizes to decide how to read the bytes, and a size that matches neither stands
 * for no address. Methods copy the bytes into a local struct and, when changing them, copy them
 * back, so the storage is never read through a cast pointer. Ports and IPv4 addresses stay in
 * network order inside and are swapped at the edges.
 */
#include "kiv/platform/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace kiv::platform {

// parse and from_raw copy whole structs into storage_ without a check at run time, so the size
// bound is enforced at compile time.
static_assert(sizeof(sockaddr_in6) <= 28 && sizeof(sockaddr_in) <= 28);

namespace {

// Digits only: from_chars takes no sign or blank here, and the whole text must be consumed.
// "65536" passes the length check but fails the range check; "00080" gives 80, while "000080" is
// too long.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// Takes numeric addresses only, as "a.b.c.d:port" or "[v6]:port"; the port is required and no name
// is looked up.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress a;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:80" close is 4, so the host is the 3 characters from index 1 and the port starts
    // at index 6.
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) return std::nullopt;
    sa.sin6_port = htons(*port);
    std::memcpy(a.storage_.data(), &sa, sizeof sa);
    a.size_ = sizeof sa;
    return a;
  }
  // An IPv6 address without brackets, such as "::1:80", splits into "::1" and "80" here and is
  // then refused by the IPv4 inet_pton.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  sa.sin_port = htons(*port);
  std::memcpy(a.storage_.data(), &sa, sizeof sa);
  a.size_ = sizeof sa;
  return a;
}

SocketAddress SocketAddress::any(AddressFamily family, std::uint16_t port) {
  // Dereferencing without a check holds because the host is a fixed valid literal and a 16-bit
  // port always passes parse_port.
  return *parse(family == AddressFamily::ipv4 ? "0.0.0.0:" + std::to_string(port)
                                              : "[::]:" + std::to_string(port));
}

SocketAddress SocketAddress::loopback(AddressFamily family, std::uint16_t port) {
  return *parse(family == AddressFamily::ipv4 ? "127.0.0.1:" + std::to_string(port)
                                              : "[::1]:" + std::to_string(port));
}

// The input may be longer than the address, such as a whole sockaddr_storage; only the struct's
// own bytes are kept. Another family, or too few bytes for the one named, gives nullopt.
std::optional<SocketAddress> SocketAddress::from_raw(const void* data, std::size_t size) {
  if (size < sizeof(sa_family_t)) return std::nullopt;
  sa_family_t fam;
  std::memcpy(&fam, data, sizeof fam);
  SocketAddress a;
  if (fam == AF_INET && size >= sizeof(sockaddr_in)) {
    std::memcpy(a.storage_.data(), data, sizeof(sockaddr_in));
    a.size_ = sizeof(sockaddr_in);
    return a;
  }
  if (fam == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    std::memcpy(a.storage_.data(), data, sizeof(sockaddr_in6));
    a.size_ = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

AddressFamily SocketAddress::family() const {
  // Anything that is not IPv6 reports ipv4, an empty address included.
  return size_ == sizeof(sockaddr_in6) ? AddressFamily::ipv6 : AddressFamily::ipv4;
}

std::uint16_t SocketAddress::port() const {
  if (size_ == sizeof(sockaddr_in6)) {
    sockaddr_in6 sa;
    std::memcpy(&sa, storage_.data(), sizeof sa);
    return ntohs(sa.sin6_port);
  }
  if (size_ == sizeof(sockaddr_in)) {
    sockaddr_in sa;
    std::memcpy(&sa, storage_.data(), sizeof sa);
    return ntohs(sa.sin_port);
  }
  return 0;
}

// Does nothing on an empty address, which has no family to give the port a place.
void SocketAddress::set_port(std::uint16_t port) {
  if (size_ == sizeof(sockaddr_in6)) {
    sockaddr_in6 sa;
    std::memcpy(&sa, storage_.data(), sizeof sa);
    sa.sin6_port = htons(port);
    std::memcpy(storage_.data(), &sa, sizeof sa);
  } else if (size_ == sizeof(sockaddr_in)) {
    sockaddr_in sa;
    std::memcpy(&sa, storage_.data(), sizeof sa);
    sa.sin_port = htons(port);
    std::memcpy(storage_.data(), &sa, sizeof sa);
  }
}

// An empty address counts as unspecified too.
bool SocketAddress::is_unspecified() const {
  if (size_ == sizeof(sockaddr_in6)) {
    sockaddr_in6 sa;
    std::memcpy(&sa, storage_.data(), sizeof sa);
    return IN6_IS_ADDR_UNSPECIFIED(&sa.sin6_addr);
  }
  sockaddr_in sa;
  std::memcpy(&sa, storage_.data(), sizeof sa);
  return size_ == 0 || sa.sin_addr.s_addr == htonl(INADDR_ANY);
}

bool SocketAddress::is_loopback() const {
  if (size_ == sizeof(sockaddr_in6)) {
    sockaddr_in6 sa;
    std::memcpy(&sa, storage_.data(), sizeof sa);
    return IN6_IS_ADDR_LOOPBACK(&sa.sin6_addr);
  }
  if (size_ == sizeof(sockaddr_in)) {
    sockaddr_in sa;
    std::memcpy(&sa, storage_.data(), sizeof sa);
    return (ntohl(sa.sin_addr.s_addr) >> 24) == 127;
  }
  return false;
}

// Clears the port in two copies and leaves the rest to operator==, so IPv6 scope ids must match as
// well.
bool SocketAddress::same_host(const SocketAddress& other) const {
  auto a = *this;
  auto b = other;
  a.set_port(0);
  b.set_port(0);
  return a == b;
}

// A binary key, not printable text. IPv6 keeps only the first 8 bytes, so all addresses of one /64
// share a key; IPv4 keeps the full address. The leading digit keeps the families apart.
std::string SocketAddress::network_key() const {
  if (size_ == sizeof(sockaddr_in6)) {
    sockaddr_in6 sa;
    std::memcpy(&sa, storage_.data(), sizeof sa);
    return std::string("6") + std::string(reinterpret_cast<const char*>(&sa.sin6_addr), 8);
  }
  sockaddr_in sa;
  std::memcpy(&sa, storage_.data(), sizeof sa);
  return std::string("4") + std::string(reinterpret_cast<const char*>(&sa.sin_addr), 4);
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (size_ == sizeof(sockaddr_in6)) {
    sockaddr_in6 sa;
    std::memcpy(&sa, storage_.data(), sizeof sa);
    ::inet_ntop(AF_INET6, &sa.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(sa.sin6_port));
  }
  if (size_ == sizeof(sockaddr_in)) {
    sockaddr_in sa;
    std::memcpy(&sa, storage_.data(), sizeof sa);
    ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
  }
  return {};
}

// Compares field by field rather than all the bytes, so the IPv6 flow label and the IPv4 padding
// do not matter.
bool operator==(const SocketAddress& a, const SocketAddress& b) {
  if (a.size_ != b.size_) return false;
  if (a.size_ == sizeof(sockaddr_in6)) {
    sockaddr_in6 x, y;
    std::memcpy(&x, a.storage_.data(), sizeof x);
    std::memcpy(&y, b.storage_.data(), sizeof y);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 &&
           x.sin6_scope_id == y.sin6_scope_id;
  }
  if (a.size_ == sizeof(sockaddr_in)) {
    sockaddr_in x, y;
    std::memcpy(&x, a.storage_.data(), sizeof x);
    std::memcpy(&y, b.storage_.data(), sizeof y);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  return true;
}

}  // namespace kiv::platform
