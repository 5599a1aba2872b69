// The rendezvous meeting: the derived values and ids, and holders and
// finders as real endpoints on loopback that find each other by id alone
// through the machine-local directory of the test's own runtime folder.
#include "kiv/net/pairing/rendezvous.hpp"

#include <algorithm>
#include <mutex>

#include "kiv/base/json.hpp"
#include "kiv/net/pairing/stream.hpp"
#include "net_fixture.hpp"

namespace kiv::net::testing {
namespace {

using namespace kiv::net::pairing;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t kStep = 59'000'000;

BindOptions loopback_options() {
  BindOptions o;
  o.relay = MeshRelay{MeshRelayKind::Disabled, {}};
  o.skip_local_discovery = true;
  o.bind = MeshBind::loopback();
  return o;
}

// ---- derivations -----------------------------------------------------------------------

TEST(PairingRendezvous, ValuesWindowsAndIds) {
  // The name's UTF-8 bytes and their count (6 bytes, 4 characters).
  const std::string name = "B\xc3\xbcr\xc3\xb6";
  crypto::Sha256 h;
  h.update(crypto::bytes_of("kiv-core/pair/rendezvous-vl/v1"));
  const std::uint8_t rest[] = {0, 0, 0, 6, 'B', 0xc3, 0xbc, 'r', 0xc3, 0xb6, 0, 0, 0, 0, 0, 0, 0, 5};
  h.update(rest);
  EXPECT_EQ(rendezvous_value(name, 5), h.finish());

  auto v = [&](std::uint64_t s) { return rendezvous_value("home", s); };
  auto w0 = rendezvous_window("home", 0);
  EXPECT_EQ(w0[0], v(0));
  EXPECT_EQ(w0[1], v(0));
  EXPECT_EQ(w0[2], v(1));
  auto w5 = rendezvous_window("home", 5);
  EXPECT_EQ(w5[0], v(4));
  EXPECT_EQ(w5[1], v(5));
  EXPECT_EQ(w5[2], v(6));

  // The id: the identity whose secret hashes the identity label and the value.
  crypto::Sha256 ih;
  ih.update(crypto::bytes_of("kiv-core/pair/rendezvous-ident/v1"));
  ih.update(v(5));
  auto id = rendezvous_id(v(5)).public_key().to_bytes();
  EXPECT_EQ(id, crypto::ed25519_public_key(ih.finish()));
  EXPECT_EQ(rendezvous_id(v(5)).public_key(), rendezvous_id(rendezvous_value("home", 5)).public_key());
  EXPECT_NE(rendezvous_id(v(5)).public_key(), rendezvous_id(v(6)).public_key());
  EXPECT_NE(rendezvous_id(v(5)).public_key(), rendezvous_id(rendezvous_value("hom", 5)).public_key());
}

// ---- meeting on loopback ---------------------------------------------------------------

class MeetTest : public NetTest {
 protected:
  ~MeetTest() override {
    // Background tasks hold endpoint handles: closing ends them.
    for (auto& e : opened_) e.close();
  }

  Endpoint keep(Endpoint e) {
    opened_.push_back(e);
    return e;
  }

  Endpoint hold(std::string_view name, std::uint64_t step) {
    auto m = meet_hold(ctx_, name, step, loopback_options());
    EXPECT_TRUE(m.has_value()) << m.error().to_string();
    return keep(m.value_or(Endpoint{}));
  }

  // A holder's main endpoint, which accepts pairing connections and keeps
  // each until its peer closes it.
  Endpoint holder_main(std::uint8_t seed) {
    auto e = keep(bind(seed, {std::string(PAIR_ALPN)}));
    asio::co_spawn(ctx_, accept_all(e), asio::detached);
    return e;
  }

  // Coroutines take their arguments by value: a capturing lambda would not
  // outlive its first suspension.
  static awaitable<void> keep_until_closed(Endpoint e, Connection c) {
    (void)co_await async_closed(e, c, use_awaitable);
  }
  static awaitable<void> accept_all(Endpoint e) {
    while (auto in = co_await async_accept_incoming(e, use_awaitable)) {
      auto c = co_await async_accept(e, *in, use_awaitable);
      if (c) asio::co_spawn(co_await asio::this_coro::executor, keep_until_closed(e, *c), asio::detached);
    }
  }

