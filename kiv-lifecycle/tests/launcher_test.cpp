/*
 * Checks how the daemon is started, found again and stopped. The first tests take the ladder, the
 * retry delay, the forwarded environment and the generated script as plain values. The rung tests
 * then run one launch method at a time against small shell stubs that record what they receive in
 * files. The last group goes through ensure_daemon_running and stop_daemon, mostly with the real
 * daemon, inside a launch home made for the test or the case. There a start passes from the
 * service manager, if one is installed, to the ladder, and the log lines and marker file show
 * which way was taken.
 */
#include "kiv/lifecycle/launcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kiv/lifecycle/seed.hpp"
#include "kiv/platform/job.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/testing/launch_fixture.hpp"

namespace kiv::lifecycle {
namespace {

using namespace std::chrono_literals;
using kiv::testing::kKiv;
using kiv::testing::LaunchHome;
using kiv::testing::LogLines;
using kiv::testing::eventually;
using platform::IoErrorKind;

// The same words end the command line that daemons() looks for, so a change here has to be made
// there too.
const std::vector<std::string> kRunArgs{"daemon", "run", "--detached"};

// ---- the ladder ------------------------------------------------------------------------------

TEST(LaunchLadder, RungNamesAndTheDefaultOrder) {
  // A rung has three spellings that are not interchangeable: InJob is written "InJob" in
  // diagnostics, "injob" when forced and "IN_JOB" in the log. That is why "in_job" forces nothing
  // in the next test.
  struct Row {
    LaunchRung rung;
    const char* diagnostic;
    const char* forced;
    const char* logged;
  };
  const Row rows[] = {
      {LaunchRung::Wmi, "Wmi", "wmi", "WMI"},
      {LaunchRung::Schtasks, "Schtasks", "schtasks", "SCHTASKS"},
      {LaunchRung::Breakaway, "Breakaway", "breakaway", "BREAKAWAY"},
      {LaunchRung::InJob, "InJob", "injob", "IN_JOB"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(diagnostic_name(r.rung), r.diagnostic);
    EXPECT_EQ(force_name(r.rung), r.forced);
    EXPECT_EQ(log_name(r.rung), r.logged);
  }
  EXPECT_EQ(launch_ladder(),
            (LaunchLadder{LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway, LaunchRung::InJob}));
}

TEST(LaunchLadder, OnlyARungsExactNameForcesIt) {
  // Forcing a rung fills all four places with it instead of shortening the ladder. A failure is
  // then followed by the same rung again and not by a different one.
  const auto all = [](LaunchRung r) { return LaunchLadder{r, r, r, r}; };
  // The match is exact, with no trimming and no folding of case. Whatever does not match, the
  // empty text and an unset variable included, gives the default ladder and no error.
  const std::pair<std::optional<std::string_view>, LaunchLadder> cases[] = {
      {"wmi", all(LaunchRung::Wmi)},
      {"schtasks", all(LaunchRung::Schtasks)},
      {"breakaway", all(LaunchRung::Breakaway)},
      {"injob", all(LaunchRung::InJob)},
      {"SCHTASKS", launch_ladder()},
      {" schtasks", launch_ladder()},
      {"schtasks ", launch_ladder()},
      {"in_job", launch_ladder()},
      {"", launch_ladder()},
      {std::nullopt, launch_ladder()},
  };
  for (const auto& [forced, ladder] : cases) {
    EXPECT_EQ(chosen_ladder(forced), ladder) << (forced ? std::string(*forced) : "(unset)");
  }
}

TEST(LaunchLadder, TheFirstRungThatWorksEndsTheClimb) {
  const auto ladder = launch_ladder();
  struct Case {
    const char* name;
    std::vector<std::expected<std::uint32_t, std::string>> answers;  // per rung, in order
    std::expected<LadderOutcome, std::string> outcome;
    std::size_t runs;
  };
  const Case cases[] = {
      {"first succeeds", {4242u}, LadderOutcome{LaunchRung::Wmi, 4242}, 1},
      {"second succeeds", {std::unexpected("wmi down"), 7u}, LadderOutcome{LaunchRung::Schtasks, 7}, 2},
      {"all fail",
       {std::unexpected("wmi down"), std::unexpected("no at"), std::unexpected("no fork"),
        std::unexpected("in-job failed")},
       std::unexpected("in-job failed"),
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LaunchRung> ran;
    // The number of rungs run so far picks the answer, so it has to be read before the rung is
    // added. A climb that went past the listed answers would make at() throw.
    auto outcome = drive_ladder(ladder, [&](LaunchRung rung) -> std::expected<std::uint32_t, IoError> {
      const auto& answer = c.answers.at(ran.size());
      ran.push_back(rung);
      if (answer) return *answer;
      return std::unexpected(IoError::make(IoErrorKind::other, answer.error()));
    });
    // The rungs that ran must be the first ones of the ladder, in order. For "second succeeds"
    // that is Wmi and Schtasks, with the later two untouched.
    EXPECT_EQ(ran, std::vector<LaunchRung>(ladder.begin(), ladder.begin() + static_cast<long>(c.runs)));
    if (c.outcome) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(*outcome, *c.outcome);
    } else {
      // When all rungs fail, the error of the last one is returned: "in-job failed", not the "wmi
      // down" that came first.
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message, c.outcome.error());
    }
  }
  // The callback would succeed, so the error can come only from the ladder having no rungs.
  auto empty = drive_ladder({}, [](LaunchRung) -> std::expected<std::uint32_t, IoError> { return 1u; });
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "empty launch ladder");
}

TEST(LaunchLadder, RetryBackoffDoublesUpToThirtySeconds) {
  // The doubled delay is capped: 16 s would become 32 s and is cut to 30 s. A previous delay
  // already above the cap, such as 24 h, comes back down to it.
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> cases[] = {
      {1s, 2s}, {2s, 4s}, {16s, 30s}, {30s, 30s}, {24h, 30s}};
  for (const auto& [previous, next] : cases) EXPECT_EQ(net_retry_backoff(previous), next);
}

// ---- what the indirect rungs carry ------------------------------------------------------------

TEST(LaunchEnvironment, OnlyPlainKivVariablesWithoutSecretsAreForwarded) {
  kiv::testing::ScopedEnv env;
  // Quotes and a dollar sign must arrive as they are; quoting is left to the step that writes a
  // shell script.
  env.set("KIV_TEST_FORWARDED", "it's \"quoted\" $HOME");
  env.set("KIV_LINK_TOKEN", "secret-token");
  env.set(std::string(platform::kJobMarkerEnv), "0123");
  env.set("KIV_BAD-NAME", "x");
  env.set("NOT_KIV_TEST", "x");
  env.set("KIV_HOME", "/from/env");
  env.set("XDG_RUNTIME_DIR", "/run/test-runtime");
  const auto forwarded = forwarded_environment();
  auto value_of = [](const EnvOverrides& e, std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : e) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  EXPECT_EQ(value_of(forwarded, "KIV_TEST_FORWARDED"), "it's \"quoted\" $HOME");
  for (const char* left_out : {"KIV_LINK_TOKEN", "KIV_REAP_JOB", "KIV_BAD-NAME", "NOT_KIV_TEST", "XDG_RUNTIME_DIR"}) {
    EXPECT_FALSE(value_of(forwarded, left_out).has_value()) << left_out;
  }
  for (const auto& [name, value] : forwarded) EXPECT_TRUE(name.starts_with("KIV_")) << name;

  // A daemon started by a helper does not inherit this process's environment, so the list has to
  // hold what it needs. It adds the runtime folder that the plain list leaves out, and takes the
  // home from the argument in place of /from/env.
  const auto indirect = indirect_environment("/the/home");
  EXPECT_EQ(value_of(indirect, "KIV_HOME"), "/the/home");
  EXPECT_EQ(value_of(indirect, "XDG_RUNTIME_DIR"), "/run/test-runtime");
  EXPECT_EQ(std::count_if(indirect.begin(), indirect.end(), [](const auto& p) { return p.first == "KIV_HOME"; }), 1);
}

// The job script hands every value and argument over unchanged, whatever
// it holds: nothing in it is run by the shell.
TEST(LaunchEnvironment, TheAtJobScriptPassesValuesAndArgumentsVerbatim) {
  kiv::testing::TempDir dir;
  const auto program = dir.path() / "it's a program";
  {
    // The program writes its arguments one per line to $OUT and the variable without a final
    // newline to $OUT.env, so both can be compared byte for byte.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$OUT\"\nprintf '%s' \"$KIV_TRICKY\" > \"$OUT.env\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  // If the shell evaluated this value, the substitution would create the file "pwned", whose
  // absence is checked at the end. The value also holds both kinds of quote, a backslash and a
  // newline.
  const std::string tricky = "a'b \"c\" $(touch " + (dir.path() / "pwned").string() + ") `x` \\ \n;";
  const std::vector<std::string> args{"daemon", "it's", "$HOME", "a b", ""};
  const auto script = at_job_script(program, args,
                                    {{"KIV_TRICKY", tricky}, {"OUT", (dir.path() / "out").string()},
                                     {"BAD NAME", "x; touch " + (dir.path() / "pwned2").string()}});
  // A name with a space cannot be a shell variable, so the whole entry is left out. Its value
  // contains a command of its own, and the absence of "pwned2" shows that it did not run.
  EXPECT_EQ(script.find("BAD NAME"), std::string::npos);
  // The shell reads the script from standard input, the same way the at stub receives its job.
  auto ran = platform::run(platform::Command{.program = "/bin/sh"}, script, 10s);
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_TRUE(ran->status.success()) << ran->err;
  // The empty last argument is kept and shows as the blank line at the end.
  EXPECT_EQ(platform::read_file(dir.path() / "out").value_or(""), "daemon\nit's\n$HOME\na b\n\n");
  EXPECT_EQ(platform::read_file(dir.path() / "out.env").value_or(""), tricky);
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned2"));
}

TEST(LaunchEnvironment, SystemdRunArguments) {
  // No shell reads these arguments, so the space in "/h w" needs no quoting. The entry with a dash
  // in its name is dropped, and everything after "--" belongs to the program and not to
  // systemd-run.
  EXPECT_EQ(systemd_run_args("kiv-daemon-launch-7", "/bin/kiv", kRunArgs, {{"KIV_HOME", "/h w"}, {"BAD-NAME", "x"}}),
            (std::vector<std::string>{"--user", "--quiet", "--collect", "--unit=kiv-daemon-launch-7",
                                      "--service-type=exec", "--setenv=KIV_HOME=/h w", "--", "/bin/kiv", "daemon",
                                      "run", "--detached"}));
}

// ---- each rung against stub programs -------------------------------------------------------------

// The helper rungs: `systemd-run` and `at` that succeed, fail or hang.
TEST(LaunchRungs, HelperRungsSucceedFailOrTimeOut) {
  struct Tool {
    LaunchRung rung;
    const char* program;
    const char* label;
  };
  const Tool tools[] = {{LaunchRung::Wmi, "systemd-run", "WMI launch"},
                        {LaunchRung::Schtasks, "at", "SCHTASKS launch"}};
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.program);
    LaunchHome home;
    home.env().set("KIV_LINK_TOKEN", "secret-token");
    home.env().set(std::string(platform::kJobMarkerEnv), "0123456789abcdef0123456789abcdef");
    LauncherOptions options{.program = "/opt/kiv/kiv", .rung_timeout = 500ms};

    // Success: the call is recorded, and the helper gets no secret.
    home.stub(tool.program, R"(cat > "$STUBS/input"; printf '%s\n' "$@" > "$STUBS/args"; env > "$STUBS/env"; exit 0)");
    auto ok = run_rung(tool.rung, "/opt/kiv/kiv", kRunArgs, options);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    // The daemon is started by the helper's service and not by this process, so its id is unknown
    // and success is reported as 0.
    EXPECT_EQ(*ok, 0u);
    const auto env = home.read("env");
    EXPECT_EQ(env.find("KIV_LINK_TOKEN"), std::string::npos);
    EXPECT_EQ(env.find("KIV_REAP_JOB"), std::string::npos);
    const std::string home_entry = "KIV_HOME=" + home.path().string();
    // The two helpers carry the environment differently: systemd-run gets it as --setenv
    // arguments, while at gets a script on standard input that exports the variables and then runs
    // the program.
    if (tool.rung == LaunchRung::Wmi) {
      const auto args = home.read("args");
      EXPECT_NE(args.find("--setenv=" + home_entry + "\n"), std::string::npos) << args;
      EXPECT_NE(args.find("--\n/opt/kiv/kiv\ndaemon\nrun\n--detached\n"), std::string::npos) << args;
      EXPECT_EQ(args.find("secret-token"), std::string::npos);
    } else {
      EXPECT_EQ(home.read("args"), "now\n");
      const auto script = home.read("input");
      EXPECT_NE(script.find("export KIV_HOME='" + home.path().string() + "'\n"), std::string::npos) << script;
      EXPECT_NE(script.find("exec '/opt/kiv/kiv' 'daemon' 'run' '--detached'"), std::string::npos) << script;
      EXPECT_EQ(script.find("secret-token"), std::string::npos);
    }

    // Failure: the helper's own words.
    home.stub(tool.program, R"(echo "no manager here" >&2; exit 3)");
    auto failed = run_rung(tool.rung, "/opt/kiv/kiv", kRunArgs, options);
    ASSERT_FALSE(failed.has_value());
    // The message joins the rung's label, the program, its exit code and its error output, so a
    // failed climb still says what the helper complained about.
    EXPECT_EQ(failed.error().message, std::string(tool.label) + ": " + tool.program + " exited Some(3): no manager here");

    // A hang is cut at the time-out, and the helper does not live on.
    home.stub(tool.program, R"(echo $$ > "$STUBS/pid"; exec sleep 60)");
    const auto started = std::chrono::steady_clock::now();
    auto hung = run_rung(tool.rung, "/opt/kiv/kiv", kRunArgs, options);
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error().kind, IoErrorKind::timed_out) << hung.error().message;
    // The stub sleeps for 60 s, so an end within 20 s shows that the 500 ms limit cut it. The wide
    // margin leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // The stub replaces its shell by exec, so the id it wrote is that of the sleep itself. The
    // leading zero keeps stoul from throwing on an empty text.
    const auto pid = static_cast<std::uint32_t>(std::stoul("0" + home.read("pid")));
    EXPECT_TRUE(eventually([&] { return !platform::pid_alive(pid); }));

