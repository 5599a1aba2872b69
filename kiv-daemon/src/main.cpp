// The one kiv executable: the daemon (`daemon run`), its restartable brain
// child (`daemon brain`), and the launcher side that starts and stops it.
#include <cstdint>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "kiv/base/log.hpp"
#include "kiv/brain/brainproc.hpp"
#include "kiv/daemon/brain_main.hpp"
#include "kiv/daemon/broker_service.hpp"
#include "kiv/daemon/hub_service.hpp"
#include "kiv/daemon/daemon.hpp"
#include "kiv/lifecycle/launcher.hpp"
#include "kiv/brain/reap.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/update/applyhost.hpp"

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

  auto* start = daemon->add_subcommand(
      "start", "Start the daemon for this home folder in the background, unless one already runs");
  auto* stop = daemon->add_subcommand("stop", "Stop the daemon of this home folder, its brain and all they started");
  // The daemon's own helper: it ends the brain's processes once the daemon is gone.
  auto* reap_guard = daemon->add_subcommand("reap-guard", "")->group("");

  std::uint64_t generation = 0;
  std::string start_reason;
  auto* brain = daemon->add_subcommand("brain", "Run the brain child (started by the daemon)");
  brain->add_option("--generation", generation, "Generation number of this brain")->required();
  // Any reason is taken: one this version does not know reads as cold.
  brain->add_option("--start-reason", start_reason, "Why this brain was started (cold, crash, update)")
      ->required();

  auto* update = app.add_subcommand("update", "Self-update of the daemon");
  update->require_subcommand(1);
  auto* apply = update->add_subcommand(
      "apply", "Put the staged update in place of the daemon's brain executable and restart the brain on trial");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  // Both processes log through the background writer, so a slow standard
  // error never holds up a broker or brain thread.
  if (brain->parsed()) {
    using kiv::brain::StartReason;
    kiv::log::start_background();
    return kiv::daemon::run_brain_child(generation, StartReason::from_arg(start_reason));
  }
  if (start->parsed()) {
    if (auto started = kiv::lifecycle::ensure_daemon_running(); !started) {
      kiv::log::line(kiv::lifecycle::kLaunchTag, started.error().message);
      return 1;
    }
    return 0;
  }
  if (stop->parsed()) {
    using kiv::lifecycle::StopPlan;
    auto stopped = kiv::lifecycle::stop_daemon();
    if (!stopped) {
      kiv::log::linef(kiv::lifecycle::kLaunchTag, "stop failed: {}", stopped.error().message);
      return 1;
    }
    if (*stopped == StopPlan::NotRunning) {
      kiv::log::linef(kiv::lifecycle::kLaunchTag, "no daemon runs for {}", kiv::store::home_dir().string());
    }
    return 0;
  }
  if (reap_guard->parsed()) return kiv::brain::run_reap_guardian();
  if (apply->parsed()) {
    // The outcome's debug form on standard output; status 0 when the update
    // was applied or nothing was staged, 2 for a refusal, 1 for a failure.
    using kiv::update::ApplyOutcome;
    auto outcome = kiv::update::apply_in_home();
    if (!outcome) {
      kiv::log::line(kiv::update::kApplyTag, outcome.error());
      return 1;
    }
    std::puts(outcome->debug_form().c_str());
    return outcome->is<ApplyOutcome::AppliedPending>() || outcome->is<ApplyOutcome::NoUpdate>() ? 0 : 2;
  }
  if (run->parsed()) {
    kiv::log::start_background();
    return kiv::daemon::run_daemon(
        {.detached = detached,
         .broker = kiv::daemon::make_broker_service,
         .link_hubs = kiv::daemon::make_link_hub_service});
  }
  return 0;
}
