/*
 * Runs the life of a shell instance with real processes in a temporary home. A launch parks a
 * fresh link token in the instance folder and starts the program with it, and a bind with that
 * token turns the record online. A close queues a stamped frame, waits out a grace, ends the
 * program and retires the token. The instance lock keeps binds out while a close is under way, and
 * the rest cascade closes or relaunches all shells of an owner. The tests judge each step by the
 * folder's files, the spool and the living processes.
 */
#include "kiv/shell/shellhost.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/brain/client.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/lifecycle/driver_stop.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/shell/shellspool.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/testing/launch_fixture.hpp"
#include "kiv/shell/rest_effects.hpp"
#include "shell_fixture.hpp"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using namespace kiv::shell::testing;
using kiv::testing::eventually;

// The close path's hub clears, as they were asked for.
class RecordingHubs final : public LinkHubs {
 public:
  // Drive and tunnel clears go into one list, so the tests also see which came first.
  void drive_clear(std::string_view owner, std::string_view shell_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("drive {}/{}", owner, shell_id));
  }
  void tunnel_clear(std::string_view owner, std::string_view shell_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("tunnel {}/{}", owner, shell_id));
  }
  // A copy is taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Sets the command alone. Tests add a close message, a grace or a receipt mode where they need
// one.
runtime::Shell section(std::string spawn) {
  runtime::Shell shell;
  shell.spawn = std::move(spawn);
  return shell;
}

// A program that runs until it is ended.
std::string sleeper() {
  return kiv::testing::helper_program().string() + " sleep 60000";
}

class ShellHostTest : public ::testing::Test {
 protected:
  // Every program a launch started carries this home in its environment.
  ~ShellHostTest() override {
    // Runs before home_ is destroyed and also after a failed assertion. Searching by environment
    // finds programs whose id the test no longer has at hand.
    for (long pid : kiv::testing::processes_with_env("KIV_HOME=" + home_.path().string())) {
      (void)platform::kill_process_tree(static_cast<std::uint32_t>(pid));
    }
  }

  // Must stay ahead of zezava_, whose value is built from it.
  kiv::testing::TempHome home_;
  const fs::path zezava_ = home_.path() / "zezava";
};

// ---- launch and bind ------------------------------------------------------------------------

TEST_F(ShellHostTest, ADirectLaunchHandsItsProgramTheParkedTokenAndOnlyABindMakesItOnline) {
  // An agent and a gateway own shells alike.
  for (const auto& [owner, state] : {std::pair{"a1", "agent"}, std::pair{"gw-1", "gateway"}}) {
    SCOPED_TRACE(owner);
    make_perch(zezava_, owner, state);
    const auto folder = make_instance(zezava_, owner, "s1");
    // This second instance is not launched, and shows that a bind changes just the instance its
    // token belongs to.
    const auto other = make_instance(zezava_, owner, "s2");

    auto pid = launch_shell(zezava_, owner, "s1", "TestShell", section(sleeper()));
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(recorded_pid(folder), *pid);
    EXPECT_TRUE(alive(*pid));
    const auto token = parked_link_token(folder);
    ASSERT_TRUE(is_token(token));
    // The command line does not mention the token, so the program can have received it through its
    // environment. Exactly one process may hold it.
    EXPECT_EQ(holding_token(*token), std::vector<long>{static_cast<long>(*pid)});
    // Starting the program is not enough to be online. The shell has to come back with the token
    // first.
    EXPECT_EQ(status_of(folder), "offline");

    // Finding reads only; binding needs the exact parked token.
    EXPECT_EQ(find_by_token(zezava_, *token), (std::pair<std::string, std::string>{owner, "s1"}));
    EXPECT_EQ(status_of(folder), "offline");
    EXPECT_EQ(bind_by_token(zezava_, ""), std::nullopt);
    // A well-formed token that was not parked anywhere must bind nothing.
    EXPECT_EQ(bind_by_token(zezava_, proto::mint_link_token()), std::nullopt);
    EXPECT_EQ(bind_by_token(zezava_, *token), (std::pair<std::string, std::string>{owner, "s1"}));
    EXPECT_EQ(status_of(folder), "online");
    EXPECT_EQ(status_of(other), "offline");

    // A relaunch ends the first program and starts a new link generation.
    auto again = launch_shell(zezava_, owner, "s1", "TestShell", section(sleeper()));
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(*again, *pid);
    // The relaunch ended the first program itself. Two programs for one instance would otherwise
    // compete for the same link.
    EXPECT_FALSE(alive(*pid));
    EXPECT_TRUE(holding_token(*token).empty());
    const auto fresh = parked_link_token(folder);
    ASSERT_TRUE(is_token(fresh));
    // If the token stayed the same, a leftover of the first program could still bind in place of
    // the second.
    EXPECT_NE(fresh, token);
    EXPECT_EQ(holding_token(*fresh), std::vector<long>{static_cast<long>(*again)});
    // The old token no longer leads to the instance, neither for finding nor for binding.
    EXPECT_EQ(find_by_token(zezava_, *token), std::nullopt);
    EXPECT_EQ(bind_by_token(zezava_, *token), std::nullopt);
    EXPECT_EQ(recorded_pid(folder), *again);
  }
  // Two owners' launches of the same section parked two different tokens.
  EXPECT_NE(parked_link_token(store::shell_path(zezava_, "a1", "s1")),
            parked_link_token(store::shell_path(zezava_, "gw-1", "s1")));
}