  // Serves `meet` with `addr`; the reports are collected.
  std::future<MeetError> serve(Endpoint meet, EndpointAddr addr, MeetLimits limits = {}) {
    return asio::co_spawn(ctx_, meet_serve(meet, addr, [this](const MeetResult<void>& r) {
      std::lock_guard lock(mu_);
      reports_.push_back(r ? "ok" : r.error().to_string());
    }, limits), asio::use_future);
  }

  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  std::vector<Endpoint> opened_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

TEST_F(MeetTest, AHolderIsFoundFromTheNeighbouringStepsOnly) {
  auto main = holder_main(1);
  auto meet = hold("home", kStep);
  auto served = serve(meet, main.addr());
  auto finder = keep(bind(2, {std::string(PAIR_ALPN)}));

  // The holder hands out its main address.
  auto addr = run(meet_probe(finder, meet.public_key()));
  ASSERT_TRUE(addr.has_value()) << addr.error().to_string();
  EXPECT_EQ(*addr, main.addr());

  for (std::int64_t d : {-1, 0, 1}) {
    SCOPED_TRACE(d);
    auto c = run(meet_find(finder, "home", kStep + d), 20s);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    EXPECT_EQ(c->remote_id(), main.public_key());
    EXPECT_EQ(c->alpn(), PAIR_ALPN);
  }
  for (std::int64_t d : {-2, 2}) {
    SCOPED_TRACE(d);
    auto c = run(meet_find(finder, "home", kStep + d), 20s);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().to_string().starts_with("rendezvous meet: connect failed: no address found for endpoint "))
        << c.error().to_string();
  }
  EXPECT_FALSE(run(meet_find(finder, "work", kStep), 20s).has_value());

  // A closed holder: serving ends, and so does a single answer.
  meet.close();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get().to_string(), "rendezvous meet: endpoint bind failed: meet endpoint closed");
  auto one = run(meet_answer(meet, main.addr()));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().to_string(), "rendezvous meet: endpoint bind failed: meet endpoint closed");
  // Every probe was answered and reported. (A dial knocks at both loopback
  // addresses when one is slow, and closes the loser before it probes: that
  // connection is reported too, as closed before its stream.)
  auto r = reports();
  EXPECT_EQ(std::count(r.begin(), r.end(), "ok"), 4);
  for (auto& line : r) {
    if (line != "ok") {
      EXPECT_EQ(line, "rendezvous meet protocol error: accept_bi: closed by peer (code 0)");
    }
  }
}

// A holder of our own making that answers one probe with `reply` (or never,
// when `silent`) and waits until the finder closes.
awaitable<void> fake_answer(Endpoint meet, Bytes reply, bool silent) {
  auto in = co_await async_accept_incoming(meet, use_awaitable);
  if (!in) co_return;
  auto c = co_await async_accept(meet, *in, use_awaitable);
  if (!c) co_return;
  auto s = co_await async_accept_bi(meet, *c, use_awaitable);
  if (!s) co_return;
  (void)co_await read_to_end(meet, *s, 4096);
  if (!silent) {
    (void)co_await async_write(meet, *s, std::move(reply), true, use_awaitable);
  }
  (void)co_await async_closed(meet, *c, use_awaitable);
}

Bytes framed(std::uint32_t len, std::string_view body) {
  // Sized once: GCC 12 warns wrongly about an insert after a braced list.
  Bytes out(4 + body.size());
  out[0] = static_cast<std::uint8_t>(len >> 24);
  out[1] = static_cast<std::uint8_t>(len >> 16);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

TEST_F(MeetTest, RepliesAreReadUpTo4096BytesAndMustBeOneAddress) {
  auto meet = hold("fake", kStep);
  auto finder = keep(bind(2));
  auto someone = keep(bind(3));
  // The address with an unknown member that pads its JSON to exactly 4,096 bytes.
  auto json = endpoint_addr_to_json(someone.addr());
  const auto bare = kiv::json::to_compact(json).size();
  json["pad"] = std::string(4096 - bare - std::string_view(R"(,"pad":"")").size(), 'x');
  const auto full = kiv::json::to_compact(json);
  ASSERT_EQ(full.size(), 4096u);
  const auto good = kiv::json::to_compact(endpoint_addr_to_json(someone.addr()));

  struct Case {
    const char* what;
    Bytes reply;
    const char* text;  // nullptr: the address comes back
  };
  const Case cases[] = {
      {"4,096 bytes", framed(4096, full), nullptr},
      {"4,097 bytes", framed(4097, full + " "), "rendezvous meet protocol error: meet reply too large: 4097"},
      {"not json", framed(5, "hello"), "rendezvous meet protocol error: decode addr: "},
      {"json then more", framed(static_cast<std::uint32_t>(good.size() + 2), good + " x"),
       "rendezvous meet protocol error: decode addr: "},
      {"not an address", framed(11, R"({"id":"zz"})"), "rendezvous meet protocol error: decode addr: "},
      {"cut short", framed(10, "{}"), "rendezvous meet protocol error: read addr: "},
      {"no length", Bytes{0, 0}, "rendezvous meet protocol error: read len: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answered = asio::co_spawn(ctx_, fake_answer(meet, c.reply, false), asio::use_future);
    auto r = run(meet_probe(finder, meet.public_key()), 20s);
    if (!c.text) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, someone.addr());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().to_string().starts_with(c.text)) << r.error().to_string();
    }
    // The finder closes the probe connection either way.
    EXPECT_EQ(answered.wait_for(10s), std::future_status::ready);
  }
}

