/*
 * Checks how a launcher running as root gives up that identity before it starts the daemon. The
 * first tests cover the decisions on plain values: whether to drop at all, which variables travel
 * along, and which user is the target. The last two need root and are skipped otherwise; they give
 * a home folder to another user id and start the real daemon through the launcher. One expects the
 * daemon to run as that user and to stay reachable, the other expects a refusal with no process
 * left behind.
 */
#include "kiv/lifecycle/deelevate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kiv/lifecycle/launcher.hpp"
#include "kiv/platform/local_socket.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/testing/launch_fixture.hpp"

namespace kiv::lifecycle {
namespace {

using namespace std::chrono_literals;
using kiv::testing::kKiv;
using kiv::testing::LogLines;
using kiv::testing::eventually;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;

TEST(DeElevation, OnlyAnElevatedLauncherWithATargetDropsItsIdentity) {
  EXPECT_EQ(plan_spawn(false, false), SpawnPlan::Inherit);
  EXPECT_EQ(plan_spawn(false, true), SpawnPlan::Inherit);
  EXPECT_EQ(plan_spawn(true, false), SpawnPlan::Inherit);
  EXPECT_EQ(plan_spawn(true, true), SpawnPlan::DeElevate);
  EXPECT_EQ(to_string(SpawnPlan::DeElevate), "DeElevate");
  EXPECT_EQ(to_string(SpawnPlan::Inherit), "Inherit");
}

TEST(DeElevation, MergingForcesEachOverrideOnceWhateverItsCase) {
  struct Case {
    const char* name;
    std::vector<std::string> block;
    EnvOverrides overrides;
    std::vector<std::string> merged;
  };
  const Case cases[] = {
      {"replaces another letter case",
       {"PATH=/usr/bin", "kiv_home=/default"},
       {{"KIV_HOME", "/accept"}},
       {"PATH=/usr/bin", "KIV_HOME=/accept"}},
      {"adds a missing one", {"PATH=/usr/bin"}, {{"KIV_HOME", "/accept"}}, {"PATH=/usr/bin", "KIV_HOME=/accept"}},
      {"keeps the block without overrides", {"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {"keeps an entry that begins with =", {"=C:=C:\\", "A=1"}, {{"A", "2"}}, {"=C:=C:\\", "A=2"}},
      {"drops every copy and keeps the order",
       {"KIV_HOME=/a", "X=1", "Kiv_Home=/b", "Y=2"},
       {{"KIV_HOME", "/c"}, {"X", "3"}},
       {"Y=2", "KIV_HOME=/c", "X=3"}},
      {"a name without a value", {"FLAG", "A=1"}, {{"flag", "on"}}, {"A=1", "flag=on"}},
  };
  // Entries whose name matches an override in any letter case are removed first, then the
  // overrides are appended in their own order. So KIV_HOME=/a, X=1, Kiv_Home=/b, Y=2 with
  // overrides for KIV_HOME and X leaves Y=2 in front, followed by the two new entries.
  for (const auto& c : cases) EXPECT_EQ(merge_env_block(c.block, c.overrides), c.merged) << c.name;
}

TEST(DeElevation, TheOverlayCarriesTheKivVariablesAndTheLaunchersHome) {
  ScopedEnv env;
  env.set("KIV_HOME", "/elsewhere");
  env.set("KIV_TEST_CARRIED", "1");
  env.set("KIV_LINK_TOKEN", "secret");
  const auto overlay = env_overlay("/the/home");
  ASSERT_FALSE(overlay.empty());
  // The argument wins over the /elsewhere set above. Together with the count of one below, this
  // shows that the inherited value is replaced and not merely followed by a second entry.
  EXPECT_EQ(overlay.back(), (std::pair<std::string, std::string>{"KIV_HOME", "/the/home"}));
  EXPECT_EQ(std::count_if(overlay.begin(), overlay.end(), [](const auto& p) { return p.first == "KIV_HOME"; }), 1);
  EXPECT_NE(std::find(overlay.begin(), overlay.end(), std::pair<std::string, std::string>{"KIV_TEST_CARRIED", "1"}),
            overlay.end());
  EXPECT_EQ(std::count_if(overlay.begin(), overlay.end(), [](const auto& p) { return p.first == "KIV_LINK_TOKEN"; }),
            0);
}

TEST(DeElevation, TheTargetIsTheHomesOwnerElseTheUserSudoNames) {
  TempDir dir;
  const auto missing = dir.path() / "not-yet";
  // Not every system has an account with id 65534, so the row that depends on it is added only
  // where the lookup finds one.
  const bool nobody = platform::user_identity(65534).value().has_value();
  struct Case {
    const char* name;
    fs::path home;
    std::optional<std::string> sudo_uid;
    std::optional<std::uint32_t> uid;  // the target's
    std::string reason_or_error;       // a part of the reason (no target) or of the error
    bool error = false;
  };
  // An existing home decides by its owner, so the first row ignores the 1000 from sudo. The
  // missing folder makes the other rows fall back to the sudo id, where root means no target with
  // a reason, while a malformed number or an id without an account is an error.
  std::vector<Case> cases = {
      {"home owned by root", "/", "1000", std::nullopt, "is owned by root"},
      {"no home, no sudo", missing, std::nullopt, std::nullopt, "does not exist and no SUDO_UID"},
      {"no home, sudo names root", missing, "0", std::nullopt, "SUDO_UID names root"},
      {"no home, sudo names no number", missing, "12x", std::nullopt, "SUDO_UID \"12x\" is no user id", true},
      {"no home, sudo names no account", missing, "3999999999", std::nullopt, "has no account", true},
  };
  if (nobody) cases.push_back({"no home, sudo names a user", missing, "65534", 65534u, ""});
  // As root the temporary folder would belong to root and give no target, so this row holds only
  // for an ordinary user.
  if (::geteuid() != 0) cases.push_back({"home owned by us", dir.path(), std::nullopt, ::geteuid(), ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = deelevation_target(c.home, c.sudo_uid);
    if (c.error) {
      ASSERT_FALSE(target.has_value());
      EXPECT_NE(target.error().message.find(c.reason_or_error), std::string::npos) << target.error().message;
      continue;
    }
    ASSERT_TRUE(target.has_value()) << target.error().message;
    if (c.uid) {
      ASSERT_TRUE(target->user.has_value());
      EXPECT_EQ(target->user->uid, *c.uid);
    } else {
      EXPECT_FALSE(target->user.has_value());
      EXPECT_NE(target->reason.find(c.reason_or_error), std::string::npos) << target->reason;
    }
  }
  if (::geteuid() != 0) {
    // Not elevated: nothing is dropped, whatever the home.
    EXPECT_EQ(daemon_owner("/").value(), std::nullopt);
    auto none = spawn_deelevated(kKiv, {"--version"}, "/");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->pid.has_value());
  }
}

// ---- as root: a test user owns the home folder ------------------------------------------------

// A system account made for one test and removed with everything that runs
// as it.
class TestUser {
 public:
  // The process id in the name keeps test processes that run at the same time from asking for the
  // same account. When a step fails, uid_ stays empty, and the test has to check it before use.
  TestUser() : name_("kivt" + std::to_string(::getpid())) {
    auto made = platform::run(platform::Command{.program = "useradd",
                                                .args = {"--system", "--no-create-home", "--home-dir", "/nonexistent",
                                                         "--shell", "/usr/sbin/nologin", name_}},
                              std::nullopt, 60s);
    if (!made || !made->status.success()) return;
    // The id is looked up again and its name compared, because uid_of answers 0 on failure. Id 0
    // belongs to an account with another name, so uid_ is not set to it; otherwise the destructor
    // would kill the processes of root.
    auto account = platform::user_identity(uid_of(name_)).value_or(std::nullopt);
    if (account && account->name == name_) uid_ = account->uid;
  }
  ~TestUser() {
    if (!uid_) return;
    // The processes have to end before the account is removed, as userdel can refuse an account
    // that is still in use. The runtime folder goes last, when nothing is left to write into it.
    for (const auto& p : kiv::testing::processes()) {
      if (owner_of(p.pid) == *uid_) (void)platform::kill_process_tree(static_cast<std::uint32_t>(p.pid));
    }
    (void)platform::run(platform::Command{.program = "userdel", .args = {name_}}, std::nullopt, 60s);
    std::error_code ignored;
    fs::remove_all(platform::private_runtime_folder_of(*uid_), ignored);
  }
  std::optional<std::uint32_t> uid() const { return uid_; }

  // The owner of a process's folder under /proc normally shows its effective user. A process that
  // has ended meanwhile has no folder and gives nullopt.
  static std::optional<std::uint32_t> owner_of(long pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
  }

 private:
  // The leading zero lets stoul return 0 for empty output, where it would otherwise throw. The
  // text is read as decimal, so "0998\n" gives 998 and the newline ends the number.
  static std::uint32_t uid_of(const std::string& name) {
    auto out = platform::run(platform::Command{.program = "id", .args = {"-u", name}}, std::nullopt, 10s);
    if (!out || !out->status.success()) return 0;
    return static_cast<std::uint32_t>(std::stoul("0" + out->out));
  }
  std::string name_;
  std::optional<std::uint32_t> uid_;
};

TEST(DeElevation, AnElevatedLauncherStartsTheDaemonAsTheHomesOwnerAndReachesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the launcher must be elevated and make a test user";
  if (!platform::is_executable_file("/usr/sbin/useradd")) GTEST_SKIP() << "no useradd to make a test user";
  TestUser user;
  ASSERT_TRUE(user.uid().has_value()) << "could not make a test user";
  TempDir dir;
  // The test user must be able to pass through this folder to reach the home inside it, which a
  // folder open to its owner alone would prevent.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const auto home = dir.path() / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), *user.uid(), static_cast<gid_t>(-1)), 0);
  ScopedEnv env;
  env.set("KIV_HOME", home.string());
  // If the launcher used the ladder after all, this rung would be the one to run and would leave a
  // DAEMON_LAUNCH_VIA_ line, which is expected to be absent below.
  env.set("KIV_FORCE_LAUNCH_RUNG", "breakaway");

  EXPECT_EQ(daemon_owner(home).value(), user.uid());
  LogLines log;
  const LauncherOptions options{.program = kKiv, .start_window = 60s};
  auto started = ensure_daemon_running(options);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_TRUE(log.starting("DAEMON_LAUNCH_VIA_").empty()) << "the ladder is not used";
  EXPECT_TRUE(log.starting("ELEVATED_DAEMON").empty());
  EXPECT_TRUE(is_running(user.uid()));

  // Every process of the home runs as the user, and what it writes is the user's.
  const auto processes = kiv::testing::processes_with_env("KIV_HOME=" + home.string());
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(processes.empty());
  for (long pid : processes) EXPECT_EQ(TestUser::owner_of(pid), user.uid()) << pid;
  // The file may appear some time after the launcher has returned, so its owner is read only once
  // it exists.
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "brain.ready"); }));
  EXPECT_EQ(platform::path_owner(home / "brain.ready"), user.uid());

