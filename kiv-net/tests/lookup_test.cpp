// Dialling by id alone and dialling several addresses: the machine-local
// directory, the race between addresses, and local discovery over multicast
// on the loopback interface (a port of the test's own, so nothing leaves
// the machine and no other test hears it).
#include <mutex>

#include "discovery.hpp"
#include "kiv/platform/probes.hpp"
#include "localdir.hpp"
#include "net_fixture.hpp"

namespace kiv::net::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

EndpointAddr id_only(const Endpoint& e) { return EndpointAddr{e.public_key(), {}}; }

std::string ip_of(const Endpoint& e, std::size_t i = 0) { return std::get<IpAddr>(e.addr().addrs.at(i)).addr; }

// Accepts attempts until one completes its handshake (a dial may knock at
// more than one address of the endpoint).
awaitable<Result<Connection>> accept_established(Endpoint b) {
  for (;;) {
    auto in = co_await async_accept_incoming(b, use_awaitable);
    if (!in) co_return std::unexpected(NetError{NetError::Kind::EndpointClosed, 0, {}});
    auto c = co_await async_accept(b, *in, use_awaitable);
    if (c) co_return c;
  }
}

// The dial and the peer's accepted connection, or the dial's error.
awaitable<std::expected<Pair, std::string>> dial_and_accept(Endpoint a, Endpoint b, EndpointAddr to,
                                                            std::chrono::milliseconds limit = 8s) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (async_dial(a, std::move(to), std::string(kMeshAlpn), use_awaitable) ||
                     t.async_wait(use_awaitable));
  if (r.index() == 1) co_return std::unexpected("no result in time");
  auto& d = std::get<0>(r);
  if (!d) co_return std::unexpected(d.error().message());
  auto acc = co_await accept_established(b);
  if (!acc) co_return std::unexpected("accept: " + acc.error().message());
  co_return Pair{*d, *acc};
}

TEST_F(NetTest, LoopbackEndpointsDialEachOtherByIdAlone) {
  auto a = bind(1);
  auto b = bind(2);
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    auto p = run(dial_and_accept(from, to, id_only(to)));
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->dialled.remote_id(), to.public_key());
    EXPECT_EQ(p->accepted.remote_id(), from.public_key());
    // Found on this machine: the path is loopback.
    auto ra = p->dialled.remote_addr();
    ASSERT_EQ(ra.addrs.size(), 1u);
    EXPECT_TRUE(platform::SocketAddress::parse(std::get<IpAddr>(ra.addrs[0]).addr)->is_loopback());
  }
  // A closed endpoint's entry is gone: nothing finds it any more.
  b.close();
  EXPECT_TRUE(eventually([&] { return detail::local_lookup(b.public_key()).empty(); }));
  auto d = run(async_dial(a, id_only(b), std::string(kMeshAlpn), use_awaitable));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "connect failed: no address found for endpoint " + b.id_hex());
}

// Every address of a dial is tried, a little apart, and the first handshake
// to complete wins; the losers are closed and leave nothing behind.
TEST_F(NetTest, DialTriesEveryAddressAndTheFirstToCompleteWins) {
  auto a = bind(1);
  auto b = bind(2);
  auto other = bind(3);  // answers, but holds another key
  auto silent = platform::UdpSocket::bind(platform::SocketAddress::loopback(platform::AddressFamily::ipv4, 0));
  ASSERT_TRUE(silent.has_value());
  const std::string quiet = silent->local_address().to_string();
  const std::string live = ip_of(b);
  const std::string wrong = ip_of(other);
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    const char* error;  // nullptr: the dial succeeds
  };
  const Case cases[] = {
      {"silent first", {quiet, live}, nullptr},
      {"wrong peer first", {wrong, live}, nullptr},
      {"live first", {live, quiet}, nullptr},
      {"all refuse", {wrong, wrong}, "is not the dialled id"},
      // Then the endpoint is looked up by its id, and found on this machine.
      {"nothing usable", {"0.0.0.0:5", "127.0.0.1:0"}, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointAddr to{b.public_key(), {}};
    for (auto& s : c.addrs) to.addrs.push_back(IpAddr{s});
    auto p = run(dial_and_accept(a, b, to));
    if (c.error) {
      ASSERT_FALSE(p.has_value());
      EXPECT_NE(p.error().find(c.error), std::string::npos) << p.error();
    } else {
      ASSERT_TRUE(p.has_value()) << p.error();
      EXPECT_EQ(std::get<IpAddr>(p->dialled.remote_addr().addrs.at(0)).addr, live);
    }
  }
  // Only the winners were kept; with them gone, nothing is left.
  EXPECT_TRUE(eventually([&] { return a.connection_count() == 0; })) << a.connection_count();
}

