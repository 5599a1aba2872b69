/*
 * Keeps notifications in an SQLite table and joins the copies of a row that come from other nodes.
 * A row starts in create_notif or arrives as JSON through from_json and merge_notif_row, and both
 * ways end in insert_notif_row when the id is new. Afterwards only three values change, each in
 * one direction: dismissed turns on, seen gains ids, and last_surfaced_ms rises. That is what lets
 * copies be joined in whatever order they arrive. Changes that depend on the stored set run in an
 * immediate transaction, while the simple ones carry their condition in the SQL.
 */
#include "kiv/store/notif.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/text.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

namespace {

// The id is the primary key because merging finds the local copy of a received row by it alone.
// `seen` holds a JSON array as text, and IF NOT EXISTS lets the statement run on every open.
constexpr std::string_view kNotifsTable =
    "CREATE TABLE IF NOT EXISTS notifs (\n"
    "notif_id TEXT PRIMARY KEY,\n"
    "subnet TEXT NOT NULL,\n"
    "kind TEXT NOT NULL,\n"
    "from_id TEXT NOT NULL,\n"
    "body TEXT NOT NULL,\n"
    "created_ms INTEGER NOT NULL,\n"
    "dismissed INTEGER NOT NULL DEFAULT 0,\n"
    "seen TEXT NOT NULL DEFAULT '[]',\n"
    "last_surfaced_ms INTEGER NOT NULL DEFAULT 0\n"
    ")";

// There is no conflict clause, so a second row with the same id fails instead of replacing the
// first. merge_notif_row therefore looks the id up before inserting.
constexpr std::string_view kInsert =
    "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, "
    "dismissed, seen, last_surfaced_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// read_notif_row takes columns by position, so the three selects must keep this same column order.
constexpr std::string_view kSelectById =
    "SELECT notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms"
    " FROM notifs WHERE notif_id = ?1";
// Rows of the same millisecond are ordered by id, compared as text: "n1:10" comes before "n1:9".
constexpr std::string_view kSelectUndismissed =
    "SELECT notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms"
    " FROM notifs WHERE subnet = ?1 AND dismissed = 0 ORDER BY created_ms ASC, notif_id ASC";
constexpr std::string_view kSelectAll =
    "SELECT notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms"
    " FROM notifs WHERE subnet = ?1 ORDER BY created_ms ASC, notif_id ASC";
// The condition lets the time only move forward: with 500 stored, a call with 400 or 500 changes
// no row.
constexpr std::string_view kMarkSurfaced =
    "UPDATE notifs SET last_surfaced_ms = ?2 WHERE notif_id = ?1 AND last_surfaced_ms < ?2";
constexpr std::string_view kDismiss =
    "UPDATE notifs SET dismissed = 1 WHERE notif_id = ?1 AND dismissed = 0";
// This one has no guard of its own, because mark_seen has already checked, in the same
// transaction, that the set grew.
constexpr std::string_view kSetSeen = "UPDATE notifs SET seen = ?2 WHERE notif_id = ?1";
// Writes just the values that can change. The subnet, kind, sender, body and creation time keep
// what was first stored.
constexpr std::string_view kMerge =
    "UPDATE notifs SET dismissed = ?2, seen = ?3, last_surfaced_ms = ?4 WHERE notif_id = ?1";

// Times are stored as SQLite's signed 64-bit integer, which SQL compares as
// signed: a time at or above 2^63 would sort below every real one, so
// "last_surfaced_ms < ?2" and the unsigned maximum of a merge would disagree
// and two nodes' copies of a row would flip-flop instead of converging. Such
// a time is refused wherever it comes in (a received row, a store call), and
// a negative stored value is refused when read.
constexpr auto kMaxTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::string_view kTimeRange = "a time in ms below 2^63";

// The largest time accepted is 9223372036854775807. One more would turn negative in the cast, so
// it becomes an error that names the field.
DbResult<std::int64_t> to_sql_time(std::uint64_t ms, std::string_view field) {
  if (ms > kMaxTime) {
    return std::unexpected(DbError{DbError::Kind::invalid_value, 0,
                                   fmt::format("{} {} is not {}", field, ms, kTimeRange)});
  }
  return static_cast<std::int64_t>(ms);
}

// Cast without the check, a stored -1 would read as 18446744073709551615 and win the maximum in
// each later merge.
DbResult<std::uint64_t> from_sql_time(const DbStatement& stmt, int index) {
  auto value = stmt.column_int(index);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value < 0) {
    return std::unexpected(
        DbError{DbError::Kind::invalid_value, 0,
                fmt::format("invalid column value {} at index {}, expected {}", *value, index,
                            kTimeRange)});
  }
  return static_cast<std::uint64_t>(*value);
}

