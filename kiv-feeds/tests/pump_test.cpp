// The peer pump's rounds, its supervisor and the loop that strings them
// together, on injected clocks, sleepers, dials and stream operations.
#include "kiv/feeds/pump.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kiv/store/peeraddrs.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::feeds {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Tests the pump from its small steps up to whole ticks, the loop and the supervisor. Fake legs
// write their calls into one shared trace, and the fake net hands out rising numbers, so order and
// identity can be compared as plain values. Tick tests carry the last-run stamps and the open
// connections from one call to the next and move the clock by hand. Supervisor tests feed in runs
// that throw, fail or return, and record the waits; only the heartbeat test really sleeps.
const PumpInstant kNow = PumpInstant{} + 1000h;

IoError err(IoErrorKind kind, std::string text) { return IoError::make(kind, std::move(text)); }

// A leg that records its calls in a shared trace, "<name>.<call>".
class FakeLeg final : public PumpWorker {
 public:
  // The trace is kept by reference and must outlive the leg. The default cadence of a day means
  // that a leg stamped at kNow is not due again unless it is woken or the test moves the clock far
  // ahead.
  FakeLeg(std::string name, std::vector<std::string>& trace, milliseconds cadence = 24h, bool woken = false)
      : name_(std::move(name)), trace_(trace), cadence_(cadence), woken_(woken) {}
  milliseconds cadence() const override { return cadence_; }
  bool poll_wake() override {
    trace_.push_back(name_ + ".poll_wake");
    // Reading the flag also clears it, so one wake makes the leg due for one tick only.
    return std::exchange(woken_, false);
  }
  void pre_round(const RoundCtx&) override { trace_.push_back(name_ + ".pre_round"); }
  StepResult peer_step(const RoundCtx&, const PumpTarget& target, std::uint64_t conn, PeerLink&) override {
    // Gives entries such as "A.step:home/aa@7": leg, subnet, peer and connection. It is written
    // before the failure check, so failed steps show up too.
    trace_.push_back(name_ + ".step:" + target.subnet + "/" + target.peer + "@" + std::to_string(conn));
    if (fail) return std::unexpected(*fail);
    return {};
  }
  // The error is copied out on each step, so the leg keeps failing until the test resets this.
  std::optional<IoError> fail;

 private:
  std::string name_;
  std::vector<std::string>& trace_;
  milliseconds cadence_;
  bool woken_;
};

// Dials and streams that only record what they were asked.
class FakeNet final : public PumpNet {
 public:
  std::expected<Dialed, IoError> dial(const json::Json& addr) override {
    // Recorded before the outcome is decided, so the count of dials includes the failed ones.
    dials.push_back(addr);
    if (dial_fails) return std::unexpected(err(IoErrorKind::other, "unreachable"));
    // The null observation leaves nothing to write to the address cache. Connection numbers rise
    // on success only, so a redialled peer is recognised by its new number.
    return Dialed{next_conn++, nullptr};
  }
  std::expected<std::uint64_t, IoError> open_stream(std::uint64_t conn) override {
    opened.push_back(conn);
    return next_stream++;
  }
  StepResult send(std::uint64_t stream, std::string_view bytes, bool finish) override {
    sent.push_back({stream, std::string(bytes), finish});
    return {};
  }
  struct Sent {
    std::uint64_t stream;
    std::string bytes;
    bool finish;
  };
  std::vector<json::Json> dials;
  std::vector<std::uint64_t> opened;
  std::vector<Sent> sent;
  bool dial_fails = false;
  std::uint64_t next_conn = 7;
  // Starts far from the connection numbers, so that a mix-up of the two would be visible.
  std::uint64_t next_stream = 100;
};

store::RosterEntry member(std::string key, std::string subnet) {
  store::RosterEntry entry;
  entry.pubkey_hex = std::move(key);
  entry.subnet = std::move(subnet);
  return entry;
}

store::SubnetRecord subnet(std::string name) {
  store::SubnetRecord record;
  record.name = std::move(name);
  record.seed_hex = std::string(40, '1');
  record.epoch = 1;
  return record;
}

// ---- due and the round plan ------------------------------------------------------------------

