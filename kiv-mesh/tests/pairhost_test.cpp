// The pairing host between network hosts on loopback, each with a home
// folder of its own: joins by address and through the meeting, what both
// sides save, the failure classes a joiner reads, the responder's ceremony
// lock against silent, stalled and concurrent joiners, and writes made by
// others while a join runs.
#include "kiv/mesh/pairhost.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>

#include <fmt/format.h>

#include "kiv/mesh/nethost.hpp"
#include "kiv/net/pairing/ntp.hpp"
#include "kiv/net/pairing/stream.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/testing/mesh_fixture.hpp"
#include "kiv/trust/secrets.hpp"

namespace kiv::mesh {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using mesh_testing::eventually;
using mesh_testing::identity_of;
using namespace std::chrono_literals;
namespace pairing = net::pairing;

// Mid-step, so a test of a few seconds stays inside one code step.
constexpr std::uint64_t kBase = 1'770'000'015;

pairing::TotpSeed seed_filled(std::uint8_t v) {
  pairing::TotpSeed s{};
  s.fill(v);
  return s;
}

// One node: a home folder, its network host with pairing, and what its
// admission hook saw.
struct Node {
  kiv::testing::TempDir home{"kiv-pair"};
  PairStores stores = PairStores::in_identity_dir(home.path() / "identity");
  std::atomic<std::int64_t> offset{0};  // seconds added to this node's clock
  std::optional<std::string> name = "machine";
  std::function<void()> on_intro;  // called where the node reads its machine name
  std::mutex admitted_lock;
  std::vector<std::string> admitted;
  std::shared_ptr<NetHost> host;
  std::uint8_t key = 0;

  std::string hex() const { return proto::public_key_hex(identity_of(key).public_key()); }
  store::RosterStore roster() const { return store::load_roster_at(stores.roster_json); }
  store::SubnetStore subnets() const { return store::load_subnets_at(stores.subnet_json); }
  void hold(const std::string& subnet, const pairing::TotpSeed& seed, std::uint64_t epoch = 1) {
    auto st = subnets();
    st.subnets.push_back(store::SubnetRecord{subnet, store::seed_to_hex(seed), epoch, std::nullopt,
                                             std::nullopt, "0", false});
    ASSERT_TRUE(store::save_subnets_at(st, stores.subnet_json).has_value());
  }
  // The holder records a joiner once its side of the ceremony has ended,
  // which may be a moment after the joiner's side returned.
  bool records(const Node& joiner, std::string_view subnet = "home") const {
    return eventually([&] { return store::is_member(roster(), subnet, joiner.hex()); }, 10s);
  }
  std::vector<std::string> admissions() {
    std::lock_guard guard(admitted_lock);
    return admitted;
  }
};

class PairHostTest : public mesh_testing::MeshTest {
 protected:
  std::uint64_t clock_now(const Node& n) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started_);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(kBase) + n.offset.load() +
                                      elapsed.count());
  }

  // `before` runs before the node's host starts (its meet holder reads the
  // subnets once per code step).
  std::unique_ptr<Node> node(std::uint8_t key, const std::function<void(Node&)>& before = {}) {
    auto n = std::make_unique<Node>();
    n->key = key;
    if (before) before(*n);
    Node* raw = n.get();
    PairHostConfig config{
        .stores = n->stores,
        .timings = timings,
        .machine_name =
            [raw] {
              if (raw->on_intro) raw->on_intro();
              return raw->name;
            },
        .machine_id = [key] { return std::optional<std::string>("mid-" + std::to_string(key)); },
        .clock = [this, raw] { return clock_now(*raw); },
        .admit =
            [raw](store::RosterStore&, std::string_view subnet, std::string_view hex,
                  const pairing::PairIntro& intro, const fs::path&) {
              std::lock_guard guard(raw->admitted_lock);
              raw->admitted.push_back(fmt::format("{} {} {}", subnet, hex, intro.label));
            },
    };
    auto host = NetHost::start(NetHostConfig{
        .relay = net::MeshRelay{net::MeshRelayKind::Disabled, {}},
        .identity = identity_of(key),
        .secrets_source = std::make_shared<trust::StoreSecretSource>(n->stores.subnet_json),
        .bind = BindMode::loopback_only(),
        .no_local_discovery = true,
        .timings = transport,
        .pairing = std::move(config),
    });
    EXPECT_TRUE(host) << (host ? "" : host.error().message);
    if (host) n->host = *host;
    return n;
  }

  // The code `holder` shows now for its subnet.
  std::string code_of(const Node& holder, const pairing::TotpSeed& seed,
                      std::int64_t steps = 0) const {
    return pairing::expected_code(seed, pairing::current_step(clock_now(holder)) + steps);
  }

  std::expected<std::string, JoinFail> join(Node& joiner, const Node* at, const std::string& subnet,
                                            const std::string& code) {
    std::optional<net::EndpointAddr> addr;
    if (at) addr = at->host->endpoint_addr();
    return joiner.host->pair_join(subnet, code, addr);
  }

  PairTimings timings{.meet_limit = 2s,
                      .meet_retry = 100ms,
                      .ceremony_limit = 2s,
                      .retry_pause = 1200ms,
                      .hello_limit = 500ms,
                      .close_wait = 2s,
                      .meet = {.probe_timeout = 2s, .answer_timeout = 2s, .max_probes = 4}};
  net::TransportTimings transport{.keep_alive = 1s, .idle_timeout = 5s, .handshake_timeout = 1s};
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const pairing::TotpSeed seed = seed_filled(0x42);
};

