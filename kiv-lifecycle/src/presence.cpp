/*
 * Finds the most recently active instance of an endpoint among this machine's perches and the rows
 * other nodes have gossiped. The local leg runs first and its winner is handed to the gossiped
 * leg, which replaces it only with a later time. Registry snapshots and visibility are loaded
 * beforehand and passed in, so one query works on one fixed view of them.
 */
#include "kiv/lifecycle/presence.hpp"

#include <functional>

#include "kiv/base/json.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/project.hpp"

namespace kiv::lifecycle {
namespace {

using Filter = std::function<bool(std::string_view endpoint)>;

// The local leg: the first live perch with the greatest last-active time.
std::optional<PresenceWinner> local_leg(const fs::path& perch_root, std::string_view own_node_id,
                                        const Filter& keep) {
  std::optional<PresenceWinner> winner;
  for (const std::string& name : store::list_perches(perch_root)) {
    if (!keep(name)) continue;
    const fs::path perch = store::endpoint_dir(perch_root, name);
    if (!perch_online(perch)) continue;
    const auto info = store::read_info(perch);
    // A perch without a recorded time counts as 0, so it can win only while there is no other
    // winner.
    const std::uint64_t last = info && info->last_active_ms ? *info->last_active_ms : 0;
    // The strict comparison keeps the first perch on equal times.
    if (!winner || last > winner->last_active_ms) {
      winner = PresenceWinner{name, std::string(own_node_id), perch, last};
    }
  }
  return winner;
}

void gossiped_leg(std::optional<PresenceWinner>& winner, std::string_view subnet,
                  const net::SubnetRegistry& registry, std::string_view own_node_id,
                  const VisibilitySnapshot& visibility) {
  for (const auto& [endpoint, rows] : registry.by_id()) {
    if (!visibility.endpoint_visible_in(endpoint, subnet)) continue;
    for (const net::Instance& row : rows) {
      // Rows of our own node are skipped because the local leg reads those perches directly. A row
      // without a time is dropped, not counted as 0.
      if (row.node == own_node_id || row.status == net::Status::Offline || !row.last_active_ms) continue;
      // On a tie the earlier winner stays: against a local 500, a gossiped 500 loses and 501 wins.
      if (!winner || *row.last_active_ms > winner->last_active_ms) {
        // The perch path stays empty, as the endpoint has no folder on this machine.
        winner = PresenceWinner{endpoint, row.node, std::nullopt, *row.last_active_ms};
      }
    }
  }
}

}  // namespace

bool VisibilitySnapshot::endpoint_visible_in(std::string_view endpoint, std::string_view subnet) const {
  // In doubt the answer is "hidden": damaged visibility data hides every endpoint, and so does a
  // subnet without a record.
  if (visibility_damaged) return false;
  const store::SubnetRecord* record = store::find_subnet(subnets, subnet);
  if (record == nullptr) return false;
  return !visibility.is_hidden(endpoint, subnet, record->hide_new_endpoints);
}

VisibilitySnapshot visibility_snapshot() {
  auto visibility = store::load_visibility_checked();
  // A state other than these two, such as a file that does not exist, is not an error, and the
  // loaded store is used as it is.
  const bool broken = visibility.state == store::JsonFileState::damaged ||
                      visibility.state == store::JsonFileState::unreadable;
  return VisibilitySnapshot{store::load_subnets(), std::move(visibility.store), broken};
}

std::string own_node_id_if_present() {
  std::error_code ec;
  // Checking first means that a missing key gives an empty id without a read. The error code
  // overload keeps a failed check from throwing.
  if (!fs::exists(store::node_key_path(), ec)) return {};
  const auto identity = store::read_node_identity();
  return identity ? proto::public_key_hex(identity->public_key()) : std::string();
}

fs::path registry_snapshot_dir() { return store::identity_dir() / "registry"; }

RegistrySnapshots load_registry_snapshots(const fs::path& folder) {
  RegistrySnapshots out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // One bad file never spoils the rest: what cannot be read or parsed is skipped, and a failing
  // directory step ends the scan with what was loaded so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    const std::string stem = path.stem().string();
    if (!text::is_valid_utf8(stem)) continue;
    auto content = platform::read_file(path);
    if (!content) continue;
    auto value = json::parse(*content);
    if (!value) continue;
    auto registry = net::SubnetRegistry::from_json(*value);
    if (!registry) continue;
    // The file name without .json is the key under which mra_in_subnet looks up its subnet.
    out.insert_or_assign(stem, std::move(*registry));
  }
  return out;
}

std::optional<PresenceWinner> mra_all_subnets(const fs::path& perch_root, const RegistrySnapshots& snapshots,
                                              std::string_view own_node_id,
                                              const VisibilitySnapshot& visibility) {
  // Local perches are not filtered here, while gossiped rows must be visible in the subnet they
  // came from.
  auto winner = local_leg(perch_root, own_node_id, [](std::string_view) { return true; });
  for (const auto& [subnet, registry] : snapshots) gossiped_leg(winner, subnet, registry, own_node_id, visibility);
  return winner;
}

std::optional<PresenceWinner> mra_in_subnet(const fs::path& perch_root, const RegistrySnapshots& snapshots,
                                            std::string_view own_node_id, const VisibilitySnapshot& visibility,
                                            std::string_view subnet) {
  // With one subnet asked for, local perches must pass the same visibility test as gossiped rows.
  // Without a snapshot of that subnet, the local winner stands.
  auto winner = local_leg(perch_root, own_node_id, [&](std::string_view endpoint) {
    return visibility.endpoint_visible_in(endpoint, subnet);
  });
  if (auto it = snapshots.find(subnet); it != snapshots.end()) {
    gossiped_leg(winner, subnet, it->second, own_node_id, visibility);
  }
  return winner;
}

bool perch_online(const fs::path& perch) { return store::perch_online(perch); }

}  // namespace kiv::lifecycle
