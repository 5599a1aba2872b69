/*
 * Queues messages for a folder in an SQLite file. Each operation opens the database through
 * open_spool, which also brings the tables up to date, so no connection outlives a call.
 * spool_enqueue adds a row and then touches a marker file; the drains list the pending rows and
 * mark them delivered in one step, while peek_spool leaves them pending until ack_spooled is given
 * their ids. Delivery only sets a flag: rows are deleted solely by the purge of expired messages.
 */
#include "kiv/store/spool.hpp"

#include <optional>
#include <system_error>

#include "kiv/platform/time.hpp"

namespace kiv::store {

namespace {

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted row, so an id obtained from a peek
// cannot come to mean a later message before it is acknowledged. A ttl_seconds of 0 means the row
// does not expire.
constexpr std::string_view kMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "from_id TEXT NOT NULL,\n"
    "body TEXT NOT NULL,\n"
    "created_at INTEGER NOT NULL,\n"
    "ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "delivered INTEGER NOT NULL DEFAULT 0,\n"
    "deferred INTEGER NOT NULL DEFAULT 0\n"
    ")";
constexpr std::string_view kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kWanSeenTable =
    "CREATE TABLE IF NOT EXISTS wan_seen (\n"
    "op_id TEXT PRIMARY KEY,\n"
    "at_ms INTEGER NOT NULL\n"
    ")";

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
// The comparison is strict, so a message lives through its last second: created at 100 with a ttl
// of 50, it is kept at 150 and deleted at 151. Delivered rows are purged by the same rule.
constexpr std::string_view kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// Ascending ids hand messages out in the order they were inserted.
constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectUndeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kSelectPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// The expiry condition is the exact opposite of the one in kPurge, so the count leaves out expired
// rows without deleting them. Deferred rows are left out too, so it can be lower than the number
// of messages a peek lists.
constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 "
    "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// Compares against the current time in whole seconds, the unit in which spool_enqueue stores
// created_at.
DbResult<> purge_expired(DbConnection& conn) {
  auto stmt = conn.prepare(kPurge);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, now_unix_secs()); !b) return b;
  return stmt->run();
}

void touch_has_messages(const fs::path& folder) {
  // Created (private, like every file of the perch), or emptied when it
  // exists; a failure only loses the hint.
  (void)platform::File::create_or_truncate(folder / kHasMessagesMarker, kPrivateFileMode);
}

// Marks each id delivered with its own statement; the caller holds the
// transaction that makes the marks land together.
DbResult<> mark_delivered(DbConnection& conn, std::span<const std::int64_t> ids) {
  auto stmt = conn.prepare(kMarkDelivered);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (std::int64_t id : ids) {
    // The statement is prepared once and reused; SQLite refuses new bindings on a statement that
    // has been stepped and not reset.
    stmt->reset();
    if (auto b = stmt->bind(1, id); !b) return b;
    // An id that matches no row updates nothing and is not an error, so repeated or outdated ids
    // do no harm.
    if (auto r = stmt->run(); !r) return r;
  }
  return {};
}

