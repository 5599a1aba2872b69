/*
 * Checks that the processes a brain starts end together with it, by means of a reap job. A command
 * is enrolled before it is spawned, and the members end through reap_job_terminate or, once the
 * job is dropped, through its guardian process. The tests find members by pid files and by the
 * marker, an environment variable that holds the job's id. The last test takes the whole path
 * through process_spawn, where killing the brain reaps its job.
 */
#include "kiv/brain/reap.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <iostream>

#include "kiv/brain/brainproc.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/testing/launch_fixture.hpp"

namespace kiv::brain {
namespace {

using namespace std::chrono_literals;
using kiv::testing::kKiv;
using kiv::testing::LogLines;
using kiv::testing::eventually;
using kiv::testing::helper_program;
using kiv::testing::read_pid_file;
using kiv::testing::TempDir;
using kiv::testing::TempHome;
namespace fs = std::filesystem;

platform::Command helper(std::vector<std::string> args) {
  return platform::Command{.program = helper_program().string(), .args = std::move(args)};
}

// A killed process may stay visible for a moment, so the check is repeated instead of made once.
bool gone(std::uint32_t pid) {
  return eventually([&] { return !platform::pid_alive(pid); });
}

// Builds the NAME=id entry found in a member's environment. The holder must have a job, as its id
// is read without a check.
std::string marker_of(const ReapJob& job) {
  return std::string(platform::kJobMarkerEnv) + "=" + job.job()->id();
}

TEST(ReapJob, ReapEndsTheEnrolledChildrenAndAllTheyStartedQuietly) {
  TempDir dir;
  LogLines log;
  auto job = create_reap_job(reap_guardian_command(kKiv));
  ASSERT_TRUE(job->has_job());
  EXPECT_TRUE(job->job()->kills_on_close());
  reap_job_terminate(*job);  // nothing enrolled yet

  platform::Command command = helper({"pidfile", (dir.path() / "child").string(), "sessionchild",
                                      (dir.path() / "grandchild").string(), "60000"});
  // Enrolling changes the command, so it must come before the spawn; a child that already runs is
  // not affected by it.
  enroll_in_reap_job(*job, command);
  auto child = platform::Child::spawn(command).value();
  const auto child_pid = read_pid_file(dir.path() / "child");
  const auto grandchild_pid = read_pid_file(dir.path() / "grandchild");
  reap_job_terminate(*job);
  EXPECT_TRUE(gone(child_pid));
  EXPECT_TRUE(gone(grandchild_pid));
  reap_job_terminate(*job);  // and again: the job stays usable
  // Reaping logs nothing, not even for the calls that found no member.
  EXPECT_TRUE(log.lines().empty());
}

TEST(ReapJob, DroppingTheJobEndsItsMembersThroughTheGuardian) {
  TempDir dir;
  auto job = create_reap_job(reap_guardian_command(kKiv));
  // Taken before the reset, since the job cannot be asked afterwards.
  const auto guardian = job->job()->guardian_pid();
  ASSERT_NE(guardian, 0u);
  const auto member = kiv::testing::start_job_member(marker_of(*job), dir.path() / "member");
  ASSERT_TRUE(platform::pid_alive(member));
  // Nothing else holds the job here, so this destroys it, and no explicit reap takes place.
  job.reset();
  EXPECT_TRUE(gone(member));
  EXPECT_TRUE(gone(guardian));
}

TEST(ReapJob, WithoutKillOnCloseAnExplicitReapStillEndsTheMembers) {
  TempDir dir;
  LogLines log;
  // The guardian program does not exist. The job is still made, but without kill-on-close, and a
  // single log line tells of it.
  auto job = create_reap_job(platform::Command{.program = (dir.path() / "no-guardian").string()});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"REAP_JOB_LIMIT_FAIL: kill-on-close not set; brain subtree may orphan"});
  ASSERT_TRUE(job->has_job());
  EXPECT_FALSE(job->job()->kills_on_close());
  const auto member = kiv::testing::start_job_member(marker_of(*job), dir.path() / "member");
  reap_job_terminate(*job);
  EXPECT_TRUE(gone(member));

  // A holder without a job enrolls nothing and reaps nothing.
  ReapJob none(nullptr);
  platform::Command command = helper({"exit", "0"});
  enroll_in_reap_job(none, command);
  EXPECT_TRUE(command.env.empty());
  reap_job_terminate(none);
}

