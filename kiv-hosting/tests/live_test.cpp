/*
 * Runs the hosting of one live agent against real files, real child processes and a real git store
 * in a temporary home. The tests go from single steps, such as opening the host, a rest edge or
 * one pulse tick, to the pulse loop with its stored time grid, and end with the sign-off after the
 * owning process has died. What ties the steps together is on disk: the stored rest state, the
 * drop files that an echo writes and a tick folds, the echo gate, the ready marker and the
 * deadline file. Most tests therefore set up a perch first and then compare files as well as
 * return values.
 */
#include "kiv/hosting/live.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <thread>

#include "kiv/platform/probes.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/gitrun.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/rest_fixture.hpp"

namespace kiv::hosting {
namespace {

using namespace std::chrono_literals;
using lifecycle::testing::CascadeLog;
using lifecycle::testing::make_perch;
using lifecycle::testing::stored_rest_state;
using kiv::testing::TempHome;

// A file that does not exist reads as an empty string, so a missing file fails the comparison and
// throws nothing.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A live agent "agent-a" whose echo prints `echo_steps` with the test helper.
struct LiveHome {
  // `commune` and `drop` are computed from `home` and must stay below it. `perch` is empty until a
  // test assigns the result of `make_perch`; building a context does not create a perch.
  TempHome home;
  fs::path commune = home.path() / "work" / "commune";
  fs::path drop = commune / "agent-a-commune.md";
  fs::path perch;

