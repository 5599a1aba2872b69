// The pairing ceremony between two loopback endpoints: the joiner's and the
// responder's sides run against each other on real connections, with the
// responder's stores and limiter in memory; and the rules that put what a
// join learnt into the joiner's subnet store and roster.
#include "kiv/net/pairing/ceremony.hpp"

#include "kiv/net/pairing/stream.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "net_fixture.hpp"

namespace kiv::net::testing {
namespace {

using namespace kiv::net::pairing;
using namespace asio::experimental::awaitable_operators;

// Dividing by 30 gives step 59'000'000 with 15 s over, so a clock offset of 30 or 60 s lands
// exactly one or two steps away and no run sits on a step boundary.
constexpr std::uint64_t kNow = 1'770'000'015;  // mid-step

TotpSeed seed_filled(std::uint8_t v) {
  TotpSeed s{};
  s.fill(v);
  return s;
}

proto::NodePublicKey key_of(const Endpoint& e) {
  return *proto::NodePublicKey::from_bytes(e.public_key());
}

struct Outcome {
  WireResult<JoinLearnt> joiner;
  WireResult<PairedJoiner> responder;
};

// What one run varies from the good case.
struct Variation {
  std::int64_t joiner_offset = 0;  // seconds added to the joiner's clock
  std::string code{};              // empty: the code of the joiner's claimed step
  // Steps before the joiner's own that it claims. The default code is computed for the claimed
  // step, so code and claim agree unless `code` is set.
  std::uint64_t step_back = 0;
  std::optional<PairIntro> intro = PairIntro{"laptop", "mid-1"};
  std::string subnet = "home";
};

// Holds both endpoints and everything the responder consults: subnet store, roster and limiter.
// SetUp stores "home" at epoch 7 with one member and one tombstone, plus a member of "other" that
// must not reach the joiner. A test adjusts these fields first and then calls go(); the limiter
// keeps its records between two go() calls of one test.
class CeremonyTest : public NetTest {
 protected:
  void SetUp() override {
    joiner_ep = bind(1, {std::string(PAIR_ALPN)});
    responder_ep = bind(2, {std::string(PAIR_ALPN)});
    subnets.subnets.push_back(store::SubnetRecord{"home", store::seed_to_hex(seed), 7, std::nullopt,
                                                  std::nullopt, "0", false});
    store::upsert_member(roster, "home", std::string(64, 'b'), "desk", "mid-b", std::nullopt, "10",
                         3);
    store::upsert_member(roster, "other", std::string(64, 'c'), "x", "y", std::nullopt, "10", 1);
    (void)store::tombstone_member(roster, "home", std::string(64, 'd'), "11");
  }
  void TearDown() override { joiner_ep = responder_ep = Endpoint{}; }

  awaitable<Outcome> both(Variation r) {
    auto p = co_await connect_pair(joiner_ep, responder_ep, std::string(PAIR_ALPN));
    const std::uint64_t joiner_now =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + r.joiner_offset);
    // With offset 30 and step_back 0 the claim is 59'000'001; with offset 0 and step_back 1 it is
    // 58'999'999.
    std::uint64_t claimed = joiner_now / 30 - r.step_back;
    std::string code = r.code.empty() ? expected_code(seed, claimed) : r.code;
    InitiatorInputs in{key_of(joiner_ep), r.subnet, code, joiner_now, r.step_back, r.intro};
    // The responder gets pointers to the fixture's fields, so its changes to the limiter can be
    // checked after the run. Its clock is kNow in each run; only the joiner's clock moves.
    ResponderInputs out{key_of(responder_ep), &subnets, &roster, &limiter, kNow, hello_limit};
    // `&&` waits for both sides and cancels one only when the other throws. A refusal is a
    // returned value here, so it does not cut the other side short and each reports its own
    // result.
    auto [j, rs] = co_await (initiator_ceremony(joiner_ep, p.dialled, std::move(in)) &&
                             responder_accept(responder_ep, p.accepted, std::move(out)));
    co_return Outcome{std::move(j), std::move(rs)};
  }

  Outcome go(Variation r = {}) { return run(both(std::move(r)), 20s); }

