// Handshake, identity and ALPN checks, connection close and time-outs.
#include "net_fixture.hpp"

namespace kiv::net::testing {
namespace {

TEST_F(NetTest, DialReportsPeerIdsAndAlpnOnBothSides) {
  auto a = bind(1);
  auto b = bind(2, {"kiv-core/net/0", "kiv-core/pair/0"});
  EXPECT_EQ(b.id_hex(), key_hex(kiv::crypto::ed25519_public_key(secret_of(2))));
  auto p = run(connect_pair(a, b));
  ASSERT_TRUE(p.dialled && p.accepted);
  EXPECT_EQ(p.dialled.remote_id_hex(), b.id_hex());
  EXPECT_EQ(p.accepted.remote_id_hex(), a.id_hex());
  EXPECT_EQ(p.dialled.alpn(), "kiv-core/net/0");
  EXPECT_EQ(p.accepted.alpn(), "kiv-core/net/0");
  EXPECT_TRUE(p.dialled.is_dialled());
  EXPECT_FALSE(p.accepted.is_dialled());
  // The remote address names the peer's id and the loopback path in use.
  auto ra = p.dialled.remote_addr();
  EXPECT_EQ(ra.id, b.public_key());
  ASSERT_EQ(ra.addrs.size(), 1u);
  EXPECT_EQ(std::get<IpAddr>(ra.addrs[0]).addr, std::get<IpAddr>(b.addr().addrs[0]).addr);
  // And the accepting side sees the dialler's id at the address it dialled from.
  auto back = p.accepted.remote_addr();
  EXPECT_EQ(back.id, a.public_key());
  ASSERT_EQ(back.addrs.size(), 1u);
  EXPECT_EQ(std::get<IpAddr>(back.addrs[0]).addr, std::get<IpAddr>(a.addr().addrs[0]).addr);
  // A second ALPN of B's list is negotiated when asked for.
  auto q = run(connect_pair(a, b, "kiv-core/pair/0"));
  EXPECT_EQ(q.dialled.alpn(), "kiv-core/pair/0");
  EXPECT_EQ(q.accepted.alpn(), "kiv-core/pair/0");
}

TEST_F(NetTest, LoopbackBindListsBothLoopbackAddressesWithTheirPorts) {
  auto a = bind(1);
  auto addr = a.addr();
  EXPECT_EQ(addr.id, a.public_key());
  ASSERT_FALSE(addr.addrs.empty());
  for (auto& t : addr.addrs) {
    auto ip = std::get<IpAddr>(t).addr;
    EXPECT_TRUE(ip.starts_with("127.0.0.1:") || ip.starts_with("[::1]:")) << ip;
    EXPECT_FALSE(ip.ends_with(":0")) << ip;
  }
}

TEST_F(NetTest, FixedPortInUseFailsToBindAndDefaultSocketsListConcreteAddresses) {
  BindOptions o;
  o.secret = secret_of(3);
  o.alpns = {"x/0"};
  o.bind = MeshBind::fixed_port(0);
  auto first = bind_endpoint(ctx_, o);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto port = detail::impl_of(*first)->bound.front().port();
  for (auto& t : first->addr().addrs) EXPECT_FALSE(std::get<IpAddr>(t).addr.starts_with("0.0.0.0"));
  o.bind = MeshBind::fixed_port(port);
  auto second = bind_endpoint(ctx_, o);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().message().starts_with("endpoint bind failed: ")) << second.error().message();

