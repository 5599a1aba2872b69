/*
 * Checks the supervision loop and its rules for arguments, back-off, exit texts and trials without
 * starting a process. World plays the environment and supplies the children and the clock:
 * supervise_brain calls its spawn function, and each child follows a ChildPlan and writes the
 * stamp that World then reports. In the loop tests time moves when the code sleeps, so waits of
 * minutes take no real time and can be added up exactly. Spawns, kills, waits, releases and record
 * changes go into one list, which shows their order. A test fills in plan, record and
 * stop_at_spawn before run(), because the loop goes on until stop is set.
 */
#include "kiv/brain/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <tuple>

namespace kiv::brain {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- the small rules ---------------------------------------------------------------------------

TEST(StartReason, ArgumentsRoundTripAndUnknownTextsReadCold) {
  for (auto reason : {StartReason::Cold, StartReason::Crash, StartReason::Update}) {
    EXPECT_EQ(StartReason::from_arg(StartReason(reason).as_arg()), reason);
  }
  struct Case {
    std::string_view text;
    StartReason reason;
  };
  // The match is exact. Another case, a leading blank or a trailing newline makes the text
  // unknown, and an unknown text reads as Cold instead of being an error.
  const Case cases[] = {
      {"cold", StartReason::Cold},        {"crash", StartReason::Crash},
      {"update", StartReason::Update},    {"some-future-reason", StartReason::Cold},
      {"Crash", StartReason::Cold},       {"UPDATE", StartReason::Cold},
      {" update", StartReason::Cold},     {"crash\n", StartReason::Cold},
      {"", StartReason::Cold},
  };
  for (const auto& c : cases) EXPECT_EQ(StartReason::from_arg(c.text), c.reason) << c.text;

  std::ostringstream names;
  names << StartReason(StartReason::Cold) << StartReason(StartReason::Crash)
        << StartReason(StartReason::Update);
  EXPECT_EQ(names.str(), "ColdCrashUpdate");
  EXPECT_EQ(StartReason(), StartReason::Cold);
}

// The largest generation shows that the number is printed as unsigned; through a signed 64-bit
// type it would come out as -1.
TEST(BrainChildArgs, GenerationInDecimalAndReasonArgument) {
  EXPECT_THAT(brain_child_args(7, StartReason::Update),
              ElementsAre("daemon", "brain", "--generation", "7", "--start-reason", "update"));
  EXPECT_THAT(brain_child_args(0, StartReason::Cold),
              ElementsAre("daemon", "brain", "--generation", "0", "--start-reason", "cold"));
  EXPECT_THAT(brain_child_args(UINT64_MAX, StartReason::Crash),
              ElementsAre("daemon", "brain", "--generation", "18446744073709551615",
                          "--start-reason", "crash"));
}

// The result is twice the current wait, capped at 60 s, or the floor if the child ran for 30 s or
// more. With a floor of 2 s, 40 s becomes 60 s and not 80 s; 8 s becomes 16 s after a run of 29999
// ms, but 2 s after a run of 30 s.
TEST(NextBackoff, DoublesUpToTheCapAndResetsAfterAHealthyRun) {
  struct Case {
    Duration current, ran, floor, result;
  };
  // Half the maximum plus 1 ns is the smallest wait whose double no longer fits. It must end at
  // the cap, not at a negative wait. A floor of zero stays zero, since doubling does not change
  // it.
  const Case cases[] = {
      {2s, 1ms, 2s, 4s},
      {4s, 1ms, 2s, 8s},
      {40s, 1ms, 2s, 60s},
      {60s, 1ms, 2s, 60s},
      {8s, 30s, 2s, 2s},         // exactly 30 s counts as healthy
      {8s, 29999ms, 2s, 16s},
      {8s, 1h, 2s, 2s},
      {90s, 31s, 90s, 90s},      // a floor above the cap is returned unchanged by the reset
      {90s, 1ms, 90s, 60s},      // ... but doubling is capped
      {Duration::max(), 0s, 2s, 60s},  // doubling saturates instead of wrapping
      {Duration::max() / 2 + 1ns, 0s, 2s, 60s},
      {0s, 0s, 0s, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_backoff(c.current, c.ran, c.floor), c.result)
        << c.current.count() << " " << c.ran.count() << " " << c.floor.count();
  }
}

TEST(ConsumerGate, OnlyWithNetworkingAndNotYetStarted) {
  EXPECT_FALSE(consumer_gate(false, false));
  EXPECT_FALSE(consumer_gate(false, true));
  EXPECT_TRUE(consumer_gate(true, false));
  EXPECT_FALSE(consumer_gate(true, true));
}

// The top bit of the code decides the form: 0x7fffffff is the last code printed in decimal and
// 0x80000000 the first in hex. A child ended by a signal has its signal number shown instead of a
// code.
TEST(ExitStatusText, DecimalCodesHexForTheTopBitAndSignals) {
  struct Case {
    BrainExit exit;
    std::string text;
  };
  const Case cases[] = {
      {{.code = 0}, "exit code: 0"},
      {{.code = 3}, "exit code: 3"},
      {{.code = 0x7fffffffu}, "exit code: 2147483647"},
      {{.code = 0x80000000u}, "exit code: 0x80000000"},
      {{.code = 0xc0000005u}, "exit code: 0xc0000005"},
      {{.signal = 9}, "signal: 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.exit), c.text);
}

// A clock that moves only when the code under test sleeps, and records it.
struct FakeTime {
  // Starts at the clock's epoch, so the time since the epoch is the sum of the sleeps.
  std::chrono::steady_clock::time_point now{};
  std::vector<Duration> sleeps;
  std::vector<std::string> lines;
  // Runs after the sleep was recorded and the time moved on, so a hook that reads sleeps.size()
  // already counts the current slice.
  std::function<void()> on_sleep;

  // The functions in the returned clock point back to this object, so it must outlive the clock
  // and stay where it is while the clock is in use.
  SupervisorClock clock() {
    return SupervisorClock{
        .now = [this] { return now; },
        .sleep =
            [this](Duration d) {
              sleeps.push_back(d);
              now += d;
              if (on_sleep) on_sleep();
            },
        .log = [this](std::string_view line) { lines.emplace_back(line); },
    };
  }
};

// A long wait is cut into slices so that a stop is noticed within 200 ms; the last slice is what
// remains, 450 = 200 + 200 + 50.
TEST(SleepWithStop, SlicesOf200msAndStopsBeforeASlice) {
  std::atomic<bool> stop{false};
  FakeTime time;
  sleep_with_stop(450ms, stop, time.clock());
  EXPECT_THAT(time.sleeps, ElementsAre(200ms, 200ms, 50ms));

  time.sleeps.clear();
  sleep_with_stop(0ms, stop, time.clock());
  EXPECT_TRUE(time.sleeps.empty());

  stop = true;
  sleep_with_stop(60s, stop, time.clock());
  EXPECT_TRUE(time.sleeps.empty());

  // A stop raised during the sleep ends it before the next slice.
  stop = false;
  // The flag goes up within the second slice. That slice is completed, and the check before the
  // third ends the wait, so 59.6 s of the 60 s are not slept.
  time.on_sleep = [&] {
    if (time.sleeps.size() == 2) stop = true;
  };
  sleep_with_stop(60s, stop, time.clock());
  EXPECT_THAT(time.sleeps, ElementsAre(200ms, 200ms));

  // The real sleeper really sleeps, and a stop set beforehand skips it.
  std::atomic<bool> set{true};
  const auto before = std::chrono::steady_clock::now();
  // No clock is passed, so the default one is used. Ten minutes are asked for, and the limit of
  // one minute below would catch a sleep that ignores the flag.
  sleep_with_stop(10min, set);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1min);
}

// ---- fakes for the loop ------------------------------------------------------------------------

// How one spawned child behaves.
struct ChildPlan {
  // The spawn function then returns an error and no child object exists, so the rest of the plan
  // has no effect and no release is recorded.
  bool fails_to_start = false;
  // With 0 the first poll already reports the end, with 1 the second does.
  int runs_for_polls = -1;      // polls answered "running" before it ends; -1: until killed
  bool poll_fails = false;      // every status query fails
  // Polls count from 1, so 0 matches none of them and is handled when the child is made. The
  // default of -1 means no stamp at all.
  int stamps_at_poll = -1;      // writes the stamp at this poll (0: at start)
  // A value here imitates a stamp left by another brain, which must not count for this one.
  std::optional<std::uint64_t> stamps_generation{};  // the generation stamped; none: its own
  // Without a value the stamp carries no hash, and the bytes of the candidate cannot be verified.
  std::optional<std::string> exe_hash{};  // the hash it stamps
};

// The world one supervisor runs in: its children, its environment, its
// clock, and an ordered record of everything that happened.
class World final : public SupervisorEnv {
 public:
  // The arguments of one call to the spawn function, kept for failed starts too. The stream
  // operator lets a failed comparison print them, with "-" for no rollback binary.
  struct Spawn {
    std::uint64_t generation;
    StartReason reason;
    std::optional<fs::path> rollback_exe;
    friend bool operator==(const Spawn&, const Spawn&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Spawn& s) {
      return out << "(" << s.generation << ", " << s.reason << ", "
                 << (s.rollback_exe ? s.rollback_exe->string() : "-") << ")";
    }
  };

  // Children and environment write to the same list, so a test can check, for instance, that a
  // release came before the next spawn.
  std::vector<std::string> events;
  std::vector<Spawn> spawns;
  FakeTime time;
  std::atomic<bool> stop{false};
  RestartHandle restart = std::make_shared<std::atomic<bool>>(false);

  // What the environment answers when asked. The record changes through promote and rollback, the
  // stamp through a child's stamp() and clear_ready(), and the artifact hash stays as the test set
  // it.
  std::optional<store::AppliedRecord> record;
  std::optional<std::uint64_t> stamp_generation;
  std::optional<std::string> stamp_hash;
  std::optional<std::string> artifact;
  int promotions = 0;
  int rollbacks = 0;
  int clears = 0;

  // The index counts calls to the spawn function from 0, failed starts included.
  std::function<ChildPlan(std::size_t index)> plan = [](std::size_t) { return ChildPlan{}; };
  // The flag is raised while that spawn is still under way. The last child is therefore made as
  // usual, unless its plan fails, and then ended by the stop.
  std::size_t stop_at_spawn = 8;  // the stop flag is set when this many children were started
  // Receives the poll count of the child being asked, which begins at 1 again for each child. A
  // hook meant for one child must also look at spawns.size().
  std::function<void(std::size_t polls)> on_poll;

  // Runs the loop to its end with this object as the environment. It replaces time.on_sleep, so a
  // test must set World's own on_sleep. The guard turns a loop that does not end into a failure:
  // 100,000 slices of 200 ms are more than five hours of fake time.
  void run(Duration floor = 2s, Duration trial_timeout = 10s) {
    time.on_sleep = [this] {
      if (time.sleeps.size() > 100'000) {
        ADD_FAILURE() << "the loop does not end";
        stop = true;
      }
      if (on_sleep) on_sleep();
    };
    supervise_brain(stop, restart, {.floor = floor, .trial_timeout = trial_timeout}, *this,
                    spawn_fn(), time.clock());
  }
  std::function<void()> on_sleep;

  // Events of one kind ("spawn", "kill", ...), in order.
  std::vector<std::string> only(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.starts_with(kind)) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> lines_with(std::string_view tag) const {
    std::vector<std::string> out;
    for (const auto& l : time.lines) {
      if (l.find(tag) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Gives the first match. Without one the check fails and the result is events.size(), so a
  // comparison made with it says nothing more.
  std::size_t index_of(std::string_view event) const {
    auto it = std::find(events.begin(), events.end(), event);
    EXPECT_NE(it, events.end()) << "no event " << event;
    return static_cast<std::size_t>(it - events.begin());
  }

  // ---- SupervisorEnv
  std::optional<store::AppliedRecord> applied_record() override { return record; }
  std::optional<std::uint64_t> ready_generation() override { return stamp_generation; }
  // Generation and hash belong to one stamp, so they go together.
  void clear_ready() override {
    ++clears;
    events.push_back("clear");
    stamp_generation.reset();
    stamp_hash.reset();
  }
  // Acts on each call without comparing versions, unlike the environment over files. A wrong or
  // repeated call by the loop therefore shows up in the counter and the events.
  void promote(std::uint64_t version) override {
    ++promotions;
    events.push_back("promote " + std::to_string(version));
    record = store::Applied{version};
  }
  // Like promote, it takes the call as it comes and leaves a settled record behind, so the loop's
  // next look at the record finds the rollback binary.
  void rollback(std::uint64_t quarantine, std::uint64_t running,
                const fs::path& binary) override {
    ++rollbacks;
    events.push_back("rollback " + std::to_string(quarantine) + " " + std::to_string(running) +
                     " " + binary.string());
    record = store::RolledBack{quarantine, running, binary.string()};
  }
  std::optional<std::string> ready_exe_hash() override { return stamp_hash; }
  // Gives the same hash for whatever version is asked.
  std::optional<std::string> artifact_hash(std::uint64_t) override { return artifact; }

 private:
  class Child final : public BrainChild {
   public:
    // A stamp at poll 0 is written before the spawn function returns, so the loop can find it
    // before its first poll.
    Child(World& world, std::uint64_t generation, ChildPlan plan)
        : world_(world), generation_(generation), plan_(std::move(plan)) {
      if (plan_.stamps_at_poll == 0) stamp();
    }
    // Recording the release in the destructor shows the moment at which the loop lets go of the
    // child.
    ~Child() override { world_.events.push_back("release " + std::to_string(generation_)); }

    // The order decides what a plan can express. The hook and the stamp come first, so a child can
    // stamp in the very poll that reports its end or a failed query. After that a failed query
    // goes before a kill, and a kill before the planned exit with code 1.
    std::expected<std::optional<BrainExit>, std::string> poll() override {
      ++polls_;
      if (world_.on_poll) world_.on_poll(polls_);
      if (plan_.stamps_at_poll == polls_) stamp();
      if (plan_.poll_fails) return std::unexpected(std::string("Bad file descriptor (os error 9)"));
      if (killed_) return BrainExit{.signal = 9};
      if (plan_.runs_for_polls >= 0 && polls_ > plan_.runs_for_polls) return BrainExit{.code = 1};
      return std::optional<BrainExit>{};
    }
    // Sets a mark that a later poll would report as signal 9; the child object lives on until the
    // loop releases it.
    void kill() override {
      killed_ = true;
      world_.events.push_back("kill " + std::to_string(generation_));
    }
    void wait() override { world_.events.push_back("wait " + std::to_string(generation_)); }

   private:
    // Writes straight into World, in the place of the file a real brain would write. A stamp
    // without a hash also removes the hash of the stamp before it.
    void stamp() {
      world_.stamp_generation = plan_.stamps_generation.value_or(generation_);
      world_.stamp_hash = plan_.exe_hash;
    }
    // Children write to World until they are destroyed, so World must outlive them.
    World& world_;
    std::uint64_t generation_;
    ChildPlan plan_;
    int polls_ = 0;
    bool killed_ = false;
  };

public:
  // The call is recorded and the stop flag raised before the plan is asked, so failed starts count
  // towards stop_at_spawn as well.
  SpawnFn spawn_fn() {
    return [this](std::uint64_t generation, StartReason reason,
                  const std::optional<fs::path>& rollback_exe)
               -> std::expected<std::unique_ptr<BrainChild>, std::string> {
      const auto index = spawns.size();
      spawns.push_back({generation, reason, rollback_exe});
      events.push_back("spawn " + std::to_string(generation));
      if (spawns.size() >= stop_at_spawn) stop = true;
      auto child_plan = plan(index);
      if (child_plan.fails_to_start) return std::unexpected(std::string("No such file or directory (os error 2)"));
      return std::make_unique<Child>(*this, generation, std::move(child_plan));
    };
  }
};

using Spawn = World::Spawn;
const StartReason kCold = StartReason::Cold;
const StartReason kCrash = StartReason::Crash;
const StartReason kUpdate = StartReason::Update;

// Such a child reports exit code 1 at its first poll, so watching it takes no fake time.
ChildPlan exits_at_once() { return {.runs_for_polls = 0}; }

// ---- the plain restart loop ------------------------------------------------------------------------

TEST(SuperviseBrain, ImmediateExitsRestartAsCrashesWithDoublingBackoff) {
  World w;
  w.plan = [](std::size_t) { return exits_at_once(); };
  // The first six children exit and are each followed by a back-off. The seventh start raises the
  // stop, which ends the loop.
  w.stop_at_spawn = 7;
  w.run(2s);
  EXPECT_THAT(w.spawns, ElementsAre(Spawn{0, kCold, {}}, Spawn{1, kCrash, {}},
                                    Spawn{2, kCrash, {}}, Spawn{3, kCrash, {}},
                                    Spawn{4, kCrash, {}}, Spawn{5, kCrash, {}},
                                    Spawn{6, kCrash, {}}));
  // The back-off begins at the floor of 2 s and is doubled before each wait, so the first wait is
  // 4 s. After 32 s the double would be 64 s, and the cap makes it 60 s.
  EXPECT_THAT(w.lines_with("BRAIN_RESTART"),
              ElementsAre("BRAIN_RESTART: supervised respawn in 4s",
                          "BRAIN_RESTART: supervised respawn in 8s",
                          "BRAIN_RESTART: supervised respawn in 16s",
                          "BRAIN_RESTART: supervised respawn in 32s",
                          "BRAIN_RESTART: supervised respawn in 60s",
                          "BRAIN_RESTART: supervised respawn in 60s"));
  EXPECT_EQ(w.lines_with("BRAIN_EXIT").size(), 6u);
  EXPECT_EQ(w.time.lines.front(), "BRAIN_EXIT: brain child exited (exit code: 1) \u2014 respawning");
  // The waits are cut into slices of at most 200 ms and add up to the back-offs.
  EXPECT_TRUE(std::ranges::all_of(w.time.sleeps, [](Duration d) { return d <= 200ms; }));
  // The waits come to 180 s, and nothing else has slept.
  EXPECT_EQ(w.time.now - std::chrono::steady_clock::time_point{}, 4s + 8s + 16s + 32s + 60s + 60s);
  // Each exited child was released before the next start; none was killed.
  EXPECT_TRUE(w.only("kill").size() == 1);  // only the last, at the stop
  EXPECT_LT(w.index_of("release 0"), w.index_of("spawn 1"));
  // Without a pending record there is no trial, so the stamp is not cleared and no version is
  // settled.
  EXPECT_EQ(w.rollbacks + w.promotions + w.clears, 0);
}

TEST(SuperviseBrain, SubSecondFloorAndAHealthyRunResetTheBackoff) {
  World w;
  // Short runs, then one of 30 s (150 polls of 200 ms), then short again.
  w.plan = [](std::size_t i) { return i == 2 ? ChildPlan{.runs_for_polls = 150} : exits_at_once(); };
  // The waits are 1 s and 2 s, doubled from 500 ms. The third child then runs for 30 s, which
  // resets the wait to 500 ms, and the last one is 1 s again. The log shows whole seconds, so 500
  // ms reads as 0s.
  w.stop_at_spawn = 5;
  w.run(500ms);
  EXPECT_THAT(w.lines_with("BRAIN_RESTART"),
              ElementsAre("BRAIN_RESTART: supervised respawn in 1s",   // 1 s
                          "BRAIN_RESTART: supervised respawn in 2s",   // 2 s
                          "BRAIN_RESTART: supervised respawn in 0s",   // back to the floor
                          "BRAIN_RESTART: supervised respawn in 1s"));
}

TEST(SuperviseBrain, ARestartRequestCyclesTheBrainAtOnceAsAnUpdate) {
  World w;
  // Two requests raised before the first poll collapse into one restart.
  w.on_poll = [&w](std::size_t polls) {
    // The hook sets the flag twice at the third poll of the first child. The flag holds one
    // request however often it is set.
    if (w.spawns.size() == 1 && polls == 3) {
      *w.restart = true;
      *w.restart = true;
    }
  };
  w.stop_at_spawn = 3;
  // The second child ends by itself after five polls. The third start must then be a crash, so the
  // update reason holds for one start only.
  w.plan = [](std::size_t i) { return i == 1 ? ChildPlan{.runs_for_polls = 5} : ChildPlan{}; };
  w.run(2s);
  EXPECT_THAT(w.spawns,
              ElementsAre(Spawn{0, kCold, {}}, Spawn{1, kUpdate, {}}, Spawn{2, kCrash, {}}));
  EXPECT_THAT(w.lines_with("BRAIN_UPDATE_RESTART"),
              ElementsAre("BRAIN_UPDATE_RESTART: planned restart \u2014 cycling brain onto the "
                          "swapped binary"));
  EXPECT_THAT(w.lines_with("planned update respawn"),
              ElementsAre("BRAIN_RESTART: planned update respawn (generation 1)"));
  // The first child is killed and reaped before the second starts, with no
  // back-off between them: only the watch's own polls slept.
  const auto spawned = w.index_of("spawn 1");
  EXPECT_LT(w.index_of("kill 0"), w.index_of("wait 0"));
  EXPECT_LT(w.index_of("wait 0"), w.index_of("release 0"));
  EXPECT_LT(w.index_of("release 0"), spawned);
  EXPECT_TRUE(w.lines_with("BRAIN_EXIT").size() == 1);  // only the second child's exit
  // The loop has taken the request; a flag left standing would cycle the next child as well.
  EXPECT_FALSE(*w.restart);
}

// A failed start uses up a generation and is followed by the same growing wait as an exit. The
// sixth failure has no restart line, because the stop was raised during that start.
TEST(SuperviseBrain, FailedStartsAdvanceTheGenerationWithBackoff) {
  World w;
  w.plan = [](std::size_t) { return ChildPlan{.fails_to_start = true}; };
  w.stop_at_spawn = 6;
  w.run(2s);
  EXPECT_THAT(w.spawns, ElementsAre(Spawn{0, kCold, {}}, Spawn{1, kCrash, {}},
                                    Spawn{2, kCrash, {}}, Spawn{3, kCrash, {}},
                                    Spawn{4, kCrash, {}}, Spawn{5, kCrash, {}}));
  EXPECT_EQ(w.lines_with("BRAIN_SPAWN_FAIL: No such file or directory (os error 2)").size(), 6u);
  EXPECT_THAT(w.lines_with("BRAIN_RESTART"),
              ElementsAre("BRAIN_RESTART: supervised respawn in 4s",
                          "BRAIN_RESTART: supervised respawn in 8s",
                          "BRAIN_RESTART: supervised respawn in 16s",
                          "BRAIN_RESTART: supervised respawn in 32s",
                          "BRAIN_RESTART: supervised respawn in 60s"));
  // Each wait follows its failure line and its restart line.
  EXPECT_EQ(w.time.lines[0], "BRAIN_SPAWN_FAIL: No such file or directory (os error 2)");
  EXPECT_EQ(w.time.lines[1], "BRAIN_RESTART: supervised respawn in 4s");
}

TEST(SuperviseBrain, AFailedExitQueryCountsAsAnExitWithoutAKill) {
  World w;
  // After the failed query the loop knows nothing about the first child. It lets the child go
  // without a kill or a wait and goes on as after a crash, with a back-off of 4 s.
  w.plan = [](std::size_t i) { return i == 0 ? ChildPlan{.poll_fails = true} : ChildPlan{}; };
  w.stop_at_spawn = 2;
  w.run(2s);
  EXPECT_THAT(w.spawns, ElementsAre(Spawn{0, kCold, {}}, Spawn{1, kCrash, {}}));
  EXPECT_EQ(w.time.lines[0], "BRAIN_WAIT_FAIL: Bad file descriptor (os error 9)");
  EXPECT_EQ(w.time.lines[1], "BRAIN_RESTART: supervised respawn in 4s");
  EXPECT_THAT(w.only("kill"), ElementsAre("kill 1"));  // the first child was only released
  EXPECT_LT(w.index_of("release 0"), w.index_of("spawn 1"));
}

TEST(SuperviseBrain, StopEndsTheRunningChildOrTheBackoffQuietly) {
  {
    // Stop while a child runs: killed, reaped, released; no exit or restart line.
    World w;
    w.stop_at_spawn = 1;
    w.run();
    EXPECT_THAT(w.events, ElementsAre("spawn 0", "kill 0", "wait 0", "release 0"));
    EXPECT_TRUE(w.time.lines.empty());
  }
  {
    // Stop during a back-off of 4 s: over within one 200 ms slice, no further start.
    World w;
    w.plan = [](std::size_t) { return exits_at_once(); };
    w.on_sleep = [&w] {
      // The flag goes up within the third slice, so 600 ms of the 4 s have passed and the fourth
      // slice does not begin.
      if (w.time.sleeps.size() == 3) w.stop = true;
    };
    w.run(2s);
    EXPECT_EQ(w.spawns.size(), 1u);
    EXPECT_THAT(w.time.sleeps, ElementsAre(200ms, 200ms, 200ms));
  }
  {
    // Stop seen right after an exit: the exit line is there, no restart line.
    World w;
    w.plan = [](std::size_t) { return exits_at_once(); };
    // The flag is raised inside the poll that reports the exit, so the loop has an exit to log and
    // a stop to obey at the same time.
    w.on_poll = [&w](std::size_t) { w.stop = true; };
    w.run(2s);
    EXPECT_THAT(w.time.lines,
                ElementsAre("BRAIN_EXIT: brain child exited (exit code: 1) \u2014 respawning"));
    EXPECT_EQ(w.spawns.size(), 1u);
  }
}

// A settled rollback is not a trial: no stamp is cleared and nothing is settled again. The binary
// comes from the record, so a supervisor started after the rollback also uses it, for its first
// start and for the restarts after it.
TEST(SuperviseBrain, ARolledBackRecordRunsTheRollbackBinaryFromTheFirstStart) {
  World w;
  w.record = store::RolledBack{6, 5, "/good/kiv.old-6"};
  w.plan = [](std::size_t) { return exits_at_once(); };
  w.stop_at_spawn = 3;
  w.run();
  const fs::path old = "/good/kiv.old-6";
  EXPECT_THAT(w.spawns,
              ElementsAre(Spawn{0, kCold, old}, Spawn{1, kCrash, old}, Spawn{2, kCrash, old}));
  EXPECT_EQ(w.clears + w.promotions + w.rollbacks, 0);
}

// ---- the trial -------------------------------------------------------------------------------------

const store::AppliedPending kPending8{8, "/good/kiv.old-8", 1234, std::nullopt};
// The path held by kPending8. That record names no prior version, so its rollback goes to v7, one
// below the candidate.
const fs::path kOld8 = "/good/kiv.old-8";

// The stamp has the right generation and its hash equals the artifact's, so the trial ends in a
// promotion and the child runs on.
TEST(UpdateTrial, AReadyCandidateWithMatchingBytesIsPromotedOnce) {
  World w;
  w.record = kPending8;
  w.artifact = "abc";
  // Ready at the second poll; the third child's start is where the test stops.
  w.plan = [](std::size_t i) {
    // The child stamps at its second poll and ends after its fourth. The exit thus falls after the
    // promotion and is an ordinary crash, not a failed trial.
    return i == 0 ? ChildPlan{.runs_for_polls = 4, .stamps_at_poll = 2, .exe_hash = "abc"}
                  : ChildPlan{};
  };
  w.stop_at_spawn = 2;
  w.run(2s);
  EXPECT_EQ(w.promotions, 1);
  EXPECT_EQ(w.rollbacks, 0);
  EXPECT_THAT(w.lines_with("BRAIN_PROMOTED"),
              ElementsAre("BRAIN_PROMOTED: candidate v8 signalled ready (generation 0) \u2014 "
                          "swap accepted"));
  EXPECT_TRUE(w.lines_with("PROMOTE_BYTES_UNVERIFIED").empty());
  // The accepted candidate ran on and was watched; its later exit starts the
  // same executable again without a trial.
  EXPECT_THAT(w.spawns, ElementsAre(Spawn{0, kCold, {}}, Spawn{1, kCrash, {}}));
  // The stamp was cleared before the trial's start; the start after the crash is no trial and does
  // not clear it.
  EXPECT_EQ(w.clears, 1);
  EXPECT_EQ(w.lines_with("BRAIN_EXIT").size(), 1u);
}

TEST(UpdateTrial, ARequestDuringTheTrialIsTakenByTheFirstWatchAfterPromotion) {
  World w;
  w.record = kPending8;
  w.plan = [](std::size_t i) {
    return i == 0 ? ChildPlan{.stamps_at_poll = 2} : ChildPlan{};
  };
  w.on_poll = [&w](std::size_t polls) {
    // Raised at the first poll, before the stamp exists. The trial leaves the flag alone, and the
    // watch after the promotion finds it and cycles the brain as an update.
    if (w.spawns.size() == 1 && polls == 1) *w.restart = true;
  };
  w.stop_at_spawn = 2;
  w.run(2s);
  EXPECT_EQ(w.promotions, 1);
  EXPECT_THAT(w.spawns, ElementsAre(Spawn{0, kCold, {}}, Spawn{1, kUpdate, {}}));
  // If the request were acted on during the trial, the kill would come first and the candidate
  // would be ended before it was judged.
  EXPECT_LT(w.index_of("promote 8"), w.index_of("kill 0"));
}

// A missing hash makes the comparison impossible but does not stop the promotion; a line names the
// hash that is missing. The artifact's hash is looked at first, so it is the one named when both
// are absent.
TEST(UpdateTrial, MissingHashesPromoteAfterTheUnverifiedLine) {
  struct Case {
    std::optional<std::string> artifact, ready;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, "abc", "PROMOTE_BYTES_UNVERIFIED:8:artifact-hash-absent"},
      {"abc", std::nullopt, "PROMOTE_BYTES_UNVERIFIED:8:ready-hash-absent"},
      {std::nullopt, std::nullopt, "PROMOTE_BYTES_UNVERIFIED:8:artifact-hash-absent"},
  };
  for (const auto& c : cases) {
    World w;
    w.record = kPending8;
    w.artifact = c.artifact;
    w.plan = [&c](std::size_t i) {
      return i == 0 ? ChildPlan{.runs_for_polls = 1, .stamps_at_poll = 0, .exe_hash = c.ready}
                    : ChildPlan{};
    };
    w.stop_at_spawn = 2;
    w.run(2s);
    EXPECT_EQ(w.promotions, 1) << c.line;
    EXPECT_EQ(w.rollbacks, 0) << c.line;
    ASSERT_GE(w.time.lines.size(), 2u);
    EXPECT_EQ(w.time.lines[0], c.line);
    EXPECT_THAT(w.time.lines[1], HasSubstr("BRAIN_PROMOTED: candidate v8"));
    // After the crash of the accepted brain: the same executable, no override.
    EXPECT_THAT(w.spawns, ElementsAre(Spawn{0, kCold, {}}, Spawn{1, kCrash, {}})) << c.line;
  }
}

// The candidate stamps its own generation at once but with hash xyz, while the artifact has abc.
// Being ready is not enough when the bytes differ.
TEST(UpdateTrial, WrongBytesAreKilledAndRolledBackOnceWithoutAPause) {
  World w;
  w.record = store::AppliedPending{8, "/good/kiv.old-8", 1234, 5};
  w.artifact = "abc";
  w.plan = [](std::size_t i) {
    return i == 0 ? ChildPlan{.stamps_at_poll = 0, .exe_hash = "xyz"} : ChildPlan{};
  };
  w.stop_at_spawn = 2;
  w.run(2s);
  EXPECT_EQ(w.promotions, 0);
  EXPECT_EQ(w.rollbacks, 1);
  EXPECT_THAT(w.lines_with("BRAIN_PROMOTE_REJECTED"),
              ElementsAre("BRAIN_PROMOTE_REJECTED: candidate v8 ready but running the WRONG bytes "
                          "(generation 0) \u2014 rolling back (KH 6.11)"));
  EXPECT_THAT(w.lines_with("BRAIN_ROLLBACK"),
              ElementsAre("BRAIN_ROLLBACK: update v8 failed readiness \u2014 rolling back to v5 "
                          "(/good/kiv.old-8), quarantining v8"));
  // The candidate is killed and reaped before the record is settled, and released before the
  // rollback binary starts, so the two never run side by side. The clear at the front belongs to
  // the trial's start; the second start has none, as the record is settled by then.
  EXPECT_THAT(w.events, ElementsAre("clear", "spawn 0", "kill 0", "wait 0",
                                    "rollback 8 5 /good/kiv.old-8", "release 0", "spawn 1",
                                    "kill 1", "wait 1", "release 1"));
  EXPECT_THAT(w.spawns, ElementsAre(Spawn{0, kCold, {}}, Spawn{1, kCrash, kOld8}));
  // The stamp was there at the first look, and the rollback binary follows without a back-off.
  EXPECT_TRUE(w.time.sleeps.empty());
}

// A candidate gets three starts. Generations 0 to 2 run the new executable, and after the third
// exit without a stamp the rollback binary takes over from generation 3.
TEST(UpdateTrial, ThreePreReadyExitsRollBackOnce) {
  World w;
  w.record = kPending8;
  w.plan = [](std::size_t) { return exits_at_once(); };
  w.stop_at_spawn = 5;
  w.run(2s);
  EXPECT_THAT(w.spawns, ElementsAre(Spawn{0, kCold, {}}, Spawn{1, kCrash, {}},
                                    Spawn{2, kCrash, {}}, Spawn{3, kCrash, kOld8},
                                    Spawn{4, kCrash, kOld8}));
  // Each of the three trial starts clears the stamp; the two starts of the rollback binary do not.
  EXPECT_EQ(w.clears, 3);
  EXPECT_EQ(w.rollbacks, 1);
  EXPECT_EQ(w.promotions, 0);
  EXPECT_THAT(w.only("rollback"), ElementsAre("rollback 8 7 /good/kiv.old-8"));
  EXPECT_THAT(w.lines_with("BRAIN_TRIAL_EXIT"),
              ElementsAre("BRAIN_TRIAL_EXIT: candidate exited pre-ready (1/3)",
                          "BRAIN_TRIAL_EXIT: candidate exited pre-ready (2/3)",
                          "BRAIN_TRIAL_EXIT: candidate exited pre-ready (3/3)"));
  // Back-off 4 s and 8 s after the first two exits, the floor after the third;
  // the rollback binary's own exit then doubles from the floor again.
  Duration slept{};
  for (auto d : w.time.sleeps) slept += d;
  // Together 18 s of fake time; the exits themselves add nothing, as they come at the first poll.
  EXPECT_EQ(slept, 4s + 8s + 2s + 4s);
  // Only the wait after the rollback binary's own exit prints this line. The waits between trial
  // exits are announced by the lines with the count instead.
  EXPECT_THAT(w.lines_with("BRAIN_RESTART"),
              ElementsAre("BRAIN_RESTART: supervised respawn in 4s"));
  // The rollback follows the third exit and precedes the first start of the rollback binary.
  EXPECT_LT(w.index_of("release 2"), w.index_of("spawn 3"));
  EXPECT_LT(w.index_of("rollback 8 7 /good/kiv.old-8"), w.index_of("spawn 3"));
}

TEST(UpdateTrial, AFailedStartBetweenExitsNeitherCountsNorResets) {
  World w;
  w.record = kPending8;
  // The second start fails. The count is 1 before and after it, so the third exit belongs to the
  // fourth start and the fifth is the rollback binary.
  w.plan = [](std::size_t i) {
    return i == 1 ? ChildPlan{.fails_to_start = true} : exits_at_once();
  };
  w.stop_at_spawn = 5;
  w.run(2s);
  // exit, failed start, exit, exit: the third exit rolls back.
  EXPECT_THAT(w.spawns, ElementsAre(Spawn{0, kCold, {}}, Spawn{1, kCrash, {}},
                                    Spawn{2, kCrash, {}}, Spawn{3, kCrash, {}},
                                    Spawn{4, kCrash, kOld8}));
  EXPECT_EQ(w.clears, 4);  // every pending start clears, the failed one too
  EXPECT_EQ(w.rollbacks, 1);
  EXPECT_THAT(w.lines_with("BRAIN_TRIAL_EXIT").back(), HasSubstr("(3/3)"));
}

// The default plan gives a child that runs until it is killed and never stamps, so only the
// time-out of 1 s can end the trial.
TEST(UpdateTrial, AnUnreadyCandidateIsKilledBeforeTheRollbackBinaryStarts) {
  World w;
  w.record = kPending8;
  w.stop_at_spawn = 2;
  w.run(2s, 1s);
  EXPECT_THAT(w.lines_with("BRAIN_TRIAL_TIMEOUT"),
              ElementsAre("BRAIN_TRIAL_TIMEOUT: candidate alive but never ready \u2014 killing "
                          "before rollback"));
  // The kill and the wait come before the rollback is recorded, and the release before the next
  // spawn. An unready candidate that stayed alive would otherwise run beside the rollback binary.
  EXPECT_THAT(w.events, ElementsAre("clear", "spawn 0", "kill 0", "wait 0",
                                    "rollback 8 7 /good/kiv.old-8", "release 0", "spawn 1",
                                    "kill 1", "wait 1", "release 1"));
  EXPECT_THAT(w.spawns, ElementsAre(Spawn{0, kCold, {}}, Spawn{1, kCrash, kOld8}));
  // Five polls of 200 ms reach the 1 s deadline; no pause before the next start.
  EXPECT_EQ(w.time.sleeps.size(), 5u);
}

// Generation numbers begin at 0 for each supervisor, so a stamp on disk may carry the number of
// the trial by chance. The clear before the start and the comparison of generations guard against
// one false promotion each.
TEST(UpdateTrial, OnlyAStampOfTheTrialsOwnGenerationCounts) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> stamp_before;  // left by an earlier brain
    std::function<ChildPlan(std::size_t)> plan;
    std::size_t stop_at_spawn;
  };
  const Case cases[] = {
      // A new supervisor's first child gets generation 0 again: the stale
      // stamp is cleared before the spawn and the unready candidate times out.
      {"stale stamp of the same generation", 0, [](std::size_t) { return ChildPlan{}; }, 2},
      // The trial of generation 1 (after a failed start) sees only a stamp of 0.
      {"stamp of the generation before", std::nullopt,
       [](std::size_t i) {
         return i == 0 ? ChildPlan{.fails_to_start = true}
                       : ChildPlan{.stamps_at_poll = 0, .stamps_generation = 0};
       },
       3},
  };
  for (const auto& c : cases) {
    World w;
    w.record = kPending8;
    w.stamp_generation = c.stamp_before;
    w.plan = c.plan;
    w.stop_at_spawn = c.stop_at_spawn;
    w.run(2s, 1s);
    EXPECT_EQ(w.promotions, 0) << c.name;
    EXPECT_THAT(w.only("rollback"), ElementsAre("rollback 8 7 /good/kiv.old-8")) << c.name;
    EXPECT_EQ(w.lines_with("BRAIN_TRIAL_TIMEOUT").size(), 1u) << c.name;
    // Generations count from 0, so the last one is stop_at_spawn - 1. That start must already use
    // the rollback binary.
    EXPECT_EQ(w.spawns.back(), (Spawn{c.stop_at_spawn - 1, kCrash, kOld8})) << c.name;
  }
}

// A stop says nothing about the candidate, so the trial is neither a success nor a failure. The
// child is ended, nothing is logged, and the record stays pending, which gives the candidate a new
// trial under the next supervisor.
TEST(UpdateTrial, AStopDuringTheTrialLeavesTheRecordPending) {
  World w;
  w.record = kPending8;
  w.on_poll = [&w](std::size_t polls) {
    if (polls == 3) w.stop = true;
  };
  w.run(2s);
  EXPECT_THAT(w.events, ElementsAre("clear", "spawn 0", "kill 0", "wait 0", "release 0"));
  EXPECT_EQ(w.record, store::AppliedRecord(kPending8));
  EXPECT_TRUE(w.time.lines.empty());
}

// A raised stop goes before a stamp, and a stamp before an exit: a child that stamped and then
// ended still counts as ready. The stamp is looked at before the poll, so one written during the
// third poll is seen after the third sleep.
TEST(WaitForReady, OutcomesInCheckOrder) {
  struct Case {
    std::string name;
    ChildPlan plan;
    Duration timeout;
    bool stop;
    TrialOutcome outcome;
    std::size_t sleeps;
  };
  // The deadline is checked between slices and the slices are not shortened. A time-out of 450 ms
  // therefore ends after three slices, at 600 ms, one of 1 s after five, and one of zero before
  // the first.
  const Case cases[] = {
      {"stop before everything", {.stamps_at_poll = 0}, 10s, true, TrialOutcome::Stopped, 0},
      {"stamped, then ended", {.runs_for_polls = 0, .stamps_at_poll = 0}, 10s, false,
       TrialOutcome::Ready, 0},
      {"stamps at the third poll", {.stamps_at_poll = 3}, 10s, false, TrialOutcome::Ready, 3},
      {"ends at the second poll", {.runs_for_polls = 1}, 10s, false, TrialOutcome::Exited, 1},
      {"query fails", {.poll_fails = true}, 10s, false, TrialOutcome::Exited, 0},
      {"stamp of another generation", {.stamps_at_poll = 0, .stamps_generation = 4}, 1s, false,
       TrialOutcome::TimedOut, 5},
      {"zero time-out", {}, 0s, false, TrialOutcome::TimedOut, 0},
      {"time-out of 450 ms", {}, 450ms, false, TrialOutcome::TimedOut, 3},
  };
  for (const auto& c : cases) {
    World w;
    w.plan = [&c](std::size_t) { return c.plan; };
    // High enough that the spawn below does not raise the stop flag by itself; the case alone
    // decides that.
    w.stop_at_spawn = 100;
    // The child gets generation 3, the same number the wait is asked for, so a stamp without an
    // override counts.
    auto child = w.spawn_fn()(3, kUpdate, std::nullopt);
    ASSERT_TRUE(child.has_value());
    w.stop = c.stop;
    EXPECT_EQ(wait_for_ready(**child, 3, c.timeout, w, w.stop, w.time.clock()), c.outcome)
        << c.name;
    EXPECT_EQ(w.time.sleeps.size(), c.sleeps) << c.name;
    EXPECT_TRUE(std::ranges::all_of(w.time.sleeps, [](Duration d) { return d == 200ms; }));
    EXPECT_EQ(w.lines_with("BRAIN_TRIAL_WAIT_FAIL").size(), c.plan.poll_fails ? 1u : 0u);
    // Ending the candidate after a time-out is left to the caller.
    EXPECT_TRUE(w.only("kill").empty()) << c.name;  // the wait never ends a candidate
  }
}

// The hashes are compared as plain text, so "ABC" and "abc" are a mismatch. The gate itself logs
// when a hash is absent; a mismatch is only returned, and the loop writes the line about it.
TEST(BytesGate, ComparesTheArtifactAndTheStampHashExactly) {
  struct Case {
    std::optional<std::string> ready, artifact;
    BytesGate gate;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"abc", "abc", BytesGate::Match, {}},
      {"abc", "xyz", BytesGate::Mismatch, {}},
      {"ABC", "abc", BytesGate::Mismatch, {}},
      {std::nullopt, "abc", BytesGate::Unverified,
       {"PROMOTE_BYTES_UNVERIFIED:8:ready-hash-absent"}},
      {"abc", std::nullopt, BytesGate::Unverified,
       {"PROMOTE_BYTES_UNVERIFIED:8:artifact-hash-absent"}},
      {std::nullopt, std::nullopt, BytesGate::Unverified,
       {"PROMOTE_BYTES_UNVERIFIED:8:artifact-hash-absent"}},
  };
  for (const auto& c : cases) {
    World w;
    w.stamp_hash = c.ready;
    w.artifact = c.artifact;
    EXPECT_EQ(bytes_gate(w, 8, w.time.clock()), c.gate);
    EXPECT_EQ(w.time.lines, c.lines);
  }
}

// The target is the recorded prior version or, without one, the candidate's version less one. For
// version 0 the target stays 0, where a plain subtraction would wrap to the largest 64-bit number.
// Absent and settled records cause neither a call nor a line.
TEST(RollBackCandidate, OnlyAPendingRecordRollsBack) {
  struct Case {
    std::optional<store::AppliedRecord> record;
    std::vector<std::string> events;
    std::string line;
  };
  const Case cases[] = {
      {store::AppliedPending{8, "/good/kiv.old-8", 1, 5},
       {"rollback 8 5 /good/kiv.old-8"},
       "BRAIN_ROLLBACK: update v8 failed readiness \u2014 rolling back to v5 (/good/kiv.old-8), "
       "quarantining v8"},
      {store::AppliedPending{8, "/good/kiv.old-8", 1, std::nullopt},
       {"rollback 8 7 /good/kiv.old-8"},
       "BRAIN_ROLLBACK: update v8 failed readiness \u2014 rolling back to v7 (/good/kiv.old-8), "
       "quarantining v8"},
      {store::AppliedPending{0, "/k.old-0", 1, std::nullopt},
       {"rollback 0 0 /k.old-0"},
       "BRAIN_ROLLBACK: update v0 failed readiness \u2014 rolling back to v0 (/k.old-0), "
       "quarantining v0"},
      {std::nullopt, {}, ""},
      {store::Applied{8}, {}, ""},
      {store::RolledBack{8, 7, "/good/kiv.old-8"}, {}, ""},
  };
  for (const auto& c : cases) {
    World w;
    roll_back_candidate(w, c.record, w.time.clock());
    EXPECT_EQ(w.events, c.events);
    // An empty text in the table means that nothing may be logged.
    if (c.line.empty()) {
      EXPECT_TRUE(w.time.lines.empty());
    } else {
      EXPECT_THAT(w.time.lines, ElementsAre(c.line));
    }
  }
}

// With InertEnv the loop has no record to act on, so there is no trial and no rollback binary;
// what remains is a restart after each exit.
TEST(InertEnv, MakesAPlainRestarter) {
  InertEnv env;
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> generations;
  FakeTime time;
  World w;  // only for its children
  SpawnFn spawn = [&](std::uint64_t generation, StartReason reason,
                      const std::optional<fs::path>& rollback_exe)
      -> std::expected<std::unique_ptr<BrainChild>, std::string> {
    generations.push_back(generation);
    // The test raises its own flag at the third start. The loop watches this flag and not w.stop,
    // which plays no part here.
    if (generations.size() == 3) stop = true;
    return w.spawn_fn()(generation, reason, rollback_exe);
  };
  w.plan = [](std::size_t) { return exits_at_once(); };
  // The null restart handle must be accepted: such a loop takes no restart requests.
  supervise_brain(stop, nullptr, {.floor = 1s, .trial_timeout = 1s}, env, spawn, time.clock());
  EXPECT_THAT(generations, ElementsAre(0, 1, 2));
  EXPECT_EQ(w.clears, 0);
}

}  // namespace
}  // namespace kiv::brain
