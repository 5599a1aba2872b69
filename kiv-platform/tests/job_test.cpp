#include "kiv/platform/job.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kiv/platform/detach.hpp"
#include "kiv/platform/identity.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using kiv::testing::eventually;
using kiv::testing::helper_program;
using kiv::testing::proc_entry;
using kiv::testing::read_pid_file;
using kiv::testing::TempDir;

Command helper(std::vector<std::string> args) {
  return Command{.program = helper_program().string(), .args = std::move(args)};
}

// The whole environment of a process, one entry per element.
std::vector<std::string> environment_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> out;
  std::string entry;
  while (std::getline(in, entry, '\0')) out.push_back(entry);
  return out;
}

bool carries(std::uint32_t pid, const KillOnCloseJob& job) {
  const auto env = environment_of(pid);
  return std::find(env.begin(), env.end(), std::string(kJobMarkerEnv) + "=" + job.id()) != env.end();
}

bool gone(std::uint32_t pid) {
  return eventually([&] { return !pid_alive(pid); });
}

// Processes that are not our children, ended with their trees when a test
// is done, however it ends.
struct EndAtExit {
  std::vector<std::uint32_t> pids;
  ~EndAtExit() {
    for (auto pid : pids) (void)kill_process_tree(pid);
  }
};

TEST(KillOnCloseJob, TerminateEndsEveryMemberAndWhatTheyStartedButNothingElse) {
  TempDir dir;
  auto job = KillOnCloseJob::create().value();
  auto other = KillOnCloseJob::create().value();
  EXPECT_EQ(job->id().size(), 32u);
  EXPECT_NE(job->id(), other->id());

  // A member whose child leaves its session: membership is inherited, not a
  // matter of the tree.
  Command member = helper({"pidfile", (dir.path() / "member").string(), "sessionchild",
                           (dir.path() / "grandchild").string(), "60000"});
  job->assign(member);
  Command outsider = helper({"pidfile", (dir.path() / "outsider").string(), "sleep", "60000"});
  Command of_other = helper({"pidfile", (dir.path() / "other").string(), "sleep", "60000"});
  other->assign(of_other);
  auto m = Child::spawn(member).value();
  auto o = Child::spawn(outsider).value();
  auto x = Child::spawn(of_other).value();
  const auto member_pid = read_pid_file(dir.path() / "member");
  const auto grandchild_pid = read_pid_file(dir.path() / "grandchild");
  const auto outsider_pid = read_pid_file(dir.path() / "outsider");
  const auto other_pid = read_pid_file(dir.path() / "other");
  ASSERT_TRUE(carries(grandchild_pid, *job));
  ASSERT_NE(proc_entry(grandchild_pid)->session, proc_entry(member_pid)->session);

  EXPECT_GE(job->terminate(), 2u);
  EXPECT_TRUE(gone(member_pid));
  EXPECT_TRUE(gone(grandchild_pid));
  EXPECT_TRUE(pid_alive(outsider_pid));
  EXPECT_TRUE(pid_alive(other_pid));
  // The job stays usable, and a second reap finds nothing left.
  EXPECT_EQ(job->terminate(), 0u);
  EXPECT_EQ(other->terminate(), 1u);
  EXPECT_TRUE(gone(other_pid));
}

TEST(KillOnCloseJob, AJobWithoutMembersEndsNothing) {
  auto job = KillOnCloseJob::create().value();
  EXPECT_FALSE(job->kills_on_close());
  EXPECT_EQ(job->guardian_pid(), 0u);
  EXPECT_EQ(job->terminate(), 0u);
  EXPECT_EQ(terminate_job_members(job->id()), 0u);
}

// A breakaway start leaves the caller's session and job; a start in the
// caller's job keeps both. Neither is our child, and each gets the null
// device on its three standard streams and no other descriptor.
TEST(DetachedStart, BreakawayLeavesTheSessionAndTheJobInJobKeepsBoth) {
  for (const bool breakaway : {true, false}) {
    SCOPED_TRACE(breakaway ? "breakaway" : "in job");
    TempDir dir;
    EndAtExit cleanup;
    auto job = KillOnCloseJob::create().value();
    Command command = helper({"pidfile", (dir.path() / "pid").string(), "sleep", "60000"});
    job->assign(command);
    auto pid = spawn_detached_with_flags(command, {.breakaway = breakaway});
    ASSERT_TRUE(pid.has_value()) << pid.error().to_string();
    cleanup.pids.push_back(*pid);
    ASSERT_EQ(read_pid_file(dir.path() / "pid"), *pid);

    const auto self = proc_entry(::getpid()).value();
    const auto started = proc_entry(*pid).value();
    EXPECT_NE(started.ppid, ::getpid());
    if (breakaway) {
      EXPECT_NE(started.session, self.session);
      EXPECT_NE(started.pgrp, self.pgrp);
      EXPECT_NE(started.session, started.pid) << "a session leader could gain a controlling terminal";
      EXPECT_EQ(started.tty_nr, 0);
      EXPECT_FALSE(carries(*pid, *job));
    } else {
      EXPECT_EQ(started.session, self.session);
      EXPECT_EQ(started.pgrp, self.pgrp);
      EXPECT_TRUE(carries(*pid, *job));
    }
    std::vector<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
      fds.push_back(entry.path().filename().string() + ":" + std::filesystem::read_symlink(entry.path()).string());
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0:/dev/null", "1:/dev/null", "2:/dev/null"}));

    job->terminate();
    if (breakaway) {
      EXPECT_TRUE(pid_alive(*pid));
    } else {
      EXPECT_TRUE(gone(*pid));
    }
  }
}

