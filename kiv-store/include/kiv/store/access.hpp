// The two trust stores the inbound access gate reads: the access store
// (per local endpoint, the nodes allowed to send it unsolicited messages) and
// the recent outbound rows (which local endpoint last wrote to which node,
// and when, so that a reply can be told from an unsolicited message).
//
// Both are plain values owned by the caller: load, change in memory, save
// whole, or change both in one `update_*`, which holds the file's write lock
// across its read and its save so that concurrent changes are all kept.
// Loading never fails; a missing, unreadable or damaged file gives the empty
// store (a damaged one is set aside, see jsonfile.hpp). A caller that must not
// treat a damaged access list as "every endpoint open" uses the `_checked`
// loads and looks at `damaged()`: the access store keeps reading as damaged
// while the copy set aside is newer than the live file (also on later loads,
// when the damaged file is gone), until a save replaces it. Saving refuses
// text that is not valid UTF-8. Node ids are opaque text compared byte for
// byte.
//
// Files: `identity/trust/access.json` (pretty) and
// `identity/trust/recent-outbound.json` (compact), members in the order of
// the records below; unknown members are ignored on reading and not written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/jsonfile.hpp"

namespace kiv::store {

// Who may message one local endpoint without being answered first.
struct AccessEntry {
  std::string endpoint;            // the local endpoint id the entry guards
  std::vector<std::string> nodes;  // node ids allowed to send unsolicited messages
  std::vector<std::string> users;  // carried through unchanged; written only when not empty

  [[nodiscard]] static json::Result<AccessEntry> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

struct AccessStore {
  std::vector<AccessEntry> entries;  // file order; the operations keep one per endpoint

  // The first entry of the endpoint, or nullptr. The pointer lives until the
  // store's entries change.
  const AccessEntry* whitelist_for(std::string_view endpoint) const;
  // Allows the node for the endpoint (once), creating the entry at the end
  // when the endpoint has none.
  void whitelist_node(std::string_view endpoint, std::string_view node);
  // Removes the node from the endpoint's first entry; the entry stays, also
  // when its list becomes empty. True when the list changed.
  bool unwhitelist_node(std::string_view endpoint, std::string_view node);
  // Removes every entry of the endpoint; true when one was removed.
  bool remove_whitelist(std::string_view endpoint);

  [[nodiscard]] static json::Result<AccessStore> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const AccessStore&, const AccessStore&) = default;
};

// The latest send from a local endpoint to a node.
struct OutboundRow {
  std::string endpoint;
  std::string node;
  std::uint64_t ts_ms = 0;

  [[nodiscard]] static json::Result<OutboundRow> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const OutboundRow&, const OutboundRow&) = default;
};

// At most this many rows remain after any record_outbound.
inline constexpr std::size_t kOutboundRowCap = 512;

struct RecentOutbound {
  std::vector<OutboundRow> rows;  // at most one per (endpoint, node)

  // Notes a send at `now_ms`: drops the rows older than `window_ms`, then
  // refreshes the pair's row in place or appends one; above the cap the rows
  // are sorted by time (stable) and the oldest go.
  void record_outbound(std::string_view endpoint, std::string_view node, std::uint64_t now_ms,
                       std::uint64_t window_ms);
  // Whether the pair has a row no older than `window_ms` at `now_ms` (a row
  // stamped after `now_ms` has age 0). Reads only.
  bool has_recent_outbound(std::string_view endpoint, std::string_view node, std::uint64_t now_ms,
                           std::uint64_t window_ms) const;

  [[nodiscard]] static json::Result<RecentOutbound> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const RecentOutbound&, const RecentOutbound&) = default;
};

AccessStore load_access();
AccessStore load_access_at(const fs::path& path);
StoreLoad<AccessStore> load_access_checked();
StoreLoad<AccessStore> load_access_checked_at(const fs::path& path);
[[nodiscard]] platform::FsResult<> save_access(const AccessStore& store);
[[nodiscard]] platform::FsResult<> save_access_at(const AccessStore& store, const fs::path& path);
// Read-modify-write (jsonfile.hpp's update_json_store): true when it saved.
[[nodiscard]] platform::FsResult<bool> update_access(const StoreChange<AccessStore>& change);
[[nodiscard]] platform::FsResult<bool> update_access_at(const fs::path& path,
                                                        const StoreChange<AccessStore>& change);

RecentOutbound load_recent_outbound();
RecentOutbound load_recent_outbound_at(const fs::path& path);
StoreLoad<RecentOutbound> load_recent_outbound_checked();
StoreLoad<RecentOutbound> load_recent_outbound_checked_at(const fs::path& path);
[[nodiscard]] platform::FsResult<> save_recent_outbound(const RecentOutbound& store);
[[nodiscard]] platform::FsResult<> save_recent_outbound_at(const RecentOutbound& store,
                                                           const fs::path& path);
[[nodiscard]] platform::FsResult<bool> update_recent_outbound(
    const StoreChange<RecentOutbound>& change);
[[nodiscard]] platform::FsResult<bool> update_recent_outbound_at(
    const fs::path& path, const StoreChange<RecentOutbound>& change);

}  // namespace kiv::store

// The stored form of each record: its fields in written order.
namespace kiv::record {

template <>
struct Record<store::AccessEntry> {
  using R = store::AccessEntry;
  static constexpr std::string_view name = "AccessEntry";
  static constexpr auto fields = std::tuple{
      required("endpoint", &R::endpoint),
      defaulted("nodes", &R::nodes),
      defaulted("users", &R::users, when_empty),
  };
};

template <>
struct Record<store::AccessStore> {
  using R = store::AccessStore;
  static constexpr std::string_view name = "AccessStore";
  static constexpr auto fields = std::tuple{defaulted("entries", &R::entries)};
};

template <>
struct Record<store::OutboundRow> {
  using R = store::OutboundRow;
  static constexpr std::string_view name = "OutboundRow";
  static constexpr auto fields =
      std::tuple{required("endpoint", &R::endpoint), required("node", &R::node), required("ts_ms", &R::ts_ms)};
};

template <>
struct Record<store::RecentOutbound> {
  using R = store::RecentOutbound;
  static constexpr std::string_view name = "RecentOutbound";
  static constexpr auto fields = std::tuple{defaulted("rows", &R::rows)};
};

}  // namespace kiv::record