TEST_F(ShellHostTest, EachRelaunchOrWakeLeavesOneProgramPerInstance) {
  make_perch(zezava_, "a1");
  const auto folder = make_instance(zezava_, "a1", "s1");
  std::vector<std::uint32_t> started;
  for (int i = 0; i < 3; ++i) {
    auto pid = launch_shell(zezava_, "a1", "s1", "TestShell", section(sleeper()));
    ASSERT_TRUE(pid) << pid.error();
    started.push_back(*pid);
  }
  EXPECT_FALSE(alive(started[0]));
  EXPECT_FALSE(alive(started[1]));
  EXPECT_TRUE(alive(started[2]));
  // Looks through the whole home and not just at the ids returned, so a stray child of an earlier
  // launch would be noticed too.
  EXPECT_EQ(kiv::testing::processes_with_env("KIV_HOME=" + home_.path().string()),
            std::vector<long>{static_cast<long>(started[2])});

  // A pid file left by another boot (or any stranger) names no program of
  // ours: the process with that id is left alone.
  auto stranger = platform::Child::spawn(platform::Command{
      .program = kiv::testing::helper_program().string(), .args = {"sleep", "60000"}});
  ASSERT_TRUE(stranger);
  // Ends the third program before its record is overwritten below, as the next launch could not
  // learn its id from the file any more.
  kill_shell_pid(folder);
  ASSERT_TRUE(
      platform::write_file_in_place(folder / kShellPidFile, std::to_string(stranger->pid()), 0600));
  // The pid file now names a live process that no launch started. An id can be reused by the
  // system, so a launch may not end a process on the strength of the number alone.
  ASSERT_TRUE(launch_shell(zezava_, "a1", "s1", "TestShell", section(sleeper())));
  EXPECT_TRUE(alive(stranger->pid()));
}

