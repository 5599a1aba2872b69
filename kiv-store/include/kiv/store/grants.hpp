// The grant store: the standing permissions the user gave. Each row lets an
// agent, acting from a node, use a capability, optionally narrowed by a
// qualifier. Every field is opaque text compared byte for byte; a row without
// qualifier matches only a request without one.
//
// A plain value owned by the caller: load, ask or change in memory, save
// whole, or `update_grants`, which holds the file's write lock across its read
// and its save so concurrent changes are all kept. Saving refuses text that is
// not valid UTF-8. Loading never fails: a missing, unreadable or damaged file gives the
// empty store, so every gate finds no grant (a damaged file is set aside, see
// jsonfile.hpp; `load_grants_checked` also reports it).
//
// File: `identity/trust/grants.json`, pretty; each row is written as
// {"capability", "agent", "node", "qualifier"} with a null qualifier when it
// has none. A row with the qualifier absent or null reads as one without.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/jsonfile.hpp"

namespace kiv::store {

struct GrantRow {
  std::string capability;
  std::string agent;  // endpoint id of the agent that may use it
  std::string node;   // the node the agent acts from
  std::optional<std::string> qualifier;

  [[nodiscard]] static json::Result<GrantRow> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const GrantRow&, const GrantRow&) = default;
};

struct GrantStore {
  std::vector<GrantRow> rows;  // in the order they were added; never two equal rows

  // Whether a row equal in all four fields exists.
  bool has_grant(std::string_view capability, std::string_view agent, std::string_view node,
                 std::optional<std::string_view> qualifier) const;
  // Appends the row unless an equal one exists. Returns whether it was
  // already there.
  bool add_grant(std::string_view capability, std::string_view agent, std::string_view node,
                 std::optional<std::string_view> qualifier);
  // Removes every equal row; true when at least one was removed.
  bool revoke_grant(std::string_view capability, std::string_view agent, std::string_view node,
                    std::optional<std::string_view> qualifier);

  [[nodiscard]] static json::Result<GrantStore> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const GrantStore&, const GrantStore&) = default;
};

GrantStore load_grants();
GrantStore load_grants_at(const fs::path& path);
StoreLoad<GrantStore> load_grants_checked();
StoreLoad<GrantStore> load_grants_checked_at(const fs::path& path);
[[nodiscard]] platform::FsResult<> save_grants(const GrantStore& store);
[[nodiscard]] platform::FsResult<> save_grants_at(const GrantStore& store, const fs::path& path);
// Read-modify-write under the file's write lock (jsonfile.hpp's
// update_json_store): true when it saved.
[[nodiscard]] platform::FsResult<bool> update_grants(const StoreChange<GrantStore>& change);
[[nodiscard]] platform::FsResult<bool> update_grants_at(const fs::path& path,
                                                        const StoreChange<GrantStore>& change);

}  // namespace kiv::store

// The stored form of each record: its fields in written order.
namespace kiv::record {

// An absent qualifier is written as null.
template <>
struct Record<store::GrantRow> {
  using R = store::GrantRow;
  static constexpr std::string_view name = "GrantRow";
  static constexpr auto fields = std::tuple{
      required("capability", &R::capability),
      required("agent", &R::agent),
      required("node", &R::node),
      defaulted("qualifier", &R::qualifier),
  };
};

template <>
struct Record<store::GrantStore> {
  using R = store::GrantStore;
  static constexpr std::string_view name = "GrantStore";
  static constexpr auto fields = std::tuple{defaulted("rows", &R::rows)};
};

}  // namespace kiv::record
