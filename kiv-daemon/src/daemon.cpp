#include "kiv/daemon/daemon.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/brain/brainproc.hpp"
#include "kiv/feeds/notif.hpp"
#include "kiv/lifecycle/home_lock.hpp"
#include "kiv/lifecycle/seed.hpp"
#include "kiv/proto/linktoken.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/holder_lock.hpp"
#include "kiv/platform/local_socket.hpp"
#include "kiv/platform/job.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/termination.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/update/applyhost.hpp"

namespace kiv::daemon {
namespace {

// How long a stop may take before the daemon exits anyway.
constexpr std::chrono::seconds kStopBound{30};
// How long a start waits for the guardians of a daemon that ended to let the
// home go.
constexpr std::chrono::seconds kReapSettle{10};

// A thread, or none (and a log line) when the system has none to give.
template <class F>
std::optional<std::jthread> start_thread(std::string_view what, F&& body) {
  try {
    return std::jthread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    log::linef(lifecycle::kDaemonTag, "cannot start the {} thread: {}", what, e.what());
    return std::nullopt;
  }
}

// The rollback notification, raised and fired in this home.
std::expected<void, std::string> raise_rollback_in_home(std::uint64_t quarantined, std::uint64_t running) {
  auto raised = feeds::notify_rollback_in_home(quarantined, running);
  if (!raised) return std::unexpected(std::move(raised.error()));
  return {};
}

// The brain supervisor on its own thread, stopped through its flag.
class BrainRunner {
 public:
  [[nodiscard]] bool start(const DaemonContext& context) {
    auto config = brain::default_supervisor_config();
    config.canonical_exe = context.exe;
    config.reap_job = context.reap_job;
    config.files.raise_rollback = raise_rollback_in_home;
    // A candidate on trial is promoted only when it runs the staged bytes.
    config.files.artifact_hash = [cache = update::ReleaseCache(config.files.stage_dir)](std::uint64_t version) {
      return update::staged_artifact_hash(cache, version);
    };
    thread_ = start_thread("brain supervisor", [this, config = std::move(config), restart = context.restart_signal] {
      brain::run_supervisor(config, restart, stop_);
    });
    return thread_.has_value();
  }
  // Returns once the brain has ended and the supervisor with it.
  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_) thread_->join();
    thread_.reset();
  }
  ~BrainRunner() { stop(); }

 private:
  std::atomic<bool> stop_{false};
  std::optional<std::jthread> thread_;
};

}  // namespace

std::string already_running_text(const fs::path& home) {
  return fmt::format("a daemon already serves the home folder {}; this one exits", home.string());
}

namespace {

// The step a stop is at, for the line written when it overruns its bound.
class StopSteps {
 public:
  void enter(const char* step) { step_.store(step, std::memory_order_relaxed); }
  const char* current() const { return step_.load(std::memory_order_relaxed); }

 private:
  std::atomic<const char*> step_{"starting the stop"};
};

// Ends the process when a stop has not finished within `kStopBound`: the
// line names the step it waits on, and the members are left to the jobs'
// guardians (they hold the home lock until none runs).
class StopWatchdog {
 public:
  explicit StopWatchdog(const StopSteps& steps) : steps_(steps) {
    thread_ = start_thread("stop watchdog", [this](std::stop_token token) {
      const auto until = std::chrono::steady_clock::now() + kStopBound;
      while (!token.stop_requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (token.stop_requested()) return;
      log::linef(lifecycle::kDaemonTag, "the stop is not done after {} s (waiting on: {}); exiting now",
                 kStopBound.count(), steps_.current());
      (void)log::flush(std::chrono::milliseconds(500));
      std::_Exit(1);
    });
  }
  ~StopWatchdog() {
    if (thread_) thread_->request_stop();
  }

 private:
  const StopSteps& steps_;
  std::optional<std::jthread> thread_;
};

// The detached daemon's standard error goes to its log in the home folder,
// rotated while it runs.
class DaemonLog {
 public:
  DaemonLog(fs::path home) : home_(std::move(home)) {}
  [[nodiscard]] platform::FsResult<> open() {
    auto opened = platform::open_stderr_log(path(), old_path(), lifecycle::kDaemonLogMaxBytes);
    if (!opened) return opened;
    thread_ = start_thread("log rotation", [this](std::stop_token token) {
      while (!token.stop_requested()) {
        for (int slice = 0; slice < 20 && !token.stop_requested(); ++slice) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        (void)log::flush(std::chrono::milliseconds(200));
        if (auto rotated = platform::rotate_stderr_log(path(), old_path(), lifecycle::kDaemonLogMaxBytes); !rotated) {
          log::linef(lifecycle::kDaemonTag, "cannot rotate {}: {}", path().string(), rotated.error().message);
        }
      }
    });
    return {};
  }