// Texts go into the table as they are and out again in every node's feed; a
// text that is not UTF-8 would come out changed, so it never goes in.
DbResult<> check_text(std::string_view field, std::string_view value) {
  if (text::is_valid_utf8(value)) return {};
  return std::unexpected(
      DbError{DbError::Kind::invalid_value, 0, fmt::format("{} is not valid UTF-8", field)});
}

// Binds a time as the signed integer SQL compares.
DbResult<> bind_time(DbStatement& stmt, int index, std::uint64_t ms, std::string_view field) {
  auto value = to_sql_time(ms, field);
  if (!value) return std::unexpected(std::move(value.error()));
  return stmt.bind(index, *value);
}

// A std::set iterates in sorted order, so equal sets give equal text: adding "b" and then "a"
// still yields ["a","b"].
json::Json seen_json(const std::set<std::string>& seen) {
  json::Json out = json::Json::array();
  for (const auto& id : seen) out.push_back(id);
  return out;
}

std::string seen_text(const std::set<std::string>& seen) {
  return json::to_compact(seen_json(seen));
}

// A column that is not a JSON array of strings reads as the empty set.
std::set<std::string> parse_seen(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::keep_last);
  if (!parsed || !parsed->is_array()) return {};
  std::set<std::string> out;
  for (const auto& item : *parsed) {
    // One item of another type drops the ids gathered so far: ["a", 1] reads as empty, not as "a"
    // alone. The rest of the row stays readable.
    if (!item.is_string()) return {};
    out.insert(item.get<std::string>());
  }
  return out;
}

// The statement must stand on a row, meaning its last step returned true. The first column that
// fails ends the read, and no partly filled row is returned.
DbResult<NotifRow> read_notif_row(const DbStatement& stmt) {
  NotifRow row;
  // The targets stand in column order, so one index picks both the column and the member it fills.
  std::string* texts[] = {&row.notif_id, &row.subnet, &row.kind, &row.from_id, &row.body};
  for (int i = 0; i < 5; ++i) {
    auto text = stmt.column_text(i);
    if (!text) return std::unexpected(std::move(text.error()));
    *texts[i] = std::move(*text);
  }
  auto created = from_sql_time(stmt, 5);
  if (!created) return std::unexpected(std::move(created.error()));
  auto dismissed = stmt.column_int(6);
  if (!dismissed) return std::unexpected(std::move(dismissed.error()));
  auto seen = stmt.column_text(7);
  if (!seen) return std::unexpected(std::move(seen.error()));
  auto surfaced = from_sql_time(stmt, 8);
  if (!surfaced) return std::unexpected(std::move(surfaced.error()));
  row.created_ms = *created;
  row.dismissed = *dismissed != 0;
  row.seen = parse_seen(*seen);
  row.last_surfaced_ms = *surfaced;
  return row;
}

