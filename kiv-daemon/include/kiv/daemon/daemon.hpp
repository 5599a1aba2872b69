// The daemon process: what `kiv daemon run` does from start to exit.
//
// `run_daemon` starts, in this order:
//   1. captures the running executable's path once (a later update renames
//      the running file, and every brain is started from the captured path);
//   2. reads the settings (`load_daemon_config`);
//   3. starts catching SIGTERM and SIGINT;
//   4. binds the seed channel. A name held by a live daemon means a daemon
//      already serves this home folder: "DAEMON_ALREADY_RUNNING: ..." and
//      exit status 1. Binding is atomic, so of two daemons started at once
//      exactly one runs;
//   5. becomes the reaper of its descendants' orphans and creates the reap
//      job (kiv/brain/reap.hpp) in which every brain runs;
//   6. starts the hosted services (the session broker, then the shells'
//      link hubs);
//   7. starts the brain supervisor on a thread of its own;
//   8. answers on the seed channel. Until then a ping waits, so "running"
//      is never seen before the daemon can serve.
//
// It then waits for the one stop: the seed channel's "stop", SIGTERM or
// SIGINT, whichever comes first. All three take the same path out: the seed
// channel stops accepting, the brain supervisor ends its brain and returns,
// the reap job is reaped (whatever the brains started ends), the hosted
// services stop in the reverse order (their clients and sessions ended,
// their sockets removed),
// and last the seed channel releases its name, so a ping answers until the
// daemon has really finished and a new daemon started after a stop never
// meets the old one's sockets. A clean stop exits with status 0; a start
// that fails exits with 1 after undoing what it had started.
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