    // Absent: the start's own error.
    std::filesystem::remove(home.bin() / tool.program);
    // With the search path reduced to the stub folder, a real systemd-run or at on the machine
    // cannot be found in place of the removed stub.
    home.env().set("PATH", home.bin().string());
    auto absent = run_rung(tool.rung, "/opt/kiv/kiv", kRunArgs, options);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, IoErrorKind::not_found) << absent.error().message;
  }
}

// The direct rungs start the program itself and report its id; a program
// that cannot be started is the rung's failure.
TEST(LaunchRungs, DirectRungsReportTheProgramsIdOrItsStartError) {
  for (const auto rung : {LaunchRung::Breakaway, LaunchRung::InJob}) {
    SCOPED_TRACE(diagnostic_name(rung));
    LaunchHome home;
    home.env().set("KIV_LINK_TOKEN", "secret-token");
    // The exec keeps the process id, so the one written to the file must equal the one the rung
    // reports. The environment is written after the id, which is why it gets a wait of its own
    // below.
    const auto daemon = home.stub("fake-daemon", R"(echo $$ > "$STUBS/pid"; env > "$STUBS/env"; exec sleep 60)");
    auto pid = run_rung(rung, daemon, kRunArgs, {});
    ASSERT_TRUE(pid.has_value()) << pid.error().message;
    EXPECT_TRUE(eventually([&] { return home.read("pid") == std::to_string(*pid) + "\n"; }));
    EXPECT_TRUE(eventually([&] { return home.read("env").find("KIV_HOME=") != std::string::npos; }));
    EXPECT_EQ(home.read("env").find("KIV_LINK_TOKEN"), std::string::npos);
    // Nothing else ends this process; without the kill it would sleep on for a minute after the
    // test.
    EXPECT_EQ(platform::kill_process_tree(*pid).has_value(), true);

    auto missing = run_rung(rung, home.bin() / "absent", kRunArgs, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, IoErrorKind::not_found) << missing.error().message;
  }
}