// A dial's caller may give up while a lookup or an attempt is under way.
TEST_F(NetTest, CancelledDialByIdLeavesNothing) {
  auto a = bind(1);
  auto silent = platform::UdpSocket::bind(platform::SocketAddress::loopback(platform::AddressFamily::ipv4, 0));
  ASSERT_TRUE(silent.has_value());
  auto nobody = kiv::crypto::ed25519_public_key(secret_of(9));
  auto entry = detail::LocalEntry::publish(nobody, {silent->local_address()});
  ASSERT_TRUE(entry.has_value());
  auto outcome = run([&]() -> awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    auto r = co_await (async_dial(a, EndpointAddr{nobody, {}}, std::string(kMeshAlpn), use_awaitable) ||
                       t.async_wait(use_awaitable));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(outcome, 1);
  EXPECT_TRUE(eventually([&] { return a.connection_count() == 0; }));
}

TEST_F(NetTest, RelayChoiceIsKeptAndUnusableRelaysAddNoPath) {
  BindOptions o;
  o.secret = secret_of(4);
  o.alpns = {std::string(kMeshAlpn)};
  // Neither URL is one a TURN allocation can be made on.
  o.relay = MeshRelay{MeshRelayKind::Custom,
                      {{"https://relay.one.example/", "u", "c"}, {"turns:relay.two.example:5349", "u", "c"}}};
  o.skip_local_discovery = true;
  o.bind = MeshBind::loopback();
  auto e = bind_endpoint(ctx_, o);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->relay().kind, MeshRelayKind::Custom);
  EXPECT_EQ(e->relay().relays, o.relay.relays);
  for (auto& t : e->addr().addrs) EXPECT_TRUE(std::holds_alternative<IpAddr>(t));
}

// ---- local discovery on the loopback interface ------------------------------------------

// A second io_context with a thread of its own: another discovery socket,
// as another machine on the link would have.
struct OtherContext {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  ~OtherContext() {
    work.reset();
    ctx.stop();
    thread.join();
  }
};

detail::TestHooks discovery_hooks() {
  detail::TestHooks h;
  // A port of this test process's own, far from the real one.
  h.discovery = detail::DiscoveryOptions{static_cast<std::uint16_t>(40000 + platform::current_pid() % 20000), true};
  h.local_directory = false;  // found through discovery alone
  return h;
}

Endpoint bind_on(asio::io_context& ctx, std::uint8_t seed, const detail::TestHooks& hooks) {
  BindOptions o;
  o.secret = secret_of(seed);
  o.alpns = {std::string(kMeshAlpn)};
  o.relay = MeshRelay{MeshRelayKind::Disabled, {}};
  o.bind = MeshBind::loopback();
  auto e = detail::bind_endpoint_with(ctx, std::move(o), hooks);
  EXPECT_TRUE(e.has_value());
  return e ? *e : Endpoint{};
}