  // A second elevated launcher finds it.
  ASSERT_TRUE(ensure_daemon_running(options).has_value());
  EXPECT_TRUE(log.starting("DAEMON_LAUNCH_VIA_").empty());
  EXPECT_EQ(kiv::testing::processes_with_env("KIV_HOME=" + home.string()).size(), processes.size());

  auto stopped = stop_daemon(options);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
  EXPECT_EQ(*stopped, StopPlan::IpcStop);
  EXPECT_TRUE(eventually([&] { return kiv::testing::processes_with_env("KIV_HOME=" + home.string()).empty(); }));
}

TEST(DeElevation, AHomeWhoseOwnerCannotBeTakenOnIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the launcher must be elevated";
  TempDir dir;
  const auto home = dir.path() / "home";
  fs::create_directory(home);
  // chown takes a bare number without needing an account for it; the group value -1 leaves the
  // group as it is.
  ASSERT_EQ(::chown(home.c_str(), 3'999'999u, static_cast<gid_t>(-1)), 0);
  ScopedEnv env;
  env.set("KIV_HOME", home.string());
  env.set("KIV_FORCE_LAUNCH_RUNG", "breakaway");
  auto started = spawn_detached_daemon({.program = kKiv});
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message.starts_with("DEELEVATE_FAIL: ")) << started.error().message;
  EXPECT_NE(started.error().message.find(" \u2014 refusing to start an ELEVATED daemon (it would deny unelevated "
                                         "clients); run kiv from an unelevated shell"),
            std::string::npos);
  // The error alone would not show that nothing was started, so the home is also searched for
  // processes: a failed drop must not fall back to a daemon running as root.
  EXPECT_TRUE(kiv::testing::processes_with_env("KIV_HOME=" + home.string()).empty());
}

}  // namespace
}  // namespace kiv::lifecycle
