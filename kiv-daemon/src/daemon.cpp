#include "kiv/daemon/daemon.hpp"

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/brain/brainproc.hpp"
#include "kiv/feeds/notif.hpp"
#include "kiv/lifecycle/seed.hpp"
#include "kiv/proto/linktoken.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/job.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/termination.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::daemon {
namespace {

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

int run_daemon(const DaemonOptions& options) {
  // A shell's link token is a secret of that one shell: a daemon started from
  // inside a shell must not hand it on to the brain or any other child.
  platform::unset_env(proto::kLinkTokenEnv);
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
  auto watch = platform::TerminationWatch::install();
  if (!watch) {
    log::linef(lifecycle::kDaemonTag, "cannot watch for termination signals: {}", watch.error().message);
    return 1;
  }
  const auto home = store::home_dir();
  const auto config = lifecycle::load_daemon_config();

  // The seed channel's name is the daemon's lock on the home folder.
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
  auto reap_job = brain::create_reap_job(brain::reap_guardian_command(exe));
  const DaemonContext context{
      .home = home,
      .exe = std::move(exe),
      .config = config,
      .restart_signal = std::make_shared<std::atomic<bool>>(false),
      .reap_job = reap_job,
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
  for (const auto* factory : {&options.broker, &options.link_hubs}) {
    if (!*factory) continue;
    auto service = (*factory)();
    if (!service) continue;
    if (auto started = service->start(context); !started) {
      log::linef(lifecycle::kDaemonTag, "the {} did not start: {}", service->name(), started.error());
      stop_services();
      return 1;
    }
    services.push_back(std::move(service));
  }

  BrainRunner brain;
  if (!brain.start(context)) {
    stop_services();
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
    return 1;
  }
  log::linef(lifecycle::kDaemonTag, "serving {} (pid {}{})", context.home.string(), platform::current_pid(),
             options.detached ? ", detached" : "");

  const auto cause = (*watch)->wait();
  log::linef(lifecycle::kDaemonTag, "stopping ({})", cause.name());

  // The one way out, whatever asked for it.
  if (!(*seed)->stop_requested()) (*seed)->stop();
  seed_thread->join();
  brain.stop();
  brain::reap_job_terminate(*reap_job);
  stop_services();
  seed->reset();  // the seed channel's name goes last
  if (!served) {
    log::linef(lifecycle::kDaemonTag, "the seed channel stopped accepting: {}", served.error().message);
    return 1;
  }
  log::line(lifecycle::kDaemonTag, "stopped");
  return 0;
}

}  // namespace kiv::daemon