  o.bind = MeshBind::default_sockets();
  auto dflt = bind_endpoint(ctx_, o);
  ASSERT_TRUE(dflt.has_value());
  // What other machines get names concrete addresses, never loopback; this
  // machine also reaches the endpoint on loopback, and tries that first.
  for (auto& t : dflt->addr().addrs) {
    auto ip = std::get<IpAddr>(t).addr;
    EXPECT_FALSE(ip.starts_with("0.0.0.0") || ip.starts_with("[::]")) << ip;
    EXPECT_FALSE(platform::SocketAddress::parse(ip)->is_loopback()) << ip;
  }
  auto local = detail::impl_of(*dflt)->local_addrs();
  ASSERT_FALSE(local.empty());
  EXPECT_TRUE(local.front().is_loopback());
  EXPECT_EQ(local.front().port(), detail::impl_of(*dflt)->bound.front().port());
}

// Every refusal fails the dial with "connect failed: …", fails the
// acceptor's handshake when the attempt got that far, and leaves no
// connection behind on either side. The acceptor asks for the attempt
// before the dial, or only once the dial has failed: an attempt refused
// before anybody took it is offered all the same, and its accept fails at
// once.
TEST_F(NetTest, HandshakeRefusalsFailCleanlyOnBothSides) {
  struct Case {
    const char* name;
    detail::TlsTestMode dialler_tls;
    std::string alpn;
    bool dial_other_id;
    const char* dial_error_part;
    const char* accept_error_part;  // nullptr: refused before it is offered to accept
  };
  const Case cases[] = {
      {"alpn not listed", detail::TlsTestMode::none, "kiv-core/other/0", false, "no_application_protocol",
       nullptr},
      {"other id dialled", detail::TlsTestMode::none, "kiv-core/net/0", true, "is not the dialled id", ""},
      {"client without a key", detail::TlsTestMode::no_certificate, "kiv-core/net/0", false,
       "peer refused the handshake: TLS alert", "certificate_required"},
      {"client key not a valid point", detail::TlsTestMode::identity_point_key, "kiv-core/net/0", false,
       "peer refused the handshake: TLS alert", "not a valid Ed25519 point"},
  };
  auto accept_one = [](Endpoint b) -> awaitable<std::optional<Result<Connection>>> {
    auto in = co_await async_accept_incoming(b, use_awaitable);
    if (!in) co_return std::nullopt;
    co_return co_await async_accept(b, *in, use_awaitable);
  };
  std::uint8_t seed = 10;
  for (auto& c : cases) {
    for (bool accept_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (accept_first ? ", accept asked first" : ", accept asked after the dial"));
      auto b = bind(seed++);
      detail::TestHooks hooks;
      hooks.tls = c.dialler_tls;
      auto a = bind(seed++, {std::string(kMeshAlpn)}, {}, hooks);
      auto target = b.addr();
      if (c.dial_other_id) target.id = kiv::crypto::ed25519_public_key(secret_of(99));
      std::future<std::optional<Result<Connection>>> accepted;
      if (accept_first) accepted = asio::co_spawn(ctx_, accept_one(b), asio::use_future);
      auto dial = run(async_dial(a, target, c.alpn, use_awaitable));
      ASSERT_FALSE(dial.has_value());
      auto text = dial.error().message();
      EXPECT_TRUE(text.starts_with("connect failed: ")) << text;
      EXPECT_NE(text.find(c.dial_error_part), std::string::npos) << text;
      if (!accept_first) {
        // The attempts have ended and hold no connection while they wait.
        EXPECT_TRUE(eventually([&] { return a.connection_count() == 0 && b.connection_count() == 0; }))
            << a.connection_count() << " " << b.connection_count();
        accepted = asio::co_spawn(ctx_, accept_one(b), asio::use_future);
      }
      if (c.accept_error_part) {
        ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
        auto acc = accepted.get();
        ASSERT_TRUE(acc.has_value());
        ASSERT_FALSE(acc->has_value());
        EXPECT_NE(acc->error().message().find(c.accept_error_part), std::string::npos)
            << acc->error().message();
      }
      EXPECT_TRUE(eventually([&] { return a.connection_count() == 0 && b.connection_count() == 0; }))
          << a.connection_count() << " " << b.connection_count();
      b.close();  // ends a pending accept
      if (accepted.valid()) {
        // Nothing was offered: the accept ends with the endpoint.
        ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(accepted.get().has_value());
      }
    }
  }
}

TEST_F(NetTest, CertificateKeysAreCheckedStrictly) {
  auto good_key = kiv::crypto::ed25519_public_key(secret_of(5));
  auto good = detail::make_certificate_for_key(good_key, secret_of(6));
  ASSERT_TRUE(good.has_value()) << good.error();
  auto key = detail::peer_key_from_certificate(*good);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(*key, good_key);

  PublicKey identity{};
  identity[0] = 1;  // small order: passes a lax verifier for any message
  auto bad = detail::make_certificate_for_key(identity, secret_of(6));
  ASSERT_TRUE(bad.has_value()) << bad.error();
  auto refused = detail::peer_key_from_certificate(*bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "peer key is not a valid Ed25519 point");

  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_FALSE(detail::peer_key_from_certificate(junk).has_value());
}

TEST_F(NetTest, ApplicationCloseReachesThePeerWithCodeAndReason) {
  auto a = bind(1);
  auto b = bind(2);
  auto p = run(connect_pair(a, b));
  p.accepted.close(1, "pairing busy");
  auto seen = run(async_closed(a, p.dialled, use_awaitable));
  EXPECT_EQ(seen.kind, NetError::Kind::ApplicationClosed);
  EXPECT_EQ(seen.code, 1u);
  EXPECT_EQ(seen.reason, "pairing busy");
  auto own = run(async_closed(b, p.accepted, use_awaitable));
  EXPECT_EQ(own.kind, NetError::Kind::LocallyClosed);
  EXPECT_EQ(own.code, 1u);
  // Both sides forget the connection once the close has settled.
  EXPECT_TRUE(eventually([&] { return a.connection_count() == 0 && b.connection_count() == 0; }));
  // Operations on a closed connection fail with the close reason.
  auto open = run(async_open_bi(a, p.dialled, use_awaitable));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().kind, NetError::Kind::ApplicationClosed);
}

