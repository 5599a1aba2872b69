// The node's network host as the daemon starts it, beside its broker.
//
// The host binds with the node key of the home folder (`identity/node.key`,
// created on a home that has none), takes its subnet secrets from
// `identity/subnet.json` and its roster standings from `identity/roster.json`
// afresh for every connection, and takes its transport settings from:
//   - the relay: `relay` of `daemon.json` ("n0": the relays of
//     `<home>/relays.json`, none without it; "disabled": none);
//     KIV_RELAYS=off turns relays off whatever the file says;
//   - the local addresses: KIV_MESH_BIND, "loopback" (127.0.0.1 and ::1
//     only), a UDP port number 1-65535 (that port on every address), or
//     unset / "default" (every address, ports chosen by the system); any
//     other text is refused;
//   - local-network discovery: on, unless KIV_LOCAL_DISCOVERY=off switches
//     it off for the whole process;
//   - pairing: served, with the home folder's identity files (`node_pairing`).
// A host that cannot start is not fatal to the daemon: the broker then
// serves without one (its network requests answer "net disabled").
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/broker/family.hpp"
#include "kiv/lifecycle/config.hpp"
#include "kiv/mesh/nethost.hpp"
#include "kiv/mesh/router.hpp"

namespace kiv::daemon {

inline constexpr std::string_view kMeshBindEnv = "KIV_MESH_BIND";
inline constexpr std::string_view kRelaysEnv = "KIV_RELAYS";

// The bind mode `text` names, or nothing for a text that names none.
std::optional<mesh::BindMode> parse_mesh_bind(std::string_view text);

// The relay of `config` with the environment's word over it.
net::MeshRelay mesh_relay(const lifecycle::DaemonConfig& config);

// The pairing of the current home folder: its identity files, the machine
// name and id for the joiner's introduction, and the admission hook.
mesh::PairHostConfig node_pairing();
// What a responder hands a recorded joiner to (see the definition).
mesh::AdmitPairedPeer paired_peer_admission();
// `Default` takes its relays from the relay map `file` (`<home>/relays.json`);
// each problem with the file is logged as a MESH_RELAY line. Other kinds
// are returned as they are.
net::MeshRelay with_relay_map(net::MeshRelay relay, const std::filesystem::path& file);

// Starts the host for the current home folder, or says why it did not.
[[nodiscard]] std::expected<std::shared_ptr<mesh::NetHost>, std::string> start_node_net_host(
    const lifecycle::DaemonConfig& config);

// The stream router over `host` with this node's handlers, for the streams
// peers open (kiv/mesh/router.hpp): rest requests (kiv/lifecycle/resthost.hpp,
// with this home's rest effects), shell-link requests
// (kiv/shell/linkhost.hpp) and file pushes into `<home>/xfer`
// (kiv/mesh/xfer.hpp) are served here; registry feeds are offered through
// `offers` to the broker client that asked for them (the brain's), and
// refused when none did; every other family is refused. The loopback
// connection is admitted to every subnet of `identity/subnet.json`.
[[nodiscard]] std::expected<std::shared_ptr<mesh::StreamRouter>, std::string> start_stream_router(
    std::shared_ptr<mesh::NetHost> host, const lifecycle::DaemonConfig& config,
    std::shared_ptr<broker::FamilyOffers> offers);

}  // namespace kiv::daemon