// `sql` must be a select over the nine columns whose only parameter is ?1. An error on a later row
// discards the rows already read.
DbResult<std::vector<NotifRow>> select_notifs(NotifStore& store, std::string_view sql,
                                              std::string_view param) {
  auto stmt = store.connection().prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, param); !b) return std::unexpected(std::move(b.error()));
  std::vector<NotifRow> rows;
  for (;;) {
    // A step has three outcomes: an error, false when the rows are used up, or true with a row to
    // read.
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    auto row = read_notif_row(*stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// Runs one guarded update binding the id as ?1; true when a row changed.
template <class BindRest>
DbResult<bool> guarded_update(DbConnection& conn, std::string_view sql, std::string_view notif_id,
                              BindRest bind_rest) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, notif_id); !b) return std::unexpected(std::move(b.error()));
  // The caller's function binds ?2 and up. A statement with no further parameters passes one that
  // just reports success.
  if (auto b = bind_rest(*stmt); !b) return std::unexpected(std::move(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  // The connection counts changes for its latest statement, so this must be read right after the
  // run. Zero means that the id is unknown or the guard did not match.
  return conn.changes() > 0;
}

}  // namespace

// ---- the row and its JSON form ------------------------------------------------------

json::Json NotifRow::to_json() const {
  // The member names must stay the same as those from_json requires, since other nodes read this
  // form.
  json::Json out = json::Json::object();
  out["notif_id"] = notif_id;
  out["subnet"] = subnet;
  out["kind"] = kind;
  out["from_id"] = from_id;
  out["body"] = body;
  out["created_ms"] = created_ms;
  out["dismissed"] = dismissed;
  out["seen"] = seen_json(seen);
  out["last_surfaced_ms"] = last_surfaced_ms;
  return out;
}

// Failures are recorded in `f` while the fields are read, and finish at the end returns either the
// row or the failure. The code in between therefore runs even after a field has failed.
json::Result<NotifRow> NotifRow::from_json(const json::Json& value) {
  auto f = json::Fields::open(value, "struct NotifRow",
                              {"notif_id", "subnet", "kind", "from_id", "body", "created_ms",
                               "dismissed", "seen", "last_surfaced_ms"});
  if (!f) return std::unexpected(f.error());
  NotifRow row;
  std::vector<std::string> seen;
  f->required(row.notif_id, "notif_id");
  f->required(row.subnet, "subnet");
  f->required(row.kind, "kind");
  f->required(row.from_id, "from_id");
  f->required(row.body, "body");
  f->required(row.created_ms, "created_ms");
  f->required(row.dismissed, "dismissed");
  f->required(seen, "seen");
  f->required(row.last_surfaced_ms, "last_surfaced_ms");
  for (const auto& [name, ms] : {std::pair{"created_ms", row.created_ms},
                                 std::pair{"last_surfaced_ms", row.last_surfaced_ms}}) {
    // The range is tested only while nothing has failed. A missing field would otherwise leave
    // find with nothing to dereference.
    if (!f->failed() && ms > kMaxTime) f->fail(json::invalid_value(*f->find(name), kTimeRange));
  }
  // Repeated ids collapse here: ["a", "a", "b"] becomes a set of two.
  row.seen.insert(std::make_move_iterator(seen.begin()), std::make_move_iterator(seen.end()));
  return f->finish(std::move(row));
}

// Texts are quoted, so a comma or brace inside a body cannot be mistaken for the end of a field.
// The ids in `seen` come out in the order of the set.
std::ostream& operator<<(std::ostream& out, const NotifRow& row) {
  out << "NotifRow { notif_id: " << text::debug_quote(row.notif_id)
      << ", subnet: " << text::debug_quote(row.subnet)
      << ", kind: " << text::debug_quote(row.kind)
      << ", from_id: " << text::debug_quote(row.from_id)
      << ", body: " << text::debug_quote(row.body) << ", created_ms: " << row.created_ms
      << ", dismissed: " << (row.dismissed ? "true" : "false") << ", seen: {";
  bool first = true;
  for (const auto& id : row.seen) {
    out << (first ? "" : ", ") << text::debug_quote(id);
    first = false;
  }
  return out << "}, last_surfaced_ms: " << row.last_surfaced_ms << " }";
}

