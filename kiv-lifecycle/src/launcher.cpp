/*
 * Starts and stops the daemon of a home. A start first pings the seed socket, then looks for a
 * live holder of the home lock, and only then goes through the service manager or a detached
 * spawn. That spawn tries a deelevated start, then a ladder of rungs that ends with a plain start
 * in the caller's job. A start succeeds when the daemon answers a ping, not when a pid is known,
 * and a stop succeeds when the home lock comes free.
 */
#include "kiv/lifecycle/launcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/lifecycle/home_lock.hpp"
#include "kiv/lifecycle/seed.hpp"
#include "kiv/proto/linktoken.hpp"
#include "kiv/platform/detach.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/identity.hpp"
#include "kiv/platform/job.hpp"
#include "kiv/platform/local_socket.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::lifecycle {
namespace {

using Clock = std::chrono::steady_clock;
using platform::IoErrorKind;

// Completed with log_name of the rung that worked, as in DAEMON_LAUNCH_VIA_WMI.
constexpr std::string_view kLaunchViaTag = "DAEMON_LAUNCH_VIA_";
constexpr std::string_view kDetachInJobTag = "DETACH_IN_JOB";
constexpr std::string_view kDetachInJobText =
    "daemon launched IN the terminal's Job Object (may be reaped if the launching terminal/tab closes)";
constexpr std::string_view kBreakawayDeniedTag = "DETACH_BREAKAWAY_DENIED";
constexpr std::string_view kBreakawayDeniedText =
    "launching Job Object forbids breakaway; spawned IN-JOB (may be reaped if the launching terminal closes)";
constexpr std::string_view kServiceFallbackTag = "DAEMON_SERVICE_START_FALLBACK";
constexpr std::string_view kDeelevateFailTag = "DEELEVATE_FAIL";
constexpr std::string_view kElevatedDaemonTag = "ELEVATED_DAEMON";
constexpr std::string_view kElevatedDaemonText =
    "no unelevated identity to drop to \u2014 daemon inherits the elevated token";
constexpr std::string_view kDaemonArgs[] = {"daemon", "run", "--detached"};

IoErrorKind io_kind(platform::ProcessErrorKind kind) {
  switch (kind) {
    case platform::ProcessErrorKind::not_found: return IoErrorKind::not_found;
    case platform::ProcessErrorKind::access_denied: return IoErrorKind::permission_denied;
    case platform::ProcessErrorKind::invalid_input: return IoErrorKind::invalid_input;
    case platform::ProcessErrorKind::timed_out: return IoErrorKind::timed_out;
    case platform::ProcessErrorKind::other: break;
  }
  return IoErrorKind::other;
}

IoError io_error(const platform::ProcessError& error) {
  IoError out = IoError::make(io_kind(error.kind), error.message);
  // The system's error code is copied separately because make takes only the kind and the message.
  out.os_code = error.os_code;
  return out;
}

std::vector<std::string> daemon_args() { return {std::begin(kDaemonArgs), std::end(kDaemonArgs)}; }

// "Some(3)" for an exit code, "None" for a process ended by a signal.
std::string exit_code_text(const platform::ExitStatus& status) {
  return status.code ? fmt::format("Some({})", *status.code) : std::string("None");
}

// Runs a rung's helper program to its end within `timeout`: success on exit
// status 0, else "<label>: <program> exited Some(N): <error output>".
std::expected<void, IoError> run_helper(const platform::Command& command, std::optional<std::string_view> input,
                                        std::string_view label, std::chrono::milliseconds timeout) {
  // A helper that could not be run to its end keeps its own error kind; one that ran and failed
  // becomes "other" with its error output in the message.
  auto out = platform::run(command, input, timeout);
  if (!out) return std::unexpected(io_error(out.error()));
  if (!out->status.success()) {
    return std::unexpected(IoError::make(
        IoErrorKind::other, fmt::format("{}: {} exited {}: {}", label, command.program, exit_code_text(out->status),
                                         text::trim_unicode_whitespace(out->err))));
  }
  return {};
}

// A helper that starts the daemon from outside our job gets neither the
// shell link token nor the job marker.
platform::Command helper_command(std::string program, std::vector<std::string> args) {
  return platform::Command{
      .program = std::move(program),
      .args = std::move(args),
      .env_remove = {std::string(proto::kLinkTokenEnv), std::string(platform::kJobMarkerEnv)},
  };
}

// The daemon's executable: the one named, else the running one.
std::expected<fs::path, IoError> daemon_program(const LauncherOptions& options) {
  if (options.program) return *options.program;
  auto running = platform::current_exe();
  if (!running) return std::unexpected(io_error(running.error()));
  return *running;
}

// The identity whose sockets the daemon of `home` uses; ours when it cannot
// be told (a start would report why).
std::optional<std::uint32_t> owner_or_self(const fs::path& home) {
  auto owner = daemon_owner(home);
  // A failed lookup and a lookup without an owner both end as nullopt, which the callers pass on
  // as "our own identity".
  return owner ? *owner : std::nullopt;
}

// The socket folder this process looks in for a daemon of `owner` (ours
// when none), as text.
std::string our_socket_folder(std::optional<std::uint32_t> owner) {
  if (owner) return platform::private_runtime_folder_of(*owner).string();
  auto folder = platform::local_socket_folder();
  // An unknown folder becomes empty text instead of an error, since the result is only compared
  // with a holder's folder or quoted in a message.
  return folder ? folder->string() : std::string();
}

// Waits until the home lock comes free: the daemon and every member of its
// jobs have ended.
std::expected<void, IoError> await_home(const fs::path& home) {
  // Three results are possible: an error when the lock could not be tried, true when it came free,
  // and false when the wait ran out.
  auto released = wait_home_released(home, kHomeReleaseWait);
  if (!released) {
    return std::unexpected(IoError::make(IoErrorKind::other, fmt::format("cannot take the home lock of {}: {}",
                                                                         home.string(), released.error().message)));
  }
  if (*released) return {};
  // Read only to word the error. A live holder means the daemon itself has not ended; without one,
  // the lock is put down to what its jobs left running.
  const auto holder = live_home_holder(home);
  return std::unexpected(IoError::make(
      IoErrorKind::timed_out,
      fmt::format("the home {} is still held after {} s{}", home.string(), kHomeReleaseWait.count() / 1000,
                  holder ? fmt::format(" by its daemon ({})", describe_holder(*holder))
                         : std::string(" by the members of the stopped daemon's jobs"))));
}

// A file in the private runtime folder that a started daemon writes its
// standard error to until it has a log of its own; removed when the start
// is over.
class StartLog {
 public:
  // When the folder or the file cannot be made, path_ stays empty and the start goes on without a
  // start log. The pid in the name keeps launchers that run at the same time apart.
  StartLog() {
    auto folder = platform::private_runtime_folder();
    if (!folder) return;
    const auto path = *folder / fmt::format("kiv-daemon-start-{}.log", platform::current_pid());
    if (platform::write_file_in_place(path, "", 0600)) path_ = path;
  }
  // The destructor removes the file, so a copy that ended early would take it away from the other
  // owner.
  StartLog(const StartLog&) = delete;
  StartLog& operator=(const StartLog&) = delete;
  ~StartLog() {
    if (path_) (void)platform::remove_file(*path_);
  }
  const std::optional<fs::path>& path() const { return path_; }

