// The launcher: the small part of the executable that makes sure a daemon
// serves the current home folder, starting `<exe> daemon run --detached` when
// none answers, and stops it again.
//
// `ensure_daemon_running` pings the home folder's seed channel; when nothing
// answers it consults the service plan (kiv/lifecycle/service.hpp),
// starts the daemon, and waits at most 5 s, probing every 25 ms, until the
// seed channel answers. Each probe waits at most 1 s for its reply (less when
// the window ends sooner), so a daemon that accepts and never answers cannot
// hold the launcher.
//
// The daemon must outlive the terminal, tab or tool that started it, so it is
// started by the first rung of a fixed ladder that works:
//   1. "wmi": systemd's per-user manager runs it as a transient unit
//      (`systemd-run --user`), the launcher's `KIV_` variables given as
//      `--setenv`; fails where no user manager runs;
//   2. "schtasks": a one-shot `at now` job whose script exports them; fails
//      where `at` is absent;
//   3. "breakaway": a double fork into a session of its own, out of the
//      caller's kill-on-close job;
//   4. "injob": a double fork that stays in the caller's session and job.
// `KIV_FORCE_LAUNCH_RUNG` set to one rung's name makes the ladder that rung
// four times; `KIV_LAUNCH_RUNG_MARKER` names a file that receives the name of
// the rung that started the daemon. Every helper program a rung runs is
// bounded by a time-out (a hung `systemd-run` or `at` counts as that rung's
// failure).
//
// What reaches the daemon: the launcher's environment on the direct rungs;
// on the others, which start it from a process without the launcher's
// environment, every `KIV_` variable, `KIV_HOME` set to the launcher's home
// folder and the launcher's `XDG_RUNTIME_DIR`, so that the daemon serves the
// same folder and binds its sockets where the launcher looks. Never a shell's
// link token, and the caller's job marker only on the in-job rung.
//
// An elevated launcher starts the daemon under the home folder's owner
// instead (kiv/lifecycle/deelevate.hpp), and then probes that user's
// sockets.
//
// Everything runs on the caller's thread and takes no lock. Two launchers
// that find no daemon at the same moment both start one; the second daemon
// finds the seed channel taken and exits, and both launchers see the first.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/enumeration.hpp"
#include "kiv/lifecycle/deelevate.hpp"
#include "kiv/lifecycle/service.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::lifecycle {

namespace fs = std::filesystem;

enum class LaunchRung : std::uint8_t { Wmi, Schtasks, Breakaway, InJob };

std::string_view diagnostic_name(LaunchRung rung);  // "Wmi", "Schtasks", "Breakaway", "InJob"
std::string_view force_name(LaunchRung rung);       // "wmi", "schtasks", "breakaway", "injob"
std::string_view log_name(LaunchRung rung);         // "WMI", "SCHTASKS", "BREAKAWAY", "IN_JOB"
std::ostream& operator<<(std::ostream& out, LaunchRung rung);

using LaunchLadder = std::array<LaunchRung, 4>;

inline constexpr std::string_view kForceRungEnv = "KIV_FORCE_LAUNCH_RUNG";
inline constexpr std::string_view kRungMarkerEnv = "KIV_LAUNCH_RUNG_MARKER";

