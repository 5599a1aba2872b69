// The local advertisement: this node's perches as registry rows.
//
// Everything that touches a file happens outside the `registries` lock: the
// stores, settings, adapter registry and perch records are read first, and
// the epochs are drawn as one reserved block from the node counter (one
// write) before the lock is taken. Under the lock the rows, heal rows and
// labels are merged and take the block's values in the order they are
// returned, so epochs rise strictly through one advertisement and from one
// to the next.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/feeds/registryhost.hpp"
#include "kiv/lifecycle/config.hpp"
#include "kiv/lifecycle/presence.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/home.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/visibility.hpp"

namespace kiv::feeds {
namespace {

// What one perch contributes to its rows, read once per advertisement.
struct PerchView {
  std::string name;
  net::Status status = net::Status::Active;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> endpoint_type;
};

net::Status perch_status(const fs::path& perch) {
  if (!lifecycle::perch_online(perch)) return net::Status::Dormant;
  const auto rest = lifecycle::read_rest_record(perch);
  if (!rest) return net::Status::Active;
  switch (rest->state) {
    case lifecycle::RestState::Dormant:
      return net::Status::Dormant;
    case lifecycle::RestState::Suspended:
      return net::Status::Suspended;
    case lifecycle::RestState::Active:
      break;
  }
  return net::Status::Active;
}

// The registered shell adapters offered to the whole subnet, by name.
std::vector<std::string> subnet_shell_adapters() {
  std::vector<std::string> out;
  for (const auto& adapter : runtime::list_active(store::adapters_dir())) {
    if (adapter.record.kind != runtime::AdapterKind::Shell) continue;
    const auto& shell = adapter.manifest.shell;
    if (shell && shell->broadcast == runtime::Broadcast::Subnet) out.push_back(adapter.record.name);
  }
  return out;
}

// Perches without a home subnet join the node's only subnet. The sync
// subnets are added to the visibility store as it is on disk, under its
// write lock, so a change made meanwhile (a hiding rule) is kept, and a
// damaged store is left for the user rather than replaced.
void stamp_home_subnets(const fs::path& perch_root, const store::SubnetStore& subnets,
                        store::VisibilityStore scratch) {
  const auto stamped = store::stamp_home_subnet(perch_root, subnets.subnets, scratch);
  if (stamped.empty()) return;
  const std::string home = subnets.subnets.front().name;
  (void)store::update_visibility([&](store::StoreLoad<store::VisibilityStore>& loaded) {
    if (loaded.damaged()) return false;
    bool changed = false;
    for (const auto& id : stamped) {
      if (loaded.store.sync_subnets_of(id) != nullptr) continue;
      store::ensure_sync_subnet(loaded.store, id, home);
      changed = true;
    }
    return changed;
  });
}

bool holds_live_row(const net::SubnetRegistry& registry, std::string_view id, std::string_view node) {
  for (const auto& row : registry.instances(id)) {
    if (row.node == node && row.status != net::Status::Offline) return true;
  }
  return false;
}

}  // namespace

std::vector<RegistryAdvert> RegistryHost::advertise_local(const fs::path& perch_root) {
  const store::SubnetStore subnets = store::load_subnets();
  const auto loaded_visibility = store::load_visibility_checked();
  stamp_home_subnets(perch_root, subnets, loaded_visibility.store);
  // A hiding rule that cannot be read hides everything rather than nothing.
  const auto visibility = store::load_visibility_checked();
  const bool visibility_broken = visibility.state == store::JsonFileState::damaged ||
                                 visibility.state == store::JsonFileState::unreadable;
  // The daemon reported a damaged settings file once at its start; every
  // advertisement reading it again must not report it again.
  const std::optional<std::string> blurb =
      lifecycle::read_daemon_config(lifecycle::daemon_config_path()).config.resources_blurb;
  const std::vector<std::string> shell_adapters = subnet_shell_adapters();

  const std::vector<std::string> live = store::list_perches(perch_root);
  const std::set<std::string, std::less<>> live_set(live.begin(), live.end());
  std::vector<PerchView> perches;
  perches.reserve(live.size());
  for (const auto& name : live) {
    const fs::path perch = store::endpoint_dir(perch_root, name);
    PerchView view{name, perch_status(perch), std::nullopt, std::nullopt, std::nullopt};
    if (const auto info = store::read_info(perch)) {
      view.resources = info->resources;
      view.last_active_ms = info->last_active_ms;
      view.endpoint_type = info->state;
    }
    if (!view.resources) view.resources = blurb;
    perches.push_back(std::move(view));
  }

  const std::size_t subnet_count = subnets.subnets.size();
  const std::size_t row_count = perches.size() * subnet_count;
  const std::size_t label_count = node_label_ ? subnet_count : 0;
  std::size_t heal_count = 0;
  {
    std::lock_guard guard(state_->registries_lock);
    for (const auto& subnet : subnets.subnets) {
      auto it = state_->registries.find(subnet.name);
      if (it == state_->registries.end()) continue;
      for (const auto& [id, rows] : it->second.by_id()) {
        if (!live_set.contains(id) && holds_live_row(it->second, id, node_)) ++heal_count;
      }
    }
  }

  // One block of epochs for everything this call may advertise; none when
  // the counter cannot be written, and then nothing is advertised.
  const std::uint64_t wanted = row_count + heal_count + label_count;
  std::optional<std::uint64_t> first;
  if (wanted > 0) {
    auto last = with_epoch([&](store::EpochCounter& counter) { return store::reserve_epochs(counter, wanted); });
    if (last) first = *last - wanted + 1;
  }
  std::uint64_t next_row = first.value_or(0);
  std::uint64_t next_heal = next_row + row_count;
  const std::uint64_t heal_end = next_heal + heal_count;
  std::uint64_t next_label = heal_end;

  std::vector<RegistryAdvert> result;
  std::vector<std::string> lines;
  {
    std::lock_guard guard(state_->registries_lock);
    for (const auto& subnet : subnets.subnets) state_->registries.try_emplace(subnet.name);
    if (first) {
      for (const auto& perch : perches) {
        for (const auto& subnet : subnets.subnets) {
          net::Instance row{node_,        perch.status,   next_row++,  perch.resources, perch.last_active_ms,
                            shell_adapters, node_label_, machine_id_, perch.endpoint_type};
          if (visibility_broken ||
              visibility.store.is_hidden(perch.name, subnet.name, subnet.hide_new_endpoints)) {
            continue;
          }
          net::SubnetRegistry& registry = state_->registries[subnet.name];
          net::IdCollision collision{perch.name, {}};
          bool own = false;
          for (const auto& stored : registry.instances(perch.name)) {
            if (stored.node == node_) {
              own = true;
            } else {
              collision.nodes.push_back(stored.node);
            }
          }
          if (!collision.nodes.empty()) {
            lines.push_back(fmt::format("{}:{}:{}", kRegistryCollisionTag, subnet.name, collision.to_string()));
            // A row this node holds already keeps being updated; only a
            // new id that another node holds is refused.
            if (!own) continue;
          }
          registry.upsert(perch.name, row);
          result.emplace_back(RegistryUpdate{subnet.name, perch.name, std::move(row)});
        }
      }
      for (const auto& subnet : subnets.subnets) {
        net::SubnetRegistry& registry = state_->registries[subnet.name];
        for (const auto& id : registry.ids()) {
          if (next_heal == heal_end) break;
          if (live_set.contains(id) || !holds_live_row(registry, id, node_)) continue;
          net::Instance heal{node_, net::Status::Offline, next_heal++, std::nullopt, std::nullopt,
                             {},    node_label_,          machine_id_, std::nullopt};
          registry.upsert(id, heal);
          result.emplace_back(RegistryUpdate{subnet.name, id, std::move(heal)});
          lines.push_back(fmt::format("{}:{}: erased perch advertised offline", kGhostHealTag, subnet.name));
        }
      }
      if (node_label_) {
        for (const auto& subnet : subnets.subnets) {
          const std::uint64_t epoch = next_label++;
          state_->registries[subnet.name].upsert_node_label(node_, *node_label_, epoch);
          result.emplace_back(NodeLabelUpdate{subnet.name, node_, *node_label_, epoch});
        }
      }
    }
  }
  for (const auto& line : lines) log::raw(line);
  persist_snapshots();
  return result;
}

}  // namespace kiv::feeds
