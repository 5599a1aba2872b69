#include "kiv/lifecycle/resting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

#include "kiv/platform/env.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/rest_fixture.hpp"

namespace kiv::lifecycle {
namespace {

using testing::CascadeLog;
using testing::make_perch;
using testing::stored_rest_state;
using kiv::testing::TempHome;

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
constexpr RestState A = RestState::Active;
constexpr RestState D = RestState::Dormant;
constexpr RestState S = RestState::Suspended;

TEST(RestTransition, EveryCellOfTheTable) {
  struct Case {
    RestState from;
    std::optional<std::uint64_t> since;
    RestEvent event;
    std::optional<std::uint64_t> threshold;
    std::optional<RestState> want;
  };
  const Case cases[] = {
      {A, {}, RestEvent::rest(), {}, D},
      {A, {}, RestEvent::idle(), {}, D},
      {A, {}, RestEvent::suspend(), {}, S},
      {A, {}, RestEvent::tick(kMax), 1, {}},
      {A, {}, RestEvent::wake(), {}, {}},
      {D, 1000, RestEvent::rest(), {}, {}},
      {D, 1000, RestEvent::idle(), {}, {}},
      {D, 1000, RestEvent::suspend(), {}, S},
      {D, 1000, RestEvent::wake(), {}, A},
      {D, 1000, RestEvent::tick(1499), 500, {}},
      {D, 1000, RestEvent::tick(1500), 500, S},
      {D, 1000, RestEvent::tick(0), 500, {}},       // a clock before the anchor counts 0
      {D, 0, RestEvent::tick(kMax), {}, {}},        // no threshold: never
      {D, 0, RestEvent::tick(kMax), 0, {}},         // a threshold of 0 is off
      {D, {}, RestEvent::tick(kMax), 500, {}},      // no anchor: never
      {D, 0, RestEvent::tick(kMax), kMax, S},
      {S, {}, RestEvent::rest(), {}, {}},
      {S, {}, RestEvent::idle(), {}, {}},
      {S, {}, RestEvent::suspend(), {}, {}},
      {S, 1000, RestEvent::tick(kMax), 1, {}},
      {S, {}, RestEvent::wake(), {}, A},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rest_transition(c.from, c.since, c.event, c.threshold), c.want)
        << debug_name(c.from) << " event " << int(c.event.kind) << " at " << c.event.now_ms;
  }
}

TEST(RestTransition, KnobChain) {
  using O = std::optional<std::uint64_t>;
  const std::tuple<O, O, O> cases[] = {
      {{}, {}, {}}, {60000, {}, 60000}, {60000, 5000, 5000}, {60000, 0, {}}, {0, {}, {}}, {{}, 9, 9},
  };
  for (const auto& [node, endpoint, want] : cases) EXPECT_EQ(resolve_auto_suspend(node, endpoint), want);
}

TEST(RestState, NamesParseBackAndNothingElseDoes) {
  for (RestState s : {A, D, S}) EXPECT_EQ(parse_rest_state(rest_state_name(s)), s);
  for (std::string_view other : {"", "Active", "hibernating", "dormant "}) {
    EXPECT_EQ(parse_rest_state(other), std::nullopt) << other;
  }
  EXPECT_EQ(rest_event_from_wire("wake"), RestEvent::wake());
  EXPECT_EQ(rest_event_from_wire("suspend"), RestEvent::suspend());
  EXPECT_EQ(rest_event_from_wire("rest"), std::nullopt);
  EXPECT_EQ(edge_text({D, A, false}), "dormant->active");
}

TEST(RestRecordStore, ReadsBackWhatWasWrittenAndHoldsKeysWhileResting) {
  TempHome home;
  const auto perch = make_perch("agent-a");
  EXPECT_EQ(read_rest_record(perch), std::nullopt);
  EXPECT_FALSE(rest_defers_held_keys(perch));

  struct Step {
    RestState state;
    std::uint64_t at;
    std::optional<std::uint64_t> since;
    bool holds;
  };
  for (const Step& s : {Step{D, 7000, 7000, true}, Step{S, 9000, {}, true}, Step{A, 8000, {}, false}}) {
    ASSERT_TRUE(persist_rest_state(perch, s.state, s.at));
    EXPECT_EQ(read_rest_record(perch), (RestRecord{s.state, s.since, {}})) << debug_name(s.state);
    EXPECT_EQ(rest_defers_held_keys(perch), s.holds) << debug_name(s.state);
  }
  ASSERT_TRUE(store::set_info_rest_state(perch, "hibernating", std::nullopt));
  EXPECT_EQ(read_rest_record(perch), std::nullopt);
  EXPECT_FALSE(rest_defers_held_keys(perch));
  EXPECT_FALSE(rest_defers_held_keys(home.path() / "zezava" / "nobody"));
}

TEST(RestMarkers, ManyDropsAreOneRequestTakenOnce) {
  TempHome home;
  const auto marker = freshness_pull_marker_path();
  EXPECT_FALSE(take_freshness_pull_marker(marker));
  drop_freshness_pull_marker();
  drop_freshness_pull_marker();
  EXPECT_TRUE(take_freshness_pull_marker(marker));
  EXPECT_FALSE(take_freshness_pull_marker(marker));

  request_advertise_now();
  EXPECT_TRUE(fs::exists(home.path() / "identity" / "advertise-now"));
  ASSERT_TRUE(touch_marker(home.path() / "a" / "b" / "m"));
  EXPECT_TRUE(fs::exists(home.path() / "a" / "b" / "m"));
  // A file where a folder must go fails the touch.
  EXPECT_FALSE(touch_marker(home.path() / "a" / "b" / "m" / "x"));
}

// Echo and wake steps that count their runs.
struct Steps {
  int echoes = 0;
  int wakes = 0;
  std::optional<std::string> echo_fails;
  EchoStep echo() {
    return [this]() -> std::expected<void, std::string> {
      ++echoes;
      if (echo_fails) return std::unexpected(*echo_fails);
      return {};
    };
  }
  WakeStep wake() {
    return [this] { ++wakes; };
  }
};

TEST(ApplyEvent, FullCycleRunsEachStepOncePerEdge) {
  TempHome home;
  const auto perch = make_perch("agent-a");
  Steps steps;
  using R = std::expected<std::optional<EdgeReport>, std::string>;
  struct Step {
    RestEvent event;
    std::uint64_t stamp;
    R want;
    int echoes, wakes;
    std::optional<std::string> state;
    std::optional<std::uint64_t> since;
  };
  const Step cycle[] = {
      {RestEvent::rest(), 1000, EdgeReport{A, D, true}, 1, 0, "dormant", 1000},
      {RestEvent::rest(), 1100, std::nullopt, 1, 0, "dormant", 1000},
      {RestEvent::suspend(), 1200, EdgeReport{D, S, false}, 1, 0, "suspended", {}},
      {RestEvent::wake(), 1300, EdgeReport{S, A, false}, 1, 1, "active", {}},
      {RestEvent::wake(), 1400, std::nullopt, 1, 1, "active", {}},
  };
  for (const Step& s : cycle) {
    EXPECT_EQ(apply_event(perch, s.event, {}, s.stamp, steps.echo(), steps.wake()), s.want) << s.stamp;
    EXPECT_EQ(steps.echoes, s.echoes) << s.stamp;
    EXPECT_EQ(steps.wakes, s.wakes) << s.stamp;
    EXPECT_EQ(stored_rest_state(perch), s.state) << s.stamp;
    EXPECT_EQ(store::read_info(perch)->dormant_since_ms, s.since) << s.stamp;
  }
}

TEST(ApplyEvent, TicksSuspendPastTheResolvedThresholdOnly) {
  TempHome home;
  const auto perch = make_perch("agent-a");
  Steps steps;
  ASSERT_TRUE(persist_rest_state(perch, D, 1000));
  EXPECT_EQ(apply_event(perch, RestEvent::tick(2000), 500, 2000, steps.echo(), steps.wake()),
            (EdgeReport{D, S, false}));

  // An endpoint knob of 0 is off even under a node knob.
  ASSERT_TRUE(persist_rest_state(perch, D, 1000));
  ASSERT_TRUE(store::update_info_locked(perch, [](store::InfoJson& r) { r.auto_suspend_after_ms = 0; }));
  EXPECT_EQ(apply_event(perch, RestEvent::tick(kMax), 500, 2000, steps.echo(), steps.wake()), std::nullopt);
  EXPECT_EQ(stored_rest_state(perch), "dormant");
  EXPECT_EQ(steps.echoes + steps.wakes, 0);
}

TEST(ApplyEvent, FailuresNameWhatHappened) {
  TempHome home;
  Steps steps;
  EXPECT_EQ(apply_event(home.path() / "zezava" / "ghost", RestEvent::rest(), {}, 1, steps.echo(), steps.wake()),
            std::unexpected(std::string(kNotHostedPerch)));
  EXPECT_EQ(steps.echoes, 0);

  const auto perch = make_perch("agent-a");
  steps.echo_fails = "no model";
  EXPECT_EQ(apply_event(perch, RestEvent::rest(), {}, 1, steps.echo(), steps.wake()),
            std::unexpected(std::string("transition echo failed (state persisted): no model")));
  EXPECT_EQ(stored_rest_state(perch), "dormant");

  // The record gone between the read and the write: the write's error.
  ASSERT_TRUE(persist_rest_state(perch, A, 2));
  const EchoStep remove_record = [&]() -> std::expected<void, std::string> {
    fs::remove(perch / "info.json");
    return {};
  };
  auto failed = apply_event(perch, RestEvent::suspend(), {}, 3, remove_record, steps.wake());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("persist rest state: info.json absent")) << failed.error();
}

