#include "kiv/store/home.hpp"

#include <utility>

#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

void ensure_sync_subnet(VisibilityStore& visibility, std::string_view endpoint,
                        std::string_view subnet) {
  if (visibility.sync_subnets_of(endpoint) != nullptr) return;
  visibility.set_sync_subnets(endpoint, {std::string(subnet)});
}

std::vector<std::string> stamp_home_subnet(const fs::path& perch_root,
                                           std::span<const SubnetRecord> subnets,
                                           VisibilityStore& visibility) {
  std::vector<std::string> stamped;
  if (subnets.size() != 1) return stamped;
  const std::string& subnet = subnets.front().name;
  for (auto& name : list_perches(perch_root)) {
    const auto folder = endpoint_dir(perch_root, name);
    // A first read without the lock: perches that already have a home (the
    // usual case on every later run) are neither locked nor rewritten.
    auto record = read_info(folder);
    if (!record || record->home_subnet) continue;
    // The stamp itself is the setters' locked read-modify-write, so a
    // setter's change that lands after the read above is kept (a plain
    // whole-record write of `record` would undo it); a home set meanwhile wins.
    bool stamped_now = false;
    auto written = update_info_locked(folder, [&](InfoJson& current) {
      if (current.home_subnet) return;
      current.home_subnet = subnet;
      stamped_now = true;
    });
    if (!written || !stamped_now) continue;
    ensure_sync_subnet(visibility, name, subnet);
    stamped.push_back(std::move(name));
  }
  return stamped;
}

}  // namespace kiv::store
