// Handshake slots and what an unproven peer is offered: a stranger that
// never reads holds no state, a validated source holds at most 16 attempts
// and all sources 256, the newest attempt takes the place of the oldest,
// a handshake times out, and until admission a peer gets one stream and
// 128 KiB of credit.
#include <gtest/gtest.h>

#include "kiv/net/host_trace.hpp"
#include "net_fixture.hpp"

namespace kiv::net::testing {
namespace {

// Runs `f` on the endpoint's strand and returns its value.
template <class F>
auto on_strand(const Endpoint& ep, F f) {
  auto impl = detail::impl_of(ep);
  std::promise<decltype(f(*impl))> done;
  auto got = done.get_future();
  asio::post(impl->strand, [&] { done.set_value(f(*impl)); });
  return got.get();
}

// Connections the endpoint holds in handshake slots, in all and per source.
std::pair<std::size_t, std::size_t> slots_held(const Endpoint& ep) {
  return on_strand(ep, [](detail::EndpointImpl& e) {
    std::size_t most = 0;
    for (auto& [key, held] : e.slots) most = std::max(most, held.size());
    return std::pair{e.slot_count, most};
  });
}

class SlotsTest : public NetTest {
 protected:
  // An endpoint on `ip` whose dials go silent as `mute` says.
  Endpoint stranger(std::uint8_t seed, const char* ip, detail::TestHooks::Mute mute) {
    detail::TestHooks hooks;
    hooks.mute = mute;
    hooks.bind = {*platform::SocketAddress::parse(std::string(ip) + ":0")};
    return bind(seed, {std::string(kMeshAlpn)}, {}, hooks);
  }

  // Starts `n` dials from `from` to `to`; they never complete.
  static std::vector<Pending> flood(const Endpoint& from, const Endpoint& to, int n) {
    std::vector<Pending> dials;
    for (int i = 0; i < n; ++i) dials.push_back(from.dial(to.addr(), std::string(kMeshAlpn), [](auto) {}));
    return dials;
  }

  // Takes every incoming attempt of `ep` (as the network host does), holding it.
  void take_all(const Endpoint& ep) {
    asio::co_spawn(ctx_, [](Endpoint ep, std::vector<Incoming>& held) -> awaitable<void> {
      for (;;) {
        auto in = co_await async_accept_incoming(ep, use_awaitable);
        if (!in) co_return;
        held.push_back(*in);
      }
    }(ep, taken_), asio::detached);
  }

  static void cancel(std::vector<Pending>& dials) {
    for (auto& d : dials) d.cancel();
  }

  // A dial completes its handshake whether or not the peer's application
  // has taken the attempt yet (here nobody takes them).
  bool dials_ok(const Endpoint& a, const Endpoint& b) {
    auto dialled = run(async_dial(a, b.addr(), std::string(kMeshAlpn), use_awaitable));
    EXPECT_TRUE(dialled) << dialled.error().message();
    return dialled.has_value();
  }

