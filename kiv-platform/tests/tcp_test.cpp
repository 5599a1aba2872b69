#include "kiv/platform/tcp.hpp"

#include <bit>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The kernel prints each 32-bit word of an address in the machine's own byte
// order; these fixtures are written for a little-endian machine.
static_assert(std::endian::native == std::endian::little);

TEST(TcpOwnerTest, FindsTheOwnerOfOneDirectionOfAConnection) {
  const std::string v4_table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:A001 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 20 4 30 10 -1\n"
      "   1: 0100007F:1F90 0100007F:A001 01 00000000:00000000 00:00000000 00000000     0        0 4243 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:A002 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
      "   3: garbage\n";
  const std::string v6_table =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:A004 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
      "00:00000000 00000000  1001        0 77 1 0\n"
      "   1: 00000000000000000000000001000000:A005 00000000000000000000000001000000:1F90 01 00000000:00000000 "
      "00:00000000 00000000  1002        0 78 1 0\n";
  const auto v4_loop = [](std::uint16_t port) { return SocketAddress::loopback(AddressFamily::ipv4, port); };
  const auto server = v4_loop(8080);
  const auto v6_loop = [](std::uint16_t port) { return SocketAddress::loopback(AddressFamily::ipv6, port); };
  struct Case {
    const std::string* table;
    SocketAddress local;
    SocketAddress remote;
    std::optional<std::uint32_t> owner;
  };
  const std::vector<Case> cases = {
      {&v4_table, v4_loop(40961), server, 1000},
      // The same connection seen from the listening side is another socket.
      {&v4_table, server, v4_loop(40961), 0},
      // Closed by its owner and waiting out its time: no owner.
      {&v4_table, v4_loop(40962), server, std::nullopt},
      {&v4_table, v4_loop(40963), server, std::nullopt},
      // An IPv4 connection made from an IPv6 socket is listed in its mapped form.
      {&v6_table, v4_loop(40964), server, 1001},
      {&v6_table, v6_loop(40965), v6_loop(8080), 1002},
      {&v6_table, v4_loop(40965), server, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tcp_socket_owner(*c.table, c.local, c.remote), c.owner) << c.local.to_string();
  }
  EXPECT_EQ(tcp_socket_owner("", server, server), std::nullopt);
}

// A listener with one client connected and accepted.
struct Pair {
  TcpListener listener;
  TcpStream client;
  TcpStream server;
};

std::optional<Pair> connected_pair() {
  auto listener = TcpListener::bind(SocketAddress::loopback(AddressFamily::ipv4, 0));
  if (!listener) return std::nullopt;
  auto address = listener->local_address();
  if (!address) return std::nullopt;
  auto client = TcpStream::connect(*address, 2s);
  if (!client) return std::nullopt;
  auto server = listener->accept(2s);
  if (!server) return std::nullopt;
  return Pair{std::move(*listener), std::move(*client), std::move(*server)};
}

TEST(TcpTest, LoopbackConnectionCarriesBytesBothWays) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair);
  auto bound = pair->listener.local_address();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->to_string(), "127.0.0.1:" + std::to_string(bound->port()));
  EXPECT_NE(bound->port(), 0);
  EXPECT_EQ(pair->client.peer_address(), bound);
  EXPECT_EQ(pair->server.peer_address(), pair->client.local_address());

  ASSERT_TRUE(write_all(pair->client, std::string_view("ping")));
  std::string got(4, '\0');
  ASSERT_TRUE(read_exact(pair->server, got));
  EXPECT_EQ(got, "ping");

  // A read time-out gives timed out; the stream stays usable.
  ASSERT_TRUE(pair->client.set_read_timeout(50ms));
  char byte = 0;
  auto n = pair->client.read(std::span(&byte, 1));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, IoErrorKind::timed_out);
  ASSERT_TRUE(write_all(pair->server, std::string_view("!")));
  ASSERT_TRUE(read_exact(pair->client, std::span(&byte, 1)));
  EXPECT_EQ(byte, '!');
}

TEST(TcpTest, ClientTellsACleanEndFromARefusal) {
  // The server read everything and closed: a clean end.
  {
    auto pair = connected_pair();
    ASSERT_TRUE(pair);
    ASSERT_TRUE(write_all(pair->client, std::string_view("ab")));
    std::string got(2, '\0');
    ASSERT_TRUE(read_exact(pair->server, got));
    { TcpStream gone = std::move(pair->server); }
    ASSERT_TRUE(pair->client.set_read_timeout(2s));
    char byte = 0;
    auto n = pair->client.read(std::span(&byte, 1));
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 0u);
  }
  // The server closed without reading: the client sees a reset, and writes
  // after that fail without a signal.
  {
    auto pair = connected_pair();
    ASSERT_TRUE(pair);
    ASSERT_TRUE(write_all(pair->client, std::string_view("unread")));
    std::this_thread::sleep_for(20ms);  // let the bytes arrive before the close
    { TcpStream gone = std::move(pair->server); }
    ASSERT_TRUE(pair->client.set_read_timeout(2s));
    char byte = 0;
    auto n = pair->client.read(std::span(&byte, 1));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, IoErrorKind::connection_reset);
    auto w = write_all(pair->client, std::string_view("more"));
    EXPECT_FALSE(w);
  }
}

TEST(TcpTest, WaitsAreBounded) {
  auto listener = TcpListener::bind(SocketAddress::loopback(AddressFamily::ipv4, 0));
  ASSERT_TRUE(listener);
  const auto start = Clock::now();
  auto none = listener->accept(100ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoErrorKind::timed_out);
  EXPECT_GE(Clock::now() - start, 100ms);
  auto instant = listener->accept(0ms);
  ASSERT_FALSE(instant);
  EXPECT_EQ(instant.error().kind, IoErrorKind::timed_out);

  // Nothing listens on a port whose listener is gone: refused at once.
  const auto address = *listener->local_address();
  { TcpListener gone = std::move(*listener); }
  auto refused = TcpStream::connect(address, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::connection_refused);
}

TEST(TcpTest, PeerOwnerIsThisUserOnlyWhileThePeerSocketIsOpen) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->server.peer_is_current_user());
  EXPECT_TRUE(pair->client.peer_is_current_user());
  // Once the client has closed its end, its socket lists no owner any more:
  // whoever checks the owner must do it while the peer holds the connection.
  { TcpStream gone = std::move(pair->client); }
  EXPECT_FALSE(pair->server.peer_is_current_user());
}

}  // namespace
}  // namespace kiv::platform