// A raw pairing endpoint that is no pairing host: it plays a joiner or a
// responder that stalls.
net::Endpoint raw_pair_endpoint(asio::io_context& ctx, std::uint8_t key) {
  net::BindOptions o;
  o.secret = identity_of(key).secret_bytes();
  o.alpns = {std::string(pairing::PAIR_ALPN)};
  o.relay = net::MeshRelay{net::MeshRelayKind::Disabled, {}};
  o.skip_local_discovery = true;
  o.bind = net::MeshBind::loopback();
  auto e = net::bind_endpoint(ctx, std::move(o));
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  return e ? *e : net::Endpoint{};
}

// A holder that reads `Hello` and answers nothing until the joiner closes.
awaitable<void> mute_holder(net::Endpoint mute) {
  auto in = co_await net::async_accept_incoming(mute, use_awaitable);
  if (!in) co_return;
  auto conn = co_await net::async_accept(mute, *in, use_awaitable);
  if (!conn) co_return;
  auto s = co_await net::async_accept_bi(mute, *conn, use_awaitable);
  if (!s) co_return;
  pairing::PairStream stream(mute, *s);
  (void)co_await stream.read_frame();
  (void)co_await net::async_closed(mute, *conn, use_awaitable);
}

TEST_F(PairHostTest, AJoinByAddressSavesBothSidesAndTheSeedProofThenPasses) {
  auto a = node(1), b = node(2);
  b->hold("home", seed, 4);
  auto joined = join(*a, b.get(), "home", code_of(*b, seed));
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  EXPECT_EQ(*joined, "joined subnet 'home'");

  // The joiner: the subnet with the holder's seed and epoch, the holder's
  // entry with its address, its own entry, and the holder's address.
  const auto a_subnets = a->subnets();
  const auto* rec = store::find_subnet(a_subnets, "home");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->seed_hex, store::seed_to_hex(seed));
  EXPECT_EQ(rec->epoch, 4u);
  auto ar = a->roster();
  const auto* holder = store::find_member(ar, "home", b->hex());
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(holder->address.has_value());
  EXPECT_EQ(holder->label, "machine");  // the holder's own entry came in `Seed`
  const auto* self = store::find_member(ar, "home", a->hex());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->machine_id, "mid-1");
  EXPECT_FALSE(self->address.has_value());
  EXPECT_NE(store::peer_addr_for(store::load_peer_addrs(a->stores.peer_addrs_json), b->hex()),
            nullptr);

  // The holder: the joiner with its introduction, and its address.
  ASSERT_TRUE(b->records(*a));
  auto br = b->roster();
  const auto* joiner = store::find_member(br, "home", a->hex());
  ASSERT_NE(joiner, nullptr);
  EXPECT_EQ(joiner->label, "machine");
  EXPECT_EQ(joiner->machine_id, "mid-1");
  EXPECT_EQ(joiner->lease_epoch, 0u);
  EXPECT_NE(store::peer_addr_for(store::load_peer_addrs(b->stores.peer_addrs_json), a->hex()),
            nullptr);
  EXPECT_EQ(b->admissions(), std::vector<std::string>{"home " + a->hex() + " machine"});

  auto dialed = a->host->dial(b->host->endpoint_addr());
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message;
  EXPECT_EQ(a->host->conn_admitted(dialed->conn_id), trust::Admitted{"home"});
}

