// The subnet store: the subnets this node belongs to, in `identity/subnet.json`.
//
// A subnet is held together by a shared 20-byte seed. Each record keeps the
// current seed, the one the last rotation replaced, the seed's epoch, the
// creation time and whether new endpoints are hidden from the subnet. The
// operations work on a `SubnetStore` value that belongs to the caller, who
// saves it when a change should be kept; nothing is cached, and of two savers
// the later one wins (each save replaces the file atomically).
// `update_subnets` holds the file's write lock across its read and its save,
// so concurrent changes are all kept. Saving refuses text that is not valid
// UTF-8 ("subnet store io: ...").
//
// Names are any text, compared byte for byte; a lookup takes the first record
// of a name. Operations that return a record return a pointer into the store,
// valid until the list changes.
//
// File: `{"subnets": [records]}`, pretty, keys in the order of the record's
// fields; `prev_seed_hex` and `user` only when present. Loading never fails:
// a missing or unreadable file reads as the empty store; a damaged one (not
// JSON, a repeated key, a required field missing or of the wrong type) reads
// as the empty store too, after it was moved aside as
// `subnet.json.corrupt-<unix ms>` (logged "STORE_CORRUPT: <path>"), so the
// next save cannot wipe seeds that are still recoverable by hand.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/subnet_error.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

using SubnetSeed = std::array<std::uint8_t, 20>;

struct SubnetRecord {
  std::string name;
  std::string seed_hex;  // 40 lower-case hex digits
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;  // carried through unchanged
  std::string created;              // whole seconds since the Unix epoch, decimal
  bool hide_new_endpoints = false;

  // The 20 bytes of `seed_hex`, or nothing when it is not a seed text.
  std::optional<SubnetSeed> seed_bytes() const;

  [[nodiscard]] static json::Result<SubnetRecord> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const SubnetRecord&, const SubnetRecord&) = default;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;  // in the order created or added

  [[nodiscard]] static json::Result<SubnetStore> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const SubnetStore&, const SubnetStore&) = default;
};

SubnetStore load_subnets();  // load_subnets_at(subnet_json_path())
SubnetStore load_subnets_at(const fs::path& path);
[[nodiscard]] std::expected<void, SubnetError> save_subnets(const SubnetStore& store);
[[nodiscard]] std::expected<void, SubnetError> save_subnets_at(const SubnetStore& store,
                                                               const fs::path& path);
// Read-modify-write under the file's write lock (jsonfile.hpp's
// update_json_store): true when it saved.
[[nodiscard]] std::expected<bool, SubnetError> update_subnets(
    const StoreChange<SubnetStore>& change);
[[nodiscard]] std::expected<bool, SubnetError> update_subnets_at(
    const fs::path& path, const StoreChange<SubnetStore>& change);

SubnetRecord* find_subnet(SubnetStore& store, std::string_view name);
const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name);

// Appends a record with a fresh seed, epoch 1, no previous seed, no user.
// Exists (store unchanged, no seed drawn) when the name is taken.
[[nodiscard]] std::expected<SubnetRecord*, SubnetError> create_subnet(SubnetStore& store,
                                                                      std::string_view name);
// The same with a received seed and epoch (any value). Exists when the name
// is taken; that record is left as it is.
[[nodiscard]] std::expected<SubnetRecord*, SubnetError> add_subnet_with_seed(
    SubnetStore& store, std::string_view name, const SubnetSeed& seed, std::uint64_t epoch);
// Moves the current seed to `prev_seed_hex`, installs a fresh one and adds 1
// to the epoch (which stays at its largest value rather than wrap to 0).
// NotFound when no record has the name.
[[nodiscard]] std::expected<SubnetRecord*, SubnetError> rotate_subnet_seed(SubnetStore& store,
                                                                           std::string_view name);

// 20 bytes from the operating system's random source.
SubnetSeed fresh_seed();
// 40 lower-case hex digits.
std::string seed_to_hex(const SubnetSeed& seed);
// Exactly 40 hex digits (either case); nothing otherwise, never a failure.
std::optional<SubnetSeed> parse_seed_hex(std::string_view text);
// The clock's whole seconds since the Unix epoch as decimal text; "0" before it.
std::string created_stamp();

}  // namespace kiv::store

// The stored form of each record: its fields in written order.
namespace kiv::record {

template <>
struct Record<store::SubnetRecord> {
  using R = store::SubnetRecord;
  static constexpr std::string_view name = "SubnetRecord";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("seed_hex", &R::seed_hex),
      required("epoch", &R::epoch),
      optional("prev_seed_hex", &R::prev_seed_hex),
      optional("user", &R::user),
      required("created", &R::created),
      defaulted("hide_new_endpoints", &R::hide_new_endpoints),
  };
};

template <>
struct Record<store::SubnetStore> {
  using R = store::SubnetStore;
  static constexpr std::string_view name = "SubnetStore";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{defaulted("subnets", &R::subnets)};
};

}  // namespace kiv::record
