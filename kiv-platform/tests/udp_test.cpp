// UDP sockets: address forms, binding per family, offloaded batches.
#include <gtest/gtest.h>

#include <thread>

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
}

}  // namespace
}  // namespace kiv::platform