TEST_F(MeetTest, AHolderThatNeverAnswersFailsTheFindWhenTheProbeLimitEnds) {
  auto meet = hold("quiet", kStep);
  auto finder = keep(bind(2, {std::string(PAIR_ALPN)}));
  auto silent = asio::co_spawn(ctx_, fake_answer(meet, {}, true), asio::use_future);
  MeetLimits limits;
  limits.probe_timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto c = run(meet_find(finder, "quiet", kStep, limits), 20s);
  ASSERT_FALSE(c.has_value());
  // The two empty steps fail first; the silent holder's probe ends last.
  EXPECT_EQ(c.error().to_string(), "rendezvous meet protocol error: meet probe timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // The fake holder ends when the fixture closes its endpoint.
}

// A prober that opens a stream, sends its probe byte and never finishes.
struct Lurking {
  Connection conn;
  Stream stream;  // kept: dropping it would end the send half
  explicit operator bool() const { return conn && stream; }
};
awaitable<Lurking> silent_prober(Endpoint from, PublicKey meet_id) {
  auto c = co_await async_dial(from, EndpointAddr{meet_id, {}}, std::string(MEET_ALPN), use_awaitable);
  EXPECT_TRUE(c.has_value());
  if (!c) co_return Lurking{};
  auto s = co_await async_open_bi(from, *c, use_awaitable);
  EXPECT_TRUE(s.has_value());
  if (!s) co_return Lurking{};
  (void)co_await async_write(from, *s, Bytes(1, 1), false, use_awaitable);
  co_return Lurking{*c, *s};
}

TEST_F(MeetTest, SilentProbersDoNotStopOthersAndAreCutOff) {
  auto main = holder_main(1);
  auto finder = keep(bind(2, {std::string(PAIR_ALPN)}));
  auto lurker = keep(bind(3));

  // Answers are not cut for a minute here: a holder that took one probe at
  // a time would keep the finder waiting past its own limit.
  {
    auto meet = hold("home", kStep);
    MeetLimits slow;
    slow.answer_timeout = 60s;
    auto served = serve(meet, main.addr(), slow);
    auto held = run(silent_prober(lurker, meet.public_key()));
    ASSERT_TRUE(held);
    MeetLimits finder_limits;
    finder_limits.probe_timeout = 5s;
    auto c = run(meet_find(finder, "home", kStep, finder_limits), 20s);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    EXPECT_EQ(c->remote_id(), main.public_key());
    meet.close();
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
  }

  // With a short answer limit the silent prober is cut off and reported.
  {
    auto meet = hold("away", kStep);
    MeetLimits quick;
    quick.answer_timeout = 300ms;
    auto served = serve(meet, main.addr(), quick);
    auto held = run(silent_prober(lurker, meet.public_key()));
    ASSERT_TRUE(held);
    auto why = run(async_closed(lurker, held.conn, use_awaitable), 10s);
    EXPECT_NE(why.kind, NetError::Kind::Cancelled) << why.message();
    EXPECT_TRUE(eventually([&] {
      auto r = reports();
      return std::find(r.begin(), r.end(), "rendezvous meet protocol error: probe answer timed out") != r.end();
    }));
    meet.close();
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
  }
}

// Probes answered at once are capped; the next waits for a free place.
TEST_F(MeetTest, AtMostTheCapOfProbesRunAtOnce) {
  auto main = holder_main(1);
  auto finder = keep(bind(2, {std::string(PAIR_ALPN)}));
  auto lurker = keep(bind(3));
  auto meet = hold("home", kStep);
  MeetLimits limits;
  limits.answer_timeout = 60s;
  limits.max_probes = 2;
  auto served = serve(meet, main.addr(), limits);
  auto first = run(silent_prober(lurker, meet.public_key()));
  auto second = run(silent_prober(lurker, meet.public_key()));
  ASSERT_TRUE(first && second);

  MeetLimits short_probe;
  short_probe.probe_timeout = 500ms;
  auto blocked = run(meet_find(finder, "home", kStep, short_probe), 20s);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().to_string(), "rendezvous meet protocol error: meet probe timed out");

  // One place frees up: the next finder is answered.
  first.conn.close(0, "gone");
  auto c = run(meet_find(finder, "home", kStep), 20s);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->remote_id(), main.public_key());
  meet.close();
  EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kiv::net::testing
