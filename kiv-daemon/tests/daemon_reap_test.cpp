// The daemon's reap job from the outside: the real executable, stopped or
// killed.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kiv/lifecycle/seed.hpp"
#include "kiv/platform/job.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/testing/launch_fixture.hpp"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;
using kiv::testing::eventually;
using kiv::testing::kKiv;
using kiv::testing::TempDir;
using kiv::testing::TempHome;

bool gone(std::uint32_t pid) {
  return eventually([&] { return !platform::pid_alive(pid); });
}

// The daemon's brain and whatever runs in its job end when the daemon is
// stopped, and also when it is killed and cannot reap.
TEST(DaemonReapJob, AStopOrTheDaemonsDeathEndsTheBrainAndEveryMember) {
  // Both endings have to give the same result: a stop lets the daemon do the reaping, a kill
  // leaves it to others.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    TempHome home;
    TempDir dir;
    const auto name = lifecycle::seed_socket_name();
    auto daemon = platform::Child::spawn(platform::Command{.program = kKiv.string(), .args = {"daemon", "run"}}).value();
    ASSERT_TRUE(eventually([&] { return lifecycle::ping(name).has_value(); }));
    std::string marker;
    std::uint32_t brain = 0;
    // The brain may not be up yet, or its environment not readable, so the search is repeated
    // until a marker is found.
    ASSERT_TRUE(eventually([&] {
      for (long pid : kiv::testing::processes_with_env("KIV_HOME=" + home.path().string())) {
        // The daemon shares this home variable, so the command line has to tell the brain apart.
        if (!platform::process_command_line(static_cast<std::uint32_t>(pid)).value_or("").contains(" daemon brain ")) continue;
        std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        // Entries in a process's environ file are separated by zero bytes, not line feeds.
        for (std::string entry; std::getline(environ, entry, '\0');) {
          if (entry.starts_with(std::string(platform::kJobMarkerEnv) + "=")) marker = entry;
        }
        brain = static_cast<std::uint32_t>(pid);
      }
      return !marker.empty();
    })) << "the brain runs in a reap job";
    // The marker is the brain's whole NAME=value entry, so the new process joins the same job
    // without being the brain's child.
    const auto member = kiv::testing::start_job_member(marker, dir.path() / "member");
    ASSERT_TRUE(platform::pid_alive(member));

    if (killed) {
      // SIGKILL cannot be caught, so the daemon gets no chance to clean up.
      ASSERT_EQ(::kill(static_cast<pid_t>(daemon.pid()), SIGKILL), 0);
    } else {
      ASSERT_TRUE(lifecycle::request_stop(name).has_value());
    }
    ASSERT_TRUE(daemon.wait_for(60s).value().has_value());
    EXPECT_TRUE(gone(brain));
    EXPECT_TRUE(gone(member));
    // This looks for every process with the home's variable, so it also finds helpers whose pid
    // the test never learned.
    EXPECT_TRUE(eventually([&] { return kiv::testing::processes_with_env("KIV_HOME=" + home.path().string()).empty(); }))
        << "the guardian is gone too";
  }
}

}  // namespace
}  // namespace kiv::daemon
