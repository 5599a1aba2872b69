/*
 * Connects the pump to the broker and to this node's own files. home_pump_legs builds the legs,
 * and run_home_pump hands them to the supervisor, whose every run connects a new broker client and
 * wraps it in a BrainPumpNet, the adapter through which the loop dials, opens streams and sends.
 * The legs and options outlive the single runs; the client does not.
 */
#include "kiv/feeds/pump_home.hpp"

#include <memory>
#include <utility>

#include "kiv/lifecycle/resting.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/rotation.hpp"

namespace kiv::feeds {

using std::chrono::milliseconds;

std::expected<Dialed, IoError> BrainPumpNet::dial(const json::Json& addr) {
  auto dialed = client_.net_dial(addr, brain::clock_op_id());
  if (!dialed) return std::unexpected(std::move(dialed.error()));
  // The address the broker reports goes back as the observed one, which dial_seeded writes to the
  // peer cache unless it is null.
  return Dialed{dialed->conn_id, std::move(dialed->remote_addr)};
}

std::expected<std::uint64_t, IoError> BrainPumpNet::open_stream(std::uint64_t conn_id) {
  auto opened = client_.net_stream_open(conn_id, brain::clock_op_id());
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened->stream_id;
}

StepResult BrainPumpNet::send(std::uint64_t stream_id, std::string_view bytes, bool finish) {
  // With an operation id the broker answers once the bytes went out, so a
  // failed send is seen here.
  auto sent = client_.net_stream_send(stream_id, bytes, brain::clock_op_id(), finish);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

PumpLegs home_pump_legs(RegistryHost& host, const lifecycle::DaemonConfig& config) {
  // The order matters: each target gets the registry leg first, and if that fails the notification
  // leg is not run for it in that round.
  PumpLegs legs;
  legs.push_back(std::make_unique<RegistryWorker>(
      host,
      RegistryLegPaths{
          .perch_root = store::zezava_dir(),
          .subnets_path = store::subnet_json_path(),
          .rotations_path = store::identity_dir() / store::kRotationPendingFile,
          .marker_path = lifecycle::advertise_now_marker_path(),
      },
      std::chrono::duration_cast<milliseconds>(config.registry_pump_period),
      std::chrono::duration_cast<milliseconds>(config.registry_evict_after)));
  legs.push_back(std::make_unique<NotifWorker>(store::notifs_db_path(),
                                               std::chrono::duration_cast<milliseconds>(config.notif_pump_period)));
  return legs;
}

void run_home_pump(const std::atomic<bool>& stop, RegistryHost& host, const lifecycle::DaemonConfig& config,
                   std::string broker_name) {
  // The registry leg keeps its fired rotations across runs: it is made once.
  PumpLegs legs = home_pump_legs(host, config);
  PumpLoopOptions options;
  options.self = host.node();
  options.heartbeat_path = store::identity_dir() / kPumpHeartbeatFile;
  options.peer_addrs_path = store::peer_addrs_path();
  options.tick = kPumpTick;
  // The lambda is called only while supervise_pump is running, so it can hold the legs and options
  // by reference.
  supervise_pump(stop, kPumpFloor, [&]() -> std::expected<void, std::string> {
    auto client = brain::BrainClient::connect(broker_name, brain::now_ms());
    if (!client) return std::unexpected("broker connect: " + client.error().message);
    client->set_read_deadline(kPumpReadDeadline);
    // net works through client, so it is declared after it and destroyed before it.
    BrainPumpNet net(*client);
    auto ran = run_pump_loop(legs, net, stop, options);
    if (!ran) return std::unexpected(ran.error().message);
    return {};
  });
}

}  // namespace kiv::feeds