TEST_F(NetTest, LocalDiscoveryFindsByIdRefusesAForgedAnswerAndForgetsAClosedEndpoint) {
  auto hooks = discovery_hooks();
  OtherContext there;
  auto a = bind(1, {std::string(kMeshAlpn)}, {}, hooks);
  auto b = bind_on(there.ctx, 2, hooks);

  auto p = run(dial_and_accept(b, a, id_only(a)));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->dialled.remote_id(), a.public_key());
  p = std::unexpected("done");

  // Someone answers for an id with A's address: the dial reaches A, which
  // cannot prove that id, and is refused.
  auto forged_id = kiv::crypto::ed25519_public_key(secret_of(9));
  auto forger = detail::Discovery::open(ctx_, *hooks.discovery);
  ASSERT_TRUE(forger);
  auto a_addrs = detail::impl_of(a)->published_addrs();
  auto forged = forger->publish(forged_id, [a_addrs] { return a_addrs; });
  auto refused = run(async_dial(b, EndpointAddr{forged_id, {}}, std::string(kMeshAlpn), use_awaitable));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("is not the dialled id"), std::string::npos)
      << refused.error().message();

  // An endpoint that goes (its last handle dropped) says goodbye: it is not
  // found any more.
  auto heard_by_b = detail::impl_of(b)->discovery;
  ASSERT_TRUE(heard_by_b);
  auto a_id = id_only(a);
  EXPECT_FALSE(heard_by_b->cached_addrs(a_id.id).empty());
  a = Endpoint{};
  EXPECT_TRUE(eventually([&] { return heard_by_b->cached_addrs(a_id.id).empty(); }));
  auto gone = run(async_dial(b, a_id, std::string(kMeshAlpn), use_awaitable));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "connect failed: no address found for endpoint " + key_hex(a_id.id));
}

// A neighbour on the link that answers for `id` with `addrs`, 16 to a
// message (as many as a reader takes per endpoint), sent to the group out of
// the loopback interface from the discovery port.
void forge_answers(std::uint16_t port, const PublicKey& id, const std::vector<platform::SocketAddress>& addrs) {
  std::uint32_t lo = 0;
  for (auto& n : platform::network_interfaces())
    if (n.loopback) lo = n.index;
  ASSERT_NE(lo, 0u);
  auto sock = platform::MulticastSocket::open(port, lo);
  ASSERT_TRUE(sock.has_value()) << sock.error().text;
  auto group = *platform::SocketAddress::parse(std::string(detail::mdns::kGroup) + ":" + std::to_string(port));
  for (std::size_t i = 0; i < addrs.size(); i += detail::mdns::kMaxAddrs) {
    detail::mdns::Publication pub{id, {}};
    for (std::size_t k = i; k < std::min(addrs.size(), i + detail::mdns::kMaxAddrs); ++k) pub.addrs.push_back(addrs[k]);
    auto msg = detail::mdns::build_response({&pub, 1}, {{}, std::nullopt, detail::mdns::kTtl});
    ASSERT_TRUE(msg.has_value());
    ASSERT_TRUE(sock->send(group, *msg, lo).has_value());
  }
}

// `n` loopback addresses where nobody listens.
std::vector<platform::SocketAddress> dead_addrs(int n) {
  std::vector<platform::SocketAddress> out;
  for (int k = 1; k <= n; ++k) out.push_back(*platform::SocketAddress::parse("127.0.1." + std::to_string(k) + ":9"));
  return out;
}