TEST(DetachedStart, AFailureNamesTheStepAndLeavesNothing) {
  TempDir dir;
  const auto plain = dir.path() / "plain";
  std::ofstream(plain) << "not a program\n";
  struct Case {
    const char* name;
    Command command;
    DetachStep step;
    ProcessErrorKind kind;
  };
  const Case cases[] = {
      {"missing program", Command{.program = (dir.path() / "absent").string()}, DetachStep::exec,
       ProcessErrorKind::not_found},
      {"no such name on the search path", Command{.program = "kiv-no-such-program-here"}, DetachStep::exec,
       ProcessErrorKind::not_found},
      {"not executable", Command{.program = plain.string()}, DetachStep::exec, ProcessErrorKind::access_denied},
      {"NUL in an argument", helper({std::string("a\0b", 3)}), DetachStep::prepare,
       ProcessErrorKind::invalid_input},
      {"missing folder", Command{.program = helper_program().string(), .cwd = dir.path() / "nowhere"},
       DetachStep::exec, ProcessErrorKind::not_found},
  };
  kiv::testing::NothingLeftBehind nothing_left;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pid = spawn_detached_with_flags(c.command, {.breakaway = true});
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error().step, c.step);
    EXPECT_EQ(pid.error().error.kind, c.kind) << pid.error().to_string();
  }
}

TEST(DetachedStart, AsAnotherUserTakesItsIdentityBeforeTheStart) {
  if (!is_elevated()) GTEST_SKIP() << "only root can start a program as another user";
  auto nobody = user_identity(65534).value();
  if (!nobody) GTEST_SKIP() << "no account with uid 65534 here";
  EndAtExit cleanup;
  auto pid = spawn_detached_with_flags(helper({"sleep", "60000"}), {.breakaway = true, .as_user = *nobody});
  ASSERT_TRUE(pid.has_value()) << pid.error().to_string();
  cleanup.pids.push_back(*pid);
  std::ifstream status("/proc/" + std::to_string(*pid) + "/status");
  std::string line, uid, gid, groups;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) uid = line;
    if (line.starts_with("Gid:")) gid = line;
    if (line.starts_with("Groups:")) groups = line;
  }
  const auto u = std::to_string(nobody->uid);
  const auto g = std::to_string(nobody->gid);
  EXPECT_EQ(uid, "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
  EXPECT_EQ(gid, "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g);
  EXPECT_EQ(groups.find(" 0 "), std::string::npos) << groups;
}

// As a subreaper, this process reaps the orphans it adopts once they end,
// and never the children it started itself, whose owners wait for them.
TEST(Subreaper, AdoptedOrphansAreReapedAndOwnChildrenAreLeftToTheirOwners) {
  TempDir dir;
  ASSERT_TRUE(become_child_subreaper().has_value());
  ASSERT_TRUE(become_child_subreaper().has_value());  // idempotent
  auto own = Child::spawn(helper({"exit", "3"})).value();
  auto parent = Child::spawn(helper({"orphan", (dir.path() / "orphan").string(), "300"})).value();
  ASSERT_EQ(parent.wait().value().code, 0);
  const auto orphan = read_pid_file(dir.path() / "orphan");
  ASSERT_NE(orphan, 0u);
  // Adopted (its parent ended), then reaped: no zombie stays behind.
  EXPECT_TRUE(eventually([&] {
    auto entry = proc_entry(orphan);
    return !entry || entry->ppid == ::getpid();
  }));
  EXPECT_TRUE(eventually([&] { return !proc_entry(orphan).has_value(); }));
  // The collector has passed over our own ended child meanwhile.
  auto status = own.wait();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->code, 3);
}