TEST(PumpDue, FollowsWakeFirstRunAndCadence) {
  struct Case {
    const char* what;
    // Empty means the leg has never run, which makes it due whatever its cadence.
    std::optional<PumpInstant> last;
    bool woken;
    milliseconds cadence;
    bool due;
  };
  // A leg is due when it is woken, has never run, or the time since its last run is at least the
  // cadence: 500 ms against 500 ms is due, 50 ms against 500 ms is not. A stamp one second ahead
  // of now gives minus one second, which has to count as too early and not wrap to a huge span.
  const Case cases[] = {
      {"never run, a day's cadence", std::nullopt, false, 24h, true},
      {"run just now, a day's cadence", kNow, false, 24h, false},
      {"50 ms ago, 10 ms cadence", kNow - 50ms, false, 10ms, true},
      {"50 ms ago, 500 ms cadence", kNow - 50ms, false, 500ms, false},
      {"exactly the cadence ago", kNow - 500ms, false, 500ms, true},
      {"woken just after a run", kNow, true, 24h, true},
      {"last after now", kNow + 1s, false, 10ms, false},
  };
  for (const auto& c : cases) EXPECT_EQ(due(c.last, c.woken, kNow, c.cadence), c.due) << c.what;
}

// All legs are polled even when an earlier one already makes the round worthwhile. Stopping early
// would leave a later leg's wake unread and that leg out of the round.
TEST(PumpPlan, PollsEveryLegAndFlagsTheDueOnes) {
  std::vector<std::string> trace;
  PumpLegs legs;
  legs.push_back(std::make_unique<FakeLeg>("A", trace));
  legs.push_back(std::make_unique<FakeLeg>("B", trace));
  auto plan = plan_round(legs, {std::nullopt, std::nullopt}, kNow);
  EXPECT_EQ(plan.due, (std::vector<bool>{true, true}));
  EXPECT_TRUE(plan.any);

  legs.clear();
  legs.push_back(std::make_unique<FakeLeg>("A", trace));
  legs.push_back(std::make_unique<FakeLeg>("B", trace, 24h, true));
  trace.clear();
  // Both legs ran at kNow with a day's cadence, so B is due through its wake alone.
  plan = plan_round(legs, {kNow, kNow}, kNow);
  EXPECT_EQ(plan.due, (std::vector<bool>{false, true}));
  EXPECT_TRUE(plan.any);
  // Both were asked, in leg order, also the one that was not woken.
  EXPECT_EQ(trace, (std::vector<std::string>{"A.poll_wake", "B.poll_wake"}));
  // The wake was consumed: the next tick finds nothing due.
  plan = plan_round(legs, {kNow, kNow}, kNow);
  EXPECT_EQ(plan.due, (std::vector<bool>{false, false}));
  EXPECT_FALSE(plan.any);
}

// The stamps take the time passed in, 5 ms after kNow here. A leg that was not due keeps its old
// value; an empty one stays empty and still counts as never run.
TEST(PumpPlan, MarkAfterRoundStampsOnlyTheDueLegs) {
  LastRun last{kNow, std::nullopt, kNow};
  mark_after_round(last, {true, false, true}, kNow + 5ms);
  EXPECT_EQ(last, (LastRun{kNow + 5ms, std::nullopt, kNow + 5ms}));
  LastRun stamped{kNow, kNow};
  mark_after_round(stamped, {false, false}, kNow + 5ms);
  EXPECT_EQ(stamped, (LastRun{kNow, kNow}));
}