// Reads the rows of a drain or peek query. A row whose columns do not have
// the expected types is left out (it stays pending); a failure while stepping
// ends the list there.
template <class Row, class ReadRow>
DbResult<std::vector<Row>> read_rows(DbConnection& conn, std::string_view sql, ReadRow read_row) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<Row> rows;
  for (;;) {
    auto more = stmt->step();
    // A failed step and the normal end of the rows both leave the loop, so callers get the rows
    // read so far as a success. Only a failure to prepare is returned as an error.
    if (!more || !*more) break;
    if (auto row = read_row(*stmt)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<SpooledMessage> read_spooled(const DbStatement& stmt) {
  auto id = stmt.column_int(0);
  auto from = stmt.column_text(1);
  auto body = stmt.column_text(2);
  // The columns are checked before any is dereferenced, and the indexes follow the column order of
  // the two drain queries.
  if (!id || !from || !body) return std::nullopt;
  return SpooledMessage{*id, std::move(*from), std::move(*body)};
}

std::optional<PeekedMessage> read_peeked(const DbStatement& stmt) {
  auto id = stmt.column_int(0);
  auto from = stmt.column_text(1);
  auto body = stmt.column_text(2);
  auto created = stmt.column_int(3);
  // Needs a fourth column, created_at, which only kSelectPeek supplies.
  if (!id || !from || !body || !created) return std::nullopt;
  return PeekedMessage{*id, std::move(*from), std::move(*body), *created};
}

DbResult<std::vector<SpooledMessage>> drain_spool_with(const fs::path& folder,
                                                       bool only_undeferred) {
  auto conn = open_spool(folder);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Listing and marking share one write transaction: a concurrent drain
  // waits for it and then sees the rows as delivered, and a failure while
  // marking rolls every mark back, so no message is lost or handed out twice.
  return in_immediate_transaction(
      *conn, [&](DbConnection& c) -> DbResult<std::vector<SpooledMessage>> {
        // Purging comes first, so an expired message is not handed out by this drain.
        if (auto purged = purge_expired(c); !purged) {
          return std::unexpected(std::move(purged.error()));
        }
        auto rows = read_rows<SpooledMessage>(
            c, only_undeferred ? kSelectUndeferred : kSelectPending, read_spooled);
        if (!rows) return rows;
        std::vector<std::int64_t> ids;
        ids.reserve(rows->size());
        // The ids come from the rows that were actually read, not from a second WHERE clause; that
        // is how a row skipped by read_spooled avoids being marked.
        for (const auto& m : *rows) ids.push_back(m.id);
        if (auto marked = mark_delivered(c, ids); !marked) {
          return std::unexpected(std::move(marked.error()));
        }
        return rows;
      });
}

}  // namespace

// Drops the milliseconds: 1999 ms gives 1.
std::int64_t now_unix_secs() { return static_cast<std::int64_t>(platform::now_ms() / 1000); }

DbResult<DbConnection> open_spool(const fs::path& folder) {
  std::error_code ec;
  // An error while checking also counts as "not a directory", and create_dir_all then decides
  // whether the folder can be used.
  if (!fs::is_directory(folder, ec)) {
    if (auto made = platform::create_dir_all(folder, kPrivateDirMode); !made) {
      return std::unexpected(db_io_error(made.error()));
    }
  }
  auto conn = open_configured(folder / kSpoolFileName);
  if (!conn) return conn;
  // The table has to exist before the ALTER statements below can add columns to it. On an existing
  // file this changes nothing.
  if (auto t = conn->execute(kMessagesTable); !t) return std::unexpected(std::move(t.error()));
  // Files from before these columns gain them; on newer files these fail as
  // duplicates, which is expected.
  (void)conn->execute(kAddDelivered);
  (void)conn->execute(kAddDeferred);
  if (auto t = conn->execute(kWanSeenTable); !t) return std::unexpected(std::move(t.error()));
  return conn;
}

DbResult<> spool_enqueue(const fs::path& folder, std::string_view from_id, std::string_view body) {
  auto conn = open_spool(folder);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = conn->prepare(kInsert);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, from_id); !b) return b;
  if (auto b = stmt->bind(2, body); !b) return b;
  if (auto b = stmt->bind(3, now_unix_secs()); !b) return b;
  // Queued with a ttl of 0, so the purge leaves these messages alone however long they wait.
  if (auto b = stmt->bind(4, std::int64_t{0}); !b) return b;
  if (auto r = stmt->run(); !r) return r;
  // Touched only after the insert has succeeded, so whoever reacts to the marker can already find
  // the row.
  touch_has_messages(folder);
  return {};
}

DbResult<std::vector<SpooledMessage>> drain_spool(const fs::path& folder) {
  // Takes deferred messages along with the others; drain_spool_undeferred leaves them pending.
  return drain_spool_with(folder, false);
}

DbResult<std::vector<SpooledMessage>> drain_spool_undeferred(const fs::path& folder) {
  return drain_spool_with(folder, true);
}

// Returns deferred messages as well. The rows stay pending, so a second peek returns them again
// until they are acknowledged or drained.
DbResult<std::vector<PeekedMessage>> peek_spool(const fs::path& folder) {
  auto conn = open_spool(folder);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto purged = purge_expired(*conn); !purged) {
    return std::unexpected(std::move(purged.error()));
  }
  return read_rows<PeekedMessage>(*conn, kSelectPeek, read_peeked);
}

DbResult<> ack_spooled(const fs::path& folder, std::span<const std::int64_t> ids) {
  // Returning before open_spool means an empty acknowledgement does not create the folder or the
  // database.
  if (ids.empty()) return {};
  auto conn = open_spool(folder);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // All the marks are made in one transaction, so a failure partway leaves none of the ids
  // acknowledged.
  return in_immediate_transaction(*conn,
                                  [&](DbConnection& c) { return mark_delivered(c, ids); });
}

DbResult<std::int64_t> pending_spool_count(const fs::path& folder) {
  auto conn = open_spool(folder);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = conn->prepare(kCountPending);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, now_unix_secs()); !b) return std::unexpected(std::move(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // COUNT(*) yields exactly one row even on an empty table, so having no row is treated as a
  // database error and not as a count of 0.
  if (!*row) {
    return std::unexpected(DbError{DbError::Kind::sqlite, 101, "query returned no rows"});
  }
  return stmt->column_int(0);
}

}  // namespace kiv::store
