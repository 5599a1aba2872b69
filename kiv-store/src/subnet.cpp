/*
 * Manages the list of named subnets, each with a hex seed and an epoch, and its JSON file. The
 * functions that take a SubnetStore change it in memory only; the result reaches the disk when the
 * caller saves the store or makes the change inside update_subnets. Each load, save and update
 * exists for the default path and, with the suffix _at, for a given one. Names act as keys: both
 * ways of adding a subnet refuse one that is already present.
 */
#include "kiv/store/subnet.hpp"

#include <algorithm>
#include <limits>

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

// The seed is decoded from its hex text on each call, so a record loaded with malformed text gives
// an empty result here.
std::optional<SubnetSeed> SubnetRecord::seed_bytes() const { return parse_seed_hex(seed_hex); }

json::Result<SubnetRecord> SubnetRecord::from_json(const json::Json& value) { return json::decode<SubnetRecord>(value); }

json::Json SubnetRecord::to_json() const { return json::encode(*this); }

json::Result<SubnetStore> SubnetStore::from_json(const json::Json& value) { return json::decode<SubnetStore>(value); }

json::Json SubnetStore::to_json() const { return json::encode(*this); }

SubnetStore load_subnets() { return load_subnets_at(subnet_json_path()); }

SubnetStore load_subnets_at(const fs::path& path) { return load_json_store<SubnetStore>(path); }

std::expected<void, SubnetError> save_subnets(const SubnetStore& store) {
  return save_subnets_at(store, subnet_json_path());
}

std::expected<void, SubnetError> save_subnets_at(const SubnetStore& store, const fs::path& path) {
  if (auto r = save_json_store(path, store, JsonLayout::pretty); !r) {
    // Only the message of the file error survives the change to SubnetError.
    return std::unexpected(SubnetError::io(r.error().message));
  }
  return {};
}

std::expected<bool, SubnetError> update_subnets(const StoreChange<SubnetStore>& change) {
  return update_subnets_at(subnet_json_path(), change);
}

std::expected<bool, SubnetError> update_subnets_at(const fs::path& path,
                                                   const StoreChange<SubnetStore>& change) {
  auto updated = update_json_store<SubnetStore>(path, JsonLayout::pretty, change);
  if (!updated) return std::unexpected(SubnetError::io(updated.error().message));
  return *updated;
}

// The pointer leads into the store's vector, so adding or removing a subnet can leave it dangling.
// Null means there is no such name.
SubnetRecord* find_subnet(SubnetStore& store, std::string_view name) {
  auto it = std::find_if(store.subnets.begin(), store.subnets.end(),
                         [&](const SubnetRecord& r) { return r.name == name; });
  return it == store.subnets.end() ? nullptr : &*it;
}

const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name) {
  // Casting const away is sound because the other overload only reads the store, and its result
  // becomes a const pointer again on return.
  return find_subnet(const_cast<SubnetStore&>(store), name);
}

// Takes the seed and epoch as given, for a subnet whose values already exist. The returned pointer
// is valid until the vector next changes.
std::expected<SubnetRecord*, SubnetError> add_subnet_with_seed(SubnetStore& store,
                                                               std::string_view name,
                                                               const SubnetSeed& seed,
                                                               std::uint64_t epoch) {
  if (find_subnet(store, name) != nullptr) return std::unexpected(SubnetError::exists(std::string(name)));
  SubnetRecord record;
  record.name = std::string(name);
  record.seed_hex = seed_to_hex(seed);
  record.epoch = epoch;
  record.created = created_stamp();
  store.subnets.push_back(std::move(record));
  return &store.subnets.back();
}

std::expected<SubnetRecord*, SubnetError> create_subnet(SubnetStore& store, std::string_view name) {
  // Checked here as well as in add_subnet_with_seed, so no seed is generated for a name that will
  // be refused.
  if (find_subnet(store, name) != nullptr) return std::unexpected(SubnetError::exists(std::string(name)));
  return add_subnet_with_seed(store, name, fresh_seed(), 1);
}

std::expected<SubnetRecord*, SubnetError> rotate_subnet_seed(SubnetStore& store,
                                                             std::string_view name) {
  SubnetRecord* record = find_subnet(store, name);
  if (record == nullptr) return std::unexpected(SubnetError::not_found(std::string(name)));
  // The current seed must move to prev_seed_hex before it is overwritten. Only one earlier seed is
  // kept: after rotating from A to B to C, the record holds C and B, and A is gone.
  record->prev_seed_hex = std::move(record->seed_hex);
  record->seed_hex = seed_to_hex(fresh_seed());
  // An epoch never wraps to 0: peers take a smaller epoch for an older seed.
  if (record->epoch != std::numeric_limits<std::uint64_t>::max()) ++record->epoch;
  return record;
}

// Takes the leading bytes of a newly generated identity's secret as the seed; the identity itself
// is not kept. The secret must be at least as long as the seed, and the local copy is wiped once
// the bytes are taken.
SubnetSeed fresh_seed() {
  auto secret = proto::NodeIdentity::generate().secret_bytes();
  SubnetSeed seed;
  std::copy_n(secret.begin(), seed.size(), seed.begin());
  crypto::wipe(secret);
  return seed;
}

std::string seed_to_hex(const SubnetSeed& seed) { return text::to_hex(seed); }

std::optional<SubnetSeed> parse_seed_hex(std::string_view text) {
  SubnetSeed seed{};
  // Each byte takes two hex digits, so any other length is refused before decoding; a shorter text
  // would not fill the seed.
  if (text.size() != 2 * seed.size()) return std::nullopt;
  if (!text::from_hex_into(text, seed)) return std::nullopt;
  return seed;
}

// Unix time in whole seconds as decimal text: 1700000000999 ms gives "1700000000".
std::string created_stamp() { return std::to_string(platform::now_ms() / 1000); }

}  // namespace kiv::store