// ---- the launcher with the real daemon ------------------------------------------------------------

// The daemon processes of the home: those whose command line is the daemon's.
std::vector<long> daemons(const LaunchHome& home) {
  std::vector<long> out;
  for (long pid : home.processes()) {
    // A process can end between the listing and this read; its command line then counts as empty
    // and does not match.
    if (platform::process_command_line(static_cast<std::uint32_t>(pid)).value_or("").ends_with("daemon run --detached")) {
      out.push_back(pid);
    }
  }
  return out;
}

// Every rung starts a daemon that answers, the rung is named in the marker
// file and the log; a second launcher starts nothing; a stop ends every
// process of the home folder.
TEST(Launcher, EachRungStartsADaemonThatAnswersAndStopEndsEverything) {
  // The marker names the rung expected to win. The default ladder ends at BREAKAWAY here because
  // both helper stubs refuse, so the climb reaches its third rung.
  struct Case {
    const char* forced;  // "" for the default ladder
    const char* marker;
  };
  const Case cases[] = {{"", "BREAKAWAY"}, {"wmi", "WMI"}, {"schtasks", "SCHTASKS"}, {"injob", "IN_JOB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    LaunchHome home;
    home.env().set("KIV_FORCE_LAUNCH_RUNG", c.forced);
    home.env().set("KIV_LINK_TOKEN", "secret-token");
    // No user manager; the stub rungs below start the daemon as the real
    // tools would, or refuse when the default ladder is climbed.
    home.stub("systemctl", "exit 1");
    // This stub exports the --setenv values, drops the other options up to "--" and runs the rest
    // in a new session. It exits only after the file "up" has content; an earlier exit could take
    // the child along with the stub's process group.
    if (std::string_view(c.forced) == "wmi") {
      // The daemon leaves the stub's process group before the stub ends, as
      // one started by the user manager is never in it.
      home.stub("systemd-run", R"(echo call >> "$STUBS/systemd-run.calls"
while [ $# -gt 0 ]; do case "$1" in --setenv=*) export "${1#--setenv=}";; --) shift; break;; esac; shift; done
setsid /bin/sh -c 'echo up > "$STUBS/up"; exec "$@"' sh "$@" </dev/null >/dev/null 2>&1 &
while [ ! -s "$STUBS/up" ]; do sleep 0.01; done
exit 0)");
    } else {
      home.stub("systemd-run", R"(echo call >> "$STUBS/systemd-run.calls"; echo "Failed to connect to bus" >&2; exit 1)");
    }
    // The job text comes on standard input and runs under env -i with nothing but STUBS set. The
    // daemon therefore sees just the variables that the script itself exports, which shows that
    // the script carries enough.
    if (std::string_view(c.forced) == "schtasks") {
      home.stub("at", R"(echo call >> "$STUBS/at.calls"; job=$(cat)
env -i STUBS="$STUBS" setsid /bin/sh -c 'echo up > "$STUBS/up"; eval "$1"' sh "$job" </dev/null >/dev/null 2>&1 &
while [ ! -s "$STUBS/up" ]; do sleep 0.01; done
exit 0)");
    } else {
      home.stub("at", R"(echo call >> "$STUBS/at.calls"; exit 127)");
    }

    LogLines log;
    const LauncherOptions options{.program = kKiv, .start_window = 60s};
    auto started = ensure_daemon_running(options);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_TRUE(is_running());
    EXPECT_EQ(home.read("rung"), c.marker);
    EXPECT_EQ(log.starting(std::string("DAEMON_LAUNCH_VIA_") + c.marker + ": pid ").size(), 1u);
    // The in-job rung adds a notice of its own; the other rungs must not log it.
    EXPECT_EQ(log.starting("DETACH_IN_JOB: ").size(), std::string_view(c.marker) == "IN_JOB" ? 1u : 0u);
    if (std::string_view(c.forced).empty()) {
      // The default ladder tried the two helper rungs first.
      EXPECT_EQ(home.read("systemd-run.calls"), "call\n");
      EXPECT_EQ(home.read("at.calls"), "call\n");
    }
    ASSERT_TRUE(eventually([&] { return daemons(home).size() == 1; }));
    const auto daemon = static_cast<std::uint32_t>(daemons(home).front());
    // Other processes may carry the token in their environment, so the check is not for an empty
    // list but for the daemon's id being absent from it.
    const auto daemon_env = kiv::testing::processes_with_env("KIV_LINK_TOKEN=secret-token");
    EXPECT_EQ(std::count(daemon_env.begin(), daemon_env.end(), static_cast<long>(daemon)), 0);

    // A second launcher finds it and starts nothing.
    std::filesystem::remove(home.marker());
    const auto calls = home.read("systemd-run.calls") + home.read("at.calls");
    ASSERT_TRUE(ensure_daemon_running(options).has_value());
    // The marker was removed just before the second call, so finding it again would mean that
    // another launch had taken place.
    EXPECT_FALSE(std::filesystem::exists(home.marker()));
    EXPECT_EQ(home.read("systemd-run.calls") + home.read("at.calls"), calls);
    // The same process id shows that the first daemon was kept, not replaced by a new one.
    EXPECT_EQ(daemons(home), std::vector<long>{static_cast<long>(daemon)});

    // The stop ends the daemon, its brain, its guardian: all of the home.
    auto stopped = stop_daemon(options);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    EXPECT_EQ(*stopped, StopPlan::IpcStop);
    EXPECT_TRUE(eventually([&] { return home.processes().empty(); }));
    EXPECT_FALSE(is_running());
    // Stopping when nothing runs is a success with its own result, so a caller can repeat a stop
    // without handling an error.
    auto again = stop_daemon(options);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, StopPlan::NotRunning);
  }
}

TEST(Launcher, ADaemonThatNeverAnswersEndsTheWaitAfterTheStartWindow) {
  LaunchHome home;
  home.env().set("KIV_FORCE_LAUNCH_RUNG", "breakaway");
  const auto silent = home.stub("silent-daemon", R"(echo $$ > "$STUBS/pid"; exec sleep 60)");
  const auto started = std::chrono::steady_clock::now();
  auto result = ensure_daemon_running({.program = silent, .start_window = 300ms});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoErrorKind::timed_out);
  EXPECT_EQ(result.error().message, "daemon did not come up within the start window");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The launcher gives up waiting but leaves the started program running, so the test has to end
  // it. It waits for the id first because stoul throws on an empty text.
  ASSERT_TRUE(eventually([&] { return !home.read("pid").empty(); }));
  EXPECT_TRUE(platform::kill_process_tree(static_cast<std::uint32_t>(std::stoul(home.read("pid")))).has_value());
}