 private:
  std::optional<fs::path> path_;
};

constexpr std::size_t kQuotedLines = 10;

// What a failed start adds to its error: the daemon's last lines.
std::string last_lines_text(const std::optional<fs::path>& start_log, const fs::path& home) {
  // The start log goes first because it covers the time before the daemon had its own log. Each
  // source gives at most kQuotedLines lines, so up to 20 can follow the error.
  std::string lines;
  if (start_log) lines = file_tail(*start_log, kQuotedLines);
  if (auto logged = daemon_log_tail(home, kQuotedLines); !logged.empty()) {
    if (!lines.empty()) lines += "\n";
    lines += logged;
  }
  if (lines.empty()) return {};
  return "; the daemon's last lines:\n" + lines;
}

}  // namespace

// ---- rungs and the ladder ---------------------------------------------------------------------

std::string_view diagnostic_name(LaunchRung rung) { return record::display_name(rung); }

// This is the spelling that chosen_ladder compares with the forced value, so changing it changes
// which values are accepted there.
std::string_view force_name(LaunchRung rung) { return record::enum_text(rung); }

// Used for the log tag and for the marker file, apart from the names used for diagnostics and for
// forcing. InJob leaves the switch to reach the last return.
std::string_view log_name(LaunchRung rung) {
  switch (rung) {
    case LaunchRung::Wmi: return "WMI";
    case LaunchRung::Schtasks: return "SCHTASKS";
    case LaunchRung::Breakaway: return "BREAKAWAY";
    case LaunchRung::InJob: break;
  }
  return "IN_JOB";
}

