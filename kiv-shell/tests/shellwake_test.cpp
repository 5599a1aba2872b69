/*
 * Tests the watcher that keeps a shell's wake command running while the shell is offline, the
 * sweep that starts and stops such watchers, and the wake itself, which relaunches the shell here
 * or forwards to the node where its owner was last active. The tests use real folders and child
 * processes: scripts report by writing files, and the tests poll for those files, for pid files
 * and for the give-up latch. `Watcher` calls `run_watcher` directly with a counting resolver, so
 * no wake takes place there. `Sweep` sets up a temporary home with an adapter registry, and
 * `Resolve` adds real launches and rest states to it. `Forward` has no local owner at all, just a
 * registry snapshot naming another node and a scripted broker that plays the network.
 */
#include "kiv/shell/shellwake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/base64.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/brain/client.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/lifecycle/presence.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/shell/instance.hpp"
#include "kiv/shell/shellhost.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/net/rest.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/testing/child.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/testing/scripted_broker.hpp"
#include "shell_fixture.hpp"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using namespace kiv::shell::testing;
using Clock = std::chrono::steady_clock;

// Expected log lines below spell these two values out as `a1/TestShell-1`, so a change here has to
// be made there too.
constexpr std::string_view kOwner = "a1";
constexpr std::string_view kShell = "TestShell-1";

// Waits up to 20 s for `done`; true when it came.
template <class F>
bool eventually(F&& done) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return done();
}

// Run with the arguments `sleep 60000` wherever a test needs a child that is still up when the
// test looks at it.
std::string helper() { return kiv::testing::helper_program().string(); }

// `/bin/sh -c script`, the script given its own text.
WakeCommand sh(const std::string& script) { return WakeCommand{{"/bin/sh", "-c", script}, "t"}; }

// Counts newlines, so an unfinished last line does not count yet. A file that cannot be read gives
// 0, which lets a test poll before the script has created it.
std::size_t line_count(const fs::path& file) {
  auto text = platform::read_file(file);
  return text ? static_cast<std::size_t>(std::ranges::count(*text, '\n')) : 0;
}

bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  return std::ranges::find(lines, want) != lines.end();
}

std::size_t lines_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); }));
}

// A resolver that counts its calls and answers `answer`.
struct CountingResolver {
  // Atomic because the watcher, and the resolver with it, runs on a thread of its own in the stop
  // tests.
  std::atomic<int> calls{0};
  std::expected<std::string, std::string> answer = std::string("woken");
  // The returned function holds `this`, so the struct must outlive the watcher that uses it.
  // `answer` is read at the time of the call, so a test may change it between two runs.
  WakeResolver fn() {
    return [this] {
      ++calls;
      return answer;
    };
  }
};

// ---- the watcher ------------------------------------------------------------------------------

TEST(WakerPolicy, BackoffDoublesFromBaseUpToCapWithoutOverflow) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    WakerPolicy policy;
    std::uint32_t n;
    std::uint64_t want;
  };
  // Each policy is base, cap and crash budget. With base 100 and cap 1500, n=4 gives 100 * 2^3 =
  // 800, while n=5 would give 1600 and is cut to 1500. n=0 means no crash yet and no wait.
  const Case cases[] = {
      {{100, 1500, 6}, 0, 0},       {{100, 1500, 6}, 1, 100},   {{100, 1500, 6}, 2, 200},
      {{100, 1500, 6}, 4, 800},     {{100, 1500, 6}, 5, 1500},  {{100, 1500, 6}, 60, 1500},
      {{100, kMax, 6}, 60, 100ull << 20},  // the exponent stops at 20
      {{kMax / 2, kMax, 6}, 3, kMax},      // the product saturates
      {{5000, 40, 6}, 1, 40},              // a base above the cap gives the cap
      {{0, 40, 6}, 7, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.policy.backoff(c.n), c.want) << c.policy.base_ms << " n=" << c.n;
  }
  // Doubling from 1000 would reach 128000 at n=8, so the second value pins the cap of the
  // service's policy at one minute.
  EXPECT_EQ(kServiceWakerPolicy.backoff(1), 1000u);
  EXPECT_EQ(kServiceWakerPolicy.backoff(8), 60'000u);
}