TEST_F(PairHostTest, AJoinWithoutAnAddressFindsTheHolderThroughTheMeeting) {
  auto a = node(1);
  auto b = node(2, [this](Node& n) { n.hold("home", seed); });
  auto joined = join(*a, nullptr, "home", code_of(*b, seed));
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  EXPECT_NE(store::find_subnet(a->subnets(), "home"), nullptr);
}

// One row per answer a joiner can get from a holder; every row starts from
// fresh nodes.
TEST_F(PairHostTest, EachOutcomeHasItsClassAndText) {
  struct Case {
    std::string what;
    std::function<void(Node& a, Node& b)> setup;
    std::function<std::string(Node& b)> code;
    std::string reply;  // the "pair-joined" reply's debug form
  };
  const auto ok = [](std::string subnet) {
    return ipc::debug_text(ipc::PairJoinReply::joined("joined subnet '" + subnet + "'"));
  };
  const auto failed = [](ipc::JoinFailClass c, std::string text) {
    return ipc::debug_text(ipc::PairJoinReply::failed(c, std::move(text)));
  };
  auto now_code = [this](Node& b) { return code_of(b, seed); };
  const Case cases[] = {
      {"joiner one step ahead", [](Node& a, Node&) { a.offset = 30; },
       [this](Node& b) { return code_of(b, seed, 1); }, ok("home")},
      {"joiner one step behind", [](Node& a, Node&) { a.offset = -30; },
       [this](Node& b) { return code_of(b, seed, -1); }, ok("home")},
      {"joiner two steps ahead", [](Node& a, Node&) { a.offset = 60; }, now_code,
       failed(ipc::JoinFailClass::ClockSkew, "TOTP step rejected — check this machine's clock")},
      {"the previous step's code: the retry takes it",
       {},
       [this](Node& b) { return code_of(b, seed, -1); },
       ok("home")},
      {"a wrong code, twice",
       {},
       [this](Node& b) { return code_of(b, seed, 5); },
       failed(ipc::JoinFailClass::WrongCode, "pairing confirmation failed (wrong code?)")},
      {"an unknown subnet", [this](Node&, Node& b) { b.hold("work", seed); }, now_code,
       failed(ipc::JoinFailClass::UnknownSubnet, "responder holds no subnet 'home'")},
      {"a detached subnet",
       [](Node&, Node& b) {
         store::AttachmentStore att;
         (void)store::set_detached(att, "home", true);
         ASSERT_TRUE(store::save_attachment_to(att, b.stores.attachment_json).has_value());
       },
       now_code, failed(ipc::JoinFailClass::UnknownSubnet, "responder holds no subnet 'home'")},
      {"the holder's seed is not 40 hex digits",
       [](Node&, Node& b) {
         auto st = b.subnets();
         st.subnets[0].seed_hex = "0123";
         ASSERT_TRUE(store::save_subnets_at(st, b.stores.subnet_json).has_value());
       },
       [](Node&) { return std::string("123456"); },
       failed(ipc::JoinFailClass::WrongCode, "pairing confirmation failed (wrong code?)")},
      {"same name, another seed", [](Node& a, Node&) { a.hold("home", seed_filled(7)); }, now_code,
       failed(ipc::JoinFailClass::SubnetClash, "this node holds another subnet named 'home'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = node(1), b = node(2);
    if (c.what != "an unknown subnet") b->hold("home", seed);
    if (c.setup) c.setup(*a, *b);
    const auto a_subnets = a->subnets();
    const auto b_roster = b->roster();
    auto joined = join(*a, b.get(), "home", c.code(*b));
    EXPECT_EQ(
        ipc::debug_text(joined ? ipc::PairJoinReply::joined(*joined) : joined.error().reply()),
        c.reply);
    if (!joined) {
      // Nothing saved on either side.
      EXPECT_EQ(a->subnets(), a_subnets);
      EXPECT_EQ(a->roster(), store::RosterStore{});
      // (A clash is the joiner's finding: the holder has recorded it.)
      if (joined.error().kind != JoinFail::Kind::SubnetClash) {
        EXPECT_EQ(b->roster(), b_roster);
      }
      EXPECT_FALSE(fs::exists(a->stores.peer_addrs_json));
    }
    if (c.what.starts_with("an unknown") || c.what.starts_with("a detached")) {
      EXPECT_FALSE(b->host->pair_host()->limiter_entry("home").has_value());
    }
    if (c.what == "a wrong code, twice") {
      // Both attempts counted: the next one is told how long to wait.
      auto again = join(*a, b.get(), "home", code_of(*b, seed));
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().failure_class(), ipc::JoinFailClass::RateLimited);
      ASSERT_TRUE(again.error().retry_after_secs.has_value());
      EXPECT_GE(*again.error().retry_after_secs, 1u);
      EXPECT_EQ(again.error().message(),
                fmt::format("rate-limited — retry in {}s", *again.error().retry_after_secs));
    }
  }
}

TEST_F(PairHostTest, AJoinerWithoutAnIntroductionIsRecordedButNotAdmitted) {
  auto a = node(1), b = node(2);
  a->name.reset();
  b->hold("home", seed);
  ASSERT_TRUE(join(*a, b.get(), "home", code_of(*b, seed)).has_value());
  ASSERT_TRUE(b->records(*a));
  const auto br = b->roster();
  const auto* joiner = store::find_member(br, "home", a->hex());
  ASSERT_NE(joiner, nullptr);
  EXPECT_EQ(joiner->label, "");
  EXPECT_EQ(joiner->machine_id, "");
  EXPECT_TRUE(b->admissions().empty());
}

// A member that was away while the subnet's seed rotated gets the new seed,
// the old one kept as previous.
TEST_F(PairHostTest, AMemberThatMissedRotationsTakesTheNewSeed) {
  auto a = node(1), b = node(2);
  const auto old_seed = seed_filled(9);
  a->hold("home", old_seed, 2);
  b->hold("home", seed, 5);
  store::RosterStore br;
  store::upsert_member(br, "home", a->hex(), "machine", "mid-1", std::nullopt, "1", 0);
  ASSERT_TRUE(store::save_roster_at(br, b->stores.roster_json).has_value());
  ASSERT_TRUE(join(*a, b.get(), "home", code_of(*b, seed)).has_value());
  const auto a_subnets = a->subnets();
  const auto* rec = store::find_subnet(a_subnets, "home");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->seed_hex, store::seed_to_hex(seed));
  EXPECT_EQ(rec->prev_seed_hex, store::seed_to_hex(old_seed));
  EXPECT_EQ(rec->epoch, 5u);
}