  Endpoint joiner_ep, responder_ep;
  TotpSeed seed = seed_filled(0x5a);
  store::SubnetStore subnets;
  store::RosterStore roster;
  PairingRateLimiter limiter;
  std::chrono::milliseconds hello_limit = 10s;
};

TEST_F(CeremonyTest, AGoodCodeMovesTheSeedAndTheSubnetsRoster) {
  auto o = go();
  ASSERT_TRUE(o.joiner.has_value()) << o.joiner.error().to_string();
  ASSERT_TRUE(o.responder.has_value()) << o.responder.error().to_string();
  EXPECT_EQ(o.joiner->subnet, "home");
  EXPECT_EQ(o.joiner->seed, seed);
  EXPECT_EQ(o.joiner->epoch, 7u);
  // The expected lists are the responder's own entries for "home", so the comparison fails if the
  // member of "other" leaks in or the tombstone gets lost.
  auto [members, tombstones] = store::roster_for_subnet(roster, "home");
  EXPECT_EQ(o.joiner->members, members);  // the other subnet's member stays home
  EXPECT_EQ(o.joiner->tombstones, tombstones);
  // The joiner is who its connection proved, whatever its introduction says.
  EXPECT_EQ(*o.responder, (PairedJoiner{joiner_ep.id_hex(), "home", PairIntro{"laptop", "mid-1"}}));
  // A success resets the contents of the record but leaves the subnet's entry in place, so the
  // entry has to exist before it is compared with a default one.
  ASSERT_NE(limiter.entry("home"), nullptr);
  EXPECT_EQ(*limiter.entry("home"), RateLimitEntry{});  // a success clears the record
}

// One row per way a run ends; `limiter` is the responder's record of the
// subnet afterwards (nothing: no record at all).
TEST_F(CeremonyTest, EachRefusalReachesBothSidesAndTheLimiterAsItShould) {
  struct Case {
    std::string what;
    Variation run;
    std::string joiner_error;  // empty: success
    std::string responder_error;
    // 0 and nullopt differ: a success leaves an entry with no failures, while an unknown subnet is
    // refused without an entry being made for it.
    std::optional<std::uint32_t> failures;  // nullopt: the limiter has no record
  };
  const std::string confirm = "key confirmation failed — pairing aborted";
  // The responder stands at step 59'000'000. Offset 30 claims 59'000'001, inside the window;
  // offset 60 claims 59'000'002 and is refused for the step, although the code is right for it.
  // "000000" is sent for a step inside the window, so that run gets as far as key confirmation.
  const Case cases[] = {
      {"one step ahead", {.joiner_offset = 30}, "", "", 0},
      {"one step behind", {.joiner_offset = -30}, "", "", 0},
      {"the previous step's code, claimed as such", {.step_back = 1}, "", "", 0},
      {"two steps ahead",
       {.joiner_offset = 60},
       "pairing rejected: TOTP step outside the ±1 window",
       "pairing rejected: TOTP step outside the ±1 window",
       1},
      {"a wrong code", {.code = "000000"}, confirm, confirm, 1},
      {"an unknown subnet",
       {.subnet = "work"},
       "pairing rejected: unknown subnet work",
       "pairing rejected: unknown subnet work",
       std::nullopt},
      {"no introduction", {.intro = std::nullopt}, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows run at the same kNow, so the 1 s wait left by the failure in "two steps ahead"
    // would turn the next row into a rate-limit refusal.
    limiter = PairingRateLimiter{};
    auto o = go(c.run);
    if (c.joiner_error.empty()) {
      ASSERT_TRUE(o.joiner.has_value()) << o.joiner.error().to_string();
      ASSERT_TRUE(o.responder.has_value()) << o.responder.error().to_string();
      EXPECT_EQ(o.responder->intro, c.run.intro);
    } else {
      ASSERT_FALSE(o.joiner.has_value());
      ASSERT_FALSE(o.responder.has_value());
      EXPECT_EQ(o.joiner.error().to_string(), c.joiner_error);
      EXPECT_EQ(o.responder.error().to_string(), c.responder_error);
    }
    const auto* entry = limiter.entry(c.run.subnet);
    // Checks presence in both directions, so the optional is read below only when it holds a
    // value.
    ASSERT_EQ(entry != nullptr, c.failures.has_value());
    if (entry) {
      EXPECT_EQ(entry->failures, *c.failures);
      // However the run ended, the subnet must be released; one still marked active would make the
      // next ceremony busy until it went stale.
      EXPECT_FALSE(entry->active_since.has_value());
    }
  }
}

TEST_F(CeremonyTest, TheLimitersRefusalsTravelAsAborts) {
  // Ten seconds is less than the 60 s after which the limiter calls a ceremony stale, so this one
  // still blocks the run.
  ASSERT_TRUE(limiter.begin("home", kNow - 10).has_value());  // a ceremony under way
  auto busy = go();
  ASSERT_FALSE(busy.joiner.has_value());
  EXPECT_EQ(busy.joiner.error().to_string(),
            "pairing refused: a pairing ceremony is already active for this subnet");
  EXPECT_EQ(busy.responder.error(), busy.joiner.error());

  limiter = PairingRateLimiter{};
  // begin has to come first, because end_failure does nothing for a subnet without a record. Three
  // failures at the same instant leave blocked_until at kNow + 4, and the run asks at kNow, hence
  // "retry in 4s".
  ASSERT_TRUE(limiter.begin("home", kNow).has_value());
  for (int i = 0; i < 3; ++i) limiter.end_failure("home", kNow);  // waits 1, 2, then 4 s
  auto backoff = go();
  ASSERT_FALSE(backoff.joiner.has_value());
  EXPECT_EQ(backoff.joiner.error().to_string(),
            "pairing refused: pairing rate-limited — retry in 4s");
  EXPECT_EQ(limiter.entry("home")->failures, 3u);  // a refusal is not a failure
}

TEST_F(CeremonyTest, AMalformedStoredSeedFailsOnBothSides) {
  // Three hex digits do not make whole bytes, so the stored text cannot be turned back into a
  // seed.
  subnets.subnets[0].seed_hex = "abc";
  auto o = go({.code = "123456"});
  ASSERT_FALSE(o.joiner.has_value());
  // The joiner sees the same text as for a wrong code; the real reason appears only in the
  // responder's error. The attempt still counts as one failure.
  EXPECT_EQ(o.joiner.error().to_string(), "key confirmation failed — pairing aborted");
  EXPECT_EQ(o.responder.error().to_string(),
            "pairing wire protocol error: stored seed is malformed");
  EXPECT_EQ(limiter.entry("home")->failures, 1u);
}

// A joiner that opens a connection and says nothing ends the responder's
// run at the `Hello` limit, and the limiter never hears of it.
TEST_F(CeremonyTest, ASilentJoinerEndsAtTheHelloLimit) {
  hello_limit = 300ms;
  // The coroutine reaches `this` through the lambda object, not through its own frame, so the
  // lambda is a named local that outlives the run.
  auto silent = [this]() -> awaitable<WireResult<PairedJoiner>> {
    auto p = co_await connect_pair(joiner_ep, responder_ep, std::string(PAIR_ALPN));
    ResponderInputs out{key_of(responder_ep), &subnets, &roster, &limiter, kNow, hello_limit};
    co_return co_await responder_accept(responder_ep, p.accepted, std::move(out));
  };
  auto r = run(silent(), 10s);
  ASSERT_FALSE(r.has_value());
  // The limit of 300 ms is reported in whole seconds as 1s, not as 0s.
  EXPECT_EQ(r.error().to_string(), "pairing wire io: no Hello within 1s");
  EXPECT_EQ(limiter.size(), 0u);
}

// ---- applying what a join learnt ----------------------------------------------------------

TEST(PairingApply, TheReceivedSubnetGoesInOnlyWhereItFits) {
  const std::string me(64, 'a');
  const TotpSeed old_seed = seed_filled(1), new_seed = seed_filled(2);
  // Builds what a join brought back: the new seed each time, with the epoch and this node's
  // presence among members and tombstones as the switches.
  auto learnt = [&](std::uint64_t epoch, bool listed, bool tombstoned) {
    JoinLearnt l{"home", new_seed, epoch, {}, {}};
    if (listed) l.members.push_back(store::RosterEntry{me, "home", "", "", std::nullopt, "0", 0});
    if (tombstoned) l.tombstones.push_back(store::Tombstone{me, "home", "1"});
    return l;
  };
  auto holding = [&](const TotpSeed& s) {
    store::SubnetStore st;
    st.subnets.push_back(store::SubnetRecord{"home", store::seed_to_hex(s), 3, std::nullopt,
                                             std::nullopt, "5", true});
    return st;
  };
  struct Case {
    std::string what;
    store::SubnetStore before;
    JoinLearnt got;
    std::expected<SubnetApplied, SubnetClash> result;
  };
  const SubnetClash clash{"home"};
  // A held record has epoch 3. A different seed replaces it only if the epoch is higher and this
  // node is listed and not tombstoned: 4 with a listing reseeds, 3 clashes, and 9 clashes when the
  // listing is absent or cancelled by a tombstone. With the same seed the epoch does not matter: 1
  // against 3 changes nothing.
  const Case cases[] = {
      {"a new name", {}, learnt(3, false, false), SubnetApplied::Added},
      {"the same seed", holding(new_seed), learnt(1, false, false), SubnetApplied::Unchanged},
      {"missed rotations", holding(old_seed), learnt(4, true, false), SubnetApplied::Reseeded},
      {"another seed, not newer", holding(old_seed), learnt(3, true, false),
       std::unexpected(clash)},
      {"another seed, newer, not listed", holding(old_seed), learnt(9, false, false),
       std::unexpected(clash)},
      {"another seed, newer, listed but removed", holding(old_seed), learnt(9, true, true),
       std::unexpected(clash)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Works on a copy, so that `c.before` can show that a clash or an unchanged result left the
    // whole store as it was.
    auto store = c.before;
    auto r = apply_learnt_subnet(store, c.got, me);
    ASSERT_EQ(r, c.result);
    if (!r) {
      EXPECT_EQ(store, c.before);
      EXPECT_EQ(r.error().message(), "this node holds another subnet named 'home'");
      continue;
    }
    const auto* rec = store::find_subnet(store, "home");
    ASSERT_NE(rec, nullptr);
    if (*r == SubnetApplied::Unchanged) {
      EXPECT_EQ(store, c.before);
    }
    if (*r == SubnetApplied::Added) {
      EXPECT_EQ(rec->seed_hex, store::seed_to_hex(new_seed));
      EXPECT_EQ(rec->epoch, 3u);
    }
    if (*r == SubnetApplied::Reseeded) {
      EXPECT_EQ(rec->seed_hex, store::seed_to_hex(new_seed));
      // A reseed keeps the replaced seed as the previous one and takes over the received epoch, 4
      // in place of 3.
      EXPECT_EQ(rec->prev_seed_hex, store::seed_to_hex(old_seed));
      EXPECT_EQ(rec->epoch, 4u);
      EXPECT_TRUE(rec->hide_new_endpoints);  // the rest of the record stays
    }
  }
}

TEST(PairingApply, ReceivedMembersMergeByLeaseEpochThenTombstonesFollow) {
  store::RosterStore roster;
  store::upsert_member(roster, "home", std::string(64, '1'), "kept", "", std::nullopt, "1", 5);
  store::upsert_member(roster, "home", std::string(64, '2'), "replaced", "", std::nullopt, "1", 1);
  JoinLearnt l{"home", {}, 1, {}, {}};
  // The last field decides. For '1' the offer has 5 against 5, and a tie keeps the local entry;
  // for '2' it has 2 against 1 and wins; '3' is unknown here and is added even at 0.
  l.members = {
      store::RosterEntry{std::string(64, '1'), "home", "offered", "", std::nullopt, "2", 5},
      store::RosterEntry{std::string(64, '2'), "home", "newer", "", std::nullopt, "2", 2},
      store::RosterEntry{std::string(64, '3'), "home", "added", "", std::nullopt, "2", 0}};
  l.tombstones = {store::Tombstone{std::string(64, '3'), "home", "9"}};
  apply_seed_roster(roster, l);
  // The tombstone does not erase '3' from the member list; it only makes is_member answer no, so
  // the list still has three entries.
  ASSERT_EQ(roster.members.size(), 3u);
  EXPECT_EQ(roster.members[0].label, "kept");
  EXPECT_EQ(roster.members[1].label, "newer");
  EXPECT_EQ(roster.members[2].label, "added");
  EXPECT_FALSE(store::is_member(roster, "home", std::string(64, '3')));
}

}  // namespace
}  // namespace kiv::net::testing