TEST(RenderWakeArgv, FillsTheVariablesWithAFreshTokenEachTime) {
  auto first = render_wake_argv("TestShell-2", "TestShell:waker", "w {id} {adapter_name} {link_token}");
  auto second = render_wake_argv("TestShell-2", "TestShell:waker", "w {id} {adapter_name} {link_token}");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // The template splits into four words, each variable filling one of them; the token in the last
  // word must be the one reported in `link_token`, since that is what the caller hands on.
  ASSERT_EQ(first->argv.size(), 4u);
  EXPECT_EQ(first->argv[0], "w");
  EXPECT_EQ(first->argv[1], "TestShell-2");
  EXPECT_EQ(first->argv[2], "TestShell:waker");
  EXPECT_EQ(first->argv[3], first->link_token);
  EXPECT_TRUE(is_token(first->link_token));
  EXPECT_NE(first->link_token, second->link_token);

  struct Case {
    const char* tmpl;
    std::string want;
  };
  // A template of blanks alone fails with the same text as an empty one. The `<contains ...>`
  // entry is a marker for the loop below, not an expected text.
  const Case failures[] = {
      {"w {nope}", "<contains {nope}>"},
      {" \t ", std::string(kEmptyWakeCommand)},
      {"", std::string(kEmptyWakeCommand)},
  };
  for (const Case& c : failures) {
    auto got = render_wake_argv("s", "a", c.tmpl);
    ASSERT_FALSE(got) << c.tmpl;
    // For an unknown variable the wording is left open: the error just has to quote both the
    // variable and the whole template, so that a reader of the log can find the faulty entry.
    if (c.want.starts_with("<contains ")) {
      EXPECT_NE(got.error().find("{nope}"), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("w {nope}"), std::string::npos) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

// Runs one watcher on one instance folder, without the table and the sweep that normally own it.
class Watcher : public ::testing::Test {
 protected:
  kiv::testing::TempDir dir_{"kiv-wake"};
  // Members are initialised in the order they are declared: this path needs `dir_`, and `folder_`
  // below needs this path.
  fs::path zezava_ = dir_.path() / "zezava";
  fs::path folder_ = make_instance(zezava_, std::string(kOwner), std::string(kShell));
  log::LogCapture log_;
  std::atomic<bool> stop_{false};
  CountingResolver resolver_;

  // Blocks until the watcher ends. A test that calls it directly needs a command that ends the
  // watcher by itself, through exit code 86 or a spent budget; the others run it on a thread and
  // set `stop_`.
  void run(const WakeCommand& command, const WakerPolicy& policy) {
    run_watcher(zezava_, kOwner, kShell, command, policy, stop_, resolver_.fn());
  }
  bool exists(std::string_view name) const { return fs::exists(folder_ / name); }
};

TEST_F(Watcher, CrashExitsRestartUpToTheBudgetThenLatch) {
  struct Case {
    std::uint32_t budget;
    std::size_t starts;
  };
  // The budget is the number of crash-exits in a row at which the watcher gives up. A budget of 0
  // still allows one start, because a crash is counted after the child has run: the log line then
  // speaks of 1 crash-exit.
  for (const Case c : {Case{3, 3}, Case{0, 1}}) {
    // One file per budget, so that the second case does not count the three lines of the first.
    const fs::path starts = dir_.path() / fmt::format("starts-{}", c.budget);
    run(sh(fmt::format("echo x >> '{}'; exit 1", starts.string())), {10, 40, c.budget});
    EXPECT_EQ(line_count(starts), c.starts) << c.budget;
    EXPECT_TRUE(has_line(log_.lines(),
                         fmt::format("WAKER_GAVE_UP:a1/TestShell-1: {} consecutive crash-exits "
                                     "(cleared by the next relink/launch)",
                                     c.starts)))
        << c.budget;
    // The latch outlives the watcher, while the pid file and the identity file beside it must be
    // gone: left behind, they would name a process that has ended.
    EXPECT_TRUE(exists(kWakerGaveUpFile));
    EXPECT_FALSE(exists(kWakerPidFile));
    EXPECT_FALSE(exists(std::string(kWakerPidFile) + std::string(kIdentSuffix)));
    // Rearming removes the latch, and the next case starts from a folder without one.
    rearm_waker(folder_);
    EXPECT_FALSE(exists(kWakerGaveUpFile));
  }
  // Exit code 1 is a crash and not a request to wake, so the resolver is never asked.
  EXPECT_EQ(resolver_.calls, 0);
}

TEST_F(Watcher, ExitCode86ResolvesOnceAndLogsTheResolversText) {
  struct Case {
    std::expected<std::string, std::string> answer;
    std::string line;
  };
  const Case cases[] = {
      {std::string("relaunched pid=7"), "SHELL_WAKE:a1/TestShell-1: relaunched pid=7"},
      {std::unexpected(std::string("launch: no")), "SHELL_WAKE_FAIL:a1/TestShell-1: launch: no"},
  };
  // The script copies the token from its environment into this file, which shows that the child
  // gets it through `KIV_LINK_TOKEN`.
  const fs::path seen = dir_.path() / "seen";
  for (const Case& c : cases) {
    // Both cases share one resolver, so the count has to start from zero again.
    resolver_.calls = 0;
    resolver_.answer = c.answer;
    WakeCommand command = sh(fmt::format("printf %s \"$KIV_LINK_TOKEN\" > '{}'; exit 86", seen.string()));
    // Replaces the fixed "t" that `sh` puts in, so that the file cannot match by accident.
    command.link_token = proto::mint_link_token();
    // The budget would allow three starts, yet `run` returns after a single call of the resolver:
    // exit code 86 ends the watcher whether the wake works or fails.
    run(command, {10, 40, 3});
    EXPECT_EQ(resolver_.calls, 1) << c.line;
    EXPECT_TRUE(has_line(log_.lines(), c.line)) << c.line;
    EXPECT_EQ(platform::read_file(seen).value_or(""), command.link_token);
    EXPECT_FALSE(exists(kWakerPidFile));
    // A failed wake is logged but does not latch, so a later sweep is free to start a new watcher.
    EXPECT_FALSE(exists(kWakerGaveUpFile));
  }
}

TEST_F(Watcher, EmptyArgvAndMissingProgramStartNothingMore) {
  // Kept to show that a watcher with nothing to run leaves the instance record as it was.
  const auto before = platform::read_file(folder_ / "info.json").value_or("<unread>");
  run(WakeCommand{}, {0, 0, 3});
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"WAKER_EMPTY:a1/TestShell-1: empty wake_command"});
  // The one entry is `info.json`: an empty command writes neither a pid file nor a latch.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  EXPECT_EQ(platform::read_file(folder_ / "info.json").value_or(""), before);

  // The budget of 5 and the zero back-off would leave room for more attempts, but a program that
  // cannot be started is reported once and latches at once.
  run(WakeCommand{{(dir_.path() / "no-such-program").string()}, "t"}, {0, 0, 5});
  const auto lines = log_.lines();
  EXPECT_EQ(lines_starting(lines, "WAKER_SPAWN_FAIL:a1/TestShell-1: "), 1u);
  EXPECT_TRUE(lines.back().ends_with(" (giving up)")) << lines.back();
  EXPECT_TRUE(exists(kWakerGaveUpFile));
  EXPECT_FALSE(exists(kWakerPidFile));
  EXPECT_EQ(resolver_.calls, 0);
}

TEST_F(Watcher, StopDuringBackoffReturnsWithoutANewStart) {
  const fs::path starts = dir_.path() / "starts";
  std::thread watcher([&] {
    // A back-off of a full minute, so that the stop has to interrupt the wait and cannot just
    // happen to follow its end.
    run(sh(fmt::format("echo x >> '{}'; exit 1", starts.string())), {60'000, 60'000, 5});
  });
  // The line shows that the child was started. Waiting for the pid file to go as well keeps the
  // stop from landing while the child is still recorded as running.
  ASSERT_TRUE(eventually([&] { return line_count(starts) == 1 && !exists(kWakerPidFile); }));
  const auto stopped_at = Clock::now();
  stop_ = true;
  watcher.join();
  EXPECT_LT(Clock::now() - stopped_at, 10s);  // not the minute of back-off
  EXPECT_EQ(line_count(starts), 1u);
  // A stop is no failure: one crash out of a budget of five must not leave a latch behind.
  EXPECT_FALSE(exists(kWakerGaveUpFile));
  EXPECT_EQ(resolver_.calls, 0);
}

TEST_F(Watcher, StopWhileTheChildRunsResolvesAndCountsNothing) {
  // The child waits for a gate and then exits 86 by itself, or is killed
  // through `waker.pid`, or outlives its `waker.pid` (the folder's files were
  // removed), so that the stop finds nothing to kill and the watcher must end
  // the child itself: either way a stopped watcher neither wakes nor counts.
  enum class Ending { ExitsItself, KilledThroughPidFile, PidFileLost };
  for (const Ending ending : {Ending::ExitsItself, Ending::KilledThroughPidFile, Ending::PidFileLost}) {
    const auto label = static_cast<int>(ending);
    // The flag is still set from the previous round, and a new watcher would see itself stopped
    // from the start.
    stop_ = false;
    const fs::path gate = dir_.path() / fmt::format("gate-{}", label);
    std::thread watcher([&] {
      // With a budget of 1 a single counted exit would latch, so the missing latch checked below
      // proves that the ending was not counted.
      run(sh(fmt::format("while [ ! -e '{}' ]; do sleep 0.02; done; exit 86", gate.string())),
          {0, 0, 1});
    });
    ASSERT_TRUE(eventually([&] { return known_process(folder_, kWakerPidFile).has_value(); }));
    // Copied now, because one ending removes the pid file and the others end with it gone; the
    // check after the join still needs the pid.
    const auto child = *known_process(folder_, kWakerPidFile);
    switch (ending) {
      case Ending::ExitsItself:
        // The stop must be set before the gate opens. The other way round, the child could exit
        // with 86 before the watcher knows of the stop, and the resolver would rightly be called.
        stop_ = true;
        std::ofstream{gate};
        break;
      case Ending::KilledThroughPidFile:
        stop_ = true;
        kill_waker(folder_);
        break;
      case Ending::PidFileLost:
        // The gate of this round is never opened and the pid file is gone before the stop, so
        // nothing but the watcher itself can end the child.
        remove_pid_file(folder_, kWakerPidFile);
        stop_ = true;
        kill_waker(folder_);  // finds nothing
        break;
    }
    watcher.join();
    // Checked right after the join without polling: the watcher may not return before its child
    // has ended.
    EXPECT_FALSE(platform::pid_alive(child.pid)) << label;
    EXPECT_EQ(resolver_.calls, 0) << label;
    EXPECT_FALSE(exists(kWakerGaveUpFile)) << label;
    EXPECT_FALSE(exists(kWakerPidFile)) << label;
    EXPECT_TRUE(log_.lines().empty()) << label;
  }
}

// ---- the sweep --------------------------------------------------------------------------------

// A home folder with a perch for the owner and a registry of shell adapters.
class Sweep : public ::testing::Test {
 protected:
  // Has to come first: the folders below come from functions without arguments, which find the
  // temporary home only once it is set up.
  kiv::testing::TempHome home_;
  fs::path zezava_ = store::zezava_dir();
  fs::path registry_ = store::adapters_dir();
  fs::path sources_ = home_.path() / "sources";
  std::shared_ptr<WakeWatchers> table_ = WakeWatchers::create();
  log::LogCapture log_;

  void SetUp() override { make_perch(zezava_, std::string(kOwner)); }
  // Ends the watchers a test leaves running, and their children, before the members are destroyed
  // and the temporary home with them.
  void TearDown() override { table_->stop_all(zezava_); }

  // `shell_keys` go into the manifest's shell section. `extra` is appended behind the finished
  // manifest and can therefore open tables of its own, such as a profile.
  void add_adapter(const std::string& name, const std::string& shell_keys,
                   const std::string& extra = "") {
    register_manifest(registry_, sources_, name, shell_manifest(name, shell_keys) + extra);
  }
  // Reads the registry anew on each call, so adapters added between two sweeps are seen. The
  // policy keeps back-offs at 10 to 40 ms and gives up at the third crash in a row.
  void sweep() {
    const auto adapters = runtime::list_active(registry_);
    reconcile(zezava_, adapters, registry_, *table_, {10, 40, 3});
  }
  // Changes the stored record as the shell's launch or exit would, leaving the other fields as
  // read. The next sweep goes by this status.
  static void set_status(const fs::path& folder, std::string_view status) {
    auto record = store::read_shell_info(folder);
    ASSERT_TRUE(record);
    record->status = std::string(status);
    ASSERT_TRUE(store::save_shell_info(folder, *record));
  }
};

TEST_F(Sweep, KeepsOneWatcherPerOfflineInstanceAndStopsTheRest) {
  add_adapter("TestShell", fmt::format("spawn = \"{0} sleep 60000\"\nwake_command = \"{0} sleep 60000\"\n",
                                       helper()));
  const auto folder = make_instance(zezava_, std::string(kOwner), std::string(kShell));
  sweep();
  EXPECT_EQ(table_->count(), 1u);
  std::optional<KnownProcess> child;
  // The predicate stores what it found, so `child` holds the process of the successful poll and
  // needs no second look-up.
  ASSERT_TRUE(eventually([&] { return (child = known_process(folder, kWakerPidFile)).has_value(); }));
  EXPECT_TRUE(alive(child->pid));
  // Its own process group, its streams on the null device.
  const auto entry = kiv::testing::proc_entry(child->pid);
  ASSERT_TRUE(entry);
  // A process whose group id equals its own pid leads a group of its own. A signal to the group
  // then reaches the wake command and its children, but not the process that started it.
  EXPECT_EQ(entry->pgrp, static_cast<long>(child->pid));
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/1", child->pid)), "/dev/null");

  sweep();
  EXPECT_EQ(table_->count(), 1u);
  // An equal pid shows that the second sweep neither restarted the watcher nor put another beside
  // it.
  EXPECT_EQ(known_process(folder, kWakerPidFile)->pid, child->pid);  // the same child

  set_status(folder, store::kShellOnline);
  sweep();
  // No polling here: the sweep that finds the instance online stops the watcher and returns once
  // the child and its pid file are gone.
  EXPECT_EQ(table_->count(), 0u);
  EXPECT_FALSE(alive(child->pid));
  EXPECT_FALSE(fs::exists(folder / kWakerPidFile));

  set_status(folder, store::kShellOffline);
  // The shell is offline again and would get a watcher, but for the latch. The file is empty, as
  // its presence alone counts.
  ASSERT_TRUE(platform::write_file_in_place(folder / kWakerGaveUpFile, "", 0600));
  sweep();
  EXPECT_EQ(table_->count(), 0u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Sweep, RetiresALeftoverWakeChildBeforeItStartsAWatcher) {
  add_adapter("TestShell", fmt::format("spawn = \"x\"\nwake_command = \"{} sleep 60000\"\n", helper()));
  const auto folder = make_instance(zezava_, std::string(kOwner), std::string(kShell));
  // A wake child left running by a daemon that ended.
  auto leftover = kiv::testing::spawn_child(helper(), {"sleep", "60000"});
  ASSERT_TRUE(leftover);
  // The pid file is the sole trace of the old child, since the table of this sweep is new and
  // knows no watcher for the instance.
  ASSERT_TRUE(write_pid_file(folder, kWakerPidFile, leftover->pid()));
  sweep();
  // Minus nine stands for death by SIGKILL: the leftover was killed and did not end by itself.
  EXPECT_EQ(kiv::testing::wait_code(*leftover), -9);
  // The new watcher records its child under the same file name, so the test waits for an entry and
  // then compares pids to tell the two apart.
  ASSERT_TRUE(eventually([&] { return known_process(folder, kWakerPidFile).has_value(); }));
  EXPECT_NE(known_process(folder, kWakerPidFile)->pid, leftover->pid());
  EXPECT_EQ(table_->count(), 1u);
}

TEST_F(Sweep, SeesAWakeCommandOnlyInstancesOfTheProfileThatAddsIt) {
  // The base adapter has no wake command; the profile `waker` adds one. An instance recorded as
  // `TestShell:waker` uses the adapter with that profile applied, one recorded as `TestShell` does
  // not.
  add_adapter("TestShell", "spawn = \"x\"\n",
              fmt::format("[profiles.waker.shell]\nwake_command = \"{} sleep 60000\"\n", helper()));
  make_instance(zezava_, std::string(kOwner), "TestShell-1", "TestShell");
  make_instance(zezava_, std::string(kOwner), "TestShell-2", "TestShell:waker");
  sweep();
  EXPECT_EQ(table_->count(), 1u);
  EXPECT_TRUE(table_->is_watching(kOwner, "TestShell-2"));
  EXPECT_FALSE(table_->is_watching(kOwner, "TestShell-1"));
}

TEST_F(Sweep, SkipsWhatCannotWakeAndLogsATemplateThatDoesNotRender) {
  // The four instances below fail for different reasons: a variable that does not exist, a shell
  // without a wake command, an adapter that is no shell, and an adapter name that was never
  // registered.
  add_adapter("BadTemplate", "spawn = \"x\"\nwake_command = \"w {nope}\"\n");
  add_adapter("NoWake", "spawn = \"x\"\n");
  register_manifest(registry_, sources_, "Harness",
                    "[adapter]\nname = \"Harness\"\nkind = \"harness\"\nversion = \"1\"\n"
                    "min_kiv_core_version = \"0\"\n");
  make_instance(zezava_, std::string(kOwner), "BadTemplate-1", "BadTemplate");
  make_instance(zezava_, std::string(kOwner), "NoWake-1", "NoWake");
  make_instance(zezava_, std::string(kOwner), "Harness-1", "Harness");
  make_instance(zezava_, std::string(kOwner), "Gone-1", "Gone");
  sweep();
  EXPECT_EQ(table_->count(), 0u);
  const auto lines = log_.lines();
  ASSERT_EQ(lines_starting(lines, "WAKER_TEMPLATE:a1/BadTemplate-1: "), 1u);
  EXPECT_NE(lines.front().find("{nope}"), std::string::npos) << lines.front();
}

TEST_F(Sweep, AFinishedWatcherCountsAsAbsentAndTheNextSweepStartsAnother) {
  const fs::path starts = home_.path() / "starts";
  // The manifest value stands in single quotes, a TOML literal string, so the double quotes around
  // the script need no escaping.
  add_adapter("TestShell", fmt::format("spawn = \"x\"\nwake_command = '/bin/sh -c \"echo x >> {}; exit 1\"'\n",
                                       starts.string()));
  const auto folder = make_instance(zezava_, std::string(kOwner), std::string(kShell));
  sweep();
  // The latch can appear while the watcher is still finishing, so its leaving the table is waited
  // for separately.
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / kWakerGaveUpFile); }));
  ASSERT_TRUE(eventually([&] { return table_->count() == 0; }));
  EXPECT_FALSE(table_->is_watching(kOwner, kShell));
  sweep();  // latched: nothing starts
  // Three is the budget set in `sweep()`. The sweep after the latch must not add a line.
  EXPECT_EQ(line_count(starts), 3u);
  rearm_waker(folder);
  sweep();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / kWakerGaveUpFile); }));
  // Rearming gives the full budget back: 3 starts before and 3 after make 6.
  EXPECT_EQ(line_count(starts), 6u);
}