std::ostream& operator<<(std::ostream& out, LaunchRung rung) { return out << diagnostic_name(rung); }

// Order matters, as drive_ladder stops at the first success. InJob stands last because a daemon in
// the caller's job may end with the terminal.
LaunchLadder launch_ladder() {
  return {LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway, LaunchRung::InJob};
}

LaunchLadder chosen_ladder(std::optional<std::string_view> forced) {
  if (forced) {
    for (auto rung : launch_ladder()) {
      // The forced rung fills all four places, so no other rung can step in for it. If it fails it
      // is run again, four times at most, and its last error is reported. A value that matches no
      // rung is ignored and the normal ladder is used.
      if (*forced == force_name(rung)) return {rung, rung, rung, rung};
    }
  }
  return launch_ladder();
}

std::expected<LadderOutcome, IoError> drive_ladder(std::span<const LaunchRung> ladder, const RungRunner& run) {
  // Starts out as the error for an empty ladder. Each failing rung then overwrites it, so the
  // caller sees only the last rung's error.
  std::expected<LadderOutcome, IoError> last =
      std::unexpected(IoError::make(IoErrorKind::other, std::string(kEmptyLadderError)));
  for (auto rung : ladder) {
    auto pid = run(rung);
    if (pid) return LadderOutcome{rung, *pid};
    // Earlier errors are dropped here without being logged.
    last = std::unexpected(std::move(pid.error()));
  }
  return last;
}

// ---- what the indirect rungs carry ---------------------------------------------------------------

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quoting opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string at_job_script(const fs::path& program, const std::vector<std::string>& arguments,
                          const EnvOverrides& environment) {
  // The exports must stand before the exec line, because exec replaces the shell and nothing after
  // it would run. For KIV_A=1 and the program /bin/kiv the script starts with "export KIV_A='1'"
  // and goes on with "exec '/bin/kiv'".
  std::string script;
  for (const auto& [name, value] : environment) {
    // Only a plain identifier can be exported; nothing else may reach the
    // shell unquoted.
    if (!is_env_identifier(name)) continue;
    script += fmt::format("export {}={}\n", name, shell_quote(value));
  }
  script += "exec " + shell_quote(program.string());
  for (const auto& a : arguments) script += " " + shell_quote(a);
  // With its streams on /dev/null the daemon leaves no output for at to mail. The redirections are
  // shell syntax and so must stay outside shell_quote.
  script += " </dev/null >/dev/null 2>&1\n";
  return script;
}

std::vector<std::string> systemd_run_args(std::string_view unit, const fs::path& program,
                                          const std::vector<std::string>& arguments,
                                          const EnvOverrides& environment) {
  // --collect unloads the unit even after a failure, so its name does not stay taken. The exec
  // service type makes systemd-run wait until the program was really executed, so a missing binary
  // shows as a failed rung.
  std::vector<std::string> args{"--user", "--quiet", "--collect", fmt::format("--unit={}", unit),
                                "--service-type=exec"};
  for (const auto& [name, value] : environment) {
    // No shell reads these arguments, so the value goes in unquoted; shell_quote here would make
    // the quotes part of the value.
    if (is_env_identifier(name)) args.push_back(fmt::format("--setenv={}={}", name, value));
  }
  // Ends systemd-run's own options, so that an argument such as --detached goes to the daemon.
  args.emplace_back("--");
  args.push_back(program.string());
  args.insert(args.end(), arguments.begin(), arguments.end());
  return args;
}