TEST_F(PairHostTest, WithoutAHolderTheJoinEndsAsNoSeedHolder) {
  // By address: one dial, no meeting (the meeting limit is far away).
  timings.meet_limit = 60s;
  auto a = node(1);
  auto b = node(2);
  auto where = b->host->endpoint_addr();
  b->host.reset();  // nothing answers there any more
  const auto start = std::chrono::steady_clock::now();
  auto direct = a->host->pair_join("home", "123456", where);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().failure_class(), ipc::JoinFailClass::NoSeedHolder);
  EXPECT_TRUE(direct.error().message().starts_with("no seed-holder found: connect failed: "))
      << direct.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // Through the meeting: attempts until the (shortened) limit.
  timings.meet_limit = 2s;
  auto c = node(3);
  const auto before = std::chrono::steady_clock::now();
  auto met = c->host->pair_join("home", "123456", std::nullopt);
  ASSERT_FALSE(met.has_value());
  EXPECT_EQ(met.error().failure_class(), ipc::JoinFailClass::NoSeedHolder);
  EXPECT_TRUE(met.error().message().starts_with("no seed-holder found: ")) << met.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2s);
}

// A connection that says nothing holds the ceremony lock only until the
// `Hello` limit, and the limiter never hears of it; while it holds the lock
// a second joiner is turned away with "pairing busy".
TEST_F(PairHostTest, ASilentConnectionHoldsTheLockOnlyUntilTheHelloLimit) {
  timings.hello_limit = 3s;
  auto a = node(1), b = node(2);
  b->hold("home", seed);
  auto silent_ep = raw_pair_endpoint(ctx_, 9);
  auto silent = run([&]() -> awaitable<net::Connection> {
    auto c = co_await net::async_dial(silent_ep, b->host->endpoint_addr(),
                                      std::string(pairing::PAIR_ALPN), use_awaitable);
    EXPECT_TRUE(c.has_value());
    co_return c.value_or(net::Connection{});
  }());
  ASSERT_TRUE(eventually([&] { return b->host->pair_host()->ceremony_running(); }, 10s));
  auto busy = join(*a, b.get(), "home", code_of(*b, seed));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().failure_class(), ipc::JoinFailClass::Other);
  EXPECT_NE(busy.error().message().find("pairing busy"), std::string::npos)
      << busy.error().message();

  ASSERT_TRUE(eventually([&] { return !b->host->pair_host()->ceremony_running(); }, 10s));
  EXPECT_FALSE(b->host->pair_host()->limiter_entry("home").has_value());
  auto joined = join(*a, b.get(), "home", code_of(*b, seed));
  EXPECT_TRUE(joined.has_value()) << joined.error().message();
  silent = net::Connection();
  silent_ep.close();
}