std::string_view to_string(NotifMerge merge) {
  switch (merge) {
    case NotifMerge::Inserted: return "Inserted";
    case NotifMerge::Joined: return "Joined";
    case NotifMerge::Unchanged: return "Unchanged";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, NotifMerge merge) { return out << to_string(merge); }

// ---- the store ----------------------------------------------------------------------

DbResult<NotifStore> open_notifs_db(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // An error while checking counts as "not a directory", so creation is tried and its own error
    // is the one reported.
    if (!fs::is_directory(path.parent_path(), ec)) {
      if (auto made = platform::create_dir_all(path.parent_path(), kPrivateDirMode); !made) {
        return std::unexpected(db_io_error(made.error()));
      }
    }
  }
  auto conn = open_configured(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The table exists before a NotifStore is handed out, so the other functions can prepare their
  // statements without checking for it.
  if (auto t = conn->execute(kNotifsTable); !t) return std::unexpected(std::move(t.error()));
  return NotifStore(std::move(*conn));
}

DbResult<NotifStore> open_node_notifs() { return open_notifs_db(notifs_db_path()); }

DbResult<NotifRow> create_notif(NotifStore& store, std::string_view node_id,
                                EpochCounter& epoch_counter, std::string_view subnet,
                                std::string_view kind, std::string_view from_id,
                                std::string_view body) {
  // The counter moves before the row is written, so a failed insert leaves a gap in the numbers
  // rather than a number to use twice.
  auto epoch = bump_epoch(epoch_counter);
  if (!epoch) return std::unexpected(db_io_error(epoch.error()));
  NotifRow row;
  // Node "n1" at epoch 42 gives "n1:42". The node part keeps ids apart between nodes whose
  // counters reach the same number.
  row.notif_id = std::string(node_id) + ":" + std::to_string(*epoch);
  row.subnet = subnet;
  row.kind = kind;
  row.from_id = from_id;
  row.body = body;
  row.created_ms = platform::now_ms();
  if (auto inserted = insert_notif_row(store, row); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return row;
}

DbResult<> insert_notif_row(NotifStore& store, const NotifRow& row) {
  auto stmt = store.connection().prepare(kInsert);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"notif_id", row.notif_id}, {"subnet", row.subnet}, {"kind", row.kind},
      {"from_id", row.from_id},   {"body", row.body}};
  // The checks come before the first bind, and the error names the field at fault.
  for (const auto& [field, value] : texts) {
    if (auto ok = check_text(field, value); !ok) return ok;
  }
  for (const auto& id : row.seen) {
    if (auto ok = check_text("seen", id); !ok) return ok;
  }
  for (int i = 0; i < 5; ++i) {
    // SQLite numbers parameters from 1 but columns from 0, hence the shift: the body, at index 4
    // here, is bound as ?5.
    if (auto b = stmt->bind(i + 1, texts[i].second); !b) return b;
  }
  if (auto b = bind_time(*stmt, 6, row.created_ms, "created_ms"); !b) return b;
  if (auto b = stmt->bind(7, std::int64_t{row.dismissed ? 1 : 0}); !b) return b;
  if (auto b = stmt->bind(8, seen_text(row.seen)); !b) return b;
  if (auto b = bind_time(*stmt, 9, row.last_surfaced_ms, "last_surfaced_ms"); !b) return b;
  return stmt->run();
}

// An unknown id is not an error: it gives an empty optional inside a successful result.
DbResult<std::optional<NotifRow>> get_notif(NotifStore& store, std::string_view notif_id) {
  auto stmt = store.connection().prepare(kSelectById);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, notif_id); !b) return std::unexpected(std::move(b.error()));
  // One step is enough, because the primary key allows at most one match.
  auto more = stmt->step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<NotifRow>{};
  auto row = read_notif_row(*stmt);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<NotifRow>(std::move(*row));
}

