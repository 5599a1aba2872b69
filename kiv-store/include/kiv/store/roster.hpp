// The roster store: which nodes belong to which subnet, in `identity/roster.json`.
//
// One member entry per (node id, subnet) with what this node knows about the
// member, and one tombstone per (node id, subnet) from which a node was
// removed. A tombstone outranks an entry: a node is a member of a subnet
// exactly when an entry with that key exists and no tombstone does. Entries
// are never deleted; removal works by tombstone only. Node ids and subnet
// names are used unchanged and compared byte for byte.
//
// The operations work on a `RosterStore` value that belongs to the caller,
// who saves it when a change should be kept; nothing is cached, and of two
// savers the later one wins (each save replaces the file atomically).
// `update_roster` holds the file's write lock across its read and its save,
// so concurrent changes are all kept. Saving refuses text that is not valid
// UTF-8.
//
// File: `{"members": [...], "tombstones": [...]}`, pretty; an entry's
// `address` (an opaque JSON value of the mesh layer, object members in their
// order) is written only when present. Loading never fails: a missing or
// unreadable file reads as the empty roster; a damaged one reads as the empty
// roster too, after it was moved aside as `roster.json.corrupt-<unix ms>`
// (logged "STORE_CORRUPT: <path>").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/store/jsonfile.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<json::Json> address;  // never holds JSON null
  std::string last_seen;              // written by the caller, not interpreted
  std::uint64_t lease_epoch = 0;      // a larger value replaces a smaller one on merge

  [[nodiscard]] static json::Result<RosterEntry> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;  // supplied by the caller, not interpreted

  [[nodiscard]] static json::Result<Tombstone> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

struct RosterStore {
  std::vector<RosterEntry> members;    // in the order first added
  std::vector<Tombstone> tombstones;   // in the order added

  [[nodiscard]] static json::Result<RosterStore> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const RosterStore&, const RosterStore&) = default;
};

enum class RosterMerge {
  Inserted,  // no entry had the key: the offered one was appended
  Updated,   // the offered entry had a larger lease epoch and replaced the old one
  Stale,     // the stored entry was kept, the offered one dropped
};

struct RosterError {
  std::string detail;  // the underlying failure's text
  // "roster store io: <text>"
  std::string message() const { return "roster store io: " + detail; }
  friend bool operator==(const RosterError&, const RosterError&) = default;
};

RosterStore load_roster();  // load_roster_at(roster_json_path())
RosterStore load_roster_at(const fs::path& path);
[[nodiscard]] std::expected<void, RosterError> save_roster(const RosterStore& store);
[[nodiscard]] std::expected<void, RosterError> save_roster_at(const RosterStore& store,
                                                              const fs::path& path);
// Read-modify-write under the file's write lock (jsonfile.hpp's
// update_json_store): true when it saved.
[[nodiscard]] std::expected<bool, RosterError> update_roster(
    const StoreChange<RosterStore>& change);
[[nodiscard]] std::expected<bool, RosterError> update_roster_at(
    const fs::path& path, const StoreChange<RosterStore>& change);

// A tombstone with the key (subnet, node) exists.
bool is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view node);
// An entry with the key exists and no tombstone does.
bool is_member(const RosterStore& store, std::string_view subnet, std::string_view node);

// The live members of a subnet (entries without a tombstone), in list order,
// computed while the range is walked. The range refers to `store`, which must
// outlive it.
inline auto members_of(const RosterStore& store, std::string subnet) {
  return store.members |
         std::views::filter([&store, subnet = std::move(subnet)](const RosterEntry& e) {
           return e.subnet == subnet && !is_tombstoned(store, subnet, e.pubkey_hex);
         });
}

// Copies of every entry (tombstoned or not) and every tombstone of a subnet,
// each in list order: the part of the roster that pairing hands to a joiner.
std::pair<std::vector<RosterEntry>, std::vector<Tombstone>> roster_for_subnet(
    const RosterStore& store, std::string_view subnet);

// The first entry with the key, or nullptr; valid until the list changes.
RosterEntry* find_member(RosterStore& store, std::string_view subnet, std::string_view node);
const RosterEntry* find_member(const RosterStore& store, std::string_view subnet,
                               std::string_view node);

// Replaces the first entry with the key whole, in place, or appends it.
// Lease epochs and tombstones are not consulted. A null address is stored
// as no address.
void upsert_member(RosterStore& store, std::string_view subnet, std::string_view node,
                   std::string_view label, std::string_view machine_id,
                   std::optional<json::Json> address, std::string_view last_seen,
                   std::uint64_t lease_epoch);

// Appends the entry when no entry has its key; replaces the first one whole
// when the offered lease epoch is strictly larger; else keeps it.
RosterMerge merge_member(RosterStore& store, RosterEntry entry);

// Appends a tombstone unless one with the key exists (the first stamp stays).
// Returns whether one already existed. The member entry, if any, stays.
bool tombstone_member(RosterStore& store, std::string_view subnet, std::string_view node,
                      std::string_view stamp);

// Removes every tombstone with the key; returns whether any was removed.
bool untombstone(RosterStore& store, std::string_view subnet, std::string_view node);

}  // namespace kiv::store

// The stored form of each record: its fields in written order.
namespace kiv::record {

template <>
struct Record<store::RosterEntry> {
  using R = store::RosterEntry;
  static constexpr std::string_view name = "RosterEntry";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      required("pubkey_hex", &R::pubkey_hex),
      required("subnet", &R::subnet),
      required("label", &R::label),
      required("machine_id", &R::machine_id),
      optional("address", &R::address),
      required("last_seen", &R::last_seen),
      required("lease_epoch", &R::lease_epoch),
  };
};

template <>
struct Record<store::Tombstone> {
  using R = store::Tombstone;
  static constexpr std::string_view name = "Tombstone";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::tuple{required("pubkey_hex", &R::pubkey_hex), required("subnet", &R::subnet), required("stamp", &R::stamp)};
};

template <>
struct Record<store::RosterStore> {
  using R = store::RosterStore;
  static constexpr std::string_view name = "RosterStore";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{defaulted("members", &R::members), defaulted("tombstones", &R::tombstones)};
};

}  // namespace kiv::record