// Either side's ceremony is cut at its limit: the joiner reads "ceremony
// exceeded", the holder frees its lock and counts the run as failed.
TEST_F(PairHostTest, AStalledCeremonyEndsAtItsLimitOnBothSides) {
  auto a = node(1), b = node(2);
  b->hold("home", seed);

  // A holder that takes `Hello` and says nothing more.
  auto mute = raw_pair_endpoint(ctx_, 8);
  asio::co_spawn(ctx_, mute_holder(mute), asio::detached);
  auto stalled = a->host->pair_join("home", "123456", mute.addr());
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().reply(),
            ipc::PairJoinReply::failed(ipc::JoinFailClass::Other, "ceremony exceeded 2s"));
  mute.close();

  // A joiner that sends `Hello` and nothing more.
  auto quiet = raw_pair_endpoint(ctx_, 7);
  const auto hello_step = pairing::current_step(clock_now(*b));
  // The connection and the stream stay open: dropping the stream would
  // reset it, and the holder would see a failure, not a stall.
  auto held = run([&]() -> awaitable<std::pair<net::Connection, net::Stream>> {
    auto c = co_await net::async_dial(quiet, b->host->endpoint_addr(), std::string(pairing::PAIR_ALPN),
                                      use_awaitable);
    if (!c) co_return std::pair<net::Connection, net::Stream>{};
    auto s = co_await net::async_open_bi(quiet, *c, use_awaitable);
    if (!s) co_return std::pair<net::Connection, net::Stream>{};
    pairing::PairStream stream(quiet, *s);
    (void)co_await stream.write_frame(pairing::encode_hello("home", hello_step, std::nullopt));
    co_return std::pair{*c, *s};
  }());
  ASSERT_TRUE(eventually([&] { return b->host->pair_host()->ceremony_running(); }, 10s));
  ASSERT_TRUE(eventually([&] { return !b->host->pair_host()->ceremony_running(); }, 10s));
  auto entry = b->host->pair_host()->limiter_entry("home");
  // The cut run ends as a failure at once: no stale entry keeps the subnet busy.
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->active_since.has_value());
  EXPECT_EQ(entry->failures, 1u);
  held = {};
  quiet.close();
}