// ---- what a wake does -------------------------------------------------------------------------

class Resolve : public Sweep {
 protected:
  fs::path perch_ = zezava_ / std::string(kOwner);

  // The shells a wake launches are not children of a watcher, so stopping the table would leave
  // them running. They are killed first, while their folders still exist to name them.
  void TearDown() override {
    for (const auto& instance : store::list_shells(zezava_, kOwner)) {
      kill_shell_pid(store::shell_path(zezava_, kOwner, instance.name));
    }
    Sweep::TearDown();
  }
  // Finds the section the way the callers of `resolve_wake` do. If the adapter does not resolve,
  // the failure is recorded and an empty section returned, so the test goes on without reading an
  // empty result.
  runtime::Shell section(const std::string& adapter) {
    auto found = resolve_shell_section(runtime::list_active(registry_), registry_, adapter);
    EXPECT_TRUE(found);
    return found.value_or(runtime::Shell{});
  }
  void set_rest(lifecycle::RestState state) {
    ASSERT_TRUE(lifecycle::persist_rest_state(perch_, state, platform::now_ms()));
  }
  // Empty when the perch has no readable rest record, which is different from any recorded state.
  std::optional<lifecycle::RestState> rest() {
    auto record = lifecycle::read_rest_record(perch_);
    return record ? std::optional(record->state) : std::nullopt;
  }
};

