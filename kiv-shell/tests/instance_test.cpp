/*
 * Checks the process ids kept in an instance folder and the kills that rely on them, using real
 * child processes. An id counts only together with an identity file beside it, holding boot id and
 * start time, because the kernel hands out ids again. The tests write these files through
 * write_pid_file, or by hand with put for states it would not produce, then call a kill function
 * and check which processes live and which files remain. kill_waker removes its files whatever
 * they hold, while kill_shell_pid leaves them.
 */
#include "kiv/shell/instance.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::shell {
namespace {

using kiv::testing::helper_program;
using kiv::testing::NothingLeftBehind;
using kiv::testing::read_pid_file;
using kiv::testing::TempDir;

platform::Child spawn_helper(std::vector<std::string> steps) {
  auto child = platform::Child::spawn(
      platform::Command{.program = helper_program().string(), .args = std::move(steps)});
  EXPECT_TRUE(child.has_value()) << child.error().message;
  return std::move(*child);
}

// A file that cannot be read gives nullopt, so comparing it with an expected text fails the check
// without ending the test.
std::optional<std::string> read(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  return text ? std::optional(*text) : std::nullopt;
}

// Writes the bytes exactly as given and adds no identity file. The stream is a temporary, so the
// file is closed before the function returns.
void put(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The identity file lies next to its pid file and has the same name plus a suffix.
std::filesystem::path ident_of(const std::filesystem::path& folder, std::string_view name) {
  return folder / (std::string(name) + std::string(kIdentSuffix));
}

// Waits for the child and gives the signal that ended it: 0 for an ordinary exit, -1 when the wait
// fails or the child still runs after 20 seconds. The tests expect 9, which is SIGKILL.
int signal_of(platform::Child& child) {
  auto status = child.wait_for(std::chrono::seconds(20));
  if (!status || !*status) return -1;
  return (*status)->signal.value_or(0);
}

TEST(PidText, ReadsTrimmedDecimalIdsOfOtherProcessesOnly) {
  const auto own = std::to_string(platform::current_pid());
  struct Case {
    std::string text;
    std::optional<std::uint32_t> expected;
  };
  // Accepted ids run from 2 to 2147483647, the largest signed 32-bit value, without the caller's
  // own id. 4294967296 is one more than 32 bits hold and would wrap to 0 if it were cut off, so it
  // has to be refused as too large. Blanks around the number are dropped, blanks inside it are
  // not.
  const std::vector<Case> cases = {
      {"4242", 4242u},
      {"  4242 \r\n", 4242u},
      {"007", 7u},
      {"2147483647", 2147483647u},
      {"0", std::nullopt},
      {"1", std::nullopt},  // init
      {own, std::nullopt},
      {"2147483648", std::nullopt},
      {"4294967295", std::nullopt},  // -1 to the kernel: every process
      {"4294967296", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"12 3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid_text(c.text), c.expected) << '"' << c.text << '"';
}

TEST(PidFile, RecordsTheIdAndIdentityOfALiveProcess) {
  TempDir folder;
  // The child has to be running when the pid file is written, because its identity is taken from
  // the live process.
  auto child = spawn_helper({"sleep", "30000"});
  const auto pid = child.pid();

  ASSERT_TRUE(write_pid_file(folder.path(), kShellPidFile, pid).has_value());
  EXPECT_EQ(read(folder.path() / kShellPidFile), std::to_string(pid));  // no line end
  EXPECT_EQ(platform::file_mode(folder.path() / kShellPidFile).value(), 0600u);
  auto known = known_process(folder.path(), kShellPidFile);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->pid, pid);
  EXPECT_EQ(known->identity, platform::process_identity(pid));

  // No process known: "0", and the identity of the earlier process goes.
  ASSERT_TRUE(write_pid_file(folder.path(), kShellPidFile, 0).has_value());
  EXPECT_EQ(read(folder.path() / kShellPidFile), "0");
  EXPECT_FALSE(std::filesystem::exists(ident_of(folder.path(), kShellPidFile)));
  EXPECT_EQ(known_process(folder.path(), kShellPidFile), std::nullopt);

  // A pid file without its identity names nothing.
  put(folder.path() / kShellPidFile, std::to_string(pid));
  // Writing 0 above removed the identity file, so just the number is on disk. The process is
  // alive, and still the id is not accepted.
  EXPECT_EQ(known_process(folder.path(), kShellPidFile), std::nullopt);

  remove_pid_file(folder.path(), kShellPidFile);
  remove_pid_file(folder.path(), kShellPidFile);  // already gone: fine
  EXPECT_FALSE(std::filesystem::exists(folder.path() / kShellPidFile));
}

TEST(KillWaker, EndsALiveWakeChildWithItsWholeTreeAndRetiresThePidFile) {
  NothingLeftBehind clean;
  TempDir scratch;
  TempDir folder;
  const auto orphan_file = scratch.path() / "orphan";
  const auto leader_file = scratch.path() / "leader";
  // The wake child runs a grandchild that makes a session of its own and
  // hands a process away inside it.
  auto waker = spawn_helper({"child", "setsid", "orphan", orphan_file.string(), "30000", "pidfile",
                             leader_file.string(), "sleep", "30000"});
  // These two processes are in another session than the wake child, so a signal to its process
  // group alone would not reach them. Their ids are needed before the kill, to check them
  // afterwards.
  const auto orphan = read_pid_file(orphan_file);
  const auto leader = read_pid_file(leader_file);
  ASSERT_TRUE(platform::pid_alive(orphan));
  ASSERT_TRUE(platform::pid_alive(leader));
  ASSERT_TRUE(write_pid_file(folder.path(), kWakerPidFile, waker.pid()).has_value());
  // Overwrites the number with blanks and a line end around it, while the identity file from
  // write_pid_file stays. The kill must still find the process.
  put(folder.path() / kWakerPidFile, "  " + std::to_string(waker.pid()) + " \n");

  kill_waker(folder.path());

  // Every member has ended by the time it returns.
  for (auto pid : {waker.pid(), leader, orphan}) EXPECT_FALSE(platform::pid_alive(pid)) << pid;
  EXPECT_FALSE(std::filesystem::exists(folder.path() / kWakerPidFile));
  EXPECT_FALSE(std::filesystem::exists(ident_of(folder.path(), kWakerPidFile)));
  EXPECT_EQ(signal_of(waker), 9);
}

TEST(KillWaker, KillsNothingForAPidItCannotTrustAndStillRetiresTheFile) {
  NothingLeftBehind clean;
  // Lives through every case: a kill of the wrong id would reach it (or us).
  auto bystander = spawn_helper({"sleep", "30000"});
  auto identity_of_bystander = platform::process_identity(bystander.pid()).value();
  auto stranger = identity_of_bystander;
  // Same id and same boot, with the start time off by one: the smallest difference that makes it
  // another process.
  ++stranger.start_time;  // another process that had the same id
  // Builds the text of an identity file: boot id, a blank, the start time. It must stay in step
  // with the real format, or the cases would pass merely as damaged identities.
  auto ident_text = [](const platform::ProcessIdentity& id) {
    return id.boot_id + " " + std::to_string(id.start_time);
  };

  // A process that has ended (and been reaped), with the identity it had.
  std::uint32_t ended_pid = 0;
  platform::ProcessIdentity ended_identity;
  {
    auto ended = spawn_helper({"sleep", "30000"});
    ended_pid = ended.pid();
    // The identity has to be read while the process still runs.
    ended_identity = platform::process_identity(ended_pid).value();
    ended.kill_tree();
    // Besides checking the signal, this wait reaps the child, so that its id no longer names a
    // process when the cases run.
    ASSERT_EQ(signal_of(ended), 9);
  }

  const auto own = platform::process_identity(platform::current_pid()).value();
  struct Case {
    const char* what;
    std::string pid_text;
    std::optional<std::string> ident;  // none: no identity file
  };
  const auto bystander_pid = std::to_string(bystander.pid());
  // Most bad ids come with a well-formed identity, so that the id itself is put to the test. In
  // "own pid" the identity is truly that of the test process and would match; a check on the id
  // alone keeps the kill from ending the test.
  const std::vector<Case> cases = {
      {"reused pid", bystander_pid, ident_text(stranger)},
      {"no identity", bystander_pid, std::nullopt},
      {"damaged identity", bystander_pid, "garbage"},
      {"zero", "0", ident_text(identity_of_bystander)},
      {"init", "1", ident_text(identity_of_bystander)},
      {"own pid", std::to_string(platform::current_pid()), ident_text(own)},
      {"every process", "4294967295", ident_text(identity_of_bystander)},
      {"not a number", "abc", ident_text(identity_of_bystander)},
      {"ended process", std::to_string(ended_pid), ident_text(ended_identity)},
  };
  // Each case gets a folder of its own and must end the same way: the bystander lives, and both
  // files are gone.
  for (const auto& c : cases) {
    TempDir folder;
    put(folder.path() / kWakerPidFile, c.pid_text);
    if (c.ident) put(ident_of(folder.path(), kWakerPidFile), *c.ident);
    kill_waker(folder.path());
    EXPECT_TRUE(platform::pid_alive(bystander.pid())) << c.what;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / kWakerPidFile)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(ident_of(folder.path(), kWakerPidFile))) << c.what;
  }
  TempDir empty;
  kill_waker(empty.path());  // no pid file at all
  EXPECT_TRUE(platform::pid_alive(bystander.pid()));
}

TEST(KillShellPid, EndsTheNamedTreeAndLeavesThePidFile) {
  NothingLeftBehind clean;
  TempDir folder;
  TempDir scratch;
  const auto grandchild_file = scratch.path() / "grandchild";
  auto shell = spawn_helper({"sessionchild", grandchild_file.string(), "30000"});
  const auto grandchild = read_pid_file(grandchild_file);
  ASSERT_TRUE(write_pid_file(folder.path(), kShellPidFile, shell.pid()).has_value());

  kill_shell_pid(folder.path());
  EXPECT_FALSE(platform::pid_alive(shell.pid()));
  EXPECT_FALSE(platform::pid_alive(grandchild));
  // Unlike kill_waker, this kill leaves the pid file and its identity, so the folder still names
  // the process that has ended.
  EXPECT_EQ(read(folder.path() / kShellPidFile), std::to_string(shell.pid()));
  EXPECT_TRUE(std::filesystem::exists(ident_of(folder.path(), kShellPidFile)));
  EXPECT_EQ(signal_of(shell), 9);

  // Nothing to end: no file, "0", a reused pid.
  auto bystander = spawn_helper({"sleep", "30000"});
  auto stranger = platform::process_identity(bystander.pid()).value();
  ++stranger.start_time;
  for (std::optional<std::string> text : {std::optional<std::string>(), std::optional<std::string>("0"),
                                          std::optional<std::string>(std::to_string(bystander.pid()))}) {
    TempDir other;
    if (text) put(other.path() / kShellPidFile, *text);
    // The identity file is written in all three cases. The first therefore has an identity without
    // a pid file, and the third has a live id whose start time is off by one.
    put(ident_of(other.path(), kShellPidFile), stranger.boot_id + " " + std::to_string(stranger.start_time));
    kill_shell_pid(other.path());
    EXPECT_TRUE(platform::pid_alive(bystander.pid())) << text.value_or("(no file)");
  }
}

TEST(KillTree, EndsTheTreeOfAnIdAndNothingForZero) {
  NothingLeftBehind clean;
  TempDir scratch;
  const auto grandchild_file = scratch.path() / "grandchild";
  auto root = spawn_helper({"sessionchild", grandchild_file.string(), "30000"});
  const auto grandchild = read_pid_file(grandchild_file);
  // Passed on to the kernel's kill call, 0 would mean the caller's own process group, and the next
  // value, read as -1, every process it may signal. Both must be turned away, and the child must
  // outlive them.
  kill_tree(0);
  kill_tree(4294967295u);
  EXPECT_TRUE(platform::pid_alive(root.pid()));
  kill_tree(root.pid());
  EXPECT_FALSE(platform::pid_alive(root.pid()));
  EXPECT_FALSE(platform::pid_alive(grandchild));
  EXPECT_EQ(signal_of(root), 9);
}

TEST(RearmWaker, ClearsTheLatch) {
  TempDir folder;
  rearm_waker(folder.path());  // no latch: nothing happens
  // The latch is an empty file; its presence alone is the state.
  put(folder.path() / kWakerGaveUpFile, "");
  put(folder.path() / kWakerPidFile, "abc");
  // The pid text is no number, so this ends no process, but the pid file must go. The latch is
  // checked after both calls.
  kill_waker(folder.path());
  rearm_waker(folder.path());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / kWakerGaveUpFile));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / kWakerPidFile));
}

}  // namespace
}  // namespace kiv::shell