TEST_F(ShellHostTest, LaunchFailuresSayWhatFailedAndWhatTheyLeft) {
  make_perch(zezava_, "a1");
  const auto folder = make_instance(zezava_, "a1", "s1");
  // The defaults describe the usual case, which is instance s1 of a1, an error compared in full
  // and a token left behind. The rows name what differs.
  struct Case {
    const char* name;
    runtime::Shell shell;
    std::string owner = "a1";
    std::string instance = "s1";
    std::string error;  // exact, or the start when `prefix`
    bool prefix = false;
    bool token_parked = true;  // a fresh token is left parked
  };
  // An otherwise sound command, so the receipt mode is the sole reason for the refusal.
  auto http = section(sleeper());
  http.command_receipt = runtime::CommandReceipt::Http;
  // The rows follow the steps of a launch. The receipt mode is refused before anything is touched,
  // then the token is parked, and after that come the substitution of keys and the start of the
  // program. An unknown key or a missing program therefore fails with a fresh token in place,
  // while a folder that cannot be used fails at the parking itself.
  const std::vector<Case> cases = {
      {.name = "http is refused before anything",
       .shell = http,
       .error = "command_receipt=http is not implemented yet \u2014 spawn refused (an "
                "unimplemented mode never falls "
                "back silently)",
       .token_parked = false},
      {.name = "an unknown key",
       .shell = section("prog --x {not_a_key}"),
       .error = "no value for substitution key {not_a_key} in command: prog --x {not_a_key}"},
      {.name = "a missing program",
       .shell = section("definitely-not-a-real-program-xyz --link {link_token}"),
       .error = "spawn definitely-not-a-real-program-xyz: ",
       .prefix = true},
      {.name = "nothing to run", .shell = section(" \t "), .error = "empty spawn command"},
      {.name = "no instance folder",
       .shell = section(sleeper()),
       .instance = "s9",
       .error = "park token: ",
       .prefix = true,
       .token_parked = false},
      {.name = "an owner outside the perches",
       .shell = section(sleeper()),
       .owner = "../a1",
       .error = "park token: \"../a1\"/shells/\"s1\" names no shell instance folder",
       .token_parked = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::remove_file(folder / kLinkTokenFile);
    // A wake child's leftovers, which a launch retires.
    ASSERT_TRUE(platform::write_file_in_place(folder / kWakerPidFile, "abc", 0600));
    ASSERT_TRUE(platform::write_file_in_place(folder / kWakerGaveUpFile, "", 0600));

    auto launched = launch_shell(zezava_, c.owner, c.instance, "TestShell", c.shell);
    ASSERT_FALSE(launched);
    // The end of such a text comes from outside, so just its start is fixed. The size check makes
    // sure that a reason does follow.
    if (c.prefix) {
      EXPECT_TRUE(launched.error().starts_with(c.error)) << launched.error();
      EXPECT_GT(launched.error().size(), c.error.size());
    } else {
      EXPECT_EQ(launched.error(), c.error);
    }
    // The folder looked at is that of s1 in every row, so the two rows with another owner or
    // instance also show that s1 was left untouched.
    EXPECT_EQ(is_token(parked_link_token(folder)), c.token_parked);
    // A launch that got as far as the token stopped the wake child first.
    EXPECT_EQ(fs::exists(folder / kWakerPidFile), !c.token_parked);
    // The marker of a wake that gave up goes together with the pid file. If it stayed, it would
    // speak of an attempt the new launch has replaced.
    EXPECT_EQ(fs::exists(folder / kWakerGaveUpFile), !c.token_parked);
    EXPECT_FALSE(fs::exists(folder / kShellPidFile));
  }
  // The refused launch for s9 must not have created the folder it was missing.
  EXPECT_FALSE(fs::exists(zezava_ / "a1" / "shells" / "s9"));
}

// ---- close ------------------------------------------------------------------------------------

TEST_F(ShellHostTest, CloseGivesTheProgramItsStampedCloseFrameThenEndsItAndRetiresTheLink) {
  make_perch(zezava_, "a1");
  // The record starts as online without a bind, so the offline status at the end can be put down
  // to the close.
  const auto folder = make_instance(zezava_, "a1", "s1", "TestShell", store::kShellOnline);
  // This program does not read its frame and does not end by itself in time, so the close has to
  // let the 100 ms run out and then end it.
  auto shell = section("sleep 30");
  shell.pre_close = "park-and-save";
  shell.close_timeout_ms = 100;
  auto pid = launch_shell(zezava_, "a1", "s1", "TestShell", shell);
  ASSERT_TRUE(pid) << pid.error();
  // Read before the close, which deletes the file. The key for checking the frame is made from it
  // further down.
  const auto token = parked_link_token(folder);
  ASSERT_TRUE(token);

  auto hubs = std::make_shared<RecordingHubs>();
  auto closed = close_shell(zezava_, "a1", "s1", shell, {.hubs = hubs});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, CloseOutcome::Offline);
  EXPECT_FALSE(alive(*pid));
  EXPECT_FALSE(fs::exists(folder / kLinkTokenFile));
  EXPECT_FALSE(fs::exists(folder / kShellPidFile));
  EXPECT_FALSE(fs::exists(folder / "shell.pid.ident"));
  EXPECT_EQ(status_of(folder), "offline");
  // Both hubs are told, the drive first, so nothing stays registered for a link that is gone.
  EXPECT_EQ(hubs->calls(), (std::vector<std::string>{"drive a1/s1", "tunnel a1/s1"}));
  // The token was good until the close, and a program that kept a copy must not get in with it
  // again.
  EXPECT_FALSE(verify_link(zezava_, "a1", "s1", *token));

  // With the default receipt mode the close frame goes into the instance's spool, where it can
  // still be read after the close.
  auto spooled = store::peek_spool(folder);
  ASSERT_TRUE(spooled);
  ASSERT_EQ(spooled->size(), 1u);
  EXPECT_EQ((*spooled)[0].from_id, "");
  // The stamp was made with the token of this launch, so the shell could tell a genuine close
  // frame from any other text in its spool.
  const auto frame = proto::verify_stamped_frame(proto::link_key(*token), (*spooled)[0].body);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, "<EVENT type=\"shell_close\" from=\"a1\">park-and-save</EVENT>");
}

