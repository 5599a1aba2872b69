#include "kiv/daemon/brain_main.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "kiv/base/log.hpp"
#include "kiv/brain/ready.hpp"
#include "kiv/feeds/notif.hpp"
#include "kiv/feeds/pump_home.hpp"
#include "kiv/feeds/registry_feed.hpp"
#include "kiv/feeds/registryhost.hpp"
#include "kiv/hosting/livehost.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/lifecycle/config.hpp"
#include "kiv/lifecycle/machine_id.hpp"
#include "kiv/lifecycle/presence.hpp"
#include "kiv/shell/rest_effects.hpp"
#include "kiv/shell/shellhost.hpp"
#include "kiv/shell/shellwake.hpp"
#include "kiv/platform/job.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::daemon {

using brain::kReadyStampFile;
using brain::StartReason;
using brain::write_ready_stamp;

namespace {

constexpr std::string_view kBrainTag = "BRAIN";

// The pulse schedules of a brain's first hosting follow its start: a cold
// or crash start lays a fresh grid, an update keeps the stored one.
lifecycle::AnchorStart anchor_start_of(StartReason reason) {
  switch (reason.value()) {
    case StartReason::Crash:
      return lifecycle::AnchorStart::Crash;
    case StartReason::Update:
      return lifecycle::AnchorStart::Update;
    case StartReason::Cold:
      break;
  }
  return lifecycle::AnchorStart::Cold;
}

// The live host's settings in the current home folder; the first round
// starts its pulse drivers with `first_start`.
hosting::LiveHostLoopSettings brain_live_host_settings(lifecycle::AnchorStart first_start) {
  return hosting::LiveHostLoopSettings{
      .broker_name = ipc::broker_socket_name(),
      .zezava = store::zezava_dir(),
      .adapters_dir = store::adapters_dir(),
      // The daemon has reported a damaged settings file already.
      .config = lifecycle::read_daemon_config(lifecycle::daemon_config_path()).config,
      .first_start = first_start,
      .effects = shell::home_rest_effects(),
      .on_first_pull = {},
  };
}

// The node's registry host, labelled with the machine's name and id as the
// pairing introduction sends them; none without a node key.
std::optional<feeds::RegistryHost> make_registry_host() {
  auto identity = store::load_node_identity();
  if (!identity) {
    log::linef(kBrainTag, "no registry host without a node key: {}", identity.error().message());
    return std::nullopt;
  }
  feeds::RegistryHost host(proto::public_key_hex(identity->public_key()), store::read_node_epoch(),
                           lifecycle::registry_snapshot_dir());
  if (auto label = platform::machine_name()) host = std::move(host).with_node_label(std::move(*label));
  if (auto id = lifecycle::machine_id_hash()) host = std::move(host).with_machine_id(std::move(*id));
  return host;
}

}  // namespace

int run_brain_child(std::uint64_t generation, StartReason reason) {
  // A daemon that dies before this call is seen below, as the end of our input.
  if (auto bound = platform::end_with_parent(); !bound) {
    log::linef(kBrainTag, "cannot bind this brain's life to the daemon's: {}", bound.error().message);
  }
  // Ready means up: the stamp is written once the live host's first pull
  // from the broker was answered and the wake sweeper runs, whichever comes
  // second. A brain that never gets there never stamps, so a trial of it
  // times out and rolls back.
  std::mutex ready_mutex;
  bool pulled = false;
  bool sweeping = false;
  bool stamped = false;
  std::atomic<bool> up{false};  // the stamp was written
  const auto stamp_when_ready = [&, stamp = store::home_dir() / kReadyStampFile](bool pull, bool sweep) {
    std::lock_guard lock(ready_mutex);
    pulled = pulled || pull;
    sweeping = sweeping || sweep;
    if (stamped || !pulled || !sweeping) return;
    stamped = true;
    up.store(true);
    if (auto written = write_ready_stamp(stamp, generation); !written) {
      log::linef(kBrainTag, "cannot write the ready stamp {}: {}", stamp.string(), written.error());
    }
  };
  // Endpoints that become active are offered the notifications they missed.
  shell::set_home_resurface(feeds::home_resurface());
  // One registry host per brain process, shared by what advertises and ingests.
  auto registry_host = make_registry_host();
  // Set once our input ends; the live host's loop ends with it.
  std::atomic<bool> stop{false};
  // Psyches a crashed predecessor left are ended before anything is hosted.
  (void)hosting::reap_stale_psyches(store::zezava_dir());
  // Shells whose program ended with the previous daemon's job read offline
  // again, so wake and relaunch take them up.
  (void)shell::settle_ended_shells(store::zezava_dir());
  hosting::LiveHost live_host(store::zezava_dir());
  std::thread live_host_loop;
  try {
    auto settings = brain_live_host_settings(anchor_start_of(reason));
    settings.on_first_pull = [&] { stamp_when_ready(true, false); };
    live_host_loop = std::thread([&, settings = std::move(settings)] {
      hosting::run_live_host_loop(settings, live_host, stop);
    });
  } catch (const std::system_error& error) {
    log::linef(kBrainTag, "cannot start the live host: {}", error.what());
  }
  // Registry feeds that peers send are merged into the node's registry.
  std::thread registry_feed;
  if (registry_host) {
    try {
      // Its broker client connects once the brain is up, after the live
      // host's, so the brain's first pull is never queued behind it.
      registry_feed = std::thread([&] {
        while (!up.load() && !stop.load()) platform::sleep_for(std::chrono::milliseconds(50));
        feeds::run_registry_feed({.broker_name = ipc::broker_socket_name()}, *registry_host, stop);
      });
    } catch (const std::system_error& error) {
      log::linef(kBrainTag, "cannot start the registry feed reader: {}", error.what());
    }
  }
  // Watches the offline shells that have a wake command until we return.
  shell::WakeSweeper wake_sweeper;
  stamp_when_ready(false, true);
  // The peer pump carries the registry and the notifications to the other
  // members, on a thread and a broker client of its own, until our stop;
  // like the feed reader it connects once the brain is up.
  std::thread peer_pump;
  if (const auto config = lifecycle::read_daemon_config(lifecycle::daemon_config_path()).config;
      config.peer_pump && registry_host) {
    try {
      peer_pump = std::thread([&, config] {
        while (!up.load() && !stop.load()) platform::sleep_for(std::chrono::milliseconds(50));
        feeds::run_home_pump(stop, *registry_host, config, ipc::broker_socket_name());
      });
    } catch (const std::system_error& error) {
      log::linef(kBrainTag, "cannot start the peer pump: {}", error.what());
    }
  }

  // The daemon holds the other end of our input for as long as it runs.
  std::array<char, 256> buffer;
  while (std::fread(buffer.data(), 1, buffer.size(), stdin) > 0) {
  }
  stop.store(true);
  if (live_host_loop.joinable()) live_host_loop.join();
  if (peer_pump.joinable()) peer_pump.join();
  if (registry_feed.joinable()) registry_feed.join();
  return 0;
}

}  // namespace kiv::daemon