  std::vector<Incoming> taken_;
};

TEST_F(SlotsTest, AStrangerThatNeverReadsGetsRetriesAndHoldsNothing) {
  auto b = bind(2);
  auto a = bind(1);
  auto h = stranger(3, "127.0.0.2", detail::TestHooks::Mute::after_first_flight);
  auto dials = flood(h, b, 1100);
  // Every Initial has reached the server once the stranger has sent them all.
  ASSERT_TRUE(eventually([&] {
    return on_strand(h, [](detail::EndpointImpl& e) {
      return std::all_of(e.conns.begin(), e.conns.end(), [](auto& c) { return c->muted; });
    });
  }, 30s));
  EXPECT_TRUE(dials_ok(a, b));
  EXPECT_TRUE(dials_ok(b, a));
  EXPECT_EQ(slots_held(b).first, 0u);
  const bool any_from_stranger = on_strand(b, [](detail::EndpointImpl& e) {
    return std::any_of(e.conns.begin(), e.conns.end(), [](auto& c) { return c->remote.to_string().starts_with("127.0.0.2:"); });
  });
  EXPECT_FALSE(any_from_stranger);
  cancel(dials);
}

TEST_F(SlotsTest, AValidatedSourceHoldsSixteenSlotsTheNewestReplacingTheOldestAndTheyTimeOut) {
  TransportTimings quick;
  quick.handshake_timeout = 3s;
  auto b = bind(2, {std::string(kMeshAlpn)}, quick);
  auto a = bind(1);
  auto h = stranger(3, "127.0.0.2", detail::TestHooks::Mute::after_retry);
  const auto turned_away = host_trace().total(kTraceTurnedAway);
  const auto timed_out = host_trace().total(kTraceHandshakeTimedOut);
  auto dials = flood(h, b, 100);
  std::size_t most = 0;
  ASSERT_TRUE(eventually([&] {
    most = std::max(most, slots_held(b).first);
    return most == 16 && host_trace().total(kTraceTurnedAway) > turned_away;
  }, 30s));
  EXPECT_EQ(slots_held(b).first, 16u);
  // A member from another address, and a dial out, are not crowded out.
  EXPECT_TRUE(dials_ok(a, b));
  EXPECT_TRUE(dials_ok(b, a));
  // The stalled handshakes end at their time-out, each counted.
  EXPECT_TRUE(eventually([&] { return slots_held(b).first == 0; }, 30s));
  EXPECT_GE(host_trace().total(kTraceHandshakeTimedOut), timed_out + 16);
  cancel(dials);
}

TEST_F(SlotsTest, AllSourcesTogetherHoldAtMost256Slots) {
  // No handshake may time out while the sources line up, however slow.
  TransportTimings patient;
  patient.handshake_timeout = 120s;
  auto b = bind(2, {std::string(kMeshAlpn)}, patient);
  take_all(b);
  std::vector<Endpoint> sources;
  std::vector<Pending> dials;
  // Source by source, so that no burst overflows the socket's buffer.
  for (int i = 0; i < 17; ++i) {
    sources.push_back(stranger(static_cast<std::uint8_t>(10 + i), ("127.0.1." + std::to_string(i + 1)).c_str(),
                               detail::TestHooks::Mute::after_retry));
    auto more = flood(sources.back(), b, 16);
    dials.insert(dials.end(), more.begin(), more.end());
    ASSERT_TRUE(eventually([&] { return slots_held(b).first == std::min<std::size_t>(16 * (i + 1), 256); }, 30s))
        << "source " << i << ": " << slots_held(b).first;
  }
  // The last source took the places of the oldest attempts of others.
  const auto last = platform::SocketAddress::parse("127.0.1.17:1")->network_key();
  EXPECT_TRUE(eventually([&] {
    return on_strand(b, [&](detail::EndpointImpl& e) { return e.slots.contains(last) && e.slots[last].size() == 16; });
  }));
  const auto [total, most] = slots_held(b);
  EXPECT_EQ(total, 256u);
  EXPECT_EQ(most, 16u);
  auto a = bind(1);
  EXPECT_TRUE(dials_ok(a, b));
  cancel(dials);
  b.close();
}

// What the peer's transport parameters offer this side of `ep`'s only connection.
struct Offered {
  std::uint64_t streams = 0, per_stream = 0, per_conn = 0;
  friend bool operator==(const Offered&, const Offered&) = default;
};
Offered offered_to(const Endpoint& ep) {
  return on_strand(ep, [](detail::EndpointImpl& e) {
    auto* p = ngtcp2_conn_get_remote_transport_params(e.conns.front()->conn);
    // Streams this side opens are bidi-remote for the peer.
    return Offered{p->initial_max_streams_bidi, p->initial_max_stream_data_bidi_remote, p->initial_max_data};
  });
}

// Bytes of this side's first stream the transport has taken.
std::uint64_t taken(const Endpoint& ep) {
  return on_strand(ep, [](detail::EndpointImpl& e) -> std::uint64_t {
    auto& streams = e.conns.front()->streams;
    return streams.empty() ? 0 : streams.begin()->second->tx_sent;
  });
}

TEST_F(SlotsTest, UntilAdmittedAPeerIsOfferedOneStreamAnd128KiBAndAnOpenWaitsForTheRaise) {
  auto b = [&] {
    BindOptions o;
    o.secret = secret_of(2);
    o.alpns = {std::string(kMeshAlpn)};
    o.relay = MeshRelay{MeshRelayKind::Disabled, {}};
    o.skip_local_discovery = true;
    o.bind = MeshBind::loopback();
    o.admission = true;
    return *detail::bind_endpoint_with(ctx_, std::move(o), {});
  }();
  auto h = bind(3);
  auto pair = run(connect_pair(h, b));
  ASSERT_TRUE(pair.dialled && pair.accepted);
  EXPECT_EQ(offered_to(h), (Offered{1, 128 << 10, 128 << 10}));

  // One stream, and 1 MiB on it: the transport takes 128 KiB.
  auto first = run(async_open_bi(h, pair.dialled, use_awaitable));
  ASSERT_TRUE(first);
  std::atomic<bool> wrote{false}, second_open{false};
  first->write(pattern(1 << 20), false, [&](Result<void> r) { wrote = r.has_value(); });
  Stream second;
  pair.dialled.open_bi([&](Result<Stream> s) {
    if (s) second = *s;
    second_open = s.has_value();
  });
  EXPECT_TRUE(eventually([&] { return taken(h) == 128u << 10; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(taken(h), 128u << 10);
  EXPECT_FALSE(second_open.load());

  // Admission raises both: the waiting open completes, the write goes on.
  EXPECT_TRUE(run(async_admit(b, pair.accepted, use_awaitable)));
  EXPECT_TRUE(eventually([&] { return second_open.load(); }));
  EXPECT_TRUE(eventually([&] { return wrote.load(); }));
  EXPECT_EQ(taken(h), 1u << 20);
}

TEST_F(SlotsTest, ADialledConnectionOffersNoStreamUntilAdmitted) {
  BindOptions o;
  o.secret = secret_of(2);
  o.alpns = {std::string(kMeshAlpn)};
  o.relay = MeshRelay{MeshRelayKind::Disabled, {}};
  o.skip_local_discovery = true;
  o.bind = MeshBind::loopback();
  o.admission = true;
  auto b = *detail::bind_endpoint_with(ctx_, std::move(o), {});
  auto h = bind(3);
  auto pair = run(connect_pair(b, h));
  ASSERT_TRUE(pair.dialled && pair.accepted);
  EXPECT_EQ(offered_to(h), (Offered{0, 128 << 10, 128 << 10}));
  std::atomic<bool> opened{false};
  pair.accepted.open_bi([&](Result<Stream> s) { opened = s.has_value(); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(opened.load());
  EXPECT_TRUE(run(async_admit(b, pair.dialled, use_awaitable)));
  EXPECT_TRUE(eventually([&] { return opened.load(); }));
}

}  // namespace
}  // namespace kiv::net::testing
