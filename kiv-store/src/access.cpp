/*
 * Keeps two lists as JSON files: the nodes whitelisted per endpoint, and the recent sends from
 * endpoints to nodes. Both are plain values changed in memory, and a change lasts only once a save
 * or an update writes it. The functions without a path forward to their `_at` forms, which hand
 * reading, writing and locking to the JSON store helpers. Recording a send also prunes and caps
 * the list, so the query has few rows to scan.
 */
#include "kiv/store/access.hpp"

#include <algorithm>

#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

// A send stamped after `now_ms` (a clock that stepped back) counts as just now.
std::uint64_t age_at(std::uint64_t ts_ms, std::uint64_t now_ms) {
  // The comparison guards an unsigned subtraction: with a stamp of 1000 and a clock at 900 the
  // difference would wrap to a huge age, and the row would be pruned as expired.
  return now_ms > ts_ms ? now_ms - ts_ms : 0;
}

// Sorts the rows by time and drops the oldest until the cap holds; of equal
// times the row nearer the front goes first (a stable sort). New rows usually
// arrive in time order, so an ordered list is only trimmed; otherwise the sort
// runs on (time, position) pairs so the rows themselves are moved only once.
void keep_newest(std::vector<OutboundRow>& rows) {
  // Needs more rows than the cap, which `record_outbound` checks before calling; with fewer the
  // unsigned subtraction would wrap.
  const auto excess = static_cast<std::ptrdiff_t>(rows.size() - kOutboundRowCap);
  if (std::ranges::is_sorted(rows, {}, &OutboundRow::ts_ms)) {
    rows.erase(rows.begin(), rows.begin() + excess);
    return;
  }
  // The position breaks ties, so an unstable sort still gives the stable order. Times 5, 3, 5 with
  // one row too many sort to (3,1), (5,0), (5,2); row 1 is dropped and rows 0 and 2 are kept.
  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(rows[i].ts_ms, i);
  std::ranges::sort(order);
  std::vector<OutboundRow> kept;
  kept.reserve(kOutboundRowCap);
  for (auto j = static_cast<std::size_t>(excess); j < order.size(); ++j) {
    kept.push_back(std::move(rows[order[j].second]));
  }
  rows = std::move(kept);
}

// A damaged access list must not read as "every endpoint open" on the load
// after the one that set it aside.
LoadOptions access_load_options() {
  LoadOptions options;
  options.fail_closed = true;
  return options;
}

}  // namespace

// ---- access store ------------------------------------------------------------

json::Result<AccessEntry> AccessEntry::from_json(const json::Json& value) { return json::decode<AccessEntry>(value); }

json::Json AccessEntry::to_json() const { return json::encode(*this); }

json::Result<AccessStore> AccessStore::from_json(const json::Json& value) { return json::decode<AccessStore>(value); }

json::Json AccessStore::to_json() const { return json::encode(*this); }

// Null means the endpoint has no entry, which differs from an entry whose node list is empty. The
// pointer goes into `entries`, so adding or removing an entry can leave it dangling.
const AccessEntry* AccessStore::whitelist_for(std::string_view endpoint) const {
  auto it = std::ranges::find(entries, endpoint, &AccessEntry::endpoint);
  return it == entries.end() ? nullptr : &*it;
}

void AccessStore::whitelist_node(std::string_view endpoint, std::string_view node) {
  auto it = std::ranges::find(entries, endpoint, &AccessEntry::endpoint);
  if (it == entries.end()) {
    entries.push_back(AccessEntry{std::string(endpoint), {std::string(node)}, {}});
    return;
  }
  // Adding a node twice leaves one copy.
  if (std::ranges::find(it->nodes, node) == it->nodes.end()) it->nodes.emplace_back(node);
}

// The entry stays when its last node goes, so `whitelist_for` then finds an empty list rather than
// null; dropping the entry itself takes `remove_whitelist`.
bool AccessStore::unwhitelist_node(std::string_view endpoint, std::string_view node) {
  auto it = std::ranges::find(entries, endpoint, &AccessEntry::endpoint);
  if (it == entries.end()) return false;
  return std::erase(it->nodes, node) > 0;
}

// Erases every entry of the endpoint, not just the first, so a repeated entry read from a file
// cannot take effect once the first is gone.
bool AccessStore::remove_whitelist(std::string_view endpoint) {
  return std::erase_if(entries, [&](const AccessEntry& e) { return e.endpoint == endpoint; }) > 0;
}