TEST(Identity, AccountsOwnersAndTheLoginEnvironment) {
  EXPECT_EQ(is_elevated(), ::geteuid() == 0);
  auto root = user_identity(0).value();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->gid, 0u);
  EXPECT_NE(std::find(root->groups.begin(), root->groups.end(), 0u), root->groups.end());
  EXPECT_FALSE(user_identity(3'999'999'999u).value().has_value());

  TempDir dir;
  EXPECT_EQ(path_owner(dir.path()), ::geteuid());
  EXPECT_FALSE(path_owner(dir.path() / "absent").has_value());

  const auto env = user_environment(*root);
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("HOME=" + root->home.string()));
  EXPECT_TRUE(has("USER=root"));
  EXPECT_TRUE(has("LOGNAME=root"));
  EXPECT_TRUE(has("PATH=/usr/local/bin:/usr/bin:/bin"));
  const bool runtime = std::any_of(env.begin(), env.end(), [](const auto& e) { return e.starts_with("XDG_RUNTIME_DIR="); });
  EXPECT_EQ(runtime, user_runtime_dir(0).has_value());
}

// A member that clears its environment stays found: in the group it was
// started in, in a session recorded for the job, and below the owner.
TEST(KillOnCloseJob, AMemberThatClearedItsEnvironmentIsStillEnded) {
  TempDir dir;
  auto job = KillOnCloseJob::create().value();
  EndAtExit cleanup;

  // In its parent's group.
  Command grouped{.program = "/bin/sh",
                  .args = {"-c", "env -i /bin/sh -c 'echo $$ > " + (dir.path() / "grouped").string() +
                                     "; exec sleep 300' & wait"}};
  job->assign(grouped);
  auto parent = Child::spawn(grouped);
  ASSERT_TRUE(parent);
  const auto in_group = read_pid_file(dir.path() / "grouped");
  cleanup.pids.push_back(in_group);

  // Leading a session recorded for the job, with no marker at all.
  Command bare{.program = "/bin/sh", .args = {"-c", "exec sleep 300"}};
  auto leader = spawn_detached_with_flags(bare, {.own_session = true, .environment = std::vector<std::string>{}});
  ASSERT_TRUE(leader);
  cleanup.pids.push_back(*leader);
  EXPECT_FALSE(carries(*leader, *job));
  job->add_session(*leader);

  // Outside everything: not a member.
  auto stranger = spawn_detached_with_flags(bare, {.breakaway = true});
  ASSERT_TRUE(stranger);
  cleanup.pids.push_back(*stranger);

  EXPECT_GE(job->terminate(), 3u);
  EXPECT_TRUE(gone(in_group));
  EXPECT_TRUE(gone(*leader));
  EXPECT_TRUE(pid_alive(*stranger)) << "the job took a stranger along";
}

// Every live process that carries `job`'s marker.
std::vector<std::uint32_t> marked(const KillOnCloseJob& job) {
  std::vector<std::uint32_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    const auto stat = proc_entry(pid);
    if (stat && stat->state != 'Z' && carries(pid, job)) out.push_back(pid);
  }
  return out;
}

// A member reaped while it is still starting its child (a fork, then the
// child's exec) leaves nothing that carries the job's marker: a child forked
// as the stop arrived, or one whose environment cannot be read in the middle
// of its exec, is swept with its parent. (The member itself is reaped once
// it shows its marker: in its own exec no environment can be read yet.)
TEST(KillOnCloseJob, AMemberReapedAsItStartsItsChildLeavesNothing) {
  auto job = KillOnCloseJob::create().value();
  Command member{.program = "/bin/sh", .args = {"-c", "sleep 601 & wait"}};
  job->assign(member);
  for (int round = 0; round < 100; ++round) {
    auto child = Child::spawn(member);
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return carries(child->pid(), *job); }));
    // From at once to a little after the child is started, round by round.
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 40)));
    (void)terminate_job_members(job->id());
    const bool clean = eventually([&] { return marked(*job).empty(); });
    if (!clean) {
      for (auto pid : marked(*job)) (void)kill_process_tree(pid);
      FAIL() << "round " << round << ": a process with the job's marker outlived its reap";
    }
  }
}

TEST(TerminateDescendants, EndsTheSubtreeButTheSpared) {
  TempDir dir;
  // The shell to end names its sleep once it has started it, so both are
  // there to be ended.
  const auto started = dir.path() / "sleep";
  Command named{.program = "/bin/sh",
                .args = {"-c", "sleep 300 & echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; wait", "sh",
                         started.string()}};
  Command sleeper{.program = "/bin/sh", .args = {"-c", "sleep 300 & wait"}};
  auto ended = Child::spawn(named);
  auto spared = Child::spawn(sleeper);
  ASSERT_TRUE(ended && spared);
  const auto sleep_pid = read_pid_file(started);
  ASSERT_NE(sleep_pid, 0u);
  const std::uint32_t keep[] = {spared->pid()};
  EXPECT_GE(terminate_descendants(keep), 2u);  // the shell and its sleep
  EXPECT_TRUE(ended->wait_for(5s).value_or(std::nullopt).has_value());
  EXPECT_FALSE(pid_alive(sleep_pid));
  EXPECT_TRUE(pid_alive(spared->pid()));
}

}  // namespace
}  // namespace kiv::platform