// A service manager stand-in: installed, its start and stop as the test says.
class FakeManager final : public ServiceManager {
 public:
  // The state lives outside the manager because the factory builds a new manager when called;
  // counts kept inside one would be lost with it. It must outlive every manager that refers to it,
  // and start and stop must be set before they are called, since an empty std::function throws.
  struct State {
    bool installed = true;
    bool running = false;
    std::function<std::expected<void, IoError>()> start;
    std::function<std::expected<void, IoError>()> stop;
    int starts = 0;
    int stops = 0;
  };
  explicit FakeManager(State& state) : state_(state) {}
  bool is_installed() override { return state_.installed; }
  bool service_is_running() override { return state_.running; }
  std::expected<void, IoError> start_service() override {
    // The attempt is counted before it runs, so a start that fails is counted as well.
    ++state_.starts;
    return state_.start();
  }
  std::expected<void, IoError> stop_service() override {
    ++state_.stops;
    return state_.stop();
  }
  std::string mode_name() override { return "fake"; }
  std::optional<std::string> logon_note() override { return std::nullopt; }

 private:
  State& state_;
};

TEST(Launcher, AnInstalledServiceIsStartedAndStoppedThroughItsManager) {
  LaunchHome home;
  home.env().set("KIV_FORCE_LAUNCH_RUNG", "breakaway");
  FakeManager::State state;
  // The factory holds a reference to the state, so replacing state.start later in the test also
  // changes what the next manager does.
  const LauncherOptions options{.program = kKiv,
                                .start_window = 60s,
                                .service_manager = [&] { return std::make_unique<FakeManager>(state); }};

  // A service that starts: the daemon comes up through it, no rung is used.
  state.start = [&]() -> std::expected<void, IoError> {
    // This starts the daemon directly and not through the ladder, so a DAEMON_LAUNCH_VIA_ line in
    // the log could come only from the launcher itself.
    auto pid = spawn_detached_daemon_process(kKiv, kRunArgs, true);
    if (!pid) return std::unexpected(pid.error());
    // It is set only after the start worked. stop_daemon answers ServiceStop while the service
    // runs and IpcStop when it is merely installed, so the flag decides which stop is seen below.
    state.running = true;
    return {};
  };
  state.stop = [&]() -> std::expected<void, IoError> {
    state.running = false;
    return request_stop(seed_socket_name());
  };
  {
    LogLines log;
    ASSERT_TRUE(ensure_daemon_running(options).has_value());
    EXPECT_EQ(state.starts, 1);
    EXPECT_TRUE(log.starting("DAEMON_LAUNCH_VIA_").empty());
    auto stopped = stop_daemon(options);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    EXPECT_EQ(*stopped, StopPlan::ServiceStop);
    EXPECT_EQ(state.stops, 1);
    EXPECT_TRUE(eventually([&] { return home.processes().empty(); }));
  }

  // A service that fails to start: said so, and a manual daemon instead.
  state.start = [] { return std::expected<void, IoError>(std::unexpected(IoError::make(IoErrorKind::other, "unit failed"))); };
  {
    LogLines log;
    ASSERT_TRUE(ensure_daemon_running(options).has_value());
    EXPECT_EQ(log.starting("DAEMON_SERVICE_START_FALLBACK: unit failed \u2014 starting a manual daemon").size(), 1u);
    EXPECT_EQ(log.starting("DAEMON_LAUNCH_VIA_BREAKAWAY: ").size(), 1u);
    // Installed but not running: the daemon is stopped over the seed channel.
    auto stopped = stop_daemon(options);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(*stopped, StopPlan::IpcStop);
    // The count is still 1 from the first block: the manager was not asked to stop a service that
    // it does not run.
    EXPECT_EQ(state.stops, 1);
    EXPECT_TRUE(eventually([&] { return home.processes().empty(); }));
  }
}

