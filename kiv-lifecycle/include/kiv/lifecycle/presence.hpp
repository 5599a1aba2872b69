// Presence: where the user was active last, across this node's live perches
// and the registry snapshots gossiped from the other nodes of its subnets;
// and the visibility question it (and the rest requests from peers) ask.
//
// The local leg wins every tie: a gossiped row replaces the winner only when
// it is strictly newer. Rows of this node itself, offline rows and rows
// without a last-active time never count. Nothing is reported: an unreadable
// perch or snapshot only drops that candidate.
//
// Visibility fails closed: a visibility store that is there but damaged hides
// every endpoint, and a subnet the node has no record of shows none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/net/registry.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/visibility.hpp"

namespace kiv::lifecycle {

namespace fs = std::filesystem;

struct VisibilitySnapshot {
  store::SubnetStore subnets;
  store::VisibilityStore visibility;
  bool visibility_damaged = false;

  // False for a subnet without a record or a damaged store; else not hidden.
  bool endpoint_visible_in(std::string_view endpoint, std::string_view subnet) const;
};

// The node's subnet records and visibility store, read now.
VisibilitySnapshot visibility_snapshot();

struct PresenceWinner {
  std::string endpoint;
  std::string node;
  std::optional<fs::path> perch;  // present exactly for a local winner
  std::uint64_t last_active_ms = 0;
  friend bool operator==(const PresenceWinner&, const PresenceWinner&) = default;
};

using RegistrySnapshots = std::map<std::string, net::SubnetRegistry, std::less<>>;

// The own node id in hex, or "" without a node key; never creates one.
std::string own_node_id_if_present();
// `<home>/identity/registry`.
fs::path registry_snapshot_dir();
// Every `<subnet>.json` of the folder that parses; the rest skipped.
RegistrySnapshots load_registry_snapshots(const fs::path& folder);

std::optional<PresenceWinner> mra_all_subnets(const fs::path& perch_root, const RegistrySnapshots& snapshots,
                                              std::string_view own_node_id,
                                              const VisibilitySnapshot& visibility);
std::optional<PresenceWinner> mra_in_subnet(const fs::path& perch_root, const RegistrySnapshots& snapshots,
                                            std::string_view own_node_id, const VisibilitySnapshot& visibility,
                                            std::string_view subnet);

// The perch's liveness, as the store judges it (`store::perch_online`):
// presence and the store answer alike for every record.
bool perch_online(const fs::path& perch);

}  // namespace kiv::lifecycle