  LiveHostContext context(std::string_view echo_steps = "print echoed", lifecycle::DaemonConfig config = {},
                          lifecycle::RestEffects effects = {}) {
    // The test helper plays the harness: what it prints on `echo_steps` ends up in the drop file,
    // and steps such as `exit 3` make the echo fail.
    const std::string helper = kiv::testing::helper_program().string();
    const std::string toml =
        "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
        "[session]\ncommune_dir = \"" + commune.string() + "\"\n"
        "[session.psyche_init]\ncommand = '" + helper + " sleep 1'\n"
        "[session.echo_commune]\ncommand = '" + helper + " " + std::string(echo_steps) + "'\n";
    auto manifest = runtime::Manifest::parse(toml);
    EXPECT_TRUE(manifest) << manifest.error().to_string();
    auto opened = open_live_host(*manifest, "agent-a", config, std::nullopt, std::move(effects));
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }
};

// Replaces the two waits with milliseconds; a test that names only a period gets a crash grace of
// 10 ms along with it.
lifecycle::DaemonConfig with_period(std::chrono::milliseconds period, std::chrono::milliseconds grace = 10ms) {
  lifecycle::DaemonConfig config;
  config.pulse_period = period;
  config.crash_grace = grace;
  return config;
}

TEST(LiveHost, OpensOnlyForAPsycheAndNamesItsTemplateVariables) {
  LiveHome at;
  const auto context = at.context();
  EXPECT_EQ(context.commune_dir, at.commune);
  EXPECT_EQ(live_template_vars(context, "s1"), (runtime::Variables{{"id", "agent-a"}, {"session_id", "s1"}}));
  // Without a session the variable is left out altogether and not set to an empty text.
  EXPECT_EQ(live_template_vars(context, std::nullopt), (runtime::Variables{{"id", "agent-a"}}));
  EXPECT_EQ(started_stamp(0), "epoch-ms:0");
  auto bare = runtime::Manifest::parse(
      "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n");
  ASSERT_TRUE(bare);
  // This manifest has no `[session]` part and so no psyche to start, which is why opening is
  // refused.
  EXPECT_FALSE(open_live_host(*bare, "agent-a", {}, std::nullopt));
}

TEST(LiveRestEvent, RestRunsTheRealEchoOnceSuspendNoneWakeRunsWakeEffects) {
  LiveHome at;
  at.perch = make_perch("agent-a");
  CascadeLog cascade;
  const auto context = at.context("print echoed", {}, cascade.effects());

  // The last field of the report says whether the echo ran. Going from active to dormant runs it;
  // the later step from dormant to suspended does not, as the agent has already been echoed on its
  // way to rest.
  EXPECT_EQ(live_rest_event(context, "s1", lifecycle::RestEvent::rest()), (lifecycle::EdgeReport{lifecycle::RestState::Active, lifecycle::RestState::Dormant, true}));
  EXPECT_TRUE(file_text(at.drop).contains("echoed"));
  // Takes the first drop away, so that one found after the suspend could only come from a second
  // echo.
  fs::remove(at.drop);
  EXPECT_EQ(live_rest_event(context, "s1", lifecycle::RestEvent::suspend()),
            (lifecycle::EdgeReport{lifecycle::RestState::Dormant, lifecycle::RestState::Suspended, false}));
  EXPECT_FALSE(fs::exists(at.drop));
  EXPECT_EQ(live_rest_event(context, "s1", lifecycle::RestEvent::wake()),
            (lifecycle::EdgeReport{lifecycle::RestState::Suspended, lifecycle::RestState::Active, false}));
  EXPECT_TRUE(fs::exists(at.home.path() / "identity" / "sync-pull-now"));
  // Three edges leave exactly two calls behind, a close followed by a relaunch.
  EXPECT_EQ(cascade.calls, (std::vector<std::string>{"agent-a:close", "agent-a:relaunch"}));

  // A failing echo on a suspend edge: the text, the state written, the shells closed.
  const auto failing = at.context("exit 3", {}, cascade.effects());
  cascade.calls.clear();
  // The wake above left the agent active, so this suspend skips the dormant state and needs an
  // echo of its own, unlike the one before. The echo fails, yet the state is already written and
  // the shells are closed: the error reports the lost echo and does not undo the edge.
  auto failed = live_rest_event(failing, "s1", lifecycle::RestEvent::suspend());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("transition echo failed (state persisted): echo-commune exited"))
      << failed.error();
  EXPECT_EQ(stored_rest_state(at.perch), "suspended");
  EXPECT_EQ(cascade.calls, std::vector<std::string>{"agent-a:close"});
}

TEST(PulseTick, StampsOnlyAnActiveSeatAndAutoSuspendsOnTheNodeKnob) {
  LiveHome at;
  at.perch = make_perch("agent-a");
  lifecycle::DaemonConfig config;
  config.auto_suspend_after_ms = 1;
  auto context = at.context("print echoed", config);
  context.commune_dir.reset();  // no drops to fold here

  auto first = pulse_tick(context, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->echoed);
  const auto stamped = store::read_info(at.perch)->last_active_ms;
  ASSERT_TRUE(stamped);

  // The dormant state is written with 1000 as its time, long past for a knob of 1 ms, so the next
  // tick has to suspend the seat.
  ASSERT_TRUE(lifecycle::persist_rest_state(at.perch, lifecycle::RestState::Dormant, 1000));
  ASSERT_TRUE(pulse_tick(context, std::nullopt));
  EXPECT_EQ(store::read_info(at.perch)->last_active_ms, stamped);
  EXPECT_EQ(stored_rest_state(at.perch), "suspended");
  // One more tick on the suspended seat: neither the stamp nor the state may move.
  ASSERT_TRUE(pulse_tick(context, std::nullopt));
  EXPECT_EQ(store::read_info(at.perch)->last_active_ms, stamped);
  EXPECT_EQ(stored_rest_state(at.perch), "suspended");
}

TEST(PulseTick, FoldsACommuneDropAndTakesTheEchoGateOnce) {
  // Folding a drop writes to a git store, so git is set apart from the user's own setup before the
  // agent's home is made.
  kiv::testing::IsolatedGit git;
  LiveHome at;
  at.perch = make_perch("agent-a");
  const auto context = at.context();
  fs::create_directories(at.commune);
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the tick looks for it.
  std::ofstream(at.drop) << "remember the lighthouse\n";

  auto tick = pulse_tick(context, "s1");
  ASSERT_TRUE(tick) << tick.error();
  EXPECT_EQ(tick->folded.size(), 1u);
  EXPECT_FALSE(tick->echoed);
  EXPECT_FALSE(fs::exists(at.drop));

  lifecycle::arm_echo_gate("agent-a");
  auto gated = pulse_tick(context, "s1");
  ASSERT_TRUE(gated) << gated.error();
  EXPECT_TRUE(gated->echoed);
  // The drop still being there shows the order inside a tick: folding is over by the time the echo
  // writes. The next tick folds it and, with the gate used up, does not echo again.
  EXPECT_TRUE(fs::exists(at.drop));  // the echo's drop, folded on the next tick
  auto after = pulse_tick(context, "s1");
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(after->echoed);
  EXPECT_EQ(after->folded.size(), 1u);
}

// A signoff left before the brain died still holds its blocks: hosting the
// agent again folds them into the agent's branch before the sentinel is
// swept; a signoff whose fold fails is left for the ticks.
TEST(SweepStaleSignoff, FoldsTheSignoffBeforeSweepingIt) {
  kiv::testing::IsolatedGit git;
  LiveHome at;
  at.perch = make_perch("agent-a");
  auto context = at.context();
  context.signoff_dir = at.home.path() / "signoff";
  fs::create_directories(*context.signoff_dir);
  const fs::path signoff = *context.signoff_dir / "agent-a-signoff.md";
  std::ofstream(signoff) << "<live-context>the last word</live-context>";
  // Looks for the start of the name, because a failed fold may keep the drop under a name with
  // something added to it.
  const auto kept = [&] {
    bool found = false;
    for (const auto& entry : fs::directory_iterator(*context.signoff_dir)) {
      found = found || entry.path().filename().string().starts_with("agent-a-signoff.md");
    }
    return found;
  };

  // A context store that cannot be opened: the fold fails, the drop is
  // kept (as the ingest's leftover), nothing is swept.
  std::ofstream(at.home.path() / "tracked") << "not a folder";
  ::testing::internal::CaptureStderr();
  // The plain file named `tracked` stands where the store needs a folder, which makes this fold
  // fail.
  sweep_stale_signoff(context);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SIGNOFF_FOLD_FAIL:agent-a:"), std::string::npos) << err;
  EXPECT_EQ(err.find("SIGNOFF_SWEEP"), std::string::npos) << err;
  EXPECT_TRUE(kept());

  // Once the store opens, the block reaches the agent's branch and nothing
  // of the drop is left.
  fs::remove(at.home.path() / "tracked");
  sweep_stale_signoff(context);
  EXPECT_FALSE(kept());
  // Reads the file straight from the agent's branch in the repository, so the check does not
  // depend on a checked-out copy.
  auto head = store::run_git({"--git-dir=" + (at.home.path() / "tracked" / ".seed.git").string(), "show",
                              "a-agent-a:live-context.md"},
                             std::nullopt, std::nullopt);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_NE(head->stdout_text().find("the last word"), std::string::npos) << head->stdout_text();
}

TEST(PulseLoop, TicksOnItsGridUntilStoppedAndWritesTheFileOnce) {
  LiveHome at;
  at.perch = make_perch("agent-a");
  auto context = at.context("print echoed", with_period(15ms));
  context.commune_dir.reset();
  const fs::path file = lifecycle::deadline_path("pulse");

  std::atomic<bool> stop{false};
  int ticks = 0;
  std::vector<std::string> seen;
  // The callback runs after a tick on this same thread, so the counter and the list need no lock.
  // It reads the deadline file at four ticks; four equal texts show that the loop writes the file
  // at its start and not per tick.
  pulse_loop(context, std::nullopt, stop, lifecycle::AnchorStart::Cold, [&](const PulseOutcome&) {
    seen.push_back(file_text(file));
    if (++ticks == 4) stop = true;
  });
  EXPECT_EQ(ticks, 4);
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& text : seen) EXPECT_EQ(text, seen.front());
  const auto cold = lifecycle::read_deadline_anchor(file);
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->interval_ms, 15u);

  // Update keeps the phase; a crash start later re-bases it.
  stop = false;
  ticks = 0;
  // Ends a run after its first tick, which is enough here: the anchor is settled before the loop
  // begins to tick.
  const auto stop_at_first = [&](const PulseOutcome&) { stop = true; };
  pulse_loop(context, std::nullopt, stop, lifecycle::AnchorStart::Update, stop_at_first);
  EXPECT_EQ(lifecycle::read_deadline_anchor(file)->anchor_ms, cold->anchor_ms);
  // Lets the clock move on, so that an anchor taken anew is strictly greater than the cold one.
  std::this_thread::sleep_for(6ms);
  stop = false;
  pulse_loop(context, std::nullopt, stop, lifecycle::AnchorStart::Crash, stop_at_first);
  EXPECT_GT(lifecycle::read_deadline_anchor(file)->anchor_ms, cold->anchor_ms);

  // Stopped before it starts: the file is written, nothing ticks.
  fs::remove(file);
  // `stop` is still true from the run before, and here it is left that way on purpose.
  int late = 0;
  pulse_loop(context, std::nullopt, stop, lifecycle::AnchorStart::Cold, [&](const PulseOutcome&) { ++late; });
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(fs::exists(file));

  // A thread body stops within its slices.
  std::atomic<bool> stop_thread{false};
  // `std::thread` copies its arguments, so the context becomes the thread's own while `std::cref`
  // keeps the stop flag shared. The flag must outlive the thread, which the join below ensures.
  std::thread body(pulse_thread_body, context, std::optional<std::string>("sess-9"), std::cref(stop_thread),
                   lifecycle::AnchorStart::Cold);
  std::this_thread::sleep_for(40ms);
  stop_thread = true;
  body.join();
  EXPECT_TRUE(fs::exists(at.home.path() / "deadline-sess-9.json"));
}