DbResult<std::vector<NotifRow>> list_undismissed(NotifStore& store, std::string_view subnet) {
  return select_notifs(store, kSelectUndismissed, subnet);
}

DbResult<std::vector<NotifRow>> list(NotifStore& store, std::string_view subnet) {
  return select_notifs(store, kSelectAll, subnet);
}

// True means the stored time moved forward. False covers an unknown id as well as a time that is
// not later than the stored one.
DbResult<bool> mark_surfaced(NotifStore& store, std::string_view notif_id, std::uint64_t at_ms) {
  return guarded_update(store.connection(), kMarkSurfaced, notif_id,
                        [&](DbStatement& s) { return bind_time(s, 2, at_ms, "last_surfaced_ms"); });
}

// False means the row was already dismissed or does not exist; the two are not told apart.
DbResult<bool> dismiss_notif(NotifStore& store, std::string_view notif_id) {
  return guarded_update(store.connection(), kDismiss, notif_id,
                        [](DbStatement&) { return DbResult<>{}; });
}

DbResult<bool> mark_seen(NotifStore& store, std::string_view notif_id,
                         std::string_view endpoint_id) {
  if (auto ok = check_text("seen", endpoint_id); !ok) return std::unexpected(ok.error());
  // The column is rewritten whole, so reading and writing must be one unit. If two writers both
  // read {"a"} and added "b" and "c" separately, the later write would drop the other's id. An
  // immediate transaction takes SQLite's write lock before the read.
  return in_immediate_transaction(store.connection(), [&](DbConnection&) -> DbResult<bool> {
    auto stored = get_notif(store, notif_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return false;
    auto& seen = (*stored)->seen;
    // An id already in the set ends the call without a write.
    if (!seen.insert(std::string(endpoint_id)).second) return false;
    return guarded_update(store.connection(), kSetSeen, notif_id,
                          [&](DbStatement& s) { return s.bind(2, seen_text(seen)); });
  });
}

DbResult<NotifMerge> merge_notif_row(NotifStore& store, const NotifRow& received) {
  // A join writes these ids without passing through insert_notif_row, so they are checked here.
  // The other received texts are stored only on insertion, which checks them itself.
  for (const auto& id : received.seen) {
    if (auto ok = check_text("seen", id); !ok) return std::unexpected(ok.error());
  }
  return in_immediate_transaction(store.connection(), [&](DbConnection&) -> DbResult<NotifMerge> {
    auto stored = get_notif(store, received.notif_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) {
      if (auto inserted = insert_notif_row(store, received); !inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
      return NotifMerge::Inserted;
    }
    const NotifRow& row = **stored;
    // Or, union and maximum give the same result in any order and however often they repeat.
    // Stored (false, {"a"}, 100) joined with received (true, {"b"}, 50) gives (true, {"a", "b"},
    // 100).
    bool dismissed = row.dismissed || received.dismissed;
    std::set<std::string> seen = row.seen;
    seen.insert(received.seen.begin(), received.seen.end());
    std::uint64_t surfaced = std::max(row.last_surfaced_ms, received.last_surfaced_ms);
    // Receiving the same copy again ends here, with no write and an answer the caller can tell
    // from a real change.
    if (dismissed == row.dismissed && seen == row.seen && surfaced == row.last_surfaced_ms) {
      return NotifMerge::Unchanged;
    }
    auto updated = guarded_update(store.connection(), kMerge, received.notif_id,
                                  [&](DbStatement& s) -> DbResult<> {
                                    if (auto b = s.bind(2, std::int64_t{dismissed ? 1 : 0}); !b)
                                      return b;
                                    if (auto b = s.bind(3, seen_text(seen)); !b) return b;
                                    return bind_time(s, 4, surfaced, "last_surfaced_ms");
                                  });
    // Only failure is checked, not whether a row changed: the row was read in this same
    // transaction, so the update finds it.
    if (!updated) return std::unexpected(std::move(updated.error()));
    return NotifMerge::Joined;
  });
}

}  // namespace kiv::store