TEST_F(ShellHostTest, CloseOutcomesFollowTheSectionAndTheProgram) {
  make_perch(zezava_, "a1");
  const std::string helper = kiv::testing::helper_program().string();

  {
    SCOPED_TRACE("a program that has ended waits out no grace");
    const auto folder = make_instance(zezava_, "a1", "ended");
    auto shell = section(helper + " exit 0");
    shell.pre_close = "bye";
    // Far longer than the 10 seconds allowed below, so a close that waited for the grace would
    // fail the test.
    shell.close_timeout_ms = 30'000;
    auto pid = launch_shell(zezava_, "a1", "ended", "TestShell", shell);
    ASSERT_TRUE(pid) << pid.error();
    // Without this wait the close might still find the program running, and would then queue a
    // frame and begin its grace.
    ASSERT_TRUE(eventually([&] { return !alive(*pid); }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(close_shell(zezava_, "a1", "ended", shell), CloseOutcome::Offline);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // No program to tell: no frame was queued.
    EXPECT_EQ(store::peek_spool(folder).value_or(std::vector<store::PeekedMessage>(1)).size(), 0u);
  }
  {
    SCOPED_TRACE("a closing driver that is told to stop gives up the grace");
    make_instance(zezava_, "a1", "stubborn");
    auto shell = section(sleeper());
    // The sleeper would outlast this grace, so a quick return can come just from the stop flag.
    shell.close_timeout_ms = 30'000;
    auto pid = launch_shell(zezava_, "a1", "stubborn", "TestShell", shell);
    ASSERT_TRUE(pid) << pid.error();
    std::atomic<bool> stop{false};
    // The delay lets the close get into its wait before the flag changes. The thread is declared
    // after stop and joins when the block ends, so the flag outlives it.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    {
      lifecycle::DriverStopScope scope(stop);
      // The stop shortens the wait but does not call off the close. The outcome is still offline,
      // and the program has been ended.
      EXPECT_EQ(close_shell(zezava_, "a1", "stubborn", shell), CloseOutcome::Offline);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(alive(*pid));
  }
  {
    SCOPED_TRACE("an ephemeral instance is torn down and its id minted again");
    auto name = store::write_shell_info(zezava_, "a1", "Eph", std::nullopt);
    ASSERT_TRUE(name);
    auto shell = section(sleeper());
    shell.ephemeral = true;
    auto pid = launch_shell(zezava_, "a1", *name, "Eph", shell);
    ASSERT_TRUE(pid) << pid.error();
    // An ephemeral instance loses its whole folder, which is why the outcome differs from a plain
    // offline.
    EXPECT_EQ(close_shell(zezava_, "a1", *name, shell), CloseOutcome::TornDown);
    EXPECT_FALSE(alive(*pid));
    EXPECT_FALSE(fs::exists(store::shell_path(zezava_, "a1", *name)));
    // With the folder gone the id is free, and the next record gets the same name.
    EXPECT_EQ(store::write_shell_info(zezava_, "a1", "Eph", std::nullopt), *name);
  }
  {
    SCOPED_TRACE("never launched, no section: offline, folder kept, hubs cleared");
    // The record claims to be online although no program was started and no section is passed. The
    // close has to work from the folder alone.
    const auto folder = make_instance(zezava_, "a1", "idle", "TestShell", store::kShellOnline);
    auto hubs = std::make_shared<RecordingHubs>();
    EXPECT_EQ(close_shell(zezava_, "a1", "idle", std::nullopt, {.hubs = hubs}),
              CloseOutcome::Offline);
    EXPECT_EQ(status_of(folder), "offline");
    EXPECT_EQ(hubs->calls(), (std::vector<std::string>{"drive a1/idle", "tunnel a1/idle"}));
  }
  {
    SCOPED_TRACE("a record gone missing is reported after the program was ended");
    const auto folder = make_instance(zezava_, "a1", "lost");
    auto pid = launch_shell(zezava_, "a1", "lost", "TestShell", section(sleeper()));
    ASSERT_TRUE(pid) << pid.error();
    // Takes the record away while the program is running, so the close can no longer write a
    // status.
    fs::remove(folder / "info.json");
    EXPECT_EQ(error_of(close_shell(zezava_, "a1", "lost", section(sleeper()))),
              "lost: shell record unreadable at close");
    // The error does not mean that nothing was done. The program is ended and its token removed,
    // so a caller need not fear a shell left running.
    EXPECT_FALSE(alive(*pid));
    EXPECT_FALSE(fs::exists(folder / kLinkTokenFile));
  }
  {
    SCOPED_TRACE("an instance reference outside the perches touches nothing");
    // From the shells folder, two dots lead back to the perch of a1 itself. A close acting there
    // would work on the agent's own folder, so the reference is refused by its name.
    auto closed = close_shell(zezava_, "a1", "..", std::nullopt);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "\"a1\"/shells/\"..\" names no shell instance folder");
    EXPECT_TRUE(fs::exists(zezava_ / "a1" / "info.json"));
  }
}

TEST_F(ShellHostTest, ABindDuringACloseWaitsForItAndFindsTheLinkRetired) {
  make_perch(zezava_, "a1");
  const auto folder = make_instance(zezava_, "a1", "s1");
  auto shell = section(sleeper());
  shell.pre_close = "bye";
  // The sleeper ignores the frame, so the close stays in its grace for a full second, which gives
  // the bind time to arrive in the middle.
  shell.close_timeout_ms = 1'000;
  ASSERT_TRUE(launch_shell(zezava_, "a1", "s1", "TestShell", shell));
  const auto token = *parked_link_token(folder);

  std::thread closer(
      [&] { EXPECT_EQ(close_shell(zezava_, "a1", "s1", shell), CloseOutcome::Offline); });
  // The close frame is queued: the close is in its grace, the token still parked.
  ASSERT_TRUE(eventually([&] {
    return store::peek_spool(folder).value_or(std::vector<store::PeekedMessage>{}).size() == 1;
  }));
  // The token is still on disk when this call starts. The bind has to wait for the lock and then
  // look for the token again, or it would mark a shell online that is just being ended.
  EXPECT_EQ(bind_by_token(zezava_, token), std::nullopt);
  closer.join();
  // Had the bind slipped in, its online status could have been left behind after the close.
  EXPECT_EQ(status_of(folder), "offline");
}

TEST_F(ShellHostTest, ABindThatCannotTakeTheInstanceLockInTimeBindsNothing) {
  make_perch(zezava_, "a1");
  const auto folder = make_instance(zezava_, "a1", "s1");
  ASSERT_TRUE(launch_shell(zezava_, "a1", "s1", "TestShell", section(sleeper())));
  const auto token = *parked_link_token(folder);
  {
    // Held as another process's close holds it.
    auto held = InstanceLock::take(folder);
    ASSERT_TRUE(held) << held.error();
    const auto started = std::chrono::steady_clock::now();
    // The limit makes the bind give up while the lock is still held. The time check below shows
    // that it did wait for all of the 200 ms.
    EXPECT_EQ(bind_by_token(zezava_, token, 200ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(status_of(folder), "offline");
    // The lock also excludes a second holder within the same process. The wait asked for, 50 ms,
    // is repeated in the message.
    auto second = InstanceLock::take(folder, 50ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "instance lock: held by another operation for 50 ms");
  }
  // Let go, the shell's next ask binds.
  EXPECT_EQ(bind_by_token(zezava_, token), (std::pair<std::string, std::string>{"a1", "s1"}));
  // The failed attempt left the token parked, so the same one is good for a later bind.
  EXPECT_EQ(status_of(folder), "online");
}

TEST_F(ShellHostTest, TheInstanceLockLiesBesideTheFolderUnlistedAndOutlivesATearDown) {
  make_perch(zezava_, "a1");
  const auto folder = make_instance(zezava_, "a1", "Gone-0", "Gone");
  // The lock file is a neighbour of the folder and not part of it, so removing an ephemeral
  // instance does not remove the lock that guards the removal.
  const auto lock_file = zezava_ / "a1" / "shells" / "Gone-0.lock";
  EXPECT_EQ(instance_lock_path(folder), lock_file);
  // A trailing slash must not lead to a different file, or two callers could lock the same
  // instance separately.
  EXPECT_EQ(instance_lock_path(folder / ""), lock_file);
  auto shell = section(sleeper());
  shell.ephemeral = true;
  ASSERT_TRUE(launch_shell(zezava_, "a1", "Gone-0", "Gone", shell));
  EXPECT_TRUE(fs::is_regular_file(lock_file));
  // One entry, so the lock file next to the folder is not taken for an instance.
  ASSERT_EQ(store::list_shells(zezava_, "a1").size(), 1u);
  EXPECT_EQ(close_shell(zezava_, "a1", "Gone-0", shell), CloseOutcome::TornDown);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_TRUE(store::list_shells(zezava_, "a1").empty());
  // The id is minted again, and the lock file serves it.
  const auto minted = store::write_shell_info(zezava_, "a1", "Gone", std::nullopt);
  ASSERT_TRUE(minted);
  EXPECT_EQ(*minted, "Gone-0");
  // The lock is released at the end of this statement, since nothing keeps the result.
  EXPECT_TRUE(InstanceLock::take(folder));
  // An instance that does not exist gets no lock file.
  EXPECT_FALSE(launch_shell(zezava_, "a1", "None-0", "Gone", shell));
  // A launch for a missing instance fails without leaving a lock file, so mistyped names do not
  // pile up in the folder.
  EXPECT_FALSE(fs::exists(zezava_ / "a1" / "shells" / "None-0.lock"));
}

// ---- the rest cascade --------------------------------------------------------------------------

TEST_F(ShellHostTest, TheCascadeClosesOnlineShellsAndRelaunchesPersistentOfflineOnes) {
  make_perch(zezava_, "a1");
  const auto root = home_.path() / "adapters";
  const auto sources = home_.path() / "sources";
  const std::string sleep_spawn = "spawn = \"" + sleeper() + "\"\n";
  register_manifest(root, sources, "Keeper",
                    shell_manifest("Keeper", sleep_spawn + "persistent = true\n"));
  register_manifest(root, sources, "Plain", shell_manifest("Plain", sleep_spawn));
  // Persistent, so the cascade will try to bring it back, but its command holds a key without a
  // value. It shows that one failure is reported and does not stop the others.
  register_manifest(
      root, sources, "Broken",
      shell_manifest("Broken", "spawn = \"prog --x {not_a_key}\"\npersistent = true\n"));
  const auto records = runtime::list_active(root);
  ASSERT_EQ(records.size(), 3u);

  // Five instances for five situations: one whose relaunch fails, one offline and persistent, one
  // that will be online with a live program, one that is not persistent, and one online whose
  // adapter is not registered.
  const auto broken = make_instance(zezava_, "a1", "Broken-0", "Broken");
  const auto asleep = make_instance(zezava_, "a1", "Keeper-0", "Keeper");
  const auto awake = make_instance(zezava_, "a1", "Keeper-1", "Keeper");
  const auto plain = make_instance(zezava_, "a1", "Plain-0", "Plain");
  const auto stray = make_instance(zezava_, "a1", "Stray-0", "Stray", store::kShellOnline);
  auto section_of = [&](const std::string& name) {
    return resolve_shell_section(records, root, name);
  };
  ASSERT_TRUE(section_of("Keeper"));
  EXPECT_FALSE(section_of("Stray"));
  // An unknown profile finds no section and does not fall back to the adapter's plain one.
  EXPECT_FALSE(section_of("Keeper:no-such-profile"));
  // The launch and the bind that follows make Keeper-1 the one instance that is online with a
  // program behind it.
  auto awake_pid = launch_shell(zezava_, "a1", "Keeper-1", "Keeper", *section_of("Keeper"));
  ASSERT_TRUE(awake_pid) << awake_pid.error();
  ASSERT_TRUE(bind_by_token(zezava_, *parked_link_token(awake)));

  // Here lines holds what the cascade returns, which is one text for each shell that failed and
  // nothing for those that went well.
  struct Step {
    const char* edge;
    bool close;
    bool relaunch;
    std::vector<std::string> lines;
  };
  // The steps run in this order on the same home. The program started for Keeper-0 in the second
  // step is still there in the third, where it must be left alone.
  const std::vector<Step> steps = {
      {"nothing asked", false, false, {}},
      {"to active: persistent offline shells come back, one fails",
       false,
       true,
       {"Broken-0: relaunch: no value for substitution key {not_a_key} in command: prog --x "
        "{not_a_key}"}},
      {"to suspended: online shells close, with or without a section", true, false, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.edge);
    EXPECT_EQ(rest_cascade_shell(zezava_, "a1", records, root, step.close, step.relaunch),
              step.lines);
    if (std::string_view(step.edge) == "nothing asked") {
      // With neither flag set, the cascade must not start the persistent shell or touch the online
      // one.
      EXPECT_FALSE(fs::exists(asleep / kShellPidFile));
      EXPECT_EQ(status_of(stray), "online");
    } else if (step.relaunch) {
      // Relaunched: the offline persistent one. Left: the online one (same
      // program), the non-persistent one, the one without a section.
      ASSERT_TRUE(recorded_pid(asleep));
      EXPECT_TRUE(alive(*recorded_pid(asleep)));
      EXPECT_EQ(status_of(asleep), "offline");
      // The id is unchanged, so an online shell is not restarted by a relaunch.
      EXPECT_EQ(recorded_pid(awake), *awake_pid);
      EXPECT_FALSE(fs::exists(plain / kShellPidFile));
      // The broken launch got as far as parking its token before the command failed, as in the
      // launch failures above.
      EXPECT_TRUE(is_token(parked_link_token(broken)));
      EXPECT_EQ(status_of(stray), "online");
    } else {
      // Closed: both online instances; the relaunched one is still offline
      // (it never bound) and keeps running.
      EXPECT_EQ(status_of(awake), "offline");
      EXPECT_FALSE(alive(*awake_pid));
      // No section can be found for Stray, yet its record is taken offline. A shell must not stay
      // online because its adapter was removed.
      EXPECT_EQ(status_of(stray), "offline");
      ASSERT_TRUE(recorded_pid(asleep));
      // Closing goes by the online status and not by the presence of a program, so this one
      // survives until it binds or is launched again.
      EXPECT_TRUE(alive(*recorded_pid(asleep)));
    }
  }
}

// ---- the broker road, against the real daemon --------------------------------------------------

TEST(ShellHostDaemon, AStdinShellRunsAsABrokerSessionAndClosesThroughItsInput) {
  kiv::testing::LaunchHome home;
  home.env().set("KIV_FORCE_LAUNCH_RUNG", "breakaway");
  const fs::path zezava = home.path() / "zezava";
  make_perch(zezava, "a1");
  // The record is online from the start, which makes it possible to see further down that the
  // launch does not change the status.
  const auto folder = make_instance(zezava, "a1", "s1", "TestShell", store::kShellOnline);
  const fs::path out = home.scratch();

  // The shell reports its terminal and token, then keeps the first line it
  // reads and ends.
  auto shell = section(fmt::format(
      "/bin/sh -c \"stty size > {0}/size; printf %s $KIV_LINK_TOKEN > {0}/token; "
      "touch {0}/ready; exec head -n 1 >> {0}/lines\"",
      out.string()));
  // This mode gives the program a terminal kept by the broker, and the close frame is written to
  // its input and not left in the spool.
  shell.command_receipt = runtime::CommandReceipt::Stdin;
  shell.pre_close = "park-and-save";
  // Twice the 30 seconds the close may take below, so passing that check means the grace ended
  // with the program.
  shell.close_timeout_ms = 60'000;
  // The same options go to the launch, the close and the final stop, so all three deal with one
  // daemon.
  const ShellHostOptions options{
      .launcher = {.program = kiv::testing::kKiv, .start_window = 60s}};

  auto pid = launch_shell(zezava, "a1", "s1", "TestShell", shell, options);
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_NE(*pid, 0u);
  EXPECT_EQ(recorded_pid(folder), *pid);
  // The script creates this file last, so the size and the token are complete once it exists.
  ASSERT_TRUE(eventually([&] { return fs::exists(out / "ready"); }));
  // stty prints rows before columns, so the terminal has 24 rows and 512 columns. It reads the
  // size from its input, which shows that the input is a terminal.
  EXPECT_EQ(home.read("size"), "24 512\n");
  const auto token = parked_link_token(folder);
  ASSERT_TRUE(is_token(token));
  EXPECT_EQ(home.read("token"), *token);
  EXPECT_EQ(status_of(folder), "online");  // untouched by the launch

  {
    auto client = brain::BrainClient::connect(ipc::broker_socket_name(), brain::now_ms());
    ASSERT_TRUE(client);
    // Without a deadline, a broker that does not answer would hang the test where it should fail.
    client->set_read_deadline(30s);
    auto sessions = client->list_sessions();
    ASSERT_TRUE(sessions) << sessions.error().message;
    ASSERT_EQ(sessions->sessions.size(), 1u);
    // The session is named after owner and instance, so s1 of another owner would have a name of
    // its own.
    EXPECT_EQ(sessions->sessions[0].endpoint, "a1/shells/s1");
  }

  // Close hands the stdin shell its close frame at once; the grace ends
  // when the shell does.
  const auto started = std::chrono::steady_clock::now();
  auto closed = close_shell(zezava, "a1", "s1", shell, options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, CloseOutcome::Offline);
  EXPECT_FALSE(alive(*pid));
  EXPECT_EQ(status_of(folder), "offline");
  // head copies the line together with its newline. That newline ends the line on the terminal and
  // is no part of the stamped frame, so it is removed before the frame is verified.
  auto lines = home.read("lines");
  ASSERT_TRUE(lines.ends_with("\n")) << lines;
  lines.pop_back();
  const auto frame = proto::verify_stamped_frame(proto::link_key(*token), lines);
  ASSERT_TRUE(frame) << lines;
  EXPECT_EQ(*frame, "<EVENT type=\"shell_close\" from=\"a1\">park-and-save</EVENT>");
  // The frame went through the input, so none may wait in the spool as well. A failed read is
  // replaced by one entry, which makes the check fail.
  EXPECT_EQ(store::peek_spool(folder).value_or(std::vector<store::PeekedMessage>(1)).size(), 0u);

  // The daemon outlives the shell, so it is stopped here, and the test then waits until no process
  // of this home is left.
  auto stopped = lifecycle::stop_daemon(options.launcher);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_TRUE(eventually([&] { return home.processes().empty(); }));
}

// A rest edge of this home goes through the shell host: a suspend closes the
// agent's online shell, another agent's stays.
TEST_F(ShellHostTest, TheHomesRestEffectsCloseTheAgentsOnlineShells) {
  // Both agents have an instance of the same name, so a cascade that looked at the instance name
  // alone would close the wrong one too.
  const auto mine = make_instance(zezava_, "a1", "Stray-0", "Stray", store::kShellOnline);
  const auto theirs = make_instance(zezava_, "a2", "Stray-0", "Stray", store::kShellOnline);
  // No folder is passed in, so the effects have to find the fixture's temporary home by
  // themselves.
  const auto effects = shell::home_rest_effects();
  ASSERT_TRUE(effects.cascade);
  // Asks for a close without a relaunch. Stray has no registered adapter, and the empty result
  // shows that this is not reported as a failure.
  EXPECT_EQ(effects.cascade("a1", true, false), std::vector<std::string>{});
  EXPECT_EQ(status_of(mine), "offline");
  EXPECT_EQ(status_of(theirs), "online");
}

}  // namespace
}  // namespace kiv::shell