inline constexpr std::chrono::milliseconds kStartWindow{5'000};
inline constexpr std::chrono::milliseconds kStartPoll{25};
inline constexpr std::chrono::milliseconds kProbeWait{1'000};
inline constexpr std::chrono::milliseconds kRungTimeout{10'000};
inline constexpr std::chrono::milliseconds kBackoffCap{30'000};

inline constexpr std::string_view kLaunchTag = "DAEMON_LAUNCH";
inline constexpr std::string_view kStartWindowError = "daemon did not come up within the start window";
inline constexpr std::string_view kEmptyLadderError = "empty launch ladder";

// ---- the ladder ---------------------------------------------------------------------------

// WMI, Task Scheduler, breakaway, in-job.
LaunchLadder launch_ladder();
// The ladder `KIV_FORCE_LAUNCH_RUNG` asks for: a rung's exact name (case and
// blanks count) gives that rung four times; anything else, or none, the
// default ladder.
LaunchLadder chosen_ladder(std::optional<std::string_view> forced);

struct LadderOutcome {
  LaunchRung rung = LaunchRung::Wmi;
  std::uint32_t pid = 0;
  friend bool operator==(const LadderOutcome&, const LadderOutcome&) = default;
};

using RungRunner = std::function<std::expected<std::uint32_t, IoError>(LaunchRung)>;

// Runs the rungs in order until one succeeds: that rung and the id it
// reported; when all fail, the last failure. An empty ladder fails with
// "empty launch ladder".
[[nodiscard]] std::expected<LadderOutcome, IoError> drive_ladder(std::span<const LaunchRung> ladder,
                                                                 const RungRunner& run);

// ---- what the indirect rungs carry --------------------------------------------------------

// `text` between single quotes for a POSIX shell (a quote inside written as
// '\'').
std::string shell_quote(std::string_view text);

// The script of the "schtasks" rung's `at` job: one `export NAME='value'`
// line per variable, then `exec` of the quoted program and arguments with
// its standard streams on the null device.
std::string at_job_script(const fs::path& program, const std::vector<std::string>& arguments,
                          const EnvOverrides& environment);

// The arguments of the "wmi" rung's `systemd-run`: "--user", "--quiet",
// "--collect", "--unit=<unit>", "--service-type=exec", one "--setenv=NAME=value"
// per variable, "--", the program and its arguments.
std::vector<std::string> systemd_run_args(std::string_view unit, const fs::path& program,
                                          const std::vector<std::string>& arguments,
                                          const EnvOverrides& environment);

// ---- the rungs ------------------------------------------------------------------------------

struct LauncherOptions {
  std::optional<fs::path> program{};  // the daemon's executable; none: the running one
  std::chrono::milliseconds start_window = kStartWindow;
  std::chrono::milliseconds rung_timeout = kRungTimeout;  // per helper program run
  ServiceManagerFactory service_manager{};                 // empty: the platform's
  // A file the started daemon's standard error goes to until it has its own
  // log (the rungs that start it themselves); none: the null device.
  std::optional<fs::path> start_log{};
};

// "wmi": runs `systemd-run` (see `systemd_run_args`; the unit is
// "kiv-daemon-launch-<our pid>") and waits for it. 0 (the manager's process
// id is not ours to know) or "WMI launch: systemd-run exited Some(N): <its
// error output>".
[[nodiscard]] std::expected<std::uint32_t, IoError> launch_via_wmi(const fs::path& program,
                                                                   const std::vector<std::string>& arguments,
                                                                   std::chrono::milliseconds timeout);
// "schtasks": feeds `at_job_script` to `at now`. 0, or "SCHTASKS launch: at
// exited Some(N): <its error output>".
[[nodiscard]] std::expected<std::uint32_t, IoError> launch_via_schtasks(const fs::path& program,
                                                                        const std::vector<std::string>& arguments,
                                                                        std::chrono::milliseconds timeout);
// "breakaway" and "injob": the daemon's own id.
[[nodiscard]] std::expected<std::uint32_t, IoError> spawn_detached_daemon_process(
    const fs::path& program, const std::vector<std::string>& arguments, bool breakaway,
    const std::optional<fs::path>& start_log = std::nullopt);

[[nodiscard]] std::expected<std::uint32_t, IoError> run_rung(LaunchRung rung, const fs::path& program,
                                                            const std::vector<std::string>& arguments,
                                                            const LauncherOptions& options);

// Climbs the ladder; on success writes "DAEMON_LAUNCH_VIA_<RUNG>: pid N", the
// rung marker file, and for the in-job rung "DETACH_IN_JOB: ...". The started
// process's id (0 where the rung knows none), or the last rung's error.
[[nodiscard]] std::expected<std::uint32_t, IoError> launch_via_ladder(const fs::path& program,
                                                                     const std::vector<std::string>& arguments,
                                                                     const LauncherOptions& options);

// ---- the launcher -----------------------------------------------------------------------------

// True when the seed channel of the current home folder answers a ping
// (in the socket folder of `owner` when given), within one probe's wait.
bool is_running(std::optional<std::uint32_t> owner = std::nullopt);

// Success as soon as `is_running`; "daemon did not come up within the start
// window" (timed out) once `window` has passed.
[[nodiscard]] std::expected<void, IoError> wait_for_daemon(std::optional<std::uint32_t> owner = std::nullopt,
                                                           std::chrono::milliseconds window = kStartWindow);

// Starts `<exe> daemon run --detached`: de-elevated when this process is
// elevated and the home folder has an owner to drop to (a failure there is
// "DEELEVATE_FAIL: ..." and no rung is tried), else through the ladder
// (after "ELEVATED_DAEMON: ..." when elevated).
[[nodiscard]] std::expected<void, IoError> spawn_detached_daemon(const LauncherOptions& options = {});

// Makes sure a daemon serves the current home folder (see the top). A home
// whose lock a live daemon holds while its seed channel does not answer here
// (its sockets are in another folder) starts nothing: the error says where
// that daemon is. A start that does not come up quotes the daemon's last
// lines (what it wrote before it had a log, then its log).
[[nodiscard]] std::expected<void, IoError> ensure_daemon_running(const LauncherOptions& options = {});

// Stops the daemon of the current home folder as `plan_stop` says: through
// the service manager, through the seed channel's "stop", or not at all; a
// daemon that holds the home lock but does not answer here is asked in the
// socket folder it recorded, else by SIGTERM after its identity was checked.
// Succeeds once the home lock can be taken (the daemon and every member of
// its jobs have ended), within 30 s; else the error names the holder.
// Returns the plan it followed.
[[nodiscard]] std::expected<StopPlan, IoError> stop_daemon(const LauncherOptions& options = {});

// The detached start for long-lived children other than the daemon: a
// breakaway start, and when the breakaway itself is refused,
// "DETACH_BREAKAWAY_DENIED: ..." and a start in the caller's job. The
// command's environment is used as it is.
[[nodiscard]] std::expected<std::uint32_t, IoError> spawn_detached_no_inherit(const platform::Command& command);

// Twice `previous`, at most 30 s.
std::chrono::milliseconds net_retry_backoff(std::chrono::milliseconds previous);

}  // namespace kiv::lifecycle

namespace kiv::record {

// The forced-rung texts, and the names diagnostics print.
template <>
struct EnumNames<lifecycle::LaunchRung> {
  static constexpr std::array<std::string_view, 4> text{"wmi", "schtasks", "breakaway", "injob"};
  static constexpr std::array<std::string_view, 4> display{"Wmi", "Schtasks", "Breakaway", "InJob"};
};

}  // namespace kiv::record
