/*
 * Opens SQLite databases and runs statements on them, handing failures back as DbError values.
 * open_configured is the full path: it opens the file, sets the busy timeout, then asks for
 * write-ahead logging. A DbConnection owns the handle and prepares DbStatements, which keep a
 * borrowed copy of that handle to fetch error details. A statement is used in the order bind,
 * step, column reads; the readers need a row that step has just announced.
 */
#include "kiv/store/db.hpp"

#include <sqlite3.h>

#include <climits>

#include <fmt/format.h>

#include "kiv/platform/env.hpp"
#include "kiv/platform/time.hpp"
#include "decimal.hpp"

namespace kiv::store {

namespace {

// NOMUTEX leaves out SQLite's lock on the connection, so a connection and its statements must not
// be used by two threads at once. With URI set, a path that starts with "file:" is read as a URI.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Must run before the next SQLite call on the handle, which may replace its message and code. The
// low byte of an extended code is the primary code: for code 5 and a handle at 517, 517 & 0xff is
// 5, so the finer 517 is kept. For code 21 and a handle at 5 the bytes differ, and 21 is reported.
DbError sqlite_error(sqlite3* db, int code) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  // The handle's code may belong to an older call when this one failed
  // without setting it (a misuse); keep the code we were given then.
  if ((extended & 0xff) != (code & 0xff)) extended = code;
  return DbError{DbError::Kind::sqlite, extended, text != nullptr ? text : "unknown error"};
}

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::integer: return "integer";
    case ColumnType::real: return "real";
    case ColumnType::text: return "text";
    case ColumnType::blob: return "blob";
    case ColumnType::null: return "null";
  }
  return "unknown";
}

// The code is 0 because no SQLite call failed; the mismatch is found by the column readers' own
// check.
DbError column_error(int index, ColumnType found, std::string_view expected) {
  return DbError{DbError::Kind::column_type, 0,
                 fmt::format("invalid column type {} at index {}, expected {}", type_name(found),
                             index, expected)};
}

}  // namespace

DbError db_io_error(const platform::FsError& error) {
  return DbError{DbError::Kind::io, 0, error.message};
}

// ---- connection ------------------------------------------------------------------

DbConnection::~DbConnection() {
  // With close_v2, SQLite keeps the handle alive until the last open statement is finalized, so a
  // connection may be destroyed before its statements.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

DbConnection& DbConnection::operator=(DbConnection&& other) noexcept {
  // Without this test a self-move would close the handle and then keep the closed pointer.
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

DbResult<DbConnection> DbConnection::open(const fs::path& path) {
  // SQLite would create the file with the process's umask (0644 as a rule);
  // a file made here first is private from its first byte, and SQLite gives
  // the -wal and -shm files it makes beside it the same mode. When the file
  // cannot be made (it exists, the folder is missing), SQLite's own open
  // reports what is wrong.
  (void)platform::File::create_exclusive(path, kPrivateFileMode);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // Built before the close, because the message text belongs to the handle.
    DbError error = sqlite_error(db, rc);
    sqlite3_close_v2(db);  // a handle is returned even on failure (or null)
    return std::unexpected(std::move(error));
  }
  return DbConnection(db);
}

DbError DbConnection::last_error(int code) const { return sqlite_error(db_, code); }

// Runs one statement to its end and drops its rows. The statement is finalized on return, after
// step has already captured any error.
DbResult<> DbConnection::execute(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

// SQLite compiles the first statement in the text, so each call takes a single statement.
DbResult<DbStatement> DbConnection::prepare(std::string_view sql) {
  if (db_ == nullptr) {
    return std::unexpected(DbError{DbError::Kind::sqlite, SQLITE_MISUSE, "connection is closed"});
  }
  // The length goes to SQLite as an int. A size of 2147483648 would turn negative, and a negative
  // length makes SQLite read up to a NUL byte, which a string_view need not have.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(DbError{DbError::Kind::sqlite, SQLITE_TOOBIG, "statement too long"});
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  // Text holding just blanks or comments compiles without error to a null statement. Refusing it
  // here means a statement made by prepare starts out non-null.
  if (stmt == nullptr) {
    return std::unexpected(DbError{DbError::Kind::sqlite, SQLITE_MISUSE, "empty statement"});
  }
  return DbStatement(db_, stmt);
}

// SQLite counts the rows of the latest INSERT, UPDATE or DELETE, and a SELECT leaves the number as
// it was. Read it directly after the write it is meant for.
std::int64_t DbConnection::changes() const {
  return db_ != nullptr ? static_cast<std::int64_t>(sqlite3_changes64(db_)) : 0;
}

DbResult<> DbConnection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // The limits are applied in the wide type, before the cast to int. A negative timeout becomes 0,
  // which tells SQLite not to wait at all.
  auto ms = timeout.count();
  if (ms < 0) ms = 0;
  if (ms > kMaxBusyTimeout.count()) ms = kMaxBusyTimeout.count();
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms));
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