TEST_F(NetTest, DroppingTheLastHandleClosesTheConnection) {
  auto a = bind(1);
  auto b = bind(2);
  auto p = run(connect_pair(a, b));
  auto accepted = p.accepted;
  p = Pair{};  // drops the dialled side's only handle
  auto seen = run(async_closed(b, accepted, use_awaitable));
  EXPECT_EQ(seen.kind, NetError::Kind::ApplicationClosed);
  EXPECT_EQ(seen.code, 0u);
}

TEST_F(NetTest, IdleTimeOutClosesAndKeepAliveKeepsOpen) {
  TransportTimings quiet{std::chrono::milliseconds(0), std::chrono::milliseconds(300)};
  TransportTimings kept{std::chrono::milliseconds(60), std::chrono::milliseconds(300)};
  {
    auto a = bind(1, {std::string(kMeshAlpn)}, quiet);
    auto b = bind(2, {std::string(kMeshAlpn)}, quiet);
    auto p = run(connect_pair(a, b));
    auto start = std::chrono::steady_clock::now();
    auto seen = run(async_closed(a, p.dialled, use_awaitable), 5s);
    EXPECT_EQ(seen.kind, NetError::Kind::TimedOut) << seen.message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(run(async_closed(b, p.accepted, use_awaitable), 5s).kind, NetError::Kind::TimedOut);
  }
  {
    auto a = bind(3, {std::string(kMeshAlpn)}, kept);
    auto b = bind(4, {std::string(kMeshAlpn)}, kept);
    auto p = run(connect_pair(a, b));
    std::this_thread::sleep_for(1200ms);  // four idle time-outs without application traffic
    auto s = run(async_open_bi(a, p.dialled, use_awaitable));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_TRUE(run(async_write(a, *s, Bytes{1, 2, 3}, true, use_awaitable)).has_value());
    auto in = run(async_accept_bi(b, p.accepted, use_awaitable));
    ASSERT_TRUE(in.has_value()) << in.error().message();
  }
}

TEST_F(NetTest, ClosingTheEndpointEndsPendingAcceptsAndConnections) {
  auto a = bind(1);
  auto b = bind(2);
  auto p = run(connect_pair(a, b));
  auto pending = asio::co_spawn(ctx_, async_accept_incoming(b, use_awaitable), asio::use_future);
  std::this_thread::sleep_for(20ms);
  b.close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending.get().has_value());
  EXPECT_EQ(run(async_closed(b, p.accepted, use_awaitable)).kind, NetError::Kind::EndpointClosed);
  // The peer is told, and the closed endpoint refuses new work.
  EXPECT_EQ(run(async_closed(a, p.dialled, use_awaitable)).kind, NetError::Kind::ApplicationClosed);
  EXPECT_FALSE(run(async_accept_incoming(b, use_awaitable)).has_value());
  auto d = run(async_dial(b, a.addr(), std::string(kMeshAlpn), use_awaitable));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "connect failed: endpoint closed");
}

TEST_F(NetTest, DialCancelledByItsBoundLeavesNothingBehind) {
  using namespace asio::experimental::awaitable_operators;
  auto a = bind(1);
  // A bound socket that never answers: the dial can only wait.
  auto silent = platform::UdpSocket::bind(platform::SocketAddress::loopback(platform::AddressFamily::ipv4, 0));
  ASSERT_TRUE(silent.has_value());
  EndpointAddr target{kiv::crypto::ed25519_public_key(secret_of(7)),
                      {IpAddr{silent->local_address().to_string()}}};
  auto outcome = run([&]() -> awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
    auto r = co_await (async_dial(a, target, std::string(kMeshAlpn), use_awaitable) ||
                       t.async_wait(use_awaitable));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(outcome, 1);  // the timer won
  EXPECT_TRUE(eventually([&] { return a.connection_count() == 0; }));
  // A dial with no usable address fails at once.
  auto none = run(async_dial(a, EndpointAddr{target.id, {RelayAddr{"https://relay.invalid"}}},
                             std::string(kMeshAlpn), use_awaitable));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "connect failed: no address found for endpoint " + key_hex(target.id) +
                                        " (a Relay entry without a relayed address)");
}

}  // namespace
}  // namespace kiv::net::testing
