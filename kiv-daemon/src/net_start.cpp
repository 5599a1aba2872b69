#include "kiv/daemon/net_start.hpp"

#include <charconv>

#include <fmt/format.h>

#include "kiv/lifecycle/machine_id.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/trust/secrets.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::daemon {

std::optional<mesh::BindMode> parse_mesh_bind(std::string_view text) {
  if (text.empty() || text == "default") return mesh::BindMode::default_sockets();
  if (text == "loopback") return mesh::BindMode::loopback_only();
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port == 0 || text.front() == '0') return std::nullopt;
  return mesh::BindMode::fixed_port(port);
}

net::MeshRelay mesh_relay(const lifecycle::DaemonConfig& config) {
  const bool off = platform::get_env(kRelaysEnv) == "off" || config.relay == lifecycle::RelayChoice::Disabled;
  return net::MeshRelay{off ? net::MeshRelayKind::Disabled : net::MeshRelayKind::Default, {}};
}

mesh::AdmitPairedPeer paired_peer_admission() {
  // Paired-peer admission into the subnet's registry is not built yet: a
  // joiner is recorded in the roster only.
  return {};
}

mesh::PairHostConfig node_pairing() {
  return mesh::PairHostConfig{
      .stores = mesh::PairStores::in_identity_dir(store::identity_dir()),
      .machine_name = [] { return platform::machine_name(); },
      .machine_id = [] { return lifecycle::machine_id_hash(); },
      .admit = paired_peer_admission(),
  };
}

std::expected<std::shared_ptr<mesh::NetHost>, std::string> start_node_net_host(const lifecycle::DaemonConfig& config) {
  const std::string bind_text = platform::get_env(kMeshBindEnv).value_or("");
  auto bind = parse_mesh_bind(bind_text);
  if (!bind) {
    return std::unexpected(fmt::format("{}={} is not \"default\", \"loopback\" or a UDP port", kMeshBindEnv, bind_text));
  }
  auto identity = store::load_node_identity();
  if (!identity) return std::unexpected(fmt::format("no node key: {}", identity.error().message()));
  auto host = mesh::NetHost::start(mesh::NetHostConfig{
      .relay = mesh_relay(config),
      .identity = std::move(*identity),
      .secrets_source = std::make_shared<trust::StoreSecretSource>(store::subnet_json_path()),
      .bind = *bind,
      .no_local_discovery = false,
      .pairing = node_pairing(),
  });
  if (!host) return std::unexpected(host.error().message);
  (*host)->set_seed_hooks(trust::roster_hooks(store::roster_json_path()));
  return std::move(*host);
}

}  // namespace kiv::daemon
