// Opening SQLite databases: the busy time-out from the environment, WAL mode,
// and the journal-mode retry while another connection holds the file.
#include "kiv/store/db.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

#include <sys/stat.h>

#include "kiv/platform/env.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/registry.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

using std::chrono::milliseconds;

// Sets (or unsets) the busy time-out variable for one test and restores it.
class BusyTimeoutEnv {
 public:
  // The old value is read in the initializer, before the body changes the variable. An empty
  // optional means unset, which is a different case from an empty string.
  explicit BusyTimeoutEnv(std::optional<std::string> value)
      : previous_(platform::get_env(kBusyTimeoutEnv)) {
    if (value) platform::set_env(kBusyTimeoutEnv, *value);
    else platform::unset_env(kBusyTimeoutEnv);
  }
  ~BusyTimeoutEnv() {
    if (previous_) platform::set_env(kBusyTimeoutEnv, *previous_);
    else platform::unset_env(kBusyTimeoutEnv);
  }

 private:
  std::optional<std::string> previous_;
};

// Asks SQLite for the mode in force, such as "wal" or "delete"; "?" stands for a column that
// cannot be read as text.
std::string journal_mode(DbConnection& conn) {
  auto stmt = conn.prepare("PRAGMA journal_mode");
  EXPECT_TRUE(stmt);
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return stmt->column_text(0).value_or("?");
}

TEST(BusyTimeout, FromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    long long expected_ms;
  };
  // Accepted are plain digits with at most one leading plus sign and a value above zero.
  // Everything else, blanks around the number included, gives the default of 5000 ms. Numbers that
  // fit 64 bits but exceed 2147483647 are capped, while those beyond 64 bits count as unreadable
  // and give the default again.
  const Case cases[] = {
      {std::nullopt, 5000},
      {"250", 250},
      {"+250", 250},
      {"1", 1},
      {"0", 5000},
      {"", 5000},
      {" 250", 5000},
      {"250 ", 5000},
      {"-250", 5000},
      {"2.5", 5000},
      {"++250", 5000},
      {"+", 5000},
      {"soon", 5000},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},                // above what SQLite takes: capped
      {"18446744073709551615", 2147483647},      // largest u64: capped
      {"18446744073709551616", 5000},            // does not fit 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Lives for one pass of the loop, so each case starts from the variable's original state.
    BusyTimeoutEnv env(c.value);
    EXPECT_EQ(busy_timeout_from_env(), milliseconds(c.expected_ms));
  }
}

TEST(ConfigureDb, FreshFileIsInWalModeAndSecondConnectionConfiguresAtOnce) {
  testing::TempDir dir;
  const auto path = dir.path() / "a.db";
  auto first = open_configured(path);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(journal_mode(*first), "wal");

  // The first connection keeps the file open (and reading) in WAL mode.
  ASSERT_TRUE(first->execute("CREATE TABLE t (x INTEGER)"));
  // A plain BEGIN takes no lock in SQLite; the SELECT after it is what opens the read transaction
  // that the second connection has to live with.
  ASSERT_TRUE(first->execute("BEGIN"));
  ASSERT_TRUE(first->execute("SELECT * FROM t"));

  auto second = DbConnection::open(path);
  ASSERT_TRUE(second);
  // The callback stands in for the sleep between attempts, so an empty list proves that the first
  // attempt went through without a retry.
  std::vector<milliseconds> pauses;
  ASSERT_TRUE(configure_db_with(*second, [&](milliseconds p) { pauses.push_back(p); }));
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(journal_mode(*second), "wal");
  ASSERT_TRUE(first->execute("COMMIT"));
}

TEST(ConfigureDb, SucceedsAfter200BusyAttemptsWhileAnotherConnectionHoldsTheFile) {
  BusyTimeoutEnv env("1");  // SQLite's own wait per attempt stays short
  testing::TempDir dir;
  const auto path = dir.path() / "held.db";
  auto holder = DbConnection::open(path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute("CREATE TABLE t (x INTEGER)"));
  // The file is still in rollback-journal mode here, where an exclusive transaction shuts out
  // other connections. The switch to WAL therefore stays busy for as long as the holder does not
  // commit.
  ASSERT_TRUE(holder->execute("BEGIN EXCLUSIVE"));

  auto conn = DbConnection::open(path);
  ASSERT_TRUE(conn);
  std::vector<milliseconds> pauses;
  // The pauses are only recorded, not slept, and the holder never lets go during the call. Success
  // therefore means that configuring gives up on WAL after its last attempt and does not report
  // the busy file as an error.
  auto configured = configure_db_with(*conn, [&](milliseconds p) { pauses.push_back(p); });
  ASSERT_TRUE(configured) << configured.error().message;

  ASSERT_EQ(pauses.size(), 200u);
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    // The pauses run through 5, 6, ... 14 ms and start over: attempt 0 waits 5 ms, attempt 9 waits
    // 14 ms, attempt 10 waits 5 ms again. Ten of them add up to 95 ms, and 20 such rounds give the
    // 1900 ms checked below.
    EXPECT_EQ(pauses[i], milliseconds(static_cast<long long>(i % 10 + 5))) << i;
  }
  EXPECT_EQ(std::accumulate(pauses.begin(), pauses.end(), milliseconds(0)), milliseconds(1900));

  // The connection goes on in the file's own journal mode.
  ASSERT_TRUE(holder->execute("COMMIT"));
  // "delete" is SQLite's default rollback mode, which shows that the switch never happened.
  EXPECT_EQ(journal_mode(*conn), "delete");
}

