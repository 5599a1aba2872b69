// The pending seed rotations: for each subnet whose seed is to be rotated
// after members were revoked, the deadline and the revoked members.
//
// A plain value owned by the caller, kept in a file whose path the caller
// chooses (the system names it "rotation-pending.json"); `update_rotations_at`
// holds the file's write lock across its read and its save. Loading never fails:
// a missing, unreadable or damaged file gives the empty store (a damaged one
// is set aside, see jsonfile.hpp); an entry lacking a member damages the
// whole file. A later deadline never postpones a rotation.
//
// File, pretty: {"subnets": {<name>: {"deadline_ms": u64, "revokees": [text]}}},
// subnets in ascending byte order, every member always written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/jsonfile.hpp"

namespace kiv::store {

inline constexpr std::string_view kRotationPendingFile = "rotation-pending.json";

struct PendingRotation {
  std::uint64_t deadline_ms = 0;      // due once the current time has reached it
  std::vector<std::string> revokees;  // in the order first added, each once

  [[nodiscard]] static json::Result<PendingRotation> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const PendingRotation&, const PendingRotation&) = default;
};

struct RotationPending {
  std::map<std::string, PendingRotation, std::less<>> subnets;

  // Creates the subnet's entry when missing, keeps the smaller of the two
  // deadlines, and appends the revokees it does not hold yet, in order.
  void set_pending_rotation(std::string_view subnet, const std::vector<std::string>& revokees,
                            std::uint64_t deadline_ms);
  // The subnets whose deadline is at or before `now_ms`, in name order.
  std::vector<std::string> due_rotations(std::uint64_t now_ms) const;
  // Removes the subnet's entry; true when there was one.
  bool clear_rotation(std::string_view subnet);

  [[nodiscard]] static json::Result<RotationPending> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const RotationPending&, const RotationPending&) = default;
};

RotationPending load_rotations_at(const fs::path& path);
StoreLoad<RotationPending> load_rotations_checked_at(const fs::path& path);
[[nodiscard]] platform::FsResult<> save_rotations_at(const RotationPending& store,
                                                     const fs::path& path);
// Read-modify-write under the file's write lock (jsonfile.hpp's
// update_json_store): true when it saved.
[[nodiscard]] platform::FsResult<bool> update_rotations_at(
    const fs::path& path, const StoreChange<RotationPending>& change);

}  // namespace kiv::store

// The stored form of each record: its fields in written order.
namespace kiv::record {

template <>
struct Record<store::PendingRotation> {
  using R = store::PendingRotation;
  static constexpr std::string_view name = "PendingRotation";
  static constexpr auto fields = std::tuple{required("deadline_ms", &R::deadline_ms), required("revokees", &R::revokees)};
};

template <>
struct Record<store::RotationPending> {
  using R = store::RotationPending;
  static constexpr std::string_view name = "RotationPending";
  static constexpr auto fields = std::tuple{defaulted("subnets", &R::subnets)};
};

}  // namespace kiv::record