TEST(PulseLoop, AZeroPeriodOrAnUnsavedGridStillStepsFiveSeconds) {
  LiveHome at;
  auto context = at.context("print echoed", with_period(0ms));
  // A period of 0 would leave no step between two ticks, so the grid falls back to 5000 ms.
  EXPECT_EQ(pulse_grid(context, std::nullopt, lifecycle::AnchorStart::Cold).interval_ms, 5000u);
  EXPECT_EQ(pulse_schedule_key(std::string()), "pulse");
  EXPECT_EQ(pulse_schedule_key(std::string("s")), "s");
  // A session id that cannot name a file runs on a grid kept in memory.
  const auto refused = pulse_grid(context, std::string("../evil"), lifecycle::AnchorStart::Cold);
  EXPECT_EQ(refused.interval_ms, 5000u);
  EXPECT_FALSE(fs::exists(at.home.path().parent_path() / "evil.json"));

  context.config.pulse_period = 7ms;
  fs::remove_all(at.home.path());
  // With a plain file in place of the home folder nothing can be stored. The grid must still come
  // back with the period asked for, 7 ms, and the fallback for 0 must work as before.
  std::ofstream(at.home.path()) << "not a folder";
  const auto unsaved = pulse_grid(context, std::nullopt, lifecycle::AnchorStart::Cold);
  EXPECT_EQ(unsaved.interval_ms, 7u);
  context.config.pulse_period = 0ms;
  EXPECT_EQ(pulse_grid(context, std::nullopt, lifecycle::AnchorStart::Cold).interval_ms, 5000u);
  // Turns the path back into a folder, as the temporary home is still in use until the test ends.
  fs::remove(at.home.path());
  fs::create_directories(at.home.path());
}