TEST(ApplyEvent, AnotherWriterBetweenReadAndWriteMeansNoEdge) {
  TempHome home;
  const auto perch = make_perch("agent-a");
  Steps steps;
  // The echo runs between the decision and the write; a writer elsewhere
  // suspends the endpoint meanwhile.
  const EchoStep other_writer = [&]() -> std::expected<void, std::string> {
    EXPECT_TRUE(store::set_info_rest_state(perch, "suspended", std::nullopt));
    return {};
  };
  EXPECT_EQ(apply_event(perch, RestEvent::rest(), {}, 1000, other_writer, steps.wake()), std::nullopt);
  EXPECT_EQ(stored_rest_state(perch), "suspended");
  EXPECT_EQ(store::read_info(perch)->dormant_since_ms, std::nullopt);
}

TEST(ApplyEvent, ConcurrentEventsEchoOncePerEdgeLeavingActive) {
  TempHome home;
  const auto perch = make_perch("agent-a");
  std::atomic<int> echoes{0};
  // The echo and wake steps run inside the application, so the number each
  // takes from `order` places its edge among the others. The edges that run
  // neither step are those from Dormant to Suspended.
  std::atomic<std::uint64_t> order{0};
  struct Logged {
    EdgeReport edge;
    std::optional<std::uint64_t> place;
  };
  const RestEvent events[] = {RestEvent::rest(), RestEvent::suspend(), RestEvent::wake(), RestEvent::tick(kMax)};
  constexpr int kThreads = 4;
  std::vector<std::vector<Logged>> logs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::optional<std::uint64_t> place;
      const EchoStep echo = [&]() -> std::expected<void, std::string> {
        ++echoes;
        place = order++;
        return {};
      };
      const WakeStep wake = [&] { place = order++; };
      for (int i = 0; i < 40; ++i) {
        place.reset();
        auto r = apply_event(perch, events[(t + i) % 4], 1, static_cast<std::uint64_t>(i), echo, wake);
        ASSERT_TRUE(r) << r.error();
        if (*r) logs[t].push_back({**r, place});
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<Logged> placed;
  std::size_t unplaced = 0;  // Dormant -> Suspended
  int leaving_active = 0;
  for (const auto& log : logs) {
    for (const auto& l : log) {
      if (l.edge.from == A) ++leaving_active;
      EXPECT_EQ(l.edge.echo_fired, l.edge.from == A);
      EXPECT_EQ(l.place.has_value(), l.edge.from == A || l.edge.to == A) << edge_text(l.edge);
      if (l.place) {
        placed.push_back(l);
      } else if (l.edge == EdgeReport{D, S, false}) {
        ++unplaced;
      }
    }
  }
  ASSERT_FALSE(placed.empty());
  EXPECT_EQ(echoes.load(), leaving_active);

  // The edges in the order they were applied: a Dormant -> Suspended edge
  // goes where the chain needs one (before an edge out of Suspended that
  // follows Dormant, or last).
  std::ranges::sort(placed, {}, [](const Logged& l) { return *l.place; });
  std::vector<EdgeReport> chain;
  RestState at = A;  // a fresh record is Active
  const auto follow = [&](const EdgeReport& edge) {
    if (at == D && edge.from == S && unplaced > 0) {
      chain.push_back({D, S, false});
      --unplaced;
    }
    chain.push_back(edge);
    at = edge.to;
  };
  for (const auto& l : placed) follow(l.edge);
  if (at == D && unplaced > 0) {
    chain.push_back({D, S, false});
    --unplaced;
  }
  EXPECT_EQ(unplaced, 0u) << "Dormant -> Suspended edges with no place in the chain";
  // Each edge starts where the one before ended, the first at Active; the
  // last ends at the stored state.
  RestState previous = A;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    ASSERT_EQ(debug_name(chain[i].from), debug_name(previous))
        << "edge " << i << " of " << chain.size() << " (" << edge_text(chain[i]) << ") does not follow on";
    previous = chain[i].to;
  }
  EXPECT_EQ(stored_rest_state(perch), rest_state_name(previous));
}

