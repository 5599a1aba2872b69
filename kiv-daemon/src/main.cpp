// The one kiv executable: the daemon (`daemon run`), its restartable brain
// child (`daemon brain`), and the launcher side that starts and stops it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "kiv/base/log.hpp"
#include "kiv/daemon/brain/brainproc.hpp"
#include "kiv/daemon/broker/broker.hpp"
#include "kiv/daemon/ipc/names.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/signals.hpp"

namespace {

constexpr std::string_view DAEMON_TAG = "DAEMON";

// `kiv daemon run`: binds the broker for this home folder and serves it in
// the foreground until SIGTERM or SIGINT, then closes every client and ends.
int run_daemon() {
  using namespace kiv;
  log::start_background();
  if (auto caught = platform::catch_stop_signals(); !caught) {
    log::linef(DAEMON_TAG, "cannot watch for stop signals: {}", caught.error().message);
    return 1;
  }
  auto bound = daemon::broker::Broker::bind(daemon::ipc::broker_socket_name());
  if (!bound) {
    log::linef(DAEMON_TAG, "cannot bind the broker: {}", bound.error().message);
    return 1;
  }
  auto broker = std::move(*bound);

  std::expected<void, platform::IoError> served;
  std::atomic<bool> serving{true};
  std::thread accept_loop([&] {
    served = broker->serve();
    serving.store(false);
  });
  log::linef(DAEMON_TAG, "serving {}", broker->name());

  int status = 0;
  for (;;) {
    if (auto signal = platform::wait_stop_signal(std::chrono::milliseconds(200))) {
      log::linef(DAEMON_TAG, "{} received; stopping", platform::to_string(*signal));
      break;
    }
    if (!serving.load()) {
      log::linef(DAEMON_TAG, "the broker stopped accepting clients: {}",
                 served ? std::string("no error") : served.error().message);
      status = 1;
      break;
    }
  }
  broker->stop();
  accept_loop.join();
  broker.reset();
  log::flush();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::platform::init_process();

  CLI::App app{"kiv: hosts AI agent command-line programs and links your machines", "kiv"};
  app.set_version_flag("--version", std::string("kiv ") + KIV_VERSION);
  app.require_subcommand(1);

  auto* daemon = app.add_subcommand("daemon", "The background daemon and its brain child");
  daemon->require_subcommand(1);

  bool detached = false;
  auto* run = daemon->add_subcommand("run", "Run the daemon for this home folder");
  run->add_flag("--detached", detached, "Started by the launcher, away from any terminal");

  std::uint64_t generation = 0;
  std::string start_reason;
  auto* brain = daemon->add_subcommand("brain", "Run the brain child (started by the daemon)");
  brain->add_option("--generation", generation, "Generation number of this brain")->required();
  // Any reason is taken: one this version does not know reads as cold.
  brain->add_option("--start-reason", start_reason, "Why this brain was started (cold, crash, update)")
      ->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (run->parsed()) return run_daemon();
  if (brain->parsed()) {
    using kiv::daemon::brain::StartReason;
    kiv::log::start_background();
    return kiv::daemon::brain::run_brain_child(generation, StartReason::from_arg(start_reason));
  }
  return 0;
}
