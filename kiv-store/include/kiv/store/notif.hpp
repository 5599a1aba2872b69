// The notification store: the notifications raised on this node and those
// replicated to it by its peers, one row each in the table `notifs` of an
// SQLite database (the node's is `identity/notifs.db`).
//
// A notification's content (subnet, kind, from_id, body, created_ms) is fixed
// when it is minted; its state is three marks that only move one way:
// `dismissed` is set once, `seen` only grows, `last_surfaced_ms` only rises.
// Rows received from peers merge by or, union and maximum, so the copies on
// all nodes converge whatever order the changes arrive in, and replaying a
// row changes nothing.
//
// A `NotifStore` is one open connection, used by one thread at a time;
// components on other threads or in other processes open stores of their own
// on the same file. Read-modify-write steps (`mark_seen`, `merge_notif_row`)
// run inside BEGIN IMMEDIATE, so concurrent writers never lose each other's
// additions. The store never interprets kind, from_id or body, and uses the
// subnet only to filter listings.
//
// Times are kept in SQLite's signed 64-bit integers, which SQL compares as
// signed, so a time at or above 2^63 ms is refused wherever it comes in: a
// received row's JSON does not read, a store call fails with `invalid_value`
// before writing, and a negative stored value fails the read. Text that is
// not valid UTF-8 is refused the same way (it would come out of the feed
// changed).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/json.hpp"
#include "kiv/store/db.hpp"
#include "kiv/store/epoch.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

struct NotifRow {
  std::string notif_id;  // minting node's id, ":", its epoch in decimal
  std::string subnet;
  std::string kind;
  std::string from_id;
  std::string body;
  std::uint64_t created_ms = 0;
  bool dismissed = false;
  std::set<std::string> seen;  // endpoint ids it was shown to, ascending byte order
  std::uint64_t last_surfaced_ms = 0;  // 0 for never

  // The nine members in field order, all always written; `seen` as an array
  // in ascending order.
  json::Json to_json() const;
  // Keys in any order, unknown keys ignored, all nine required; the array of
  // the nine values in field order is accepted too. Repeated `seen` entries
  // collapse into one. A time at or above 2^63 ms is an invalid value.
  static json::Result<NotifRow> from_json(const json::Json& value);

  friend bool operator==(const NotifRow&, const NotifRow&) = default;
};

// Diagnostic form: the type name with every field name and value.
std::ostream& operator<<(std::ostream& out, const NotifRow& row);

// The outcome of merging one received row.
enum class NotifMerge {
  Inserted,   // no row had the id: stored as received
  Joined,     // a row had the id and it changed
  Unchanged,  // the received row added nothing; nothing was written
};

std::string_view to_string(NotifMerge merge);
std::ostream& operator<<(std::ostream& out, NotifMerge merge);

class NotifStore {
 public:
  explicit NotifStore(DbConnection conn) : conn_(std::move(conn)) {}
  DbConnection& connection() { return conn_; }

 private:
  DbConnection conn_;
};

// Opens (creating the folder chain and the file when missing) and configures
// the database, and makes sure the table exists.
[[nodiscard]] DbResult<NotifStore> open_notifs_db(const fs::path& path);
// open_notifs_db on the node's identity/notifs.db.
[[nodiscard]] DbResult<NotifStore> open_node_notifs();

// Advances the node epoch (`bump_epoch`; its failure is an io error and
// nothing is inserted), then mints a row "<node_id>:<new epoch>" created now,
// undismissed, unseen and never surfaced, and inserts it. The epoch stays
// advanced when the insert fails, so the id is never handed out again.
[[nodiscard]] DbResult<NotifRow> create_notif(NotifStore& store, std::string_view node_id,
                                              EpochCounter& epoch,
                                              std::string_view subnet, std::string_view kind,
                                              std::string_view from_id, std::string_view body);

// Stores a whole row; an id already stored fails with SQLite's constraint error.
[[nodiscard]] DbResult<> insert_notif_row(NotifStore& store, const NotifRow& row);

[[nodiscard]] DbResult<std::optional<NotifRow>> get_notif(NotifStore& store,
                                                          std::string_view notif_id);

// The subnet's undismissed rows, by created_ms then notif_id (as text).
[[nodiscard]] DbResult<std::vector<NotifRow>> list_undismissed(NotifStore& store,
                                                               std::string_view subnet);
// All of the subnet's rows, in the same order.
[[nodiscard]] DbResult<std::vector<NotifRow>> list(NotifStore& store, std::string_view subnet);

// Raises last_surfaced_ms to `at_ms`; false when no row has the id or it is
// already at or past that time.
[[nodiscard]] DbResult<bool> mark_surfaced(NotifStore& store, std::string_view notif_id,
                                           std::uint64_t at_ms);
// True only for the call that dismissed the row.
[[nodiscard]] DbResult<bool> dismiss_notif(NotifStore& store, std::string_view notif_id);
// True when the endpoint was added to `seen`.
[[nodiscard]] DbResult<bool> mark_seen(NotifStore& store, std::string_view notif_id,
                                       std::string_view endpoint_id);

// Merges a row received from a peer: inserted whole when the id is new, else
// dismissed = or, seen = union, last_surfaced_ms = max; the content fields of
// a stored row never change.
[[nodiscard]] DbResult<NotifMerge> merge_notif_row(NotifStore& store, const NotifRow& received);

}  // namespace kiv::store
