/*
 * Tracks key rotations that are waiting per subnet, each with a deadline and the list of revokees,
 * and stores them as JSON. Repeated requests for a subnet fold into one entry. Asking which
 * rotations are due does not remove them: a subnet is reported again until clear_rotation drops
 * its entry.
 */
#include "kiv/store/rotation.hpp"

#include <algorithm>

namespace kiv::store {

json::Result<PendingRotation> PendingRotation::from_json(const json::Json& value) { return json::decode<PendingRotation>(value); }

json::Json PendingRotation::to_json() const { return json::encode(*this); }

json::Result<RotationPending> RotationPending::from_json(const json::Json& value) { return json::decode<RotationPending>(value); }

json::Json RotationPending::to_json() const { return json::encode(*this); }

void RotationPending::set_pending_rotation(std::string_view subnet,
                                           const std::vector<std::string>& revokees,
                                           std::uint64_t deadline_ms) {
  auto it = subnets.find(subnet);
  if (it == subnets.end()) {
    it = subnets.emplace(std::string(subnet), PendingRotation{deadline_ms, {}}).first;
  }
  PendingRotation& entry = it->second;
  // A later request can bring the deadline forward but not postpone it: 5000 followed by 8000
  // stays 5000, and 3000 then lowers it. A new entry already holds the given deadline, so nothing
  // changes for it.
  entry.deadline_ms = std::min(entry.deadline_ms, deadline_ms);
  for (const auto& revokee : revokees) {
    // Keeps each added revokee once, in order of first request.
    if (std::ranges::find(entry.revokees, revokee) == entry.revokees.end()) {
      entry.revokees.push_back(revokee);
    }
  }
}

std::vector<std::string> RotationPending::due_rotations(std::uint64_t now_ms) const {
  std::vector<std::string> due;
  for (const auto& [name, entry] : subnets) {
    // A deadline equal to the current time is already due.
    if (entry.deadline_ms <= now_ms) due.push_back(name);
  }
  return due;
}

bool RotationPending::clear_rotation(std::string_view subnet) {
  auto it = subnets.find(subnet);
  if (it == subnets.end()) return false;
  subnets.erase(it);
  return true;
}

RotationPending load_rotations_at(const fs::path& path) {
  // Drops the rest of the load result; callers who need it use the checked form.
  return load_rotations_checked_at(path).store;
}

StoreLoad<RotationPending> load_rotations_checked_at(const fs::path& path) {
  return load_json_store_checked<RotationPending>(path);
}

platform::FsResult<> save_rotations_at(const RotationPending& store, const fs::path& path) {
  return save_json_store(path, store, JsonLayout::pretty);
}

platform::FsResult<bool> update_rotations_at(const fs::path& path,
                                             const StoreChange<RotationPending>& change) {
  return update_json_store<RotationPending>(path, JsonLayout::pretty, change);
}

}  // namespace kiv::store
