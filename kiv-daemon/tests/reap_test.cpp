/*
 * Starts real processes and checks that a reap job ends its members, also those that are not
 * children of the test. Membership is an environment entry, the job's marker: enrolling or
 * start_member puts it into a command before the spawn, and the tests find members by searching
 * running processes for it. An explicit reap ends the members at once, and a guardian process does
 * so when the job's holder is dropped or dies. Pids come from files the helpers write.
 */
#include "kiv/daemon/lifecycle/reap.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "kiv/daemon/brain/brainproc.hpp"
#include "kiv/daemon/lifecycle/seed.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/testing/launch_fixture.hpp"

namespace kiv::daemon::lifecycle {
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

// Polls, because a process that was signalled takes a moment to end; false means it outlived the
// wait.
bool gone(std::uint32_t pid) {
  return eventually([&] { return !platform::pid_alive(pid); });
}

// Gives NAME=id, the form an entry has in a process's environment. The holder must have a job.
std::string marker_of(const ReapJob& job) {
  return std::string(platform::kJobMarkerEnv) + "=" + job.job()->id();
}

// A process of the job that is nobody's child here: it lives until the job
// ends it (or the test does).
std::uint32_t start_member(const std::string& marker, const fs::path& pid_file) {
  const auto eq = marker.find('=');
  platform::Command command = helper({"pidfile", pid_file.string(), "sleep", "60000"});
  command.env.emplace_back(marker.substr(0, eq), marker.substr(eq + 1));
  auto child = platform::DetachedChild::spawn(command);
  EXPECT_TRUE(child.has_value());
  // ASSERT needs a void function, so the EXPECT records a failed spawn and the function leaves
  // with 0.
  if (!child) return 0;
  (void)std::move(*child).release();
  return read_pid_file(pid_file);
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
  // Before the spawn, since enrolling changes the command and not a running process.
  enroll_in_reap_job(*job, command);
  auto child = platform::Child::spawn(command).value();
  const auto child_pid = read_pid_file(dir.path() / "child");
  const auto grandchild_pid = read_pid_file(dir.path() / "grandchild");
  reap_job_terminate(*job);
  EXPECT_TRUE(gone(child_pid));
  EXPECT_TRUE(gone(grandchild_pid));
  reap_job_terminate(*job);  // and again: the job stays usable
  EXPECT_TRUE(log.lines().empty());
}

TEST(ReapJob, DroppingTheJobEndsItsMembersThroughTheGuardian) {
  TempDir dir;
  auto job = create_reap_job(reap_guardian_command(kKiv));
  const auto guardian = job->job()->guardian_pid();
  ASSERT_NE(guardian, 0u);
  const auto member = start_member(marker_of(*job), dir.path() / "member");
  ASSERT_TRUE(platform::pid_alive(member));
  // No explicit reap here: the last holder goes, and the guardian is what ends the member.
  job.reset();
  EXPECT_TRUE(gone(member));
  EXPECT_TRUE(gone(guardian));
}

TEST(ReapJob, WithoutKillOnCloseAnExplicitReapStillEndsTheMembers) {
  TempDir dir;
  LogLines log;
  // Nothing exists at that path, so the guardian cannot start. The job is still made and can be
  // reaped, but it does not end its members on close.
  auto job = create_reap_job(platform::Command{.program = (dir.path() / "no-guardian").string()});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"REAP_JOB_LIMIT_FAIL: kill-on-close not set; brain subtree may orphan"});
  ASSERT_TRUE(job->has_job());
  EXPECT_FALSE(job->job()->kills_on_close());
  const auto member = start_member(marker_of(*job), dir.path() / "member");
  reap_job_terminate(*job);
  EXPECT_TRUE(gone(member));

  // A holder without a job enrolls nothing and reaps nothing.
  ReapJob none(nullptr);
  platform::Command command = helper({"exit", "0"});
  enroll_in_reap_job(none, command);
  // helper() sets no environment, so an entry here could only come from enrolling.
  EXPECT_TRUE(command.env.empty());
  reap_job_terminate(none);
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
  // Exactly one process carries the marker before a member is added, so front() below is the
  // brain.
  ASSERT_TRUE(eventually([&] { return kiv::testing::processes_with_env(marker).size() == 1; }))
      << "the brain runs in the job";
  const auto brain_pid = static_cast<std::uint32_t>(kiv::testing::processes_with_env(marker).front());
  const auto member = start_member(marker, dir.path() / "member");
  (*brain)->kill();
  (*brain)->wait();
  EXPECT_TRUE(gone(member));
  // No polling here: wait() has already seen the brain end.
  EXPECT_FALSE(platform::pid_alive(brain_pid));
}

// The daemon's brain and whatever runs in its job end when the daemon is
// stopped, and also when it is killed and cannot reap.
TEST(DaemonReapJob, AStopOrTheDaemonsDeathEndsTheBrainAndEveryMember) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    TempHome home;
    TempDir dir;
    const auto name = seed_socket_name();
    auto daemon = platform::Child::spawn(platform::Command{.program = kKiv.string(), .args = {"daemon", "run"}}).value();
    ASSERT_TRUE(eventually([&] { return ping(name).has_value(); }));
    std::string marker;
    std::uint32_t brain = 0;
    ASSERT_TRUE(eventually([&] {
      for (long pid : kiv::testing::processes_with_env("KIV_HOME=" + home.path().string())) {
        // The process may be gone since it was listed; its command line then counts as empty and
        // it is passed over.
        if (!platform::process_command_line(static_cast<std::uint32_t>(pid)).value_or("").contains(" daemon brain ")) continue;
        std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        // Entries in the environ file are separated by NUL bytes. A file that cannot be read
        // yields none, so the marker stays empty and eventually() tries again.
        for (std::string entry; std::getline(environ, entry, '\0');) {
          if (entry.starts_with(std::string(platform::kJobMarkerEnv) + "=")) marker = entry;
        }
        brain = static_cast<std::uint32_t>(pid);
      }
      return !marker.empty();
    })) << "the brain runs in a reap job";
    const auto member = start_member(marker, dir.path() / "member");
    ASSERT_TRUE(platform::pid_alive(member));

    if (killed) {
      // SIGKILL cannot be caught, so the daemon runs no cleanup and the guardian is left to end
      // the job.
      ASSERT_EQ(::kill(static_cast<pid_t>(daemon.pid()), SIGKILL), 0);
    } else {
      ASSERT_TRUE(request_stop(name).has_value());
    }
    ASSERT_TRUE(daemon.wait_for(60s).value().has_value());
    EXPECT_TRUE(gone(brain));
    EXPECT_TRUE(gone(member));
    EXPECT_TRUE(eventually([&] { return kiv::testing::processes_with_env("KIV_HOME=" + home.path().string()).empty(); }))
        << "the guardian is gone too";
  }
}

}  // namespace
}  // namespace kiv::daemon::lifecycle