// A lookup hands over every address it hears, however many (not only the
// first few), and goes on after its window until it is dropped.
TEST_F(NetTest, ALookupHandsOverEveryAddressItHears) {
  auto hooks = discovery_hooks();
  auto d = detail::Discovery::open(ctx_, *hooks.discovery);
  ASSERT_TRUE(d);
  auto id = kiv::crypto::ed25519_public_key(secret_of(7));
  struct Seen {
    std::mutex lock;
    std::vector<platform::SocketAddress> found;
    std::promise<void> window;
  };
  auto seen = std::make_shared<Seen>();
  auto window = seen->window.get_future();
  auto token = d->lookup(
      id,
      [seen](std::vector<detail::Candidate> batch) {
        std::lock_guard guard(seen->lock);
        for (auto& c : batch) seen->found.push_back(c.addr);
      },
      [seen] { seen->window.set_value(); });
  auto count = [&] {
    std::lock_guard guard(seen->lock);
    return seen->found.size();
  };
  forge_answers(hooks.discovery->port, id, dead_addrs(40));
  EXPECT_TRUE(eventually([&] { return count() == 40; })) << count();
  ASSERT_EQ(window.wait_for(10s), std::future_status::ready);
  forge_answers(hooks.discovery->port, id, dead_addrs(60));
  EXPECT_TRUE(eventually([&] { return count() == 60; })) << count();
  token.reset();
}

// A neighbour fills the cache with dead addresses for B's id before B is
// heard at all: a dial by B's id still reaches B, whose own answer ranks
// first, and B's address stays in the cache, proven.
TEST_F(NetTest, ForgedAddressesDoNotHideAnEndpointFromADialById) {
  auto hooks = discovery_hooks();
  for (int forged : {16, 100}) {
    SCOPED_TRACE(forged);
    OtherContext here;  // A's discovery hears nothing before the round
    auto a = bind_on(here.ctx, 1, hooks);
    auto heard_by_a = detail::impl_of(a)->discovery;
    ASSERT_TRUE(heard_by_a);
    auto b_id = kiv::crypto::ed25519_public_key(secret_of(2));
    forge_answers(hooks.discovery->port, b_id, dead_addrs(forged));
    ASSERT_TRUE(eventually([&] { return heard_by_a->cached_addrs(b_id).size() == detail::kMaxAddrsPerId; }));

    auto b = bind(2, {std::string(kMeshAlpn)}, {}, hooks);
    auto p = run(dial_and_accept(a, b, id_only(b)));
    ASSERT_TRUE(p.has_value()) << p.error();
    auto b_addr = detail::impl_of(b)->published_addrs().front();
    EXPECT_TRUE(eventually([&] {
      auto cached = heard_by_a->cached_addrs(b_id);
      return !cached.empty() && cached.front() == b_addr;
    }));
  }
}

// A standard tool reads what we publish: dig's direct query to the
// responder's port gets the instance, its SRV and TXT records and the
// address.
TEST_F(NetTest, DigReadsThePublishedRecords) {
  auto dig = platform::run({.program = "dig", .args = {"-v"}}, std::nullopt, 10s);
  if (!dig || !dig->status.success()) GTEST_SKIP() << "dig is not installed (package bind9-dnsutils)";
  auto hooks = discovery_hooks();
  auto a = bind(1, {std::string(kMeshAlpn)}, {}, hooks);
  auto port = std::to_string(hooks.discovery->port);
  auto label = detail::mdns::instance_label(a.public_key());
  // The first announcement is under way once the endpoint is bound; dig
  // asks until it gets an answer.
  std::string out;
  for (int i = 0; i < 20 && out.find("SRV") == std::string::npos; ++i) {
    auto r = platform::run({.program = "dig",
                            .args = {"-p", port, "@127.0.0.1", "_kiv-mesh._udp.local", "PTR", "+norecurse",
                                     "+time=1", "+tries=1"}},
                           std::nullopt, 10s);
    ASSERT_TRUE(r.has_value());
    out = r->out;
  }
  out = squeeze_blanks(out);
  auto a_port = std::to_string(detail::impl_of(a)->bound.front().port());
  const std::string expected[] = {
      "status: NOERROR",
      "IN PTR " + label + "._kiv-mesh._udp.local.",
      "IN SRV 0 0 " + a_port + " " + label + "-" + a_port + ".local.",
      "IN TXT \"id=" + a.id_hex() + "\"",
      "IN A 127.0.0.1",
  };
  for (auto& e : expected) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
}

}  // namespace
}  // namespace kiv::net::testing
