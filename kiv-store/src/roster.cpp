/*
 * Maintains the roster of subnet members and the tombstones that mark nodes as removed, and loads
 * and saves both as one JSON store. The functions taking a RosterStore work on it in memory; a
 * change reaches disk only through a save or update call. Subnet and public key together identify
 * a row. A tombstone overrides a member row without deleting it, so membership always has to be
 * judged from both lists.
 */
#include "kiv/store/roster.hpp"

#include <algorithm>

#include "kiv/store/jsonfile.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

// One test serves members and tombstones, as both types carry these fields. The same key in
// another subnet is a different row.
template <class T>
bool has_key(const T& item, std::string_view subnet, std::string_view node) {
  return item.subnet == subnet && item.pubkey_hex == node;
}

// The address as stored: JSON null means none.
std::optional<json::Json> normalised(std::optional<json::Json> address) {
  if (address && address->is_null()) return std::nullopt;
  return address;
}

}  // namespace

json::Result<RosterEntry> RosterEntry::from_json(const json::Json& value) { return json::decode<RosterEntry>(value); }

json::Json RosterEntry::to_json() const { return json::encode(*this); }

json::Result<Tombstone> Tombstone::from_json(const json::Json& value) { return json::decode<Tombstone>(value); }

json::Json Tombstone::to_json() const { return json::encode(*this); }

json::Result<RosterStore> RosterStore::from_json(const json::Json& value) { return json::decode<RosterStore>(value); }

json::Json RosterStore::to_json() const { return json::encode(*this); }

RosterStore load_roster() { return load_roster_at(roster_json_path()); }

RosterStore load_roster_at(const fs::path& path) { return load_json_store<RosterStore>(path); }

std::expected<void, RosterError> save_roster(const RosterStore& store) {
  return save_roster_at(store, roster_json_path());
}

std::expected<void, RosterError> save_roster_at(const RosterStore& store, const fs::path& path) {
  if (auto r = save_json_store(path, store, JsonLayout::pretty); !r) {
    // Only the message of the storage error is passed on, so callers cannot tell kinds of failure
    // apart.
    return std::unexpected(RosterError{r.error().message});
  }
  return {};
}

std::expected<bool, RosterError> update_roster(const StoreChange<RosterStore>& change) {
  return update_roster_at(roster_json_path(), change);
}

std::expected<bool, RosterError> update_roster_at(const fs::path& path,
                                                  const StoreChange<RosterStore>& change) {
  auto updated = update_json_store<RosterStore>(path, JsonLayout::pretty, change);
  if (!updated) return std::unexpected(RosterError{updated.error().message});
  return *updated;
}

bool is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view node) {
  return std::any_of(store.tombstones.begin(), store.tombstones.end(),
                     [&](const Tombstone& t) { return has_key(t, subnet, node); });
}

bool is_member(const RosterStore& store, std::string_view subnet, std::string_view node) {
  // The member row can still exist after a removal, so finding it is not enough.
  return find_member(store, subnet, node) != nullptr && !is_tombstoned(store, subnet, node);
}

// Returns copies, with tombstoned members still in the first list; callers must weigh the second
// list against it.
std::pair<std::vector<RosterEntry>, std::vector<Tombstone>> roster_for_subnet(
    const RosterStore& store, std::string_view subnet) {
  std::pair<std::vector<RosterEntry>, std::vector<Tombstone>> out;
  for (const auto& e : store.members) {
    if (e.subnet == subnet) out.first.push_back(e);
  }
  for (const auto& t : store.tombstones) {
    if (t.subnet == subnet) out.second.push_back(t);
  }
  return out;
}

// The pointer refers into the members vector, so adding or erasing members can leave it dangling.
// Null means no such member.
RosterEntry* find_member(RosterStore& store, std::string_view subnet, std::string_view node) {
  auto it = std::find_if(store.members.begin(), store.members.end(),
                         [&](const RosterEntry& e) { return has_key(e, subnet, node); });
  return it == store.members.end() ? nullptr : &*it;
}

const RosterEntry* find_member(const RosterStore& store, std::string_view subnet,
                               std::string_view node) {
  // The cast only lets both overloads share one search; the other overload changes nothing, and
  // the result is const again here.
  return find_member(const_cast<RosterStore&>(store), subnet, node);
}

// Replaces the whole row whatever its lease epoch, unlike merge_member, so an older epoch can
// overwrite a newer one. Tombstones are not touched: a tombstoned node stays a non-member after
// this call.
void upsert_member(RosterStore& store, std::string_view subnet, std::string_view node,
                   std::string_view label, std::string_view machine_id,
                   std::optional<json::Json> address, std::string_view last_seen,
                   std::uint64_t lease_epoch) {
  // The fields are filled by position, with the public key before the subnet, the reverse of the
  // parameter order. Both are strings, so a swap would compile.
  RosterEntry entry{std::string(node),      std::string(subnet),
                    std::string(label),     std::string(machine_id),
                    normalised(std::move(address)), std::string(last_seen),
                    lease_epoch};
  if (RosterEntry* found = find_member(store, subnet, node)) {
    *found = std::move(entry);
  } else {
    store.members.push_back(std::move(entry));
  }
}

RosterMerge merge_member(RosterStore& store, RosterEntry entry) {
  entry.address = normalised(std::move(entry.address));
  RosterEntry* found = find_member(store, entry.subnet, entry.pubkey_hex);
  if (found == nullptr) {
    store.members.push_back(std::move(entry));
    return RosterMerge::Inserted;
  }
  // Only a strictly higher epoch replaces the row. Against a stored epoch of 5, an entry with 6 is
  // taken, while 5 or 4 is Stale, so receiving the same entry twice changes nothing.
  if (entry.lease_epoch > found->lease_epoch) {
    *found = std::move(entry);
    return RosterMerge::Updated;
  }
  return RosterMerge::Stale;
}

bool tombstone_member(RosterStore& store, std::string_view subnet, std::string_view node,
                      std::string_view stamp) {
  // True means the tombstone was already there; its first stamp is kept and no duplicate is added.
  if (is_tombstoned(store, subnet, node)) return true;
  store.tombstones.push_back(Tombstone{std::string(node), std::string(subnet), std::string(stamp)});
  return false;
}

// Erases every matching tombstone. If the member row was kept, the node counts as a member again
// at once.
bool untombstone(RosterStore& store, std::string_view subnet, std::string_view node) {
  const auto removed = std::erase_if(store.tombstones,
                                     [&](const Tombstone& t) { return has_key(t, subnet, node); });
  return removed > 0;
}

}  // namespace kiv::store