// ---- statement ---------------------------------------------------------------------

DbStatement::~DbStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Parameters count from 1, while columns count from 0. SQLite refuses a bind on a statement that
// has been stepped and not yet reset.
DbResult<> DbStatement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

DbResult<> DbStatement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the text, so the view may go at once.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

// True means a row is ready for the column readers, false that the statement has finished.
DbResult<bool> DbStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  DbError error = sqlite_error(db_, rc);
  // Leave the statement runnable again; its error stays the one above.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

// Steps past all rows, since work may still be outstanding after the first one.
DbResult<> DbStatement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

// The result is dropped because it repeats the failure that the last step already returned. Bound
// values survive a reset.
void DbStatement::reset() { sqlite3_reset(stmt_); }

ColumnType DbStatement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

// The type check stops SQLite's silent conversion, which would turn the text "abc" or a null into
// 0.
DbResult<std::int64_t> DbStatement::column_int(int index) const {
  ColumnType type = column_type(index);
  if (type != ColumnType::integer) return std::unexpected(column_error(index, type, "integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

DbResult<std::string> DbStatement::column_text(int index) const {
  // The type is asked for first, because fetching the value as text may convert it and change the
  // answer.
  ColumnType type = column_type(index);
  if (type != ColumnType::text) return std::unexpected(column_error(index, type, "text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Asked for after the text, so that it counts the bytes of the UTF-8 form. Using this size keeps
  // any NUL bytes inside the value.
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return std::string();
  return std::string(data, static_cast<std::size_t>(size));
}

// ---- opening -----------------------------------------------------------------------

std::chrono::milliseconds busy_timeout_from_env() {
  auto text = platform::get_env(kBusyTimeoutEnv);
  if (!text) return kDefaultBusyTimeout;
  // "250" and "+250" both give 250 ms. Zero, "250ms" and a number too big for 64 bits give the
  // default, while a number that parses but exceeds the maximum is cut to it.
  auto value = detail::parse_u64_decimal(*text);
  if (!value || *value == 0) return kDefaultBusyTimeout;
  if (*value > static_cast<std::uint64_t>(kMaxBusyTimeout.count())) return kMaxBusyTimeout;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*value));
}

DbResult<> configure_db(DbConnection& conn) {
  return configure_db_with(conn, [](std::chrono::milliseconds pause) { platform::sleep_for(pause); });
}

// The timeout is set first so that it already applies to the journal mode change. Taking the sleep
// as a parameter lets a caller replace the real pause that configure_db passes.
DbResult<> configure_db_with(DbConnection& conn, const SleepFn& sleep) {
  if (auto set = conn.set_busy_timeout(busy_timeout_from_env()); !set) return set;
  for (int attempt = 0; attempt < kJournalModeAttempts; ++attempt) {
    // The row holding the resulting mode is stepped over, not examined.
    auto result = conn.execute("PRAGMA journal_mode = 'WAL'");
    if (result) return {};
    int primary = result.error().primary_code();
    // Comparing primary codes lets extended forms count too: 517 has the primary code 5, busy.
    // Other errors would not pass with waiting and are returned at once.
    if (primary != kSqliteBusy && primary != kSqliteLocked) return result;
    // The pause runs from 5 to 14 ms and starts over: attempt 0 waits 5, attempt 9 waits 14,
    // attempt 10 waits 5 again.
    sleep(std::chrono::milliseconds(attempt % 10 + 5));
  }
  // Busy throughout: carry on in whatever journal mode the file has.
  return {};
}

DbResult<DbConnection> open_configured(const fs::path& path) {
  auto conn = DbConnection::open(path);
  if (!conn) return conn;
  // On failure the connection is closed as conn goes out of scope, so callers get a configured
  // connection or none.
  if (auto configured = configure_db(*conn); !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  return conn;
}

}  // namespace kiv::store