TEST(ConfigureDb, OtherErrorsStopAtOnce) {
  testing::TempDir dir;
  const auto path = dir.path() / "not-a-db";
  // SQLite reads the file header only on first use, so opening this file succeeds and the error
  // comes up while configuring. Waiting cannot cure it, hence no pause may be recorded.
  ASSERT_TRUE(platform::append_file(path, std::string(4096, 'x'), 0600));
  auto conn = DbConnection::open(path);
  ASSERT_TRUE(conn);
  std::vector<milliseconds> pauses;
  auto configured = configure_db_with(*conn, [&](milliseconds p) { pauses.push_back(p); });
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().kind, DbError::Kind::sqlite);
  EXPECT_EQ(configured.error().primary_code(), 26);  // SQLITE_NOTADB
  EXPECT_TRUE(pauses.empty());

  auto opened = open_configured(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().primary_code(), 26);
}

TEST(ImmediateTransaction, CommitsOnSuccessAndRollsBackOnFailure) {
  testing::TempDir dir;
  auto conn = open_configured(dir.path() / "t.db");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute("CREATE TABLE t (x INTEGER)"));

  auto ok = in_immediate_transaction(*conn, [](DbConnection& c) -> DbResult<int> {
    if (auto r = c.execute("INSERT INTO t VALUES (1)"); !r) return std::unexpected(r.error());
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  // The insert of 2 succeeds before the injected error is returned, so there is a real change to
  // undo. The count of 1 and the maximum of 1 below show that only the first transaction's row
  // stayed, and the message shows that the callback's error reaches the caller.
  auto failed = in_immediate_transaction(*conn, [](DbConnection& c) -> DbResult<int> {
    if (auto r = c.execute("INSERT INTO t VALUES (2)"); !r) return std::unexpected(r.error());
    return std::unexpected(DbError{DbError::Kind::io, 0, "injected"});
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "injected");

  auto count = conn->prepare("SELECT COUNT(*), MAX(x) FROM t");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(*count->column_int(0), 1);
  EXPECT_EQ(*count->column_int(1), 1);
  // No transaction was left open: a new one begins.
  EXPECT_TRUE(conn->execute("BEGIN IMMEDIATE"));
}

TEST(DbStatement, ColumnsOfAnotherTypeAreErrors) {
  testing::TempDir dir;
  auto conn = open_configured(dir.path() / "c.db");
  ASSERT_TRUE(conn);
  // One column for each kind: text, integer, NULL and blob. SQLite itself would convert between
  // them, for example the text to 0; the wrapper has to report an error instead, so that a wrongly
  // typed column is not taken for a value.
  auto stmt = conn->prepare("SELECT 'text', 5, NULL, x'00'");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(*stmt->column_text(0), "text");
  EXPECT_EQ(*stmt->column_int(1), 5);
  EXPECT_EQ(stmt->column_int(0).error().kind, DbError::Kind::column_type);
  EXPECT_EQ(stmt->column_text(1).error().kind, DbError::Kind::column_type);
  EXPECT_FALSE(stmt->column_text(2));
  EXPECT_FALSE(stmt->column_text(3));
}

// Sets the process's file-creation mask for one test and restores it.
class Umask {
 public:
  // umask returns the mask it replaces, so setting the new one and saving the old one is a single
  // call.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// SQLite made its files with the process's umask, so the databases and their
// side files were world-readable (0644) while every other store file is 0600.
TEST(DatabaseFiles, EveryDatabaseFileIsPrivate) {
  // With this mask a file created with mode 0666 ends up as 0644, so a database whose mode is left
  // to the umask fails the check whatever mask the test run was started with.
  Umask usual(022);
  testing::TempHome home;
  const auto perch = zezava_dir() / "agent-1";
  // The write-ahead log and the shared-memory file exist while a connection
  // that wrote is open: look at them then.
  auto notifs = open_node_notifs();
  ASSERT_TRUE(notifs) << notifs.error().message;
  ASSERT_TRUE(insert_notif_row(*notifs, NotifRow{"n:1", "home", "k", "f", "b", 1, false, {}, 0}));
  auto registry = open_registry(zezava_dir());
  ASSERT_TRUE(registry) << registry.error().message;
  ASSERT_TRUE(register_agent("agent-1", "addr", zezava_dir()));
  ASSERT_TRUE(spool_enqueue(perch, "sender", "hello"));
  auto spool = open_spool(perch);
  ASSERT_TRUE(spool) << spool.error().message;
  // Writing through this handle makes sure that the spool's log exists. SQLite removes the -wal
  // and -shm files when the last connection closes, so notifs, registry and spool must all stay
  // open until the loop below has looked at them.
  ASSERT_TRUE(spool->execute("INSERT INTO wan_seen (op_id, at_ms) VALUES ('op', 1)"));

  const fs::path files[] = {
      notifs_db_path(),
      notifs_db_path().string() + "-wal",
      notifs_db_path().string() + "-shm",
      zezava_dir() / ".registry",
      zezava_dir() / ".registry-wal",
      zezava_dir() / ".registry-shm",
      perch / "spool.db",
      perch / "spool.db-wal",
      perch / "spool.db-shm",
      perch / ".has-messages",
  };
  for (const auto& file : files) {
    auto mode = platform::file_mode(file);
    // A file that does not exist fails here, so the list also checks that every side file was
    // really made.
    ASSERT_TRUE(mode) << file << ": " << mode.error().message;
    EXPECT_EQ(*mode, kPrivateFileMode) << file;
  }
}

}  // namespace
}  // namespace kiv::store
