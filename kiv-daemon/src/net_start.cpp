#include "kiv/daemon/net_start.hpp"

#include <charconv>

#include <fmt/format.h>

#include "kiv/trust/secrets.hpp"
#include "kiv/base/log.hpp"
#include "kiv/net/relays.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/peeraddrs.hpp"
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

net::MeshRelay with_relay_map(net::MeshRelay relay, const std::filesystem::path& file) {
  if (relay.kind != net::MeshRelayKind::Default) return relay;
  auto map = net::load_relay_map(file);
  for (auto& problem : map.problems) log::raw(fmt::format("{}:{}", net::kRelayLogTag, problem));
  relay.relays = std::move(map.relays);
  return relay;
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
      .relay = with_relay_map(mesh_relay(config), store::home_dir() / net::kRelaysFile),
      .identity = std::move(*identity),
      .secrets_source = std::make_shared<trust::StoreSecretSource>(store::subnet_json_path()),
      .bind = *bind,
      .no_local_discovery = false,
      .peer_addrs_file = store::peer_addrs_path(),
  });
  if (!host) return std::unexpected(host.error().message);
  (*host)->set_seed_hooks(trust::roster_hooks(store::roster_json_path()));
  return std::move(*host);
}

}  // namespace kiv::daemon
