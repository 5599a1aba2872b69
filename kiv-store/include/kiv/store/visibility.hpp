// The visibility store: per local endpoint, in which subnets it is shown to
// other nodes and to which subnets its context syncs.
//
// Hiding in a subnet: the endpoint's override for that subnet when set;
// otherwise hidden when the subnet hides new endpoints (the subnet record's
// `hide_new_endpoints`, passed in by the caller); otherwise the endpoint's
// `default_hide`, false when it has none. An endpoint syncs to a subnet when
// it is not hidden there and its `sync_subnets` list names the subnet.
//
// A plain value owned by the caller. Loading never fails: a missing,
// unreadable or damaged file gives the empty store (a damaged one is set
// aside, see jsonfile.hpp). Since the empty store shows every endpoint in
// subnets that do not hide new ones, a caller that must fail closed uses
// `load_visibility_checked` and looks at `damaged()`, which stays true while
// the copy set aside is newer than the live file (also on later loads, when
// the damaged file is gone), until a save replaces it. Saving reports
// `SubnetError` Io ("subnet store io: <text>"), also for text that is not
// valid UTF-8. `update_visibility` holds the file's write lock across its
// read and its save, so concurrent changes are all kept.
//
// File: `identity/visibility.json`, pretty: {"default_hide": {endpoint: bool},
// "overrides": {endpoint: {subnet: bool}}, "sync_subnets": {endpoint: [subnet]}},
// every map ordered by key (byte order), all three members always written.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/subnet_error.hpp"

namespace kiv::store {

struct VisibilityStore {
  // Keyed by endpoint id; the inner map of `overrides` by subnet name. No
  // endpoint's inner override map is left empty by the setters.
  std::map<std::string, bool, std::less<>> default_hide;
  std::map<std::string, std::map<std::string, bool, std::less<>>, std::less<>> overrides;
  std::map<std::string, std::vector<std::string>, std::less<>> sync_subnets;

  // The endpoint's `default_hide` value; false when it has none.
  bool default_hidden(std::string_view endpoint) const;
  // The endpoint's override for the subnet, if any.
  std::optional<bool> override_for(std::string_view endpoint, std::string_view subnet) const;
  bool is_hidden(std::string_view endpoint, std::string_view subnet, bool subnet_hides_new) const;
  // The endpoint's sync list, or nullptr when it has none. The pointer lives
  // until the store's `sync_subnets` change.
  const std::vector<std::string>* sync_subnets_of(std::string_view endpoint) const;
  bool syncs_to(std::string_view endpoint, std::string_view subnet, bool subnet_hides_new) const;

  // Sets the override, or removes it when `hide` is none (and the endpoint's
  // key with its last override).
  void set_visibility_override(std::string_view endpoint, std::string_view subnet,
                               std::optional<bool> hide);
  void set_default_hide(std::string_view endpoint, bool hide);
  // Replaces the endpoint's sync list, kept as given (order and repeats); an
  // empty list stays an entry and syncs nowhere.
  void set_sync_subnets(std::string_view endpoint, std::vector<std::string> subnets);

  [[nodiscard]] static json::Result<VisibilityStore> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const VisibilityStore&, const VisibilityStore&) = default;
};

VisibilityStore load_visibility();
VisibilityStore load_visibility_at(const fs::path& path);
StoreLoad<VisibilityStore> load_visibility_checked();
StoreLoad<VisibilityStore> load_visibility_checked_at(const fs::path& path);
[[nodiscard]] std::expected<void, SubnetError> save_visibility(const VisibilityStore& store);
[[nodiscard]] std::expected<void, SubnetError> save_visibility_at(const VisibilityStore& store,
                                                                  const fs::path& path);
// Read-modify-write under the file's write lock (jsonfile.hpp's
// update_json_store): true when it saved.
[[nodiscard]] std::expected<bool, SubnetError> update_visibility(
    const StoreChange<VisibilityStore>& change);
[[nodiscard]] std::expected<bool, SubnetError> update_visibility_at(
    const fs::path& path, const StoreChange<VisibilityStore>& change);

}  // namespace kiv::store

// The stored form of each record: its fields in written order.
namespace kiv::record {

template <>
struct Record<store::VisibilityStore> {
  using R = store::VisibilityStore;
  static constexpr std::string_view name = "VisibilityStore";
  static constexpr auto fields = std::tuple{
      defaulted("default_hide", &R::default_hide),
      defaulted("overrides", &R::overrides),
      defaulted("sync_subnets", &R::sync_subnets),
  };
};

}  // namespace kiv::record