// ---- two wakes at once -----------------------------------------------------------------------

// The folder through which `TwoProcessesWakingOneInstanceLaunchItOnce` and
// its child processes meet.
constexpr std::string_view kWakeRaceDir = "KIV_TEST_WAKE_RACE_DIR";

// One side of the race, run in a process of its own (only when the variable
// is set): says it is ready, waits for the start, wakes the instance once
// and writes what the wake said.
TEST(WakeRaceSide, DISABLED_WakesOnce) {
  // The `DISABLED_` prefix keeps an ordinary run from picking this up; the skip covers a run in
  // which someone enables all disabled tests.
  const auto dir = platform::get_env(kWakeRaceDir);
  if (!dir) GTEST_SKIP() << "run by TwoProcessesWakingOneInstanceLaunchItOnce";
  const fs::path race = *dir;
  // Both sides write into one folder, and the pid keeps their file names apart.
  const std::string me = std::to_string(platform::current_pid());
  std::ofstream(race / ("ready-" + me)).put('x');
  // Polled closely, so that both sides start within a millisecond or so.
  const auto deadline = Clock::now() + 60s;
  while (!fs::exists(race / "go")) {
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::sleep_for(200us);
  }
  const auto root = store::adapters_dir();
  const auto section = resolve_shell_section(runtime::list_active(root), root, "Counted");
  ASSERT_TRUE(section);
  const auto woke = resolve_wake(store::zezava_dir(), kOwner, kShell, "Counted", *section);
  // An error is written as well, so that the parent's comparison shows the reason and not just a
  // missing file.
  std::ofstream(race / ("said-" + me)) << (woke ? *woke : "failed: " + woke.error());
}

