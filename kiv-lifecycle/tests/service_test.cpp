/*
 * Pins how the daemon's service layer chooses between a service manager and direct control, first
 * as pure decision functions, then through `UserUnitServiceManager` against a fake `systemctl`.
 * Each manager test builds a `LaunchHome`, installs a shell stub there, and then queries the
 * manager, so the answers come from the stub's output and exit codes. Failed queries are expected
 * to read as "no service", while a failed start must carry an error message.
 */
#include "kiv/lifecycle/service.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/launch_fixture.hpp"

namespace kiv::lifecycle {
namespace {

using namespace std::chrono_literals;
using kiv::testing::LaunchHome;

TEST(ServicePlan, StartAndStopDecisions) {
  EXPECT_EQ(plan_start(true, true), StartPlan::AlreadyRunning);
  EXPECT_EQ(plan_start(true, false), StartPlan::AlreadyRunning);
  // The second argument matters only once the first is false: it picks `ServiceStart` over
  // `ManualSpawn`.
  EXPECT_EQ(plan_start(false, true), StartPlan::ServiceStart);
  EXPECT_EQ(plan_start(false, false), StartPlan::ManualSpawn);

  // A true third argument gives `ServiceStop` even when the first is false. With it false, the
  // first alone separates `IpcStop` from `NotRunning`, whatever the second says.
  EXPECT_EQ(plan_stop(true, true, true), StopPlan::ServiceStop);
  EXPECT_EQ(plan_stop(false, true, true), StopPlan::ServiceStop);
  EXPECT_EQ(plan_stop(true, true, false), StopPlan::IpcStop);
  EXPECT_EQ(plan_stop(true, false, false), StopPlan::IpcStop);
  EXPECT_EQ(plan_stop(false, false, false), StopPlan::NotRunning);
  EXPECT_EQ(plan_stop(false, true, false), StopPlan::NotRunning);

  EXPECT_TRUE(run_refused_when_vanishing(true, true));
  EXPECT_FALSE(run_refused_when_vanishing(true, false));
  EXPECT_FALSE(run_refused_when_vanishing(false, true));
  EXPECT_FALSE(run_refused_when_vanishing(false, false));

  EXPECT_EQ(to_string(StartPlan::ServiceStart), "ServiceStart");
  EXPECT_EQ(to_string(StopPlan::IpcStop), "IpcStop");
}

// `systemctl` stand-ins answer as a user manager would, for a unit that is
// installed and running, one that is not installed, and no manager at all.
TEST(UserUnitServiceManager, AnswersFromSystemctlAndTurnsItsFailuresIntoErrors) {
  struct Case {
    const char* name;
    const char* stub;
    bool installed;
    bool running;
    std::optional<std::string> note;
    std::string start_error;  // empty: the start succeeds
  };
  // The stubs switch on `$2` because `$1` is `--user`. Only the first stub logs its arguments, so
  // only the successful case can check `calls`.
  const Case cases[] = {
      {"installed, running, enabled",
       R"(echo "$@" >> "$STUBS/calls"
case "$2" in show) echo loaded; exit 0;; is-active|is-enabled|start|stop) exit 0;; esac; exit 9)",
       true, true, "at-logon unit 'kiv-core-daemon.service' enabled (auto-starts at logon)", ""},
      {"not installed",
       R"(case "$2" in show) echo not-found; exit 0;; start) echo "Unit kiv-core-daemon.service not found." >&2; exit 5;; esac; exit 3)",
       false, false, std::nullopt,
       "systemctl --user start kiv-core-daemon.service failed: Unit kiv-core-daemon.service not found."},
      {"no user manager", R"(echo "Failed to connect to bus: No medium found" >&2; exit 1)", false, false,
       std::nullopt, "systemctl --user start kiv-core-daemon.service failed: Failed to connect to bus: No medium found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchHome home;
    home.stub("systemctl", c.stub);
    UserUnitServiceManager manager;
    EXPECT_EQ(manager.is_installed(), c.installed);
    EXPECT_EQ(manager.service_is_running(), c.running);
    EXPECT_EQ(manager.logon_note(), c.note);
    EXPECT_EQ(manager.mode_name(), c.installed ? "systemd-user" : "manual");
    auto started = manager.start_service();
    if (c.start_error.empty()) {
      // The streamed message is evaluated only if the expectation fails, so `error()` is not read
      // on a successful start.
      EXPECT_TRUE(started.has_value()) << started.error().message;
      EXPECT_TRUE(manager.stop_service().has_value());
      // The trailing line feed makes the match cover the end of the logged command, so extra
      // arguments after the unit name would fail it.
      EXPECT_NE(home.read("calls").find("--user show --property=LoadState --value kiv-core-daemon.service\n"),
                std::string::npos)
          << home.read("calls");
      EXPECT_NE(home.read("calls").find("--user start kiv-core-daemon.service\n"), std::string::npos);
    } else {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().message, c.start_error);
    }
  }
}

TEST(UserUnitServiceManager, AHangingOrMissingSystemctlMeansNoService) {
  LaunchHome home;
  // With `exec`, the sleep takes over the shell's process, so ending that process leaves no child
  // sleeping on.
  home.stub("systemctl", "exec sleep 60");
  UserUnitServiceManager hanging(300ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(hanging.is_installed());
  EXPECT_FALSE(hanging.start_service().has_value());
  // Both calls together must finish well below the stub's 60 s, which proves that the 300 ms limit
  // cuts them off.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  std::filesystem::remove(home.bin() / "systemctl");
  // Narrowing `PATH` to the stub folder keeps a real `systemctl` on the host from being found once
  // the stub is removed.
  home.env().set("PATH", home.bin().string());
  UserUnitServiceManager missing;
  EXPECT_FALSE(missing.is_installed());
  EXPECT_FALSE(missing.service_is_running());
  EXPECT_EQ(missing.logon_note(), std::nullopt);
  auto start = missing.start_service();
  ASSERT_FALSE(start.has_value());
  EXPECT_TRUE(start.error().message.starts_with("systemctl --user start kiv-core-daemon.service failed: "));
}

}  // namespace
}  // namespace kiv::lifecycle
