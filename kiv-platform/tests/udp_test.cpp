// UDP sockets: address forms, binding per family, offloaded batches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <thread>
#include <tuple>

#include "kiv/platform/udp.hpp"

namespace kiv::platform {
namespace {

TEST(SocketAddress, ParsesAndPrintsBothFamilies) {
  const std::pair<const char*, const char*> ok[] = {
      {"127.0.0.1:4433", "127.0.0.1:4433"}, {"[::1]:9", "[::1]:9"}, {"[::]:0", "[::]:0"},
      {"10.1.2.3:65535", "10.1.2.3:65535"}};
  for (auto& [in, out] : ok) {
    auto a = SocketAddress::parse(in);
    ASSERT_TRUE(a.has_value()) << in;
    EXPECT_EQ(a->to_string(), out);
  }
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "::1:9", "[::1]9",
                          "host:80", "1.2.3.4:-1", "[::1]:9x"})
    EXPECT_FALSE(SocketAddress::parse(bad).has_value()) << bad;
  EXPECT_TRUE(SocketAddress::any(AddressFamily::ipv6, 0).is_unspecified());
  EXPECT_FALSE(SocketAddress::loopback(AddressFamily::ipv4, 0).is_unspecified());
}

std::size_t receive_all(UdpSocket& s, std::vector<std::size_t>& sizes, std::size_t want) {
  std::vector<std::uint8_t> buf(65536);
  std::size_t total = 0;
  for (int spins = 0; total < want && spins < 2000; ++spins) {
    auto r = s.receive(buf);
    if (!r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::size_t seg = r->segment_size ? r->segment_size : r->size;
    for (std::size_t off = 0; off < r->size; off += seg) sizes.push_back(std::min(seg, r->size - off));
    total += r->size;
  }
  return total;
}

TEST(UdpSocket, SendsBatchesThatArriveAsSeparateDatagrams) {
  for (auto fam : {AddressFamily::ipv4, AddressFamily::ipv6}) {
    auto rx = UdpSocket::bind(SocketAddress::loopback(fam, 0));
    if (!rx && rx.error().kind == UdpErrorKind::unavailable) continue;
    ASSERT_TRUE(rx.has_value()) << rx.error().text;
    auto tx = UdpSocket::bind(SocketAddress::loopback(fam, 0));
    ASSERT_TRUE(tx.has_value());
    EXPECT_NE(rx->local_address().port(), 0);
    // Empty socket: nothing waiting.
    std::vector<std::uint8_t> buf(100);
    auto none = rx->receive(buf);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, UdpErrorKind::would_block);
    // Five datagrams of 1000 bytes and a last one of 300, in one call.
    std::vector<std::uint8_t> data(5300, 7);
    auto sent = tx->send(rx->local_address(), data, 1000);
    ASSERT_TRUE(sent.has_value()) << sent.error().text;
    EXPECT_EQ(*sent, data.size());
    std::vector<std::size_t> sizes;
    EXPECT_EQ(receive_all(*rx, sizes, data.size()), data.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 1000, 1000, 1000, 300}));
  }
}

TEST(UdpSocket, SecondBindOfAPortInUseFailsAndIpv6TakesNoIpv4) {
  auto first = UdpSocket::bind(SocketAddress::any(AddressFamily::ipv4, 0));
  ASSERT_TRUE(first.has_value());
  auto again = UdpSocket::bind(SocketAddress::any(AddressFamily::ipv4, first->local_address().port()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, UdpErrorKind::address_in_use);
  // A v6 socket on the same port binds beside it: it does not claim IPv4.
  auto v6 = UdpSocket::bind(SocketAddress::any(AddressFamily::ipv6, first->local_address().port()));
  if (!v6) {
    EXPECT_EQ(v6.error().kind, UdpErrorKind::unavailable);
  }
}

TEST(InterfaceAddresses, ListsConcreteLoopbackAmongThem) {
  auto v4 = interface_addresses(AddressFamily::ipv4);
  bool loopback = false;
  for (auto& a : v4) {
    EXPECT_FALSE(a.is_unspecified());
    loopback = loopback || a.to_string() == "127.0.0.1:0";
  }
  EXPECT_TRUE(loopback);
  // The loopback interface carries it, flagged as such, with an index.
  bool found = false;
  for (auto& n : network_interfaces()) {
    if (!n.loopback) continue;
    EXPECT_NE(n.index, 0u);
    EXPECT_EQ(n.prefix_lengths.size(), n.addresses.size());
    for (auto& a : n.addresses) found = found || a.to_string() == "127.0.0.1:0";
    // Its network is 127.0.0.0/8 (and ::1/128): what lies inside is on the link.
    EXPECT_TRUE(n.on_link(*SocketAddress::parse("127.9.8.7:1")));
    EXPECT_FALSE(n.on_link(*SocketAddress::parse("128.0.0.1:1")));
    EXPECT_FALSE(n.on_link(*SocketAddress::parse("10.0.0.1:1")));
    if (n.addresses.size() > 1) {
      EXPECT_TRUE(n.on_link(*SocketAddress::parse("[::1]:1")));
      EXPECT_FALSE(n.on_link(*SocketAddress::parse("[::2]:1")));
    }
  }
  EXPECT_TRUE(found);
}

TEST(SocketAddress, LoopbackAndSameHost) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:1", true}, {"127.8.9.10:1", true}, {"[::1]:1", true},
      {"10.0.0.1:1", false}, {"[::]:1", false},      {"0.0.0.0:1", false}};
  for (auto& [text, loop] : cases) EXPECT_EQ(SocketAddress::parse(text)->is_loopback(), loop) << text;
  auto a = *SocketAddress::parse("10.1.1.1:5");
  EXPECT_TRUE(a.same_host(*SocketAddress::parse("10.1.1.1:6")));
  EXPECT_FALSE(a.same_host(*SocketAddress::parse("10.1.1.2:5")));
  EXPECT_FALSE(a.same_host(*SocketAddress::parse("[::1]:5")));
}