// A member that starts a program in a session of its own with a cleared
// environment leaves the marker, its group and its session behind. Where the
// job is a control group that program still ends, by an explicit reap and
// when the owner drops the job (the guardian, which also removes the
// group); without one (the fallback, forced here) the job is kept by the
// marker alone and its ordinary members still end.
TEST(ReapJob, AControlGroupJobEndsWhatLeftTheMarkerSessionAndGroup) {
  struct Form {
    const char* name;
    bool cgroup;
  };
  for (const Form form : {Form{"control group", true}, Form{"marker", false}}) {
    SCOPED_TRACE(form.name);
    TempDir dir;
    if (form.cgroup) {
      platform::unset_env(platform::kJobCgroupEnv);
    } else {
      platform::set_env(platform::kJobCgroupEnv, "off");
    }
    auto job = create_reap_job(reap_guardian_command(kKiv));
    // The variable matters while the job is being created. It is removed right after, so the
    // setting does not reach later tests.
    platform::unset_env(platform::kJobCgroupEnv);
    ASSERT_TRUE(job->has_job());
    if (!form.cgroup) {
      EXPECT_FALSE(job->job()->cgroup());
    } else if (!job->job()->cgroup()) {
      // GTEST_SKIP would leave the whole test, and the marker form still has to run.
      std::cout << "[ SKIPPED  ] no control group can be made here: the control group form is not checked\n";
      continue;
    }
    // The inner shell gets a session of its own through setsid and writes its pid. The exec calls
    // keep that pid, so the file names the sleep that runs without an environment. The outer shell
    // sleeps on as an ordinary member.
    const auto escape = [&](const std::string& name) {
      platform::Command command{
          .program = "/bin/sh",
          .args = {"-c", "setsid /bin/sh -c 'echo $$ > " + (dir.path() / name).string() +
                             "; exec env -i sleep 300' & exec sleep 300"}};
      enroll_in_reap_job(*job, command);
      return platform::Child::spawn(command);
    };
    auto first = escape("first");
    ASSERT_TRUE(first.has_value());
    const auto first_pid = read_pid_file(dir.path() / "first");
    ASSERT_NE(platform::process_identity(first_pid), std::nullopt);
    // By the marker alone the reap cannot find the program with the cleared environment, so the
    // test ends that one itself. The outer shell still carries the marker and must end.
    if (!form.cgroup) {
      reap_job_terminate(*job);
      EXPECT_TRUE(first->wait_for(5s).value_or(std::nullopt).has_value()) << "an ordinary member outlived the reap";
      (void)platform::kill_process_tree(first_pid);
      continue;
    }
    // A copy of the path, because the job is destroyed before the path is checked again.
    const auto group = *job->job()->cgroup();
    EXPECT_TRUE(fs::is_directory(group));
    reap_job_terminate(*job);
    EXPECT_TRUE(gone(first_pid)) << "the reap left a program that left its session";
    EXPECT_TRUE(first->wait_for(5s).value_or(std::nullopt).has_value());

    // The second program shows that the job still works after a reap, and this time its end is
    // left to the guardian.
    auto second = escape("second");
    ASSERT_TRUE(second.has_value());
    const auto second_pid = read_pid_file(dir.path() / "second");
    job.reset();
    EXPECT_TRUE(gone(second_pid)) << "the guardian left a program that left its session";
    EXPECT_TRUE(eventually([&] { return !fs::exists(group); })) << "the guardian left the group " << group;
  }
}

// The supervisor's kill of a brain reaps the brain's job: what the brain
// started goes with it.
TEST(ReapJob, KillingABrainEndsWhatItStarted) {
  TempHome home;
  TempDir dir;
  auto job = create_reap_job(reap_guardian_command(kKiv));
  auto spawn = brain::process_spawn(kKiv, job);
  auto brain = spawn(0, brain::StartReason::Cold, std::nullopt);
  ASSERT_TRUE(brain.has_value()) << brain.error();
  const auto marker = marker_of(*job);
  // Exactly one process with the marker means that front() below is the brain and not something it
  // started.
  ASSERT_TRUE(eventually([&] { return kiv::testing::processes_with_env(marker).size() == 1; }))
      << "the brain runs in the job";
  const auto brain_pid = static_cast<std::uint32_t>(kiv::testing::processes_with_env(marker).front());
  // Stands for a process the brain started: it carries the same marker, but the test never kills
  // it directly.
  const auto member = kiv::testing::start_job_member(marker, dir.path() / "member");
  (*brain)->kill();
  (*brain)->wait();
  EXPECT_TRUE(gone(member));
  EXPECT_FALSE(platform::pid_alive(brain_pid));
}

}  // namespace
}  // namespace kiv::brain
