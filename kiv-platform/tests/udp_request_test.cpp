/*
 * Runs a one-shot UDP request against sockets bound on loopback in the same process. In the first
 * test a helper thread plays the server while the main thread blocks in the request; in the second
 * nobody answers, so the time limit ends the call. The last test covers the parsing of address
 * texts.
 */
#include "kiv/platform/udp_request.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "kiv/platform/time.hpp"
#include "kiv/platform/udp.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so callers read the real one from local_address().
UdpSocket loopback_socket() {
  auto s = UdpSocket::bind(SocketAddress::loopback(AddressFamily::ipv4, 0));
  EXPECT_TRUE(s) << s.error().text;
  return std::move(*s);
}

// Waits (in short slices, at most 10 s) for one datagram on a non-blocking socket.
std::optional<UdpReceived> receive_one(UdpSocket& s, std::span<std::uint8_t> buf) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = s.receive(buf);
    if (r) return *r;
    sleep_for(1ms);
  }
  return std::nullopt;
}

TEST(UdpRequest, TheReplyComesFromTheServerOnly) {
  auto server = loopback_socket();
  auto stranger = loopback_socket();
  // Declared after both sockets, which it uses by reference, so it is joined before they are
  // destroyed.
  std::jthread peer([&] {
    std::array<std::uint8_t, 64> buf{};
    auto got = receive_one(server, buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, 3u);
    // Another sender first: the connected socket never takes its datagram.
    std::array<std::uint8_t, 2> noise{9, 9};
    (void)stranger.send(got->from, noise, 0);
    // The answer is 60 bytes and the reply buffer 48, so the last 12 bytes, with the marker at
    // index 59, are dropped and the call returns 48.
    std::array<std::uint8_t, 60> answer{};
    answer[0] = 1;
    answer[59] = 2;
    (void)server.send(got->from, answer, 0);
  });
  std::array<std::uint8_t, 3> request{1, 2, 3};
  std::array<std::uint8_t, 48> reply{};
  auto n = udp_request(server.local_address(), request, reply, 5000ms);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 48u);  // cut to the buffer
  EXPECT_EQ(reply[0], 1);
}

TEST(UdpRequest, ASilentServerTimesOutWithinItsBound) {
  auto silent = loopback_socket();
  std::array<std::uint8_t, 1> request{0};
  std::array<std::uint8_t, 48> reply{};
  auto started = std::chrono::steady_clock::now();
  auto n = udp_request(silent.local_address(), request, reply, 200ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, IoErrorKind::timed_out);
  // The bound sits 10 ms under the 200 ms limit, so a slightly early wake-up still passes.
  EXPECT_GE(took, 190ms);
  auto v6 = udp_request(SocketAddress::loopback(AddressFamily::ipv6, 1), request, reply, 200ms);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().kind, IoErrorKind::addr_not_available);
}

TEST(ResolveIpv4, NumericAddressesAndMalformedTexts) {
  auto a = resolve_ipv4("127.0.0.1:123");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->front().to_string(), "127.0.0.1:123");
  // In order: no port, an empty port, one above the 16-bit maximum of 65535, a trailing letter,
  // and no host.
  for (auto bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:12x", ":123"}) {
    auto r = resolve_ipv4(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_input) << bad;
  }
}

}  // namespace
}  // namespace kiv::platform
