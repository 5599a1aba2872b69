/*
 * Decides which endpoints are hidden in which subnets and where they sync, and keeps those rules
 * in a JSON file. Lookups go from the specific to the general: an override for the endpoint and
 * subnet, then the subnet's own setting, then the endpoint's default. The setters change only the
 * store in memory; saving it, or making the change through update_visibility, writes the file.
 * Loads and updates share one set of options, so both treat a damaged file by the same rule.
 */
#include "kiv/store/visibility.hpp"

#include <algorithm>

#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

// std::less<> lets find take a string_view directly, without building a std::string for each
// lookup.
template <class T>
using Map = std::map<std::string, T, std::less<>>;

// A damaged hiding rule must not read as "nothing hidden" on the load after
// the one that set it aside.
LoadOptions visibility_load_options() {
  LoadOptions options;
  options.fail_closed = true;
  return options;
}

}  // namespace

bool VisibilityStore::default_hidden(std::string_view endpoint) const {
  // An endpoint without an entry counts as not hidden.
  auto it = default_hide.find(endpoint);
  return it != default_hide.end() && it->second;
}

// No value means that no rule is set, which differs from false, an explicit rule to show the
// endpoint.
std::optional<bool> VisibilityStore::override_for(std::string_view endpoint,
                                                  std::string_view subnet) const {
  auto outer = overrides.find(endpoint);
  if (outer == overrides.end()) return std::nullopt;
  auto inner = outer->second.find(subnet);
  if (inner == outer->second.end()) return std::nullopt;
  return inner->second;
}

bool VisibilityStore::is_hidden(std::string_view endpoint, std::string_view subnet,
                                bool subnet_hides_new) const {
  // An override decides in both directions: with false stored, the endpoint is visible even if
  // subnet_hides_new is true.
  if (auto o = override_for(endpoint, subnet)) return *o;
  if (subnet_hides_new) return true;
  return default_hidden(endpoint);
}

// Null means that no list was ever set, while an empty list is a stored choice; syncs_to answers
// false for both. The pointer leads into the map and lasts only as long as the entry.
const std::vector<std::string>* VisibilityStore::sync_subnets_of(std::string_view endpoint) const {
  auto it = sync_subnets.find(endpoint);
  return it == sync_subnets.end() ? nullptr : &it->second;
}

bool VisibilityStore::syncs_to(std::string_view endpoint, std::string_view subnet,
                               bool subnet_hides_new) const {
  // Hiding wins over the sync list, so a subnet can stay listed while the endpoint is hidden
  // there, and syncing resumes once it is shown.
  if (is_hidden(endpoint, subnet, subnet_hides_new)) return false;
  const auto* list = sync_subnets_of(endpoint);
  return list != nullptr && std::ranges::find(*list, subnet) != list->end();
}

void VisibilityStore::set_visibility_override(std::string_view endpoint, std::string_view subnet,
                                              std::optional<bool> hide) {
  if (hide) {
    auto outer = overrides.find(endpoint);
    // The inner map is created on the first override for an endpoint; later ones are added to it
    // or replace the value for the same subnet.
    if (outer == overrides.end()) outer = overrides.emplace(std::string(endpoint), Map<bool>{}).first;
    outer->second.insert_or_assign(std::string(subnet), *hide);
    return;
  }
  // Without a value the override is removed, so is_hidden falls back to the general rules.
  // Clearing a rule that does not exist changes nothing.
  auto outer = overrides.find(endpoint);
  if (outer == overrides.end()) return;
  if (auto inner = outer->second.find(subnet); inner != outer->second.end()) {
    outer->second.erase(inner);
  }
  // Drops the endpoint once its last override is gone, so no empty maps pile up in the saved file.
  if (outer->second.empty()) overrides.erase(outer);
}

void VisibilityStore::set_default_hide(std::string_view endpoint, bool hide) {
  default_hide.insert_or_assign(std::string(endpoint), hide);
}

void VisibilityStore::set_sync_subnets(std::string_view endpoint,
                                       std::vector<std::string> subnets) {
  // Replaces the whole list and does not merge, so callers pass every subnet that should remain.
  sync_subnets.insert_or_assign(std::string(endpoint), std::move(subnets));
}

json::Result<VisibilityStore> VisibilityStore::from_json(const json::Json& value) { return json::decode<VisibilityStore>(value); }

json::Json VisibilityStore::to_json() const { return json::encode(*this); }

VisibilityStore load_visibility() { return load_visibility_at(visibility_json_path()); }
VisibilityStore load_visibility_at(const fs::path& path) {
  // Drops everything the checked load reports besides the store; callers that must know how the
  // load went use load_visibility_checked_at.
  return load_visibility_checked_at(path).store;
}
StoreLoad<VisibilityStore> load_visibility_checked() {
  return load_visibility_checked_at(visibility_json_path());
}
StoreLoad<VisibilityStore> load_visibility_checked_at(const fs::path& path) {
  return load_json_store_checked<VisibilityStore>(path, VisibilityStore{},
                                                  visibility_load_options());
}

std::expected<void, SubnetError> save_visibility(const VisibilityStore& store) {
  return save_visibility_at(store, visibility_json_path());
}

std::expected<void, SubnetError> save_visibility_at(const VisibilityStore& store,
                                                    const fs::path& path) {
  auto saved = save_json_store(path, store, JsonLayout::pretty);
  if (!saved) return std::unexpected(SubnetError::io(saved.error().message));
  return {};
}

std::expected<bool, SubnetError> update_visibility(const StoreChange<VisibilityStore>& change) {
  return update_visibility_at(visibility_json_path(), change);
}

std::expected<bool, SubnetError> update_visibility_at(const fs::path& path,
                                                      const StoreChange<VisibilityStore>& change) {
  auto updated = update_json_store<VisibilityStore>(path, JsonLayout::pretty, change,
                                                    visibility_load_options());
  if (!updated) return std::unexpected(SubnetError::io(updated.error().message));
  return *updated;
}

}  // namespace kiv::store