TEST(Launcher, DetachedStartsForOtherChildrenBreakAwayAndKeepTheirEnvironment) {
  LaunchHome home;
  const auto child = home.stub("long-lived", R"(env > "$STUBS/env"; echo $$ > "$STUBS/pid"; exec sleep 60)");
  // The daemon rungs strip this variable, but here the caller sets it on purpose for the child, so
  // it has to arrive unchanged.
  platform::Command command{.program = child.string(), .env = {{"KIV_LINK_TOKEN", "for-this-shell"}}};
  auto pid = spawn_detached_no_inherit(command);
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  // The stub writes its environment before its id, so once the id matches, the environment file is
  // complete and can be read without another wait.
  ASSERT_TRUE(eventually([&] { return home.read("pid") == std::to_string(*pid) + "\n"; }));
  EXPECT_NE(home.read("env").find("KIV_LINK_TOKEN=for-this-shell\n"), std::string::npos);
  // A different session id shows that the child has left the session of the test process, so the
  // end of that session does not take it down.
  EXPECT_NE(kiv::testing::proc_entry(*pid)->session, kiv::testing::proc_entry(::getpid())->session);
  EXPECT_TRUE(platform::kill_process_tree(*pid).has_value());
}

}  // namespace
}  // namespace kiv::lifecycle