 private:
  fs::path path() const { return home_ / lifecycle::kDaemonLogFile; }
  fs::path old_path() const { return home_ / lifecycle::kDaemonLogOldFile; }
  fs::path home_;
  std::optional<std::jthread> thread_;
};

}  // namespace

int run_daemon(const DaemonOptions& options) {
  // A shell's link token is a secret of that one shell: a daemon started from
  // inside a shell must not hand it on to the brain or any other child.
  platform::unset_env(proto::kLinkTokenEnv);
  const auto home = store::home_dir();
  if (auto made = platform::create_dir_all(home, 0700); !made) {
    log::linef(lifecycle::kDaemonTag, "cannot create the home folder {}: {}", home.string(), made.error().message);
    return 1;
  }
  // The home lock, before anything of the home is read: one daemon per home
  // folder, wherever its sockets are.
  auto locked = platform::HolderLock::try_acquire(lifecycle::home_lock_path(home));
  if (locked && !*locked && !lifecycle::live_home_holder(home)) {
    // The daemon it names has ended: its jobs' guardians hold the lock while
    // they end its members, which takes moments. A daemon that has just
    // taken the lock and not yet written its name waits it out too.
    locked = platform::HolderLock::acquire_for(lifecycle::home_lock_path(home), kReapSettle);
  }
  if (!locked) {
    log::linef(lifecycle::kDaemonTag, "cannot take the home lock {}: {}", lifecycle::home_lock_path(home).string(),
               locked.error().message);
    return 1;
  }
  if (!*locked) {
    const auto holder = lifecycle::live_home_holder(home);
    log::line(kAlreadyRunningTag, already_running_text(home) +
                                      (holder ? fmt::format(" ({})", lifecycle::describe_holder(*holder)) : ""));
    return 1;
  }
  platform::HolderLock home_lock = std::move(**locked);
  // The log only once the home is ours: a daemon that is refused must not
  // rotate the log of the one that serves. Until then the lines go where
  // the starter pointed standard error (it quotes them when the start fails).
  DaemonLog daemon_log(home);
  if (options.detached) {
    if (auto opened = daemon_log.open(); !opened) {
      log::linef(lifecycle::kDaemonTag, "cannot open the log {}: {}", (home / lifecycle::kDaemonLogFile).string(),
                 opened.error().message);
    }
  }
  {
    auto folder = platform::local_socket_folder();
    auto holder = lifecycle::this_process_holder(folder ? *folder : fs::path());
    if (holder) {
      if (auto written = home_lock.write_holder(holder->to_json().dump()); !written) {
        log::linef(lifecycle::kDaemonTag, "cannot record this daemon in {}: {}",
                   lifecycle::home_lock_path(home).string(), written.error().message);
      }
    }
  }

  fs::path exe;
  if (options.exe) {
    exe = *options.exe;
  } else {
    auto running = platform::current_exe();
    if (!running) {
      log::linef(lifecycle::kDaemonTag, "cannot find the running executable: {}", running.error().message);
      return 1;
    }
    exe = std::move(*running);
  }
  // The update-apply command replaces this file, never its own.
  if (auto seated = update::write_seat(update::default_release_cache_dir(), exe); !seated) {
    log::linef(lifecycle::kDaemonTag, "cannot record the seat {}: {}", exe.string(), seated.error().message);
  }
  auto watch = platform::TerminationWatch::install();
  if (!watch) {
    log::linef(lifecycle::kDaemonTag, "cannot watch for termination signals: {}", watch.error().message);
    return 1;
  }
  const auto config = lifecycle::load_daemon_config();

  // The seed channel's name: where clients of this socket folder find us.
  auto seed = lifecycle::SeedServer::bind(lifecycle::seed_socket_name(), std::make_shared<lifecycle::SeedMap>());
  if (!seed) {
    if (seed.error().kind == ipc::IoErrorKind::addr_in_use) {
      log::line(kAlreadyRunningTag, already_running_text(home));
    } else {
      log::linef(lifecycle::kDaemonTag, "cannot bind the seed channel: {}", seed.error().message);
    }
    return 1;
  }

  // What a brain leaves behind when it ends stays below the daemon, and ends
  // with it.
  if (auto subreaper = platform::become_child_subreaper(); !subreaper) {
    log::linef(lifecycle::kDaemonTag, "cannot adopt the orphans of its children: {}", subreaper.error().message);
  }
  // Two jobs, each guardian holding a share of the home lock: the brain's
  // (reaped with every brain), and the one of the programs the daemon starts
  // itself (sessions and translation programs), which lives as long as the
  // daemon so sessions outlive brain restarts.
  auto guardian = brain::reap_guardian_command(exe);
  home_lock.share_with(guardian);
  auto reap_job = brain::create_reap_job(guardian);
  auto programs_job = brain::create_reap_job(guardian);
  // Every process this daemon starts carries the programs job's marker unless
  // it is enrolled in another job (the brain) or started away on purpose.
  if (const auto* job = programs_job->job()) job->make_default_for_children();
  // The form the jobs have here (kiv/platform/job.hpp).
  if (const auto* job = programs_job->job(); job != nullptr && job->cgroup()) {
    log::linef(lifecycle::kDaemonTag, "jobs are control groups below {}", job->cgroup()->parent_path().string());
  } else {
    log::line(lifecycle::kDaemonTag, "jobs are kept by their marker, groups and sessions (no control group)");
  }
  std::vector<std::uint32_t> guardians;
  for (const auto* held : {reap_job.get(), programs_job.get()}) {
    if (held->job() != nullptr && held->job()->guardian_pid() != 0) guardians.push_back(held->job()->guardian_pid());
  }
  const DaemonContext context{
      .home = home,
      .exe = std::move(exe),
      .config = config,
      .restart_signal = std::make_shared<std::atomic<bool>>(false),
      .reap_job = reap_job,
      .programs_job = programs_job,
  };

  // ---- the hosted services: started here in order, stopped below after the
  // brain in the reverse order ----
  std::vector<std::unique_ptr<HostedService>> services;
  auto stop_services = [&services] {
    while (!services.empty()) {
      services.back()->stop();
      services.pop_back();
    }
  };
  // Whatever was started ends before the home is let go.
  auto end_members = [&] {
    brain::reap_job_terminate(*reap_job);
    brain::reap_job_terminate(*programs_job);
    (void)platform::terminate_descendants(guardians);
  };
  for (const auto* factory : {&options.broker, &options.link_hubs}) {
    if (!*factory) continue;
    auto service = (*factory)();
    if (!service) continue;
    if (auto started = service->start(context); !started) {
      log::linef(lifecycle::kDaemonTag, "the {} did not start: {}", service->name(), started.error());
      stop_services();
      end_members();
      return 1;
    }
    services.push_back(std::move(service));
  }

  BrainRunner brain;
  if (!brain.start(context)) {
    stop_services();
    end_members();
    return 1;
  }

  std::expected<void, platform::IoError> served;
  auto seed_thread = start_thread("seed channel", [&] {
    served = (*seed)->serve();
    (*watch)->wake();
  });
  if (!seed_thread) {
    brain.stop();
    stop_services();
    end_members();
    return 1;
  }
  log::linef(lifecycle::kDaemonTag, "serving {} (pid {}{})", context.home.string(), platform::current_pid(),
             options.detached ? ", detached" : "");

  const auto cause = (*watch)->wait();
  log::linef(lifecycle::kDaemonTag, "stopping ({})", cause.name());

  // The one way out, whatever asked for it, bounded as a whole.
  StopSteps steps;
  StopWatchdog watchdog(steps);
  steps.enter("the seed channel");
  if (!(*seed)->stop_requested()) (*seed)->stop();
  seed_thread->join();
  steps.enter("the brain");
  brain.stop();
  steps.enter("the reap job");
  brain::reap_job_terminate(*reap_job);
  steps.enter("the hosted services");
  stop_services();
  steps.enter("the members of the jobs");
  end_members();
  steps.enter("the seed channel's name");
  seed->reset();  // the seed channel's name goes before the home
  if (!served) {
    log::linef(lifecycle::kDaemonTag, "the seed channel stopped accepting: {}", served.error().message);
    return 1;
  }
  log::line(lifecycle::kDaemonTag, "stopped");
  (void)log::flush(std::chrono::milliseconds(500));
  // The jobs' guardians let their share of the home lock go as they exit;
  // the lock is ours to release last.
  steps.enter("the jobs' guardians");
  reap_job.reset();
  programs_job.reset();
  return 0;
}

}  // namespace kiv::daemon
