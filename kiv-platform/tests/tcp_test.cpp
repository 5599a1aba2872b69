#include "kiv/platform/tcp.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// The owner look-up asks the kernel about one socket: among thousands of
// open sockets it finds exactly the one asked for (its inode, as fstat of
// the descriptor gives it), and nothing for sockets that are not open.
TEST(TcpOwnerTest, FindsTheOneSocketAskedForAmongMany) {
  constexpr std::size_t kPairs = 3000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit saved = files;
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kPairs + 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  const std::size_t pairs = std::min<std::size_t>(kPairs, (files.rlim_cur - 256) / 2);

  auto listener = TcpListener::bind(SocketAddress::loopback(AddressFamily::ipv4, 0));
  ASSERT_TRUE(listener);
  const auto address = *listener->local_address();
  std::vector<TcpStream> open;
  open.reserve(2 * pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    auto client = TcpStream::connect(address, 5s);
    ASSERT_TRUE(client) << client.error().message;
    auto server = listener->accept(5s);
    ASSERT_TRUE(server) << server.error().message;
    open.push_back(std::move(*client));
    open.push_back(std::move(*server));
  }

  // The socket asked for is one whose descriptor we hold, to know its inode.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, static_cast<const sockaddr*>(address.data()), address.size()), 0);
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  auto server = listener->accept(5s);
  ASSERT_TRUE(server);
  const auto here = *server->local_address();
  const auto there = *server->peer_address();

  auto owner = tcp_socket_owner(there, here);
  ASSERT_TRUE(owner) << owner.error().message;
  ASSERT_TRUE(*owner);
  EXPECT_EQ(**owner, (TcpSocketOwner{current_uid(), st.st_ino}));
  EXPECT_TRUE(server->peer_is_current_user());
  // The other direction of the connection is the accepted socket: ours too,
  // but another socket.
  auto accepted = tcp_socket_owner(here, there);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ((*accepted)->uid, current_uid());
  EXPECT_NE((*accepted)->inode, st.st_ino);

  // Pairs that name no open socket: nobody's. A listening socket on the
  // asked address does not count for the connection asked for.
  auto unknown_peer = SocketAddress::loopback(AddressFamily::ipv4, 1);
  for (const auto& [local, remote] : std::vector<std::pair<SocketAddress, SocketAddress>>{
           {unknown_peer, here}, {address, unknown_peer}, {there, unknown_peer}}) {
    auto none = tcp_socket_owner(local, remote);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none) << local.to_string() << " -> " << remote.to_string();
  }
  // Once closed, the socket lists no owner (it waits out its time ownerless).
  ::close(fd);
  auto closed = tcp_socket_owner(there, here);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  EXPECT_FALSE(server->peer_is_current_user());

  open.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(TcpOwnerTest, FindsIpv6SocketsToo) {
  auto listener = TcpListener::bind(SocketAddress::loopback(AddressFamily::ipv6, 0));
  if (!listener) GTEST_SKIP() << "no IPv6 loopback: " << listener.error().message;
  auto client = TcpStream::connect(*listener->local_address(), 2s);
  ASSERT_TRUE(client);
  auto server = listener->accept(2s);
  ASSERT_TRUE(server);
  auto owner = tcp_socket_owner(*server->peer_address(), *server->local_address());
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->uid, current_uid());
  EXPECT_TRUE(server->peer_is_current_user());
}

// A reset is what the other end reads, whatever it had sent or read.
TEST(TcpTest, ResetIsSeenAsAResetNeverAsAnEnd) {
  for (const bool unread_bytes : {false, true}) {
    auto listener = TcpListener::bind(SocketAddress::loopback(AddressFamily::ipv4, 0));
    ASSERT_TRUE(listener);
    auto client = TcpStream::connect(*listener->local_address(), 2s);
    ASSERT_TRUE(client);
    auto server = listener->accept(2s);
    ASSERT_TRUE(server);
    if (unread_bytes) {
      ASSERT_TRUE(write_all(*client, std::string_view("unread")));
    }
    server->reset();
    ASSERT_TRUE(client->set_read_timeout(2s));
    char byte = 0;
    auto n = client->read(std::span(&byte, 1));
    ASSERT_FALSE(n) << "unread=" << unread_bytes;
    EXPECT_EQ(n.error().kind, IoErrorKind::connection_reset);
    // The reset stream refuses further use instead of touching a stale descriptor.
    EXPECT_FALSE(server->write(std::span(&byte, 1)));
    server->reset();
  }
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