// While the joiner waits for the holder's `Announce`, others write to both
// nodes' rosters and peer addresses; the join keeps every one of them.
TEST_F(PairHostTest, WritesMadeWhileAJoinRunsAreKept) {
  auto a = node(1), b = node(2);
  b->hold("home", seed);
  const std::string x(64, 'e'), y(64, 'f');
  std::atomic<bool> once{false};
  b->on_intro = [&] {
    // The holder reads its machine name after loading its stores and before
    // it answers `Hello`: the joiner is inside its ceremony.
    if (once.exchange(true)) return;
    for (Node* n : {a.get(), b.get()}) {
      ASSERT_TRUE(store::update_roster_at(n->stores.roster_json,
                                          [&](store::StoreLoad<store::RosterStore>& r) {
                                            store::upsert_member(r.store, "side", x, "other writer",
                                                                 "", std::nullopt, "1", 0);
                                            return true;
                                          })
                      .has_value());
      ASSERT_TRUE(
          store::peer_addrs_put(n->stores.peer_addrs_json, y, json::Json("somewhere")).has_value());
    }
  };
  ASSERT_TRUE(join(*a, b.get(), "home", code_of(*b, seed)).has_value());
  ASSERT_TRUE(once.load());
  ASSERT_TRUE(b->records(*a));  // both sides have saved
  for (Node* n : {a.get(), b.get()}) {
    EXPECT_NE(store::find_member(n->roster(), "side", x), nullptr);
    auto addrs = store::load_peer_addrs(n->stores.peer_addrs_json);
    EXPECT_NE(store::peer_addr_for(addrs, y), nullptr);
  }
  EXPECT_NE(store::find_member(a->roster(), "home", b->hex()), nullptr);
}

TEST(PairHostClassify, EveryWireErrorHasOneClass) {
  using E = pairing::PairWireError;
  struct Case {
    E error;
    JoinFail fail;
    std::string text;
  };
  const Case cases[] = {
      {E::spake_failed(pairing::SpakeError::confirm_failed()), JoinFail::wrong_code(),
       "pairing confirmation failed (wrong code?)"},
      {E::refused(pairing::RateLimitRefusal::busy()), JoinFail::rate_limited(std::nullopt),
       "responder busy with another ceremony"},
      {E::refused(pairing::RateLimitRefusal::backoff(8)), JoinFail::rate_limited(8),
       "rate-limited — retry in 8s"},
      {E::unknown_subnet("home"), JoinFail::unknown_subnet("home"),
       "responder holds no subnet 'home'"},
      {E::totp_window(), JoinFail::clock_skew(), "TOTP step rejected — check this machine's clock"},
      {E::io("eof"), JoinFail::other("eof"), "eof"},
      {E::protocol("frame truncated"), JoinFail::other("frame truncated"), "frame truncated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_wire_error(c.error), c.fail) << c.text;
    EXPECT_EQ(c.fail.message(), c.text);
  }
  EXPECT_EQ(JoinFail::rate_limited(8).reply().retry_after_secs, 8u);
  EXPECT_EQ(JoinFail::no_seed_holder("x").reply().class_, "no-seed-holder");
  EXPECT_EQ(JoinFail::subnet_clash("home").reply().class_, "subnet-clash");
}

}  // namespace
}  // namespace kiv::mesh