TEST(SocketAddress, NetworkKeyIsTheIpv4AddressOrTheIpv6Slash64) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"10.1.1.1:5", "10.1.1.1:6", true},
      {"10.1.1.1:5", "10.1.1.2:5", false},
      {"[2001:db8:1:2::1]:5", "[2001:db8:1:2:ffff::9]:7", true},
      {"[2001:db8:1:2::1]:5", "[2001:db8:1:3::1]:5", false},
      {"[::ffff:10.1.1.1]:5", "10.1.1.1:5", false},
  };
  for (auto& [a, b, same] : cases) {
    EXPECT_EQ(SocketAddress::parse(a)->network_key() == SocketAddress::parse(b)->network_key(), same) << a << " " << b;
  }
}

// Two sockets share the group's port (one of them tied to the loopback
// interface); a datagram sent to the group out of the loopback interface
// reaches both (the sender too), marked as group traffic with the interface
// it came in on; one sent to a host is not.
TEST(MulticastSocket, SharedPortGroupDeliveryAndArrivalInterface) {
  std::uint32_t lo = 0;
  for (auto& n : network_interfaces())
    if (n.loopback) lo = n.index;
  ASSERT_NE(lo, 0u);
  // A port of our own, far from the real one, so nothing else hears us.
  auto port = static_cast<std::uint16_t>(40000 + ::getpid() % 20000);
  auto a = MulticastSocket::open(port, lo);
  ASSERT_TRUE(a.has_value()) << a.error().text;
  auto b = MulticastSocket::open(port);
  ASSERT_TRUE(b.has_value()) << b.error().text;
  auto group = *SocketAddress::parse("224.0.0.251:" + std::to_string(port));
  for (auto* s : {&*a, &*b}) {
    ASSERT_TRUE(s->join(group, lo).has_value());
    ASSERT_TRUE(s->join(group, lo).has_value());  // again: still fine
  }
  std::vector<std::uint8_t> hello{'h', 'i'};
  ASSERT_TRUE(a->send(group, hello, lo).has_value());
  auto take = [](MulticastSocket& s, std::size_t cap) -> std::optional<MulticastReceived> {
    std::vector<std::uint8_t> buf(cap);
    for (int i = 0; i < 2000; ++i) {
      auto r = s.receive(buf);
      if (r) return *r;
      EXPECT_EQ(r.error().kind, UdpErrorKind::would_block);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  };
  for (auto* s : {&*a, &*b}) {
    auto r = take(*s, 100);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size, 2u);
    EXPECT_FALSE(r->truncated);
    EXPECT_TRUE(r->to_group);
    EXPECT_EQ(r->interface_index, lo);
    EXPECT_EQ(r->from.port(), port);
  }
  // Straight to the host: one of the two takes it, not as group traffic.
  std::vector<std::uint8_t> big(100, 1);
  ASSERT_TRUE(b->send(*SocketAddress::parse("127.0.0.1:" + std::to_string(port)), big, lo).has_value());
  std::optional<MulticastReceived> got;
  for (int i = 0; i < 2000 && !got; ++i) {
    std::vector<std::uint8_t> small(10);
    for (auto* s : {&*a, &*b}) {
      if (auto r = s->receive(small)) got = *r;
    }
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->to_group);
  EXPECT_TRUE(got->truncated);
  EXPECT_EQ(got->size, 10u);
  // Only IPv4 groups.
  EXPECT_FALSE(a->join(*SocketAddress::parse("[ff02::fb]:5353"), lo).has_value());
}

}  // namespace
}  // namespace kiv::platform