AccessStore load_access() { return load_access_at(access_json_path()); }
// Drops the load's damage state; a caller that must tell a damaged file from an empty one needs
// the checked form.
AccessStore load_access_at(const fs::path& path) { return load_access_checked_at(path).store; }
StoreLoad<AccessStore> load_access_checked() { return load_access_checked_at(access_json_path()); }
StoreLoad<AccessStore> load_access_checked_at(const fs::path& path) {
  return load_json_store_checked<AccessStore>(path, AccessStore{}, access_load_options());
}

platform::FsResult<> save_access(const AccessStore& store) {
  return save_access_at(store, access_json_path());
}
// Writes the caller's whole store, so a change another process saved since the load is lost;
// `update_access_at` reads and writes under one lock instead.
platform::FsResult<> save_access_at(const AccessStore& store, const fs::path& path) {
  return save_json_store(path, store, JsonLayout::pretty);
}

platform::FsResult<bool> update_access(const StoreChange<AccessStore>& change) {
  return update_access_at(access_json_path(), change);
}
platform::FsResult<bool> update_access_at(const fs::path& path,
                                          const StoreChange<AccessStore>& change) {
  // Passes the same fail-closed options as the checked load, so both read a damaged list by one
  // rule.
  return update_json_store<AccessStore>(path, JsonLayout::pretty, change, access_load_options());
}

// ---- recent outbound rows ---------------------------------------------------------

json::Result<OutboundRow> OutboundRow::from_json(const json::Json& value) { return json::decode<OutboundRow>(value); }

json::Json OutboundRow::to_json() const { return json::encode(*this); }

json::Result<RecentOutbound> RecentOutbound::from_json(const json::Json& value) { return json::decode<RecentOutbound>(value); }

json::Json RecentOutbound::to_json() const { return json::encode(*this); }

void RecentOutbound::record_outbound(std::string_view endpoint, std::string_view node,
                                     std::uint64_t now_ms, std::uint64_t window_ms) {
  // Prunes rows of all endpoints by this call's window. A row exactly at the limit stays, matching
  // `has_recent_outbound`: at 5000 with a window of 1000, a stamp of 4000 stays and 3999 goes.
  std::erase_if(rows, [&](const OutboundRow& r) { return age_at(r.ts_ms, now_ms) > window_ms; });
  auto it = std::ranges::find_if(
      rows, [&](const OutboundRow& r) { return r.endpoint == endpoint && r.node == node; });
  if (it != rows.end()) {
    // Refreshing in place keeps one row per pair but can break time order: stamps 10, 20 become
    // 30, 20. This is why `keep_newest` cannot rely on sorted rows.
    it->ts_ms = now_ms;
  } else {
    rows.push_back(OutboundRow{std::string(endpoint), std::string(node), now_ms});
  }
  if (rows.size() > kOutboundRowCap) keep_newest(rows);
}

bool RecentOutbound::has_recent_outbound(std::string_view endpoint, std::string_view node,
                                         std::uint64_t now_ms, std::uint64_t window_ms) const {
  // Checks the age again because rows are pruned only when a send is recorded, so expired ones may
  // still be listed.
  return std::ranges::any_of(rows, [&](const OutboundRow& r) {
    return r.endpoint == endpoint && r.node == node && age_at(r.ts_ms, now_ms) <= window_ms;
  });
}

RecentOutbound load_recent_outbound() { return load_recent_outbound_at(recent_outbound_path()); }
RecentOutbound load_recent_outbound_at(const fs::path& path) {
  return load_recent_outbound_checked_at(path).store;
}
StoreLoad<RecentOutbound> load_recent_outbound_checked() {
  return load_recent_outbound_checked_at(recent_outbound_path());
}
StoreLoad<RecentOutbound> load_recent_outbound_checked_at(const fs::path& path) {
  return load_json_store_checked<RecentOutbound>(path);
}

platform::FsResult<> save_recent_outbound(const RecentOutbound& store) {
  return save_recent_outbound_at(store, recent_outbound_path());
}
platform::FsResult<> save_recent_outbound_at(const RecentOutbound& store, const fs::path& path) {
  return save_json_store(path, store, JsonLayout::compact);
}

platform::FsResult<bool> update_recent_outbound(const StoreChange<RecentOutbound>& change) {
  return update_recent_outbound_at(recent_outbound_path(), change);
}
platform::FsResult<bool> update_recent_outbound_at(const fs::path& path,
                                                   const StoreChange<RecentOutbound>& change) {
  return update_json_store<RecentOutbound>(path, JsonLayout::compact, change);
}

}  // namespace kiv::store