// Legs that are not due are passed over, and a failure ends the walk: with all three due and leg 1
// failing, legs 0 and 1 are stepped and leg 2 is never reached.
TEST(PumpPlan, StepDueLegsStopsAtTheFirstFailure) {
  struct Case {
    std::vector<bool> due;
    std::optional<std::size_t> fails_at;
    std::vector<std::size_t> stepped;
    bool ok;
  };
  const Case cases[] = {
      {{true, true, true}, 1, {0, 1}, false},
      {{true, false, true}, std::nullopt, {0, 2}, true},
      {{false, false}, std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> stepped;
    auto result = step_due_legs(c.due, [&](std::size_t i) -> StepResult {
      stepped.push_back(i);
      // An empty optional equals no index, so cases without a failure never enter this branch.
      if (c.fails_at == i) return std::unexpected(err(IoErrorKind::other, "boom"));
      return {};
    });
    EXPECT_EQ(stepped, c.stepped);
    EXPECT_EQ(result.has_value(), c.ok);
  }
}

// ---- targets ---------------------------------------------------------------------------------

TEST(PumpTargets, LiveMembersOfTheSubnetWithoutSelf) {
  store::RosterStore roster;
  // gone1 is still listed as a member; only the tombstone added below takes it out of the targets.
  for (const char* key : {"self", "aa", "bb", "gone1"}) roster.members.push_back(member(key, "home"));
  roster.members.push_back(member("cc", "work"));
  store::Tombstone stone;
  stone.pubkey_hex = "gone1";
  stone.subnet = "home";
  roster.tombstones.push_back(stone);
  EXPECT_EQ(push_targets(roster, "home", "self"), (std::vector<std::string>{"aa", "bb"}));
  // cc is the only member of work, so leaving out self empties the list. An unknown subnet gives
  // an empty list as well, not an error.
  EXPECT_EQ(push_targets(roster, "work", "cc"), (std::vector<std::string>{}));
  EXPECT_EQ(push_targets(roster, "none", "self"), (std::vector<std::string>{}));
}

// Targets follow the order of the subnets, not of the roster. Since aa belongs to home and lab it
// appears twice, because each subnet has its own data to push to it, while self is left out of
// both.
TEST(PumpTargets, FanSkipsDetachedSubnetsAndListsAPeerOncePerSubnet) {
  RoundCtx ctx;
  ctx.subnets.subnets = {subnet("home"), subnet("work"), subnet("lab")};
  ctx.roster.members = {member("self", "home"), member("aa", "home"), member("bb", "work"), member("aa", "lab"),
                        member("self", "lab")};
  EXPECT_EQ(fan_targets(ctx, "self"),
            (std::vector<PumpTarget>{{"home", "aa"}, {"work", "bb"}, {"lab", "aa"}}));
  // Detaching work removes its target bb and leaves the order of the others unchanged.
  ctx.attachment.detached.insert("work");
  EXPECT_EQ(fan_targets(ctx, "self"), (std::vector<PumpTarget>{{"home", "aa"}, {"lab", "aa"}}));
}

// ---- outcomes and dials ----------------------------------------------------------------------

TEST(PumpOutcome, KeepsSuccessReturnsTimeOutsAndDropsOrdinaryFailures) {
  struct Case {
    const char* what;
    StepResult result;
    bool ok;
    bool conn_kept;
    std::vector<std::string> lines;
  };
  // A time-out goes back to the caller with its kind and text intact, keeps the connection and
  // logs nothing. An ordinary failure is logged and turned into success, so the round can go on to
  // the next peer, but its connection is dropped.
  const Case cases[] = {
      {"success", StepResult{}, true, true, {}},
      {"time-out", std::unexpected(err(IoErrorKind::timed_out, "brain IPC read deadline elapsed")), false, true, {}},
      {"ordinary", std::unexpected(err(IoErrorKind::other, "peer gone")), true, false, {"PUMP_PEER_FAIL:aa:peer gone"}},
  };
  for (const auto& c : cases) {
    // The entry for bb shows that an outcome touches only the peer it belongs to.
    PumpConns conns{{"aa", 3}, {"bb", 4}};
    std::vector<std::string> lines;
    auto out = peer_outcome(c.result, "aa", conns, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(out.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(out.error().kind, IoErrorKind::timed_out) << c.what;
      EXPECT_EQ(out.error().message, "brain IPC read deadline elapsed") << c.what;
    }
    EXPECT_EQ(conns.contains("aa"), c.conn_kept) << c.what;
    EXPECT_TRUE(conns.contains("bb")) << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

TEST(PumpDial, CachedAddressFirstThenIdOnlyAndObservedWrittenBack) {
  const json::Json cached = {{"id", "p"}, {"addrs", json::Json::array({{{"Ip", "127.0.0.1:1"}}})}};
  const json::Json id_only = {{"id", "p"}, {"addrs", json::Json::array()}};
  const json::Json observed = {{"id", "p"}, {"addrs", json::Json::array({{{"Ip", "127.0.0.1:2"}}})}};
  // Resolving gives the address without any hints, so an id_only entry among the dials means the
  // cached address was absent or had failed.
  const ResolveFn resolve = [&](std::string_view) { return std::optional<json::Json>(id_only); };
  struct Case {
    const char* what;
    std::optional<json::Json> in_cache;
    std::vector<bool> answers;  // per dial: succeeds?
    json::Json observation;
    std::vector<json::Json> dialled;
    std::optional<std::uint64_t> conn;
    std::optional<json::Json> cache_after;
  };
  // In the stale case the dial to port 1 fails, the dial by id succeeds as number 2, and the
  // observed port 2 replaces port 1 in the cache. With a null observation the old entry stays, and
  // it also stays when both dials fail.
  const Case cases[] = {
      {"no cache entry: straight to the id", std::nullopt, {true}, observed, {id_only}, 1, observed},
      {"a cached address that works is the only dial", cached, {true}, cached, {cached}, 1, cached},
      {"a stale cached address, then the id; the observation replaces it",
       cached, {false, true}, observed, {cached, id_only}, 2, observed},
      {"a null observation is never cached", cached, {false, true}, nullptr, {cached, id_only}, 2, cached},
      {"every dial fails", cached, {false, false}, observed, {cached, id_only}, std::nullopt, cached},
  };
  for (const auto& c : cases) {
    kiv::testing::TempDir dir;
    const auto path = dir.path() / "identity" / "peer-addrs.json";
    // Without a cached entry neither the file nor its identity folder exists yet, so the first
    // case also covers creating them when the observation is saved.
    if (c.in_cache) {
      ASSERT_TRUE(store::peer_addrs_put(path, "p", *c.in_cache));
    }
    std::vector<json::Json> dialled;
    const DialFn dial = [&](const json::Json& addr) -> std::expected<Dialed, IoError> {
      dialled.push_back(addr);
      // The vector scripts one answer per expected dial. One dial too many makes at() throw, which
      // fails the test.
      if (!c.answers.at(dialled.size() - 1)) return std::unexpected(err(IoErrorKind::other, "no"));
      // The connection number is the count of dials so far, so the returned value tells which
      // attempt won.
      return Dialed{dialled.size(), c.observation};
    };
    EXPECT_EQ(dial_seeded(resolve, "p", path, dial), c.conn) << c.what;
    EXPECT_EQ(dialled, c.dialled) << c.what;
    const auto cache = store::load_peer_addrs(path);
    const auto* stored = store::peer_addr_for(cache, "p");
    // The pointer refers into cache, and null means that the peer has no entry.
    EXPECT_EQ(stored ? std::optional<json::Json>(*stored) : std::nullopt, c.cache_after) << c.what;
  }
}

// The address carries the key as its id and an empty addrs list, not a missing field. Text that is
// no key gives no address at all.
TEST(PumpDial, TheIdOnlyAddressOfANodeId) {
  const std::string key = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
  auto addr = id_only_address(key);
  ASSERT_TRUE(addr);
  EXPECT_EQ((*addr)["id"], key);
  EXPECT_EQ((*addr)["addrs"], json::Json::array());
  EXPECT_FALSE(id_only_address("not a key"));
}

TEST(PumpHeartbeat, WritesBareDigitsThatRise) {
  kiv::testing::TempDir dir;
  const auto path = dir.path() / "identity" / "pump-heartbeat.json";
  const auto read = [&] {
    const auto text = kiv::testing::read_file(path);
    std::uint64_t value = 0;
    // The number has to fill the file: from_chars skips no leading blanks, and the end check
    // rejects a trailing newline or any other character after the digits.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(ec == std::errc{} && end == text.data() + text.size()) << text;
    return value;
  };
  write_heartbeat(path);
  const auto first = read();
  EXPECT_NE(first, 0u);
  // A real pause, so that the second value has to be larger. A beat counted in whole seconds would
  // mostly stay the same and fail here.
  std::this_thread::sleep_for(15ms);
  write_heartbeat(path);
  EXPECT_GT(read(), first);
  // A folder it cannot make is no failure.
  write_heartbeat(path / "under-a-file" / "beat");
}

// ---- the loop --------------------------------------------------------------------------------

struct LoopRig {
  // Declared before the legs, which hold a reference to it, so it is destroyed after them.
  std::vector<std::string> trace;
  FakeNet net;
  PumpLegs legs;
  kiv::testing::TempDir dir;
  PumpLoopOptions options;
  std::vector<std::string> lines;
  // Moves only when a test changes it; options.clock reads it at each call.
  PumpInstant now = kNow;

  // The log and clock functions capture this rig, so it must stay where it was built. Its context
  // has one subnet with two peers besides self, so a first full round dials aa as connection 7 and
  // bb as 8.
  LoopRig() {
    options.self = "self";
    options.heartbeat_path = dir.path() / "beat";
    options.peer_addrs_path = dir.path() / "peer-addrs.json";
    options.load_ctx = [] {
      RoundCtx ctx;
      ctx.subnets.subnets = {subnet("home")};
      ctx.roster.members = {member("self", "home"), member("aa", "home"), member("bb", "home")};
      return ctx;
    };
    // The peer's name stands in for an address, which is enough because the fake net only records
    // what it is given.
    options.resolve = [](std::string_view peer) { return std::optional<json::Json>(json::Json(std::string(peer))); };
    options.log = [this](std::string_view l) { lines.emplace_back(l); };
    options.clock = [this] { return now; };
  }
};

// B is polled but neither prepared nor stepped, as it ran at kNow with a day's cadence. The due
// legs finish their preparation before any peer is visited; then A and C share connection 7 for aa
// before either turns to bb on 8.
TEST(PumpLoop, DueLegsPrepareFirstThenStepPerTargetInLegOrder) {
  LoopRig rig;
  rig.legs.push_back(std::make_unique<FakeLeg>("A", rig.trace));
  rig.legs.push_back(std::make_unique<FakeLeg>("B", rig.trace));
  rig.legs.push_back(std::make_unique<FakeLeg>("C", rig.trace));
  // B ran just now; A and C never did.
  LastRun last{std::nullopt, kNow, std::nullopt};
  PumpConns conns;
  ASSERT_TRUE(pump_tick(rig.legs, last, conns, rig.net, rig.options));
  EXPECT_EQ(rig.trace, (std::vector<std::string>{"A.poll_wake", "B.poll_wake", "C.poll_wake", "A.pre_round",
                                                 "C.pre_round", "A.step:home/aa@7", "C.step:home/aa@7",
                                                 "A.step:home/bb@8", "C.step:home/bb@8"}));
  EXPECT_EQ(last, (LastRun{kNow, kNow, kNow}));
  // The connections are kept: the next round dials nobody.
  rig.now += 25h;
  // After 25 hours all three legs are due again, yet the count of dials stays at two.
  ASSERT_TRUE(pump_tick(rig.legs, last, conns, rig.net, rig.options));
  EXPECT_EQ(rig.net.dials.size(), 2u);
  EXPECT_FALSE(kiv::testing::read_file(rig.options.heartbeat_path).empty());
}

// The cadence of one second makes the leg due again exactly when the clock has moved by one
// second.
TEST(PumpLoop, AnOrdinaryFailureDropsThePeerWhichIsDialledAfreshNextRound) {
  LoopRig rig;
  auto leg = std::make_unique<FakeLeg>("A", rig.trace, 1s);
  // Taken before ownership moves into the vector. Moving the unique_ptr does not move the leg, so
  // the pointer stays valid while rig.legs holds it.
  auto* a = leg.get();
  rig.legs.push_back(std::move(leg));
  LastRun last(1);
  PumpConns conns;
  a->fail = err(IoErrorKind::other, "stream reset");
  ASSERT_TRUE(pump_tick(rig.legs, last, conns, rig.net, rig.options));
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"PUMP_PEER_FAIL:aa:stream reset", "PUMP_PEER_FAIL:bb:stream reset"}));
  EXPECT_TRUE(conns.empty());
  // The round counts as done although both peers failed, so the retry waits for the next cadence.
  EXPECT_EQ(last[0], kNow);
  a->fail.reset();
  rig.now += 1s;
  ASSERT_TRUE(pump_tick(rig.legs, last, conns, rig.net, rig.options));
  EXPECT_EQ(rig.net.dials.size(), 4u);
  // The first round used up 7 and 8, so 9 and 10 prove that both peers were dialled again.
  EXPECT_EQ(conns, (PumpConns{{"aa", 9}, {"bb", 10}}));
}

// A time-out is the one failure that leaves the tick. The leg keeps its empty stamp, so it is due
// again at once when the loop is restarted.
TEST(PumpLoop, ATimeOutEndsTheRoundWithoutStamps) {
  LoopRig rig;
  auto leg = std::make_unique<FakeLeg>("A", rig.trace);
  leg->fail = err(IoErrorKind::timed_out, "brain IPC read deadline elapsed");
  rig.legs.push_back(std::move(leg));
  LastRun last(1);
  PumpConns conns;
  auto ticked = pump_tick(rig.legs, last, conns, rig.net, rig.options);
  ASSERT_FALSE(ticked);
  EXPECT_EQ(ticked.error().kind, IoErrorKind::timed_out);
  // Only the first target was visited, and nothing was stamped.
  EXPECT_EQ(rig.net.dials.size(), 1u);
  EXPECT_EQ(last[0], std::nullopt);
  EXPECT_TRUE(rig.lines.empty());
}

TEST(PumpLoop, AStopBetweenTargetsEndsTheRoundUnstamped) {
  LoopRig rig;
  std::atomic<bool> stop{false};
  auto leg = std::make_unique<FakeLeg>("A", rig.trace);
  rig.legs.push_back(std::move(leg));
  // The first peer's dial is where somebody stops the pump.
  auto dial = rig.options.resolve;
  // The original resolver was copied out beforehand, as calling it through the options would now
  // recurse. The flag is set while aa is being resolved: that dial still goes ahead, and bb is
  // never reached.
  rig.options.resolve = [&](std::string_view peer) {
    stop = true;
    return dial(peer);
  };
  LastRun last(1);
  PumpConns conns;
  // A stopped tick reports success. With no stamp written, the leg that did not reach all its
  // peers is still due next time.
  ASSERT_TRUE(pump_tick(rig.legs, last, conns, rig.net, rig.options, &stop));
  EXPECT_EQ(rig.net.dials.size(), 1u);
  EXPECT_EQ(last[0], std::nullopt);
}

// A failed dial logs nothing, unlike a failed step, and the round is still stamped, so an absent
// peer neither fills the log nor causes a retry on each tick.
TEST(PumpLoop, AnUnreachablePeerIsSkippedSilently) {
  LoopRig rig;
  rig.legs.push_back(std::make_unique<FakeLeg>("A", rig.trace));
  rig.net.dial_fails = true;
  LastRun last(1);
  PumpConns conns;
  ASSERT_TRUE(pump_tick(rig.legs, last, conns, rig.net, rig.options));
  EXPECT_TRUE(rig.lines.empty());
  EXPECT_TRUE(conns.empty());
  EXPECT_EQ(last[0], kNow);
}

// The pause of 1000 ms is slept in slices of 200 ms with the flag checked between them. Set during
// the second slice, it saves the remaining three.
TEST(PumpLoop, StopEndsTheLoopWithinOneSlice) {
  LoopRig rig;
  rig.legs.push_back(std::make_unique<FakeLeg>("A", rig.trace));
  std::atomic<bool> stop{false};
  std::vector<milliseconds> slept;
  rig.options.tick = 1000ms;
  rig.options.sleep = [&](milliseconds d) {
    slept.push_back(d);
    if (slept.size() == 2) stop = true;
  };
  ASSERT_TRUE(run_pump_loop(rig.legs, rig.net, stop, rig.options));
  EXPECT_EQ(slept, (std::vector<milliseconds>{200ms, 200ms}));
}

// ---- the supervisor --------------------------------------------------------------------------

TEST(PumpSupervisor, BackoffDoublesToTheCapAndResetsAfterAHealthyRun) {
  // Equals the base passed below, so the first short run already doubles it to 10 s.
  milliseconds b = 5s;
  std::vector<milliseconds> seen;
  // The arguments are the previous back-off, how long the run lasted and the base. A run of 10 ms
  // is short, so the value doubles; after 160 s the next would be 320 s, which the cap cuts to 300
  // s.
  for (int i = 0; i < 8; ++i) seen.push_back(b = next_pump_backoff(b, 10ms, 5s));
  EXPECT_EQ(seen, (std::vector<milliseconds>{10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s}));
  for (int i = 0; i < 16; ++i) b = next_pump_backoff(b, 10ms, 5s);
  EXPECT_EQ(b, 300s);
  // A run of 60 s is long enough to count as healthy and brings back the base; one millisecond
  // less keeps the back-off at the cap.
  EXPECT_EQ(next_pump_backoff(b, 60s, 5s), 5s);
  EXPECT_EQ(next_pump_backoff(b, 59'999ms, 5s), 300s);
  // Doubling the largest value would overflow the signed count, so the cap has to take effect
  // without that multiplication.
  EXPECT_EQ(next_pump_backoff(milliseconds::max(), 1ms, 5s), 300s);
}

// The functions handed out by env() point back to this rig, so it has to outlive the supervisor
// call.
struct SupervisorRig {
  std::atomic<bool> stop{false};
  std::vector<std::string> lines;
  std::vector<milliseconds> slept;
  PumpInstant now = kNow;
  SupervisorEnv env() {
    return SupervisorEnv{
        .log = [this](std::string_view l) { lines.emplace_back(l); },
        .sleep =
            [this](milliseconds d) {
              slept.push_back(d);
              // Moving the clock on lets long waits pass in no real time.
              now += d;
            },
        .clock = [this] { return now; },
    };
  }
};

// The exception is caught and logged with its text, the returned error with its own, and both lead
// to a restart. The third run sets the flag itself, so its return ends the supervision without an
// exit line. The scenario is repeated on a fresh rig each time and must come out the same.
TEST(PumpSupervisor, PanicThenFailureThenStopRunsThreeTimes) {
  for (int round = 0; round < 3; ++round) {
    SupervisorRig rig;
    int runs = 0;
    supervise_pump(rig.stop, 5s, [&]() -> std::expected<void, std::string> {
      ++runs;
      // Far below the 60 s of a healthy run, so the waits double from the base of 5 s to 10 s and
      // then 20 s.
      rig.now += 10ms;
      if (runs == 1) throw std::runtime_error("leg exploded");
      if (runs == 2) return std::unexpected("brain IPC read deadline elapsed");
      rig.stop = true;
      return {};
    }, rig.env());
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(rig.lines, (std::vector<std::string>{"PEER_PUMP_PANIC: leg exploded",
                                                   "PEER_PUMP_RESTART: supervised restart in 10s",
                                                   "PEER_PUMP_FAIL: brain IPC read deadline elapsed",
                                                   "PEER_PUMP_RESTART: supervised restart in 20s"}));
    // 10 s, then 20 s, each in slices of 200 ms.
    EXPECT_EQ(rig.slept.size(), 50u + 100u);
    for (auto d : rig.slept) EXPECT_EQ(d, 200ms);
  }
}

// A clean return without the stop flag is treated as an unwanted exit and restarted. An exception
// that is not a std::exception has no text to show, so a fixed one is logged.
TEST(PumpSupervisor, ExitsAndOddPanicsAreLoggedAndRestarted) {
  SupervisorRig rig;
  int runs = 0;
  supervise_pump(rig.stop, 100ms, [&]() -> std::expected<void, std::string> {
    ++runs;
    if (runs == 1) return {};
    if (runs == 2) throw 42;
    rig.stop = true;
    return {};
  }, rig.env());
  // The line shows whole seconds, so waits of 200 ms and 400 ms both read as 0s.
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"PEER_PUMP_EXIT: loop returned without stop \u2014 restarting",
                                                 "PEER_PUMP_RESTART: supervised restart in 0s",
                                                 "PEER_PUMP_PANIC: <non-string panic>",
                                                 "PEER_PUMP_RESTART: supervised restart in 0s"}));
  // Back-offs under a slice are slept whole: 200 ms, then 400 ms in two.
  EXPECT_EQ(rig.slept, (std::vector<milliseconds>{200ms, 200ms, 200ms}));
}