// Four threads, two of them through a second spelling of the perch's path
// (through a link): that spelling has a mutex of its own in this process and
// meets the first only at `<perch>/.rest.lock`, so an echo runs only for an
// edge that is written.
TEST(ApplyEvent, TwoSpellingsOfOnePerchEchoOncePerEdgeLeavingActive) {
  TempHome home;
  const auto perch = make_perch("agent-a");
  const fs::path other = home.path() / "other-spelling";
  fs::create_directory_symlink(perch, other);
  std::atomic<int> echoes{0};
  std::atomic<int> leaving_active{0};
  const RestEvent events[] = {RestEvent::rest(), RestEvent::wake(), RestEvent::suspend(), RestEvent::wake()};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const fs::path& at = t % 2 == 0 ? perch : other;
      const EchoStep echo = [&]() -> std::expected<void, std::string> {
        ++echoes;
        // Long enough for a writer elsewhere to move the state meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
      };
      for (int i = 0; i < 40; ++i) {
        auto r = apply_event(at, events[(t + i) % 4], 1, static_cast<std::uint64_t>(i), echo, [] {});
        ASSERT_TRUE(r) << r.error();
        if (*r && (*r)->from == A) ++leaving_active;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(leaving_active.load(), 0);
  EXPECT_EQ(echoes.load(), leaving_active.load());
  EXPECT_TRUE(fs::exists(perch / kRestLockFile));
}

// The two-process race below: each side is this test binary run with only
// the disabled side test, told the race folder and its side number.
constexpr std::string_view kRaceDirEnv = "KIV_REST_RACE_DIR";
constexpr std::string_view kRaceSideEnv = "KIV_REST_RACE_SIDE";
constexpr int kRaceEventsPerThread = 40;

// One side: once both sides are ready, two threads apply events to the
// perch of agent-a (in the home both share); the side writes the echoes it
// ran and its written edges that left Active.
TEST(RestRaceSide, DISABLED_AppliesEventsFromTwoThreads) {
  const auto dir = platform::get_env(kRaceDirEnv);
  const auto side = platform::get_env(kRaceSideEnv);
  ASSERT_TRUE(dir && side);
  const fs::path race = *dir;
  const fs::path perch = store::perch_dir("agent-a");
  std::ofstream(race / ("ready-" + *side)).put('x');
  // Polled closely, so that both sides start within a millisecond or so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(race / "go")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::atomic<int> echoes{0};
  std::atomic<int> leaving_active{0};
  const RestEvent events[] = {RestEvent::rest(), RestEvent::wake(), RestEvent::suspend(), RestEvent::wake()};
  const int offset = *side == "0" ? 0 : 1;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const EchoStep echo = [&]() -> std::expected<void, std::string> {
        ++echoes;
        // Long enough for a writer elsewhere to move the state meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
      };
      for (int i = 0; i < kRaceEventsPerThread; ++i) {
        auto r = apply_event(perch, events[(2 * t + offset + i) % 4], 1, static_cast<std::uint64_t>(i), echo, [] {});
        ASSERT_TRUE(r) << r.error();
        if (*r && (*r)->from == A) ++leaving_active;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::ofstream(race / ("said-" + *side)) << echoes.load() << ' ' << leaving_active.load();
}

// Two processes, two threads each, on one perch: `<perch>/.rest.lock`
// orders them, so an event that loses to another process's write has run
// no echo, and the echoes of both sides add up to their edges leaving Active.
TEST(ApplyEvent, TwoProcessesOfTwoThreadsEchoOncePerEdgeLeavingActive) {
  TempHome home;
  const auto perch = make_perch("agent-a");
  const fs::path race = home.path() / "race";
  fs::create_directories(race);
  const auto exe = platform::current_exe();
  ASSERT_TRUE(exe);
  std::vector<platform::Child> sides;
  for (int side = 0; side < 2; ++side) {
    platform::Command command{.program = exe->string(),
                              .args = {"--gtest_also_run_disabled_tests",
                                       "--gtest_filter=RestRaceSide.DISABLED_AppliesEventsFromTwoThreads"},
                              .env = {{std::string(kRaceDirEnv), race.string()},
                                      {std::string(kRaceSideEnv), std::to_string(side)}}};
    auto child = platform::Child::spawn(command);
    ASSERT_TRUE(child) << child.error().message;
    sides.push_back(std::move(*child));
  }
  const auto deadline = std::chrono::steady_clock::now() + kiv::testing::kPatience;
  while (!fs::exists(race / "ready-0") || !fs::exists(race / "ready-1")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a side never got ready";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ofstream(race / "go").put('x');
  int echoes = 0;
  int leaving_active = 0;
  for (int side = 0; side < 2; ++side) {
    auto ended = sides[side].wait_for(kiv::testing::kPatience);
    ASSERT_TRUE(ended && *ended) << "side " << side << " did not end";
    EXPECT_EQ((**ended).code, 0) << "side " << side << " failed";
    std::ifstream said(race / ("said-" + std::to_string(side)));
    int side_echoes = -1;
    int side_leaving = -1;
    said >> side_echoes >> side_leaving;
    ASSERT_GE(side_echoes, 0) << "side " << side << " said nothing";
    echoes += side_echoes;
    leaving_active += side_leaving;
  }
  EXPECT_GT(leaving_active, 0);
  EXPECT_EQ(echoes, leaving_active);
  EXPECT_TRUE(stored_rest_state(perch).has_value());
}

TEST(OnRestEvent, ArmsTheGateOnRestAndRunsWakeEffectsOnWake) {
  TempHome home;
  const auto perch = make_perch("agent-a");
  CascadeLog cascade;
  RestEffects effects = cascade.effects();
  std::vector<std::string> resurfaced;
  effects.resurface = [&](store::NotifStore&, std::string_view agent, std::uint64_t, std::uint64_t window) {
    EXPECT_EQ(window, kResurfaceWindowMs);
    resurfaced.emplace_back(agent);
  };
  const auto gate = store::more_done_marker_path("agent-a");

  EXPECT_EQ(on_rest_event("agent-a", RestEvent::rest(), {}, effects), (EdgeReport{A, D, true}));
  EXPECT_TRUE(fs::exists(gate));
  EXPECT_EQ(stored_rest_state(perch), "dormant");
  EXPECT_TRUE(cascade.calls.empty());  // dormancy closes no shell
  EXPECT_TRUE(fs::exists(advertise_now_marker_path()));

  fs::remove(gate);
  cascade.warnings = {"shell x did not bind"};
  EXPECT_EQ(on_rest_event("agent-a", RestEvent::suspend(), {}, effects), (EdgeReport{D, S, false}));
  EXPECT_EQ(on_rest_event("agent-a", RestEvent::wake(), {}, effects), (EdgeReport{S, A, false}));
  EXPECT_FALSE(fs::exists(gate));
  EXPECT_TRUE(fs::exists(home.path() / "identity" / "sync-pull-now"));
  EXPECT_EQ(resurfaced, std::vector<std::string>{"agent-a"});
  EXPECT_EQ(cascade.calls, (std::vector<std::string>{"agent-a:close", "agent-a:relaunch"}));

  EXPECT_FALSE(on_rest_event("../x", RestEvent::wake(), {}, effects));
}

TEST(ApplyAndFollow, AFailedEchoStillClosesTheShellsOfTheWrittenEdge) {
  TempHome home;
  const auto perch = make_perch("agent-a");
  CascadeLog cascade;
  const EchoStep failing = [] { return std::expected<void, std::string>(std::unexpected("echo down")); };
  EXPECT_EQ(apply_and_follow("agent-a", perch, RestEvent::suspend(), {}, failing, cascade.effects()),
            std::unexpected(std::string("transition echo failed (state persisted): echo down")));
  EXPECT_EQ(stored_rest_state(perch), "suspended");
  EXPECT_EQ(cascade.calls, std::vector<std::string>{"agent-a:close"});
}

// A cascade cut short (the process stopped between the edge and its
// cascade) leaves its marker; the live host completes it later, once.
TEST(PendingCascade, AnEdgeMarksItsCascadeUntilItRan) {
  TempHome home;
  const auto perch = make_perch("agent-a");
  CascadeLog cascade;
  // The edge alone, as a stop would leave it: persisted, cascade pending.
  EXPECT_EQ(apply_event(perch, RestEvent::suspend(), {}, 1, {}, {}), (EdgeReport{A, S, true}));
  ASSERT_EQ(platform::read_file(pending_cascade_path(perch)).value_or(""), kPendingClose);
  EXPECT_TRUE(complete_pending_cascade("agent-a", perch, cascade.effects()));
  EXPECT_EQ(cascade.calls, std::vector<std::string>{"agent-a:close"});
  EXPECT_FALSE(fs::exists(pending_cascade_path(perch)));
  EXPECT_FALSE(complete_pending_cascade("agent-a", perch, cascade.effects()));

  // An edge that is followed leaves no marker; one that needs no cascade
  // writes none.
  EXPECT_EQ(apply_and_follow("agent-a", perch, RestEvent::wake(), {}, {}, cascade.effects()), (EdgeReport{S, A, false}));
  EXPECT_FALSE(fs::exists(pending_cascade_path(perch)));
  EXPECT_EQ(apply_event(perch, RestEvent::rest(), {}, 2, {}, {}), (EdgeReport{A, D, true}));
  EXPECT_FALSE(fs::exists(pending_cascade_path(perch)));

  // A marker of another kind runs nothing and goes.
  ASSERT_TRUE(platform::write_file_in_place(pending_cascade_path(perch), "other", 0600));
  EXPECT_FALSE(complete_pending_cascade("agent-a", perch, cascade.effects()));
  EXPECT_FALSE(fs::exists(pending_cascade_path(perch)));
  EXPECT_EQ(cascade.calls, (std::vector<std::string>{"agent-a:close", "agent-a:relaunch"}));
}

}  // namespace
}  // namespace kiv::lifecycle
