// Opening the SQLite databases, and the small connection layer the stores use.
//
// The node keeps three kinds of SQLite database (notifications, per-endpoint
// message spools, the agent address registry). The same file may be open in
// several processes and threads at once, each for a short operation, so every
// store opens its file the same way: read-write, created when missing, URI
// names allowed, no per-connection mutex (a connection is used by one thread
// at a time), and then `configure_db`, which installs the busy time-out and
// switches the file to WAL journal mode, retrying while another connection
// holds the file.
//
// Statements are fixed texts with numbered parameters (?1, ?2, ...); values
// are always bound, never written into SQL text. Nothing here throws: every
// failure is a `DbError` carrying SQLite's result code and message, a column
// of an unexpected type, or an I/O failure of a store's own step.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/platform/fs.hpp"
#include "kiv/store/atomic.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kBusyTimeoutEnv = "KIV_REGISTRY_BUSY_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
// The largest busy time-out SQLite takes (a signed 32-bit count of ms).
inline constexpr std::chrono::milliseconds kMaxBusyTimeout{2147483647};
inline constexpr int kJournalModeAttempts = 200;

// SQLite's primary result codes the stores decide on.
inline constexpr int kSqliteBusy = 5;
inline constexpr int kSqliteLocked = 6;

struct DbError {
  enum class Kind {
    sqlite,       // SQLite refused: `code` is its (extended) result code
    column_type,  // a column held a value of another type than expected
    invalid_value,  // a value the store does not keep (a time at or above 2^63 ms, text
                    // that is not UTF-8), refused before anything is written
    io,           // a file-system step of a store (creating its folder, ...)
  };
  Kind kind = Kind::sqlite;
  int code = 0;
  std::string message;

  // SQLite's primary result code (the low byte of an extended one); 0 unless kind is sqlite.
  int primary_code() const { return kind == Kind::sqlite ? (code & 0xff) : 0; }
  const std::string& to_string() const { return message; }
};

DbError db_io_error(const platform::FsError& error);

template <class T = void>
using DbResult = std::expected<T, DbError>;

// What a column holds (SQLite's fundamental types).
enum class ColumnType { integer, real, text, blob, null };

class DbStatement;

// One open database connection, closed when the object goes.
class DbConnection {
 public:
  DbConnection() = default;
  ~DbConnection();
  DbConnection(DbConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  DbConnection& operator=(DbConnection&& other) noexcept;
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  // Opens (creating when missing) with the flags every store uses. A missing
  // file is created 0600 before SQLite opens it, so the database and the
  // -wal and -shm files SQLite makes beside it with the same mode are
  // private. The folder must exist; nothing else is set up (see
  // `configure_db`).
  [[nodiscard]] static DbResult<DbConnection> open(const fs::path& path);

  // Runs one fixed statement to its end, discarding any rows.
  [[nodiscard]] DbResult<> execute(std::string_view sql);
  [[nodiscard]] DbResult<DbStatement> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  [[nodiscard]] DbResult<> set_busy_timeout(std::chrono::milliseconds timeout);

  bool is_open() const { return db_ != nullptr; }

 private:
  friend class DbStatement;
  explicit DbConnection(sqlite3* db) : db_(db) {}
  DbError last_error(int code) const;
  sqlite3* db_ = nullptr;
};

// One prepared statement; finalised when the object goes. Parameters are
// numbered from 1, columns from 0.
class DbStatement {
 public:
  ~DbStatement();
  DbStatement(DbStatement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
  DbStatement& operator=(DbStatement&&) = delete;
  DbStatement(const DbStatement&) = delete;
  DbStatement& operator=(const DbStatement&) = delete;

  [[nodiscard]] DbResult<> bind(int index, std::int64_t value);
  [[nodiscard]] DbResult<> bind(int index, std::string_view text);
  // Advances: true when a row is ready, false when the statement is done.
  [[nodiscard]] DbResult<bool> step();
  // Steps to the end, discarding rows.
  [[nodiscard]] DbResult<> run();
  // Makes the statement runnable again (bindings stay).
  void reset();

  ColumnType column_type(int index) const;
  // The value when the column holds that type, else a column_type error.
  [[nodiscard]] DbResult<std::int64_t> column_int(int index) const;
  [[nodiscard]] DbResult<std::string> column_text(int index) const;

 private:
  friend class DbConnection;
  DbStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The busy time-out from KIV_REGISTRY_BUSY_TIMEOUT_MS: a strict unsigned
// decimal (digits, at most one leading "+", no blanks) that is not zero;
// anything else gives 5000 ms. Values above 2^31-1 ms are capped there.
std::chrono::milliseconds busy_timeout_from_env();

// Installs the busy time-out, then makes up to 200 attempts to set the WAL
// journal mode. A busy or locked failure pauses (attempt mod 10) + 5 ms and
// tries again; any other failure is returned. When every attempt was busy,
// the connection goes on in whatever journal mode the file has.
[[nodiscard]] DbResult<> configure_db(DbConnection& conn);
// The same with the pauses going through `sleep` (tests count them).
[[nodiscard]] DbResult<> configure_db_with(DbConnection& conn, const SleepFn& sleep);

// Opens `path` (its folder must exist) and configures it; the connection is
// closed again when configuring fails.
[[nodiscard]] DbResult<DbConnection> open_configured(const fs::path& path);

// Runs `body` (DbConnection& -> DbResult<T>) inside BEGIN IMMEDIATE. On
// success the transaction is committed (a failed COMMIT is returned instead);
// on failure it is rolled back and the body's error is returned (a failed
// ROLLBACK is returned instead).
template <class F>
auto in_immediate_transaction(DbConnection& conn, F&& body)
    -> decltype(std::forward<F>(body)(conn)) {
  using Result = decltype(std::forward<F>(body)(conn));
  if (auto begun = conn.execute("BEGIN IMMEDIATE"); !begun) {
    return Result(std::unexpect, std::move(begun.error()));
  }
  auto result = std::forward<F>(body)(conn);
  if (result) {
    if (auto committed = conn.execute("COMMIT"); !committed) {
      // A COMMIT that fails busy leaves the transaction open; end it.
      (void)conn.execute("ROLLBACK");
      return Result(std::unexpect, std::move(committed.error()));
    }
    return result;
  }
  if (auto rolled = conn.execute("ROLLBACK"); !rolled) {
    return Result(std::unexpect, std::move(rolled.error()));
  }
  return result;
}

}  // namespace kiv::store