TEST_F(Resolve, TwoProcessesWakingOneInstanceLaunchItOnce) {
  const fs::path race = home_.path() / "race";
  fs::create_directories(race);
  // Each launch leaves a line in `launches`. The `exec` then replaces the script by the helper
  // under the same pid, so the recorded pid is that of the process that keeps running.
  add_adapter("Counted", fmt::format("spawn = '/bin/sh -c \"echo x >> {}/launches; exec {} sleep 60000\"'\n"
                                     "persistent = true\n",
                                     race.string(), helper()));
  const auto folder = make_instance(zezava_, std::string(kOwner), std::string(kShell), "Counted");
  const auto exe = platform::current_exe();
  ASSERT_TRUE(exe);

  // A few rounds: the race is one of timing.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Clears the last round's files. A leftover `go` would release the new sides before both are
    // ready, and old `launches` lines would be counted again.
    for (const auto& entry : fs::directory_iterator(race)) fs::remove(entry.path());
    std::vector<platform::Child> sides;
    for (int i = 0; i < 2; ++i) {
      // The test binary starts itself with just the one test selected. The race folder is passed
      // on explicitly; the temporary home reaches the sides through the environment they inherit.
      platform::Command side{.program = exe->string(),
                             .args = {"--gtest_also_run_disabled_tests",
                                      "--gtest_filter=WakeRaceSide.DISABLED_WakesOnce"},
                             .env = {{std::string(kWakeRaceDir), race.string()}}};
      auto child = platform::Child::spawn(side);
      ASSERT_TRUE(child) << child.error().message;
      sides.push_back(std::move(*child));
    }
    const auto count_prefixed = [&](std::string_view prefix) {
      return std::ranges::count_if(fs::directory_iterator(race), [&](const fs::directory_entry& e) {
        return e.path().filename().string().starts_with(prefix);
      });
    };
    // The start is given once both sides are waiting. Otherwise one could be done before the other
    // begins, and there would be no race.
    ASSERT_TRUE(eventually([&] { return count_prefixed("ready-") == 2; }));
    std::ofstream(race / "go").put('x');
    for (auto& side : sides) {
      auto ended = side.wait_for(kiv::testing::kPatience);
      ASSERT_TRUE(ended && *ended);
      // A failed assertion in a side makes its process exit with a code other than 0, so this
      // covers the checks made there.
      EXPECT_EQ((**ended).code, 0);
    }

    std::vector<std::string> said;
    for (const auto& entry : fs::directory_iterator(race)) {
      if (entry.path().filename().string().starts_with("said-")) {
        std::ifstream in(entry.path());
        said.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    // Directory order is not defined and either side may win. Sorted, "already relaunched" comes
    // before "relaunched".
    std::ranges::sort(said);
    const auto pid = known_process(folder, kShellPidFile);
    ASSERT_TRUE(pid);
    // One side launched and the other found that launch, and both name the pid on record. Two
    // lines without "already" would mean two launches.
    EXPECT_EQ(said, (std::vector<std::string>{fmt::format("already relaunched pid={} (online at bind)", pid->pid),
                                               fmt::format("relaunched pid={} (online at bind)", pid->pid)}));
    std::ifstream launches(race / "launches");
    const std::string lines{std::istreambuf_iterator<char>(launches), std::istreambuf_iterator<char>()};
    EXPECT_EQ(lines, "x\n") << "launched more than once";
    // Closes the shell so that the next round again begins with an instance that is not running.
    ASSERT_TRUE(close_shell(zezava_, kOwner, kShell, section("Counted")));
  }
  // Ends whatever still carries this home in its environment. A second launch, should one have
  // slipped through, might be named by no pid file.
  for (long pid : kiv::testing::processes_with_env("KIV_HOME=" + home_.path().string())) {
    (void)platform::kill_process_tree(static_cast<std::uint32_t>(pid));
  }
}

TEST_F(Resolve, ADormantOwnerStaysDormantAndItsShellIsRelaunched) {
  add_adapter("TestShell", fmt::format("spawn = \"{} sleep 60000\"\n", helper()));
  const auto folder = make_instance(zezava_, std::string(kOwner), std::string(kShell));
  set_rest(lifecycle::RestState::Dormant);
  auto woke = resolve_wake(zezava_, kOwner, kShell, "TestShell", section("TestShell"));
  ASSERT_TRUE(woke) << woke.error();
  const auto pid = known_process(folder, kShellPidFile);
  ASSERT_TRUE(pid);
  // The expected text is built from the recorded pid, so it also checks that the wake reports the
  // process it put on record.
  EXPECT_EQ(*woke, fmt::format("owner dormant (left in place); relaunched pid={} (online at bind)", pid->pid));
  EXPECT_EQ(rest(), lifecycle::RestState::Dormant);
  EXPECT_EQ(status_of(folder), store::kShellOffline);  // online only at bind

  // A second wake finds it running.
  auto again = resolve_wake(zezava_, kOwner, kShell, "TestShell", section("TestShell"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, fmt::format("owner dormant (left in place); already relaunched pid={} (online at bind)",
                                pid->pid));
}

TEST_F(Resolve, ASuspendedOwnerIsRevivedAndItsPersistentShellLaunchedOnce) {
  add_adapter("Persist", fmt::format("spawn = \"{} sleep 60000\"\npersistent = true\n", helper()));
  add_adapter("Plain", fmt::format("spawn = \"{} sleep 60000\"\n", helper()));
  const auto persistent = make_instance(zezava_, std::string(kOwner), "Persist-1", "Persist");

  set_rest(lifecycle::RestState::Suspended);
  // Reviving the owner launches its persistent shells, this one among them. When the wake comes to
  // its own launch it finds the shell running, hence "already" in the text.
  auto woke = resolve_wake(zezava_, kOwner, "Persist-1", "Persist", section("Persist"));
  ASSERT_TRUE(woke) << woke.error();
  const auto pid = known_process(persistent, kShellPidFile);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*woke, fmt::format("revived owner; already relaunched pid={} (online at bind)", pid->pid));
  EXPECT_EQ(holding_token(*parked_link_token(persistent)).size(), 1u);  // one launch only
  EXPECT_EQ(rest(), lifecycle::RestState::Active);

  kill_shell_pid(persistent);
  // This shell is not persistent, so reviving the owner does not start it and the wake does so
  // itself; the text has no "already".
  const auto plain = make_instance(zezava_, std::string(kOwner), "Plain-1", "Plain");
  set_rest(lifecycle::RestState::Suspended);
  auto plain_woke = resolve_wake(zezava_, kOwner, "Plain-1", "Plain", section("Plain"));
  ASSERT_TRUE(plain_woke) << plain_woke.error();
  const auto plain_pid = known_process(plain, kShellPidFile);
  ASSERT_TRUE(plain_pid);
  EXPECT_EQ(*plain_woke, fmt::format("revived owner; relaunched pid={} (online at bind)", plain_pid->pid));
}

TEST_F(Resolve, ALaunchFailureIsTheWakesFailure) {
  add_adapter("TestShell", "spawn = \"w {nope}\"\n");
  make_instance(zezava_, std::string(kOwner), std::string(kShell));
  // The spawn command cannot be rendered, and the wake passes that error on, with the unknown
  // variable still named in it.
  auto woke = resolve_wake(zezava_, kOwner, kShell, "TestShell", section("TestShell"));
  ASSERT_FALSE(woke);
  EXPECT_NE(woke.error().find("{nope}"), std::string::npos) << woke.error();
}

TEST_F(Resolve, AnOwnerWithNoPerchAndNoRowIsUnreachable) {
  // The empty section is enough, because the search for the owner fails before anything would be
  // launched.
  auto woke = resolve_wake(zezava_, "elsewhere", kShell, "TestShell", runtime::Shell{});
  ASSERT_FALSE(woke);
  EXPECT_EQ(woke.error(),
            "WAKE_NO_REACHABLE_INSTANCE:elsewhere: no instance of the owner on any reachable node");
}

// The epoch is the same for all rows, so that node, status and time alone decide the cases below.
net::Instance row(std::string node, net::Status status, std::optional<std::uint64_t> last_active) {
  net::Instance r;
  r.node = std::move(node);
  r.status = status;
  r.epoch = 1;
  r.last_active_ms = last_active;
  return r;
}

TEST(OwnerNode, PicksTheNewestLiveRowOfAnotherNode) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, net::Instance>> rows;  // subnet, id, row
    std::optional<std::string> want;
  };
  // Every status but offline counts as live here: a dormant row at time 10 beats an offline one at
  // 9000. A row without a time ranks below any time, even 1, but is still taken if no other is
  // left.
  const Case cases[] = {
      {"own node never wins",
       {{"home", "agent", row("own", net::Status::Active, 9000)},
        {"home", "agent", row("n1", net::Status::Active, 10)}},
       "n1"},
      {"offline never wins",
       {{"home", "agent", row("n1", net::Status::Offline, 9000)},
        {"home", "agent", row("n2", net::Status::Dormant, 10)}},
       "n2"},
      {"a tie keeps the first met (subnets ascending)",
       {{"work", "agent", row("n2", net::Status::Active, 500)},
        {"home", "agent", row("n1", net::Status::Active, 500)}},
       "n1"},
      {"no time wins alone",
       {{"home", "agent", row("n1", net::Status::Suspended, std::nullopt)}},
       "n1"},
      {"no time loses to a time",
       {{"home", "agent", row("n1", net::Status::Active, std::nullopt)},
        {"home", "agent", row("n2", net::Status::Active, 1)}},
       "n2"},
      {"other endpoints do not count",
       {{"home", "other", row("n1", net::Status::Active, 9000)}},
       std::nullopt},
      {"only own and offline rows",
       {{"home", "agent", row("own", net::Status::Active, 9000)},
        {"home", "agent", row("n1", net::Status::Offline, 9000)}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    lifecycle::RegistrySnapshots snapshots;
    // Rows are grouped by subnet, each with its own snapshot. In the tie case "work" is inserted
    // first and "home" still wins, so the order of the names decides and not that of insertion.
    for (const auto& [subnet, id, r] : c.rows) snapshots[subnet].upsert(id, r);
    EXPECT_EQ(owner_node_in(snapshots, "own", "agent"), c.want) << c.name;
  }
}

// ---- forwarding to the owner's node -------------------------------------------------------------

using kiv::testing::ScriptedBroker;
using Reply = net::RestRecord::Reply;

// The bytes travel as base64 text. `stream` must be the id the broker gave when it opened the
// stream, 5 in these tests.
ipc::Envelope stream_data(std::uint64_t stream, std::string_view bytes) {
  return ipc::envelope_of(ipc::NetStreamData{stream, 0, base64::encode_b64(bytes)});
}

class Forward : public ::testing::Test {
 protected:
  kiv::testing::TempHome home_;
  kiv::testing::TempDir runtime_{"kiv-rt"};
  kiv::testing::ScopedEnv env_;
  // A real public key, because the node's dial address is derived from its id; an id such as "zz"
  // is refused before any dial.
  std::string node_ = proto::public_key_hex(proto::NodeIdentity::generate().public_key());

  void SetUp() override {
    // Redirected like the home, so the tests do not depend on the runtime directory of the user
    // running them.
    env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
    // The owner was last active on `node_`.
    lifecycle::RegistrySnapshots snapshots;
    // The owner has no perch in this home. This row is what makes a wake go to another node
    // instead of failing as unreachable.
    snapshots["home"].upsert("elsewhere", row(node_, net::Status::Active, 1000));
    fs::create_directories(lifecycle::registry_snapshot_dir());
    ASSERT_TRUE(platform::write_file_in_place(lifecycle::registry_snapshot_dir() / "home.json",
                                              snapshots["home"].to_json().dump(), 0600));
  }

  struct Exchange {
    std::expected<std::string, std::string> result;
    std::vector<ipc::Envelope> requests;  // dial, stream open, send, subscribe
  };

  // One wake through the scripted broker, which answers the dial and the
  // stream's opening and then pushes `pushed`.
  Exchange wake(ScriptedBroker& broker, const std::vector<ipc::Envelope>& pushed) {
    // The wake blocks until the broker answers, and the answers come from this thread, so it has
    // to run on another.
    auto pending = std::async(std::launch::async, [] {
      return resolve_wake(store::zezava_dir(), "elsewhere", kShell, "TestShell", runtime::Shell{});
    });
    broker.accept_client();
    // The dial yields connection 3 and the opening yields stream 5 on it. The answers are written
    // without waiting for the requests, which are read after the wake has returned.
    broker.push(ipc::envelope_of(ipc::NetDialed{3, node_, std::nullopt, true, nullptr}));
    broker.push(ipc::envelope_of(ipc::NetStreamOpened{5, 3, std::nullopt, true}));
    for (const auto& e : pushed) broker.push(e);
    Exchange exchange{pending.get(), {}};
    for (int i = 0; i < 4; ++i) exchange.requests.push_back(broker.next_request());
    return exchange;
  }
};

TEST_F(Forward, MapsTheRestReplyOntoTheWakesText) {
  const std::string edge = net::encode_line(net::RestRecord{Reply{"edge", "suspended->active"}});
  const std::string no_edge = net::encode_line(net::RestRecord{Reply{"no_edge", ""}});
  const std::string refused = net::encode_line(net::RestRecord{Reply{"fail", "no hosted endpoint"}});
  struct Case {
    std::vector<ipc::Envelope> pushed;
    std::expected<std::string, std::string> want;
  };
  const std::string head = fmt::format("elsewhere@{}: ", node_);
  const std::string tail = "; this shell stays offline here";
  // An `edge` reply carries the state change and means the owner was woken, `no_edge` that it was
  // awake already, and `fail` brings its reason along. A stream that ends with no reply at all is
  // a failure too, not a silent success.
  const Case cases[] = {
      {{stream_data(5, edge)}, "WAKE_FORWARDED:" + head + "woke (suspended->active)" + tail},
      {{stream_data(5, no_edge)}, "WAKE_FORWARDED:" + head + "already awake" + tail},
      {{stream_data(5, refused)}, std::unexpected("WAKE_FORWARD_FAIL:" + head + "no hosted endpoint")},
      {{ipc::envelope_of(ipc::NetStreamEof{5, 0, {}})},
       std::unexpected("WAKE_FORWARD_FAIL:" + head + "refused or dropped (no reply)")},
  };
  for (const Case& c : cases) {
    // Made anew for each case and gone at its end, so the next one can take the same socket name.
    ScriptedBroker broker(ipc::broker_socket_name());
    const auto exchange = wake(broker, c.pushed);
    EXPECT_EQ(exchange.result, c.want);
    EXPECT_EQ(exchange.requests[0].kind, "net-dial");
    EXPECT_EQ(exchange.requests[1].kind, "net-stream-open");
  }
}

TEST_F(Forward, TwoForwardsInOneMillisecondUseTwoOperationIds) {
  const std::string no_edge = net::encode_line(net::RestRecord{Reply{"no_edge", ""}});
  std::vector<std::uint64_t> open_ops;
  std::vector<std::string> request_ops;
  for (int i = 0; i < 2; ++i) {
    ScriptedBroker broker(ipc::broker_socket_name());
    const auto exchange = wake(broker, {stream_data(5, no_edge)});
    ASSERT_TRUE(exchange.result) << exchange.result.error();
    // The operation id appears twice in a forward: as a number in the request to open the stream,
    // and inside the text id of the REST request sent over it. Both are collected to be compared
    // between the two wakes.
    auto open = ipc::NetStreamOpenReq::from_json(exchange.requests[1].payload);
    ASSERT_TRUE(open);
    ASSERT_TRUE(open->op_id);
    open_ops.push_back(*open->op_id);
    auto send = ipc::NetStreamSendReq::from_json(exchange.requests[2].payload);
    ASSERT_TRUE(send);
    auto bytes = base64::decode_b64(send->data_b64);
    ASSERT_TRUE(bytes);
    // What was sent is a line of JSON inside base64, so it is decoded and then split into lines
    // before the record can be read.
    net::LineBuffer lines;
    auto records = net::decode_lines<net::RestRecord>(
        lines, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    ASSERT_EQ(records.size(), 1u);
    const auto& request = std::get<net::RestRecord::Request>(records[0].value);
    EXPECT_EQ(request.endpoint, "elsewhere");
    EXPECT_EQ(request.event, "wake");
    request_ops.push_back(request.op_id);
  }
  // Two wakes in quick succession may read the same clock value, so the time alone would not keep
  // these ids apart.
  EXPECT_NE(open_ops[0], open_ops[1]);
  EXPECT_NE(request_ops[0], request_ops[1]);
  // This home has no node key yet: the node part is empty.
  EXPECT_EQ(request_ops[0], fmt::format(":wakefwd:{}", open_ops[0]));
}

TEST_F(Forward, ABrokerThatNeverAnswersTheDialFailsTheWakeWithinTheRestBound) {
  ScriptedBroker broker(ipc::broker_socket_name());
  auto pending = std::async(std::launch::async, [] {
    return resolve_wake(store::zezava_dir(), "elsewhere", kShell, "TestShell", runtime::Shell{});
  });
  broker.accept_client();
  // The dial is read but never answered, so the wake can end by its own deadline alone.
  EXPECT_EQ(broker.next_request().kind, "net-dial");
  // The limit is far above the wake's own; it turns a wake that hangs into a failed check.
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  // The text names the step that ran out of time, here the dial, before the client's own message.
  EXPECT_EQ(pending.get(), std::unexpected(fmt::format(
                               "WAKE_FORWARD_FAIL:elsewhere@{}: dial: brain IPC read deadline elapsed", node_)));
}

TEST_F(Forward, FailsBeforeTheExchangeWithoutAnAddressOrABroker) {
  // No broker is running here either, yet the error is about the address: the node id is checked
  // before a connection is tried.
  EXPECT_EQ(forward_wake("elsewhere", "zz"), std::unexpected(std::string("no dialable address for zz")));
  // With a valid node id the call gets as far as the broker, and fails there.
  auto no_broker = forward_wake("elsewhere", node_);
  ASSERT_FALSE(no_broker);
  EXPECT_TRUE(no_broker.error().starts_with("broker connect: ")) << no_broker.error();
}

TEST(ClockOpId, NeverRepeatsAndNeverFallsBehindTheClock) {
  // Read before the first id is taken, so an id that falls behind the clock would show.
  const std::uint64_t before = platform::now_ms();
  std::uint64_t previous = brain::clock_op_id();
  EXPECT_GE(previous, before);
  // So many calls in a tight loop share milliseconds, and a plain clock reading would repeat. Each
  // id must be greater than the last, not just different.
  for (int i = 0; i < 10'000; ++i) {
    const std::uint64_t next = brain::clock_op_id();
    ASSERT_GT(next, previous);
    previous = next;
  }
}

}  // namespace
}  // namespace kiv::shell