// The loop waits on the steady clock: a wall clock stepped back an hour, or
// a stored anchor a day or nearly 2^64 ms ahead, neither freezes the pulse
// nor makes it spin. Each case ticks three times within a bounded wait.
TEST(PulseLoop, KeepsTimeWhenTheWallClockJumps) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> stored_anchor;  // written before an Update start
    std::chrono::milliseconds step_after_first;   // the wall clock's jump after the first tick
  };
  const std::uint64_t now = platform::now_ms();
  // The day is 24 * 60 * 60 * 1000 = 86,400,000 ms. The last anchor is 2^64 - 1 - 615 = 2^64 -
  // 616, so close to the top that adding a few periods of 15 ms would wrap around past zero.
  const Case cases[] = {
      {"wall clock stepped back 1 h", std::nullopt, -std::chrono::hours(1)},
      {"anchor 1 day ahead", now + 86'400'000, 0ms},
      {"anchor at 2^64 - 616", std::numeric_limits<std::uint64_t>::max() - 615, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveHome at;
    at.perch = make_perch("agent-a");
    auto context = at.context("print echoed", with_period(15ms));
    context.commune_dir.reset();
    const std::string session = "sess-jump";
    if (c.stored_anchor) {
      // The anchor has to be on disk before the loop starts, and the start has to be `Update`, the
      // kind that keeps a stored grid.
      ASSERT_TRUE(lifecycle::write_deadline_anchor(lifecycle::deadline_path(session),
                                                   lifecycle::DeadlineAnchor{*c.stored_anchor, 15}));
    }
    platform::ShiftedClock clock;
    std::atomic<bool> stop{false};
    std::atomic<int> ticks{0};
    std::thread loop([&] {
      pulse_loop(context, session, stop,
                 c.stored_anchor ? lifecycle::AnchorStart::Update : lifecycle::AnchorStart::Cold,
                 [&](const PulseOutcome&) {
                   // The clock jumps once, after the first tick, so the second and third have to
                   // come while it is an hour behind. A loop that waited for the wall clock would
                   // miss the limit of ten seconds.
                   if (++ticks == 1) clock.shift(c.step_after_first);
                   if (ticks == 3) stop = true;
                 },
                 clock);
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // Also ends a loop that did not get to three ticks in time; without it the join would hang and
    // the test would never fail.
    stop = true;
    loop.join();
    EXPECT_EQ(ticks.load(), 3);
    // The stored grid is never ahead of the time it was loaded at.
    const auto stored = lifecycle::read_deadline_anchor(lifecycle::deadline_path(session));
    ASSERT_TRUE(stored);
    // Anchors from the future must have been replaced in the file as well, or the next start would
    // meet them again.
    EXPECT_LE(stored->anchor_ms, platform::now_ms());
  }
}

// An echo that fails keeps its request: the gate goes back, the retry waits
// a pulse and then twice as long, and the failure is logged once however
// many ticks fail the same way.
TEST(PulseLoop, AFailingEchoIsRetriedAndLoggedOnce) {
  LiveHome at;
  at.perch = make_perch("agent-a");
  const fs::path runs = at.home.path() / "echo-runs";
  auto context = at.context("print echoed", with_period(15ms));
  // The echo adds a line to `runs` before it exits with 3, so the number of lines is the number of
  // attempts, failed ones included.
  const std::string toml =
      "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
      "[session]\ncommune_dir = \"" + at.commune.string() + "\"\n"
      "[session.psyche_init]\ncommand = '/bin/sh -c \"sleep 1\"'\n"
      "[session.echo_commune]\ncommand = '/bin/sh -c \"echo run >> " + runs.string() + "; exit 3\"'\n";
  auto manifest = runtime::Manifest::parse(toml);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  context = *open_live_host(*manifest, "agent-a", with_period(15ms), std::nullopt);
  lifecycle::arm_echo_gate("agent-a");

  ::testing::internal::CaptureStderr();
  std::atomic<bool> stop{false};
  std::thread loop([&] { pulse_loop(context, std::string("sess-echo"), stop, lifecycle::AnchorStart::Cold); });
  auto run_count = [&] {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  // First run at once, retries after 15 ms and 30 ms: three runs within a
  // bounded wait, while about twenty ticks pass.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (run_count() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // Leaves time for about six more ticks. With waits of 15, 30, 60 and 120 ms the runs fall at
  // about 0, 15, 45, 105 and 225 ms, so only one or two more are due; a run per tick would go past
  // the upper limit checked below.
  std::this_thread::sleep_for(100ms);
  stop = true;
  loop.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(run_count(), 3);
  // Doubling from 15 ms: within ~200 ms at most a handful of runs, not one
  // per tick.
  EXPECT_LE(run_count(), 8);
  // The marker is the armed gate: after a failed run it is put back, so the request outlives the
  // loop.
  EXPECT_TRUE(fs::exists(store::more_done_marker_path("agent-a")));
  std::size_t lines = 0;
  for (std::size_t at_ = err.find("PULSE_TICK_FAIL:agent-a:"); at_ != std::string::npos;
       at_ = err.find("PULSE_TICK_FAIL:agent-a:", at_ + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
}

TEST(PulseSleep, ReturnsAtTheStopFlag) {
  std::atomic<bool> stop{true};
  const auto start = std::chrono::steady_clock::now();
  pulse_sleep(10s, stop);
  // The flag is set before the call. Half of the ten seconds is a wide limit that a slow machine
  // keeps too, while a sleep that ignored the flag would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(OwnerGone, RecordAndParentDecide) {
  LiveHome at;
  const auto context = at.context();
  EXPECT_TRUE(owner_gone(context));  // no record
  make_perch("agent-a");
  EXPECT_TRUE(owner_gone(context));  // no parent_pid
  make_perch("agent-a", platform::current_pid());
  EXPECT_FALSE(owner_gone(context));
  // A process id far above those that systems hand out in practice, so it stands for an owner that
  // is no longer running. The line before uses the test's own id as one that surely is.
  make_perch("agent-a", 2000000000u);
  EXPECT_TRUE(owner_gone(context));
}

TEST(CrashSignoff, EchoesFirstAndTearsDownOnlyAGoneOwner) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> parent;  // the owner at the recheck
    std::optional<std::string> session;
    bool ready;
    std::string_view echo;
    std::expected<SignoffOutcome, std::string> want;
    bool ready_after;
    bool drop_after;
  };
  // The first flag of the outcome says that the echo ran, the second that the agent was torn down.
  // An owner that is back at the recheck keeps its ready marker although the echo has already run.
  // Without a session there is nothing to echo, but the teardown still happens. A failed echo
  // returns an error, and the marker is gone all the same, so the failure does not hold up the
  // teardown.
  const Case cases[] = {
      {"gone", {}, "s1", true, "print bye", SignoffOutcome{true, true}, false, true},
      {"back", platform::current_pid(), "s1", true, "print bye", SignoffOutcome{true, false}, true, true},
      {"no session", {}, std::nullopt, true, "print bye", SignoffOutcome{false, true}, false, false},
      {"no ready marker", {}, "s1", false, "print bye", SignoffOutcome{true, true}, false, true},
      {"echo fails", {}, "s1", true, "exit 2",
       std::unexpected(std::string("echo failed during signoff: echo-commune exited Some(2): ")), false, false},
  };
  for (const Case& c : cases) {
    LiveHome at;
    // `std::nullopt` writes a record without a parent, which counts as an owner that is gone.
    at.perch = make_perch("agent-a", c.parent);
    const auto ready = store::ready_marker_path("agent-a");
    if (c.ready) std::ofstream(ready) << "";
    const auto context = at.context(c.echo, with_period(10ms));
    EXPECT_EQ(crash_signoff(context, c.session), c.want) << c.name;
    EXPECT_EQ(fs::exists(ready), c.ready_after) << c.name;
    EXPECT_EQ(fs::exists(at.drop), c.drop_after) << c.name;
  }
}

TEST(OrphanWatch, SignsOffADeadOwnerAndNothingWhenStopped) {
  LiveHome at;
  at.perch = make_perch("agent-a");
  const auto ready = store::ready_marker_path("agent-a");
  std::ofstream(ready) << "";
  const auto context = at.context("print bye", with_period(10ms));

  std::atomic<bool> stop{true};
  // With the flag set and a living owner the watch returns without a value and must leave the
  // ready marker alone.
  EXPECT_FALSE(orphan_watch(context, "s1", platform::current_pid(), stop).has_value());
  EXPECT_TRUE(fs::exists(ready));

  stop = false;
  // The watched process does not exist and the perch names no parent either, so the owner is gone
  // both for the watch and for the recheck during the sign-off.
  auto signed_off = orphan_watch(context, "s1", 2000000000u, stop);
  ASSERT_TRUE(signed_off);
  EXPECT_EQ(*signed_off, (SignoffOutcome{true, true}));
  EXPECT_FALSE(fs::exists(ready));
}

}  // namespace
}  // namespace kiv::hosting