// The flag is checked before the first run, not only between runs.
TEST(PumpSupervisor, AStopFlagSetBeforehandRunsNothing) {
  SupervisorRig rig;
  rig.stop = true;
  int runs = 0;
  supervise_pump(rig.stop, 5s, [&]() -> std::expected<void, std::string> {
    ++runs;
    return {};
  }, rig.env());
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(rig.lines.empty());
}

// The base already equals the cap, so doubling it still gives 300 s, or 1500 slices. The flag is
// set in the third, and the wait ends there without a second run.
TEST(PumpSupervisor, AStopDuringALongWaitEndsAtTheNextSlice) {
  SupervisorRig rig;
  // A copy whose sleep is replaced below; its log and clock still work on the rig.
  auto env = rig.env();
  std::size_t slices = 0;
  env.sleep = [&](milliseconds d) {
    EXPECT_LE(d, 200ms);
    // Five minutes into the wait, somebody stops the pump.
    if (++slices == 3) rig.stop = true;
  };
  int runs = 0;
  supervise_pump(rig.stop, 300s, [&]() -> std::expected<void, std::string> {
    ++runs;
    return std::unexpected("down");
  }, env);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(slices, 3u);
  // The restart line is written before the wait begins, so it is the last line even though the
  // stop cancels that restart.
  EXPECT_EQ(rig.lines.back(), "PEER_PUMP_RESTART: supervised restart in 300s");
}

}  // namespace
}  // namespace kiv::feeds
