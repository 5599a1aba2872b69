/*
 * Keeps a list of grants, each tying a capability to an agent, a node and an optional qualifier,
 * and stores it as indented JSON. Lookup, adding and revoking share one equality test, so they
 * agree on what counts as the same grant. The methods change the list in memory only; the save and
 * update functions carry it to disk. Functions without `_at` work on the standard grants path.
 */
#include "kiv/store/grants.hpp"

#include <algorithm>

#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

// All four parts must match exactly. A grant without a qualifier does not cover a request with
// one, and an empty qualifier differs from an absent one. The predicate holds views, so the
// caller's strings must outlive it.
auto equal_to(std::string_view capability, std::string_view agent, std::string_view node,
              std::optional<std::string_view> qualifier) {
  return [=](const GrantRow& r) {
    return r.capability == capability && r.agent == agent && r.node == node &&
           r.qualifier.has_value() == qualifier.has_value() &&
           (!qualifier || *r.qualifier == *qualifier);
  };
}

}  // namespace

json::Result<GrantRow> GrantRow::from_json(const json::Json& value) { return json::decode<GrantRow>(value); }

json::Json GrantRow::to_json() const { return json::encode(*this); }

json::Result<GrantStore> GrantStore::from_json(const json::Json& value) { return json::decode<GrantStore>(value); }

json::Json GrantStore::to_json() const { return json::encode(*this); }

bool GrantStore::has_grant(std::string_view capability, std::string_view agent,
                           std::string_view node, std::optional<std::string_view> qualifier) const {
  return std::ranges::any_of(rows, equal_to(capability, agent, node, qualifier));
}

// Returns whether the grant was there already: false means that a row was added. Adding the same
// grant twice leaves one row.
bool GrantStore::add_grant(std::string_view capability, std::string_view agent,
                           std::string_view node, std::optional<std::string_view> qualifier) {
  if (has_grant(capability, agent, node, qualifier)) return true;
  rows.push_back(GrantRow{std::string(capability), std::string(agent), std::string(node),
                          qualifier ? std::optional<std::string>(*qualifier) : std::nullopt});
  return false;
}

// Removes every matching row, so duplicates that came in from a file go as well. False means
// nothing matched.
bool GrantStore::revoke_grant(std::string_view capability, std::string_view agent,
                              std::string_view node, std::optional<std::string_view> qualifier) {
  return std::erase_if(rows, equal_to(capability, agent, node, qualifier)) > 0;
}

GrantStore load_grants() { return load_grants_at(grants_json_path()); }
// Keeps the store and drops the rest of the load result; callers that need that use the checked
// forms.
GrantStore load_grants_at(const fs::path& path) { return load_grants_checked_at(path).store; }
StoreLoad<GrantStore> load_grants_checked() { return load_grants_checked_at(grants_json_path()); }
StoreLoad<GrantStore> load_grants_checked_at(const fs::path& path) {
  return load_json_store_checked<GrantStore>(path);
}

platform::FsResult<> save_grants(const GrantStore& store) {
  return save_grants_at(store, grants_json_path());
}
// Passes on the store as given, with no merging here of rows already on disk.
platform::FsResult<> save_grants_at(const GrantStore& store, const fs::path& path) {
  return save_json_store(path, store, JsonLayout::pretty);
}

platform::FsResult<bool> update_grants(const StoreChange<GrantStore>& change) {
  return update_grants_at(grants_json_path(), change);
}
platform::FsResult<bool> update_grants_at(const fs::path& path,
                                          const StoreChange<GrantStore>& change) {
  // The same layout as in save_grants_at, so the file looks alike whichever way it was written.
  return update_json_store<GrantStore>(path, JsonLayout::pretty, change);
}

}  // namespace kiv::store
