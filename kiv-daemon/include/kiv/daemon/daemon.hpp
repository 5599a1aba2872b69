// The daemon process: what `kiv daemon run` does from start to exit.
//
// `run_daemon` starts, in this order:
//   1. creates the home folder if missing; a detached daemon then makes
//      `<home>/daemon.log` its standard error (see kiv/lifecycle/home_lock.hpp);
//   2. takes the home lock `<home>/daemon.lock` before it reads anything and
//      records itself there (pid, identity, socket folder). A lock held by a
//      live daemon: "DAEMON_ALREADY_RUNNING: ..." and exit status 1, whatever
//      socket folder either daemon uses. A lock whose daemon has ended is
//      awaited a moment (its guardians are ending its members);
//   3. captures the running executable's path once (a later update renames
//      the running file, and every brain is started from the captured path)
//      and records it as the seat the update-apply command replaces
//      (`<home>/update/seat`, kiv/update/applyhost.hpp);
//   4. starts catching SIGTERM and SIGINT and reads the settings
//      (`load_daemon_config`);
//   5. binds the seed channel (a name held by a live listener is refused as
//      in 2);
//   6. becomes the reaper of its descendants' orphans and creates two jobs
//      (kiv/brain/reap.hpp), each guardian holding a share of the home lock:
//      the reap job every brain runs in, and the job of the programs the
//      daemon starts itself (sessions, translation programs), which every
//      child of the daemon joins unless enrolled elsewhere and which lives
//      as long as the daemon;
//   7. starts the hosted services (the session broker, then the shells'
//      link hubs);
//   8. starts the brain supervisor on a thread of its own;
//   9. answers on the seed channel.
//
// It then waits for the one stop: the seed channel's "stop", SIGTERM or
// SIGINT, whichever comes first. All three take the same path out: the seed
// channel stops accepting (woken through its listener, so a removed socket
// file does not matter), the brain supervisor ends its brain and returns,
// the reap job is reaped, the hosted services stop in the reverse order, both
// jobs and every descendant left are ended, the seed channel releases its
// name, and last the guardians and the daemon let the home lock go: `stop`
// waits for that lock, so a daemon started after it never meets the old one.
// A stop not done after 30 s logs the step it waits on and exits, leaving the
// members to the guardians. A clean stop exits with status 0; a start that
// fails exits with 1 after undoing what it had started.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/brain/supervisor.hpp"
#include "kiv/lifecycle/config.hpp"
#include "kiv/brain/reap.hpp"

namespace kiv::daemon {

namespace fs = std::filesystem;

inline constexpr std::string_view kAlreadyRunningTag = "DAEMON_ALREADY_RUNNING";

// What the daemon hands the services it hosts.
struct DaemonContext {
  fs::path home;
  fs::path exe;                         // the executable path captured at start
  lifecycle::DaemonConfig config;                  // the settings read at start
  brain::RestartHandle restart_signal;  // raise it to have the brain cycled
  std::shared_ptr<brain::ReapJob> reap_job;    // the job every brain runs in
  // The job of the programs the daemon starts itself (sessions, translation
  // programs): it lives as long as the daemon.
  std::shared_ptr<brain::ReapJob> programs_job;
};

// A service the daemon hosts beside the seed channel and the brain
// supervisor: the session broker, the link hubs. `start` runs once, before the brain is
// started and before the seed channel answers; `stop` runs once on the way
// out after the brain has ended, and returns when the service's sessions
// have ended and its socket is removed. A failed `start` ends the daemon's
// start (exit status 1); the service then gets no `stop`.
class HostedService {
 public:
  virtual ~HostedService() = default;
  // The name that log lines give the service ("broker").
  virtual std::string_view name() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> start(const DaemonContext& context) = 0;
  virtual void stop() = 0;
};

using HostedServiceFactory = std::function<std::unique_ptr<HostedService>()>;

struct DaemonOptions {
  bool detached = false;  // started by the launcher, away from any terminal
  // The session broker. Empty: the daemon runs without one.
  HostedServiceFactory broker{};
  // The shells' drive and tunnel hubs. Empty: the daemon runs without them.
  HostedServiceFactory link_hubs{};
  // The executable the brain children run. None: the running executable
  // (tests that host the daemon in another program name the real one).
  std::optional<fs::path> exe{};
};

// Runs the daemon for the current home folder until it is stopped; returns
// the process's exit status.
int run_daemon(const DaemonOptions& options);

// The text of the refusal of a second start, without the tag.
std::string already_running_text(const fs::path& home);

}  // namespace kiv::daemon