std::expected<std::uint32_t, IoError> launch_via_wmi(const fs::path& program,
                                                     const std::vector<std::string>& arguments,
                                                     std::chrono::milliseconds timeout) {
  // The launcher's pid in the unit name keeps two launchers at work together from asking for the
  // same unit.
  const auto unit = fmt::format("kiv-daemon-launch-{}", platform::current_pid());
  auto command =
      helper_command("systemd-run", systemd_run_args(unit, program, arguments, indirect_environment(store::home_dir())));
  if (auto ran = run_helper(command, std::nullopt, "WMI launch", timeout); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  // 0 stands for "pid not known": the daemon is started by the user's service manager, and the
  // helper's success carries no pid.
  return 0;
}

std::expected<std::uint32_t, IoError> launch_via_schtasks(const fs::path& program,
                                                          const std::vector<std::string>& arguments,
                                                          std::chrono::milliseconds timeout) {
  const auto script = at_job_script(program, arguments, indirect_environment(store::home_dir()));
  // The script goes to at on its standard input, so it appears in no argument list.
  auto command = helper_command("at", {"now"});
  if (auto ran = run_helper(command, script, "SCHTASKS launch", timeout); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  // Success means only that at accepted the job. The pid is unknown, and a daemon that then fails
  // to start is noticed only when wait_for_daemon runs out of time.
  return 0;
}

std::expected<std::uint32_t, IoError> spawn_detached_daemon_process(const fs::path& program,
                                                                   const std::vector<std::string>& arguments,
                                                                   bool breakaway,
                                                                   const std::optional<fs::path>& start_log) {
  platform::Command command{
      .program = program.string(),
      .args = arguments,
      .env_remove = {std::string(proto::kLinkTokenEnv)},
  };
  // Unlike the helper rungs, this one starts the daemon directly, so it can return a real pid and
  // send standard error to the start log.
  auto pid = platform::spawn_detached_with_flags(command, {.breakaway = breakaway, .stderr_file = start_log});
  if (!pid) return std::unexpected(io_error(pid.error().error));
  return *pid;
}

std::expected<std::uint32_t, IoError> run_rung(LaunchRung rung, const fs::path& program,
                                              const std::vector<std::string>& arguments,
                                              const LauncherOptions& options) {
  // Only the two helper rungs take the timeout, and only the two direct ones take the start log.
  // InJob leaves the switch for the last return, which differs from Breakaway in the flag alone.
  switch (rung) {
    case LaunchRung::Wmi: return launch_via_wmi(program, arguments, options.rung_timeout);
    case LaunchRung::Schtasks: return launch_via_schtasks(program, arguments, options.rung_timeout);
    case LaunchRung::Breakaway: return spawn_detached_daemon_process(program, arguments, true, options.start_log);
    case LaunchRung::InJob: break;
  }
  return spawn_detached_daemon_process(program, arguments, false, options.start_log);
}

std::expected<std::uint32_t, IoError> launch_via_ladder(const fs::path& program,
                                                       const std::vector<std::string>& arguments,
                                                       const LauncherOptions& options) {
  const auto forced = platform::get_env(kForceRungEnv);
  // The view points into the string held by forced, which must therefore outlive this call.
  const auto ladder = chosen_ladder(forced ? std::optional<std::string_view>(*forced) : std::nullopt);
  auto outcome =
      drive_ladder(ladder, [&](LaunchRung rung) { return run_rung(rung, program, arguments, options); });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The pid is logged as 0 after a helper rung.
  log::linef(fmt::format("{}{}", kLaunchViaTag, log_name(outcome->rung)), "pid {}", outcome->pid);
  if (auto marker = platform::get_env(kRungMarkerEnv)) {
    // A marker that cannot be written changes nothing about the launch.
    (void)platform::write_file_in_place(*marker, log_name(outcome->rung), 0644);
  }
  if (outcome->rung == LaunchRung::InJob) log::line(kDetachInJobTag, kDetachInJobText);
  return outcome->pid;
}

// ---- the launcher -------------------------------------------------------------------------------

bool is_running(std::optional<std::uint32_t> owner) {
  // One ping with one bounded wait: a daemon that is slow to answer counts as not running here,
  // which is why ensure_daemon_running also looks at the home lock.
  return ping(seed_socket_name(), SeedPeer{.owner = owner, .reply_wait = kProbeWait}).has_value();
}

std::expected<void, IoError> wait_for_daemon(std::optional<std::uint32_t> owner, std::chrono::milliseconds window) {
  const auto name = seed_socket_name();
  const auto deadline = Clock::now() + window;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Each ping waits for the time left, but no less than kStartPoll and no more than kProbeWait.
    // With a window of 0 the time left is zero or below, so one ping of kStartPoll is still sent.
    const auto wait = std::clamp(left, kStartPoll, kProbeWait);
    if (ping(name, SeedPeer{.owner = owner, .reply_wait = wait})) return {};
    // Checked after the ping, so a daemon that answers at the last moment still counts. The whole
    // wait can run over the window by about one short ping.
    if (Clock::now() >= deadline) {
      return std::unexpected(IoError::make(IoErrorKind::timed_out, std::string(kStartWindowError)));
    }
    std::this_thread::sleep_for(kStartPoll);
  }
}

std::expected<void, IoError> spawn_detached_daemon(const LauncherOptions& options) {
  const auto program = daemon_program(options);
  if (!program) return std::unexpected(program.error());
  const auto args = daemon_args();
  // Has three outcomes: an error ends the start, a pid means the daemon was started with the lower
  // identity, and neither means there was nothing to drop to, which leads to the ladder.
  auto deelevated = spawn_deelevated(*program, args, store::home_dir(), options.start_log);
  if (!deelevated) {
    return std::unexpected(IoError::make(
        deelevated.error().kind,
        fmt::format("{}: {} \u2014 refusing to start an ELEVATED daemon (it would deny unelevated clients); run "
                    "kiv from an unelevated shell",
                    kDeelevateFailTag, deelevated.error().message)));
  }
  if (deelevated->pid) return {};
  // Still elevated with no lower identity to use: the start goes on and the log gives the reason.
  // The refusal above is only for a drop that was tried and failed.
  if (platform::is_elevated()) {
    log::line(kElevatedDaemonTag, fmt::format("{} ({})", kElevatedDaemonText, deelevated->reason));
  }
  auto launched = launch_via_ladder(*program, args, options);
  if (!launched) return std::unexpected(std::move(launched.error()));
  return {};
}

namespace {
std::expected<void, IoError> start_and_wait(const LauncherOptions& options, std::optional<std::uint32_t> owner);
}  // namespace

std::expected<void, IoError> ensure_daemon_running(const LauncherOptions& given) {
  const auto home = store::home_dir();
  // The owner is settled once, so that the probe, the folder comparison and the final wait all
  // look for the same identity's sockets.
  const auto owner = owner_or_self(home);
  if (is_running(owner)) return {};
  // A daemon holds this home but does not answer here: a second one would
  // only be refused. One that binds in our folder is still starting.
  if (auto holder = live_home_holder(home)) {
    // One that binds in our folder may be starting still.
    if (holder->socket_folder == our_socket_folder(owner) && wait_for_daemon(owner, given.start_window)) return {};
    return std::unexpected(IoError::make(
        IoErrorKind::addr_in_use,
        fmt::format("a daemon already serves {} ({}), but its seed channel does not answer in this "
                    "shell's socket folder {}; nothing was started",
                    home.string(), describe_holder(*holder), our_socket_folder(owner))));
  }
  // Must live until the return: its destructor removes the file, and the error text below is read
  // from it.
  StartLog start_log;
  LauncherOptions options = given;
  // A start log named by the caller is kept; ours is only the default.
  if (!options.start_log) options.start_log = start_log.path();
  auto started = start_and_wait(options, owner);
  // The lines are added to the message only, so the error kind, such as timed_out, stays as the
  // caller expects it.
  if (!started) started.error().message += last_lines_text(start_log.path(), home);
  return started;
}

namespace {
// Starts the daemon as the service plan says and waits for it to answer.
std::expected<void, IoError> start_and_wait(const LauncherOptions& options, std::optional<std::uint32_t> owner) {
  auto manager = options.service_manager ? options.service_manager() : platform_service_manager();
  // The caller has just found no daemon, so "running" is passed as false and the plan rests on
  // whether a service is installed.
  const auto plan = plan_start(false, manager->is_installed());
  if (plan == StartPlan::AlreadyRunning) return {};
  if (plan == StartPlan::ServiceStart) {
    // A service that fails to start does not end the attempt. Its error goes to the log, and the
    // caller sees an error only if the manual spawn or the wait fails too.
    if (auto started = manager->start_service(); !started) {
      log::linef(kServiceFallbackTag, "{} \u2014 starting a manual daemon", started.error().message);
      if (auto spawned = spawn_detached_daemon(options); !spawned) return spawned;
    }
  } else if (auto spawned = spawn_detached_daemon(options); !spawned) {
    return spawned;
  }
  // Both routes end here, because neither a started service nor a spawned process proves that the
  // daemon answers yet.
  return wait_for_daemon(owner, options.start_window);
}
}  // namespace

std::expected<StopPlan, IoError> stop_daemon(const LauncherOptions& options) {
  const auto home = store::home_dir();
  const auto owner = owner_or_self(home);
  const bool running = is_running(owner);
  auto manager = options.service_manager ? options.service_manager() : platform_service_manager();
  const bool installed = manager->is_installed();
  // The service is asked for its state only when it is installed.
  const bool service_running = installed && manager->service_is_running();
  const auto plan = plan_stop(running, installed, service_running);
  switch (plan) {
    case StopPlan::ServiceStop:
      // A failed service stop is returned at once; neither a request over the socket nor a signal
      // is tried in its place.
      if (auto stopped = manager->stop_service(); !stopped) return std::unexpected(std::move(stopped.error()));
      break;
    case StopPlan::IpcStop:
      if (auto stopped = request_stop(seed_socket_name(), SeedPeer{.owner = owner}); !stopped) {
        return std::unexpected(std::move(stopped.error()));
      }
      break;
    case StopPlan::NotRunning:
      // No ping was answered, yet the lock record may still name a live process, so the plan is
      // checked against the home lock before it is believed.
      if (auto holder = live_home_holder(home)) {
        // Its sockets are elsewhere (another XDG_RUNTIME_DIR, or its file was
        // removed): ask it where it said it listens, else by signal.
        auto asked = request_stop(seed_socket_name(), SeedPeer{.folder = fs::path(holder->socket_folder)});
        if (!asked) {
          // The recorded identity goes along with the pid, because the number alone could by now
          // belong to another process.
          if (auto signalled = platform::request_process_stop(holder->pid, holder->identity()); !signalled) {
            return std::unexpected(IoError::make(
                io_kind(signalled.error().kind),
                fmt::format("cannot stop the daemon of {} ({}): {}", home.string(), describe_holder(*holder),
                            signalled.error().message)));
          }
        }
        if (auto released = await_home(home); !released) return std::unexpected(std::move(released.error()));
        // Differs from the plan on purpose: a daemon was found and stopped, so the caller must not
        // be told that none was running.
        return StopPlan::IpcStop;
      }
      // Nothing runs, but the guardians of a daemon that was killed may
      // still be ending its members.
      if (auto released = await_home(home); !released) return std::unexpected(std::move(released.error()));
      return plan;
  }
  // An accepted stop is not a finished one. Waiting for the lock lets a caller start a new daemon
  // on this home right after the return.
  if (auto released = await_home(home); !released) return std::unexpected(std::move(released.error()));
  return plan;
}

std::expected<std::uint32_t, IoError> spawn_detached_no_inherit(const platform::Command& command) {
  // The jobs this system makes allow no breakaway: from inside one the start
  // falls back at once to a start in the job, in a session of its own.
  const bool in_a_job = platform::get_env(platform::kJobMarkerEnv).has_value();
  if (!in_a_job) {
    auto pid = platform::spawn_detached_with_flags(command, {.breakaway = true});
    if (pid) return *pid;
    // Only a refused breakaway leads on to the start in the job. A failure at another step, such
    // as a program that cannot be run, is returned as it is.
    if (pid.error().step != platform::DetachStep::breakaway) return std::unexpected(io_error(pid.error().error));
  }
  log::line(kBreakawayDeniedTag, kBreakawayDeniedText);
  auto in_job = platform::spawn_detached_with_flags(command, {.own_session = true});
  if (!in_job) return std::unexpected(io_error(in_job.error().error));
  return *in_job;
}

std::chrono::milliseconds net_retry_backoff(std::chrono::milliseconds previous) {
  // Comparing with half the cap before doubling keeps a huge previous wait from overflowing. With
  // a cap above 2000 ms, 1000 ms becomes 2000 ms; from half the cap upwards the result is the cap.
  // Zero doubles to zero, so growth needs a positive first wait.
  if (previous >= kBackoffCap / 2) return kBackoffCap;
  return std::min(previous * 2, kBackoffCap);
}

}  // namespace kiv::lifecycle
