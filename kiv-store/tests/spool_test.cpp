// The message spool: enqueue, drain, peek, acknowledge, expiry, deferral,
// migration of old files, failures during a drain, and two processes sharing
// one spool.
#include "kiv/store/spool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "kiv/platform/fs.hpp"
#include "kiv/testing/child.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

// Keeps the messages' order, so one comparison against a list of bodies checks both which messages
// came back and the order they arrived in.
std::vector<std::string> bodies(const std::vector<SpooledMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.body);
  return out;
}

std::vector<std::string> bodies(const std::vector<PeekedMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.body);
  return out;
}

// Runs one fixed statement on the spool (fixtures that set columns the
// spool itself never writes).
void exec(const fs::path& folder, std::string_view sql) {
  // The ASSERT macros return from this helper alone. A failing statement is recorded as a fatal
  // failure, but the calling test carries on with its next line.
  auto conn = open_spool(folder);
  ASSERT_TRUE(conn) << conn.error().message;
  auto r = conn->execute(sql);
  ASSERT_TRUE(r) << r.error().message;
}

// Inserts a row with a given age and lifetime.
void insert_aged(const fs::path& folder, std::string_view body, std::int64_t created_at,
                 std::int64_t ttl) {
  auto conn = open_spool(folder);
  ASSERT_TRUE(conn);
  // Written as plain SQL because the time and lifetime must be chosen freely. The delivery columns
  // are left to their defaults, so the row starts out pending.
  auto stmt = conn->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('old', ?1, ?2, ?3)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind(1, body));
  ASSERT_TRUE(stmt->bind(2, created_at));
  ASSERT_TRUE(stmt->bind(3, ttl));
  ASSERT_TRUE(stmt->run());
}

TEST(Spool, EnqueueIntoMissingFolderCreatesSpoolAndMarker) {
  testing::TempDir dir;
  // None of these nested folders exists yet, so a single enqueue has to create the whole chain
  // before it can open the database.
  const auto folder = dir.path() / "zezava" / "a" / "shells" / "s";
  ASSERT_TRUE(spool_enqueue(folder, "b", "hello"));
  EXPECT_TRUE(fs::is_regular_file(folder / "spool.db"));
  EXPECT_TRUE(fs::is_regular_file(folder / ".has-messages"));
  EXPECT_EQ(fs::file_size(folder / ".has-messages"), 0u);
  EXPECT_EQ(*pending_spool_count(folder), 1);

  // The marker is emptied again by the next enqueue.
  ASSERT_TRUE(platform::append_file(folder / ".has-messages", "stale", 0600));
  // The marker holds five bytes at this point, so a size of 0 afterwards shows that it was
  // truncated and not merely left in place.
  ASSERT_TRUE(spool_enqueue(folder, "b", ""));  // an empty body is stored too
  EXPECT_EQ(fs::file_size(folder / ".has-messages"), 0u);
  EXPECT_EQ(*pending_spool_count(folder), 2);
}

TEST(Spool, DrainTakesEveryPendingMessageOnceInArrivalOrder) {
  testing::TempDir dir;
  ASSERT_TRUE(spool_enqueue(dir.path(), "alice", "one"));
  ASSERT_TRUE(spool_enqueue(dir.path(), "bob", "two"));
  auto taken = drain_spool(dir.path());
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ((*taken)[0].from_id, "alice");
  EXPECT_EQ((*taken)[0].body, "one");
  EXPECT_EQ((*taken)[1].from_id, "bob");
  EXPECT_LT((*taken)[0].id, (*taken)[1].id);
  // A drain with nothing pending succeeds with an empty list. It is not an error.
  EXPECT_TRUE(drain_spool(dir.path())->empty());
  EXPECT_EQ(*pending_spool_count(dir.path()), 0);
  // Delivered rows stay in the file; ids are never reused.
  ASSERT_TRUE(spool_enqueue(dir.path(), "alice", "three"));
  // Peek leaves out delivered rows, so its front is "three". Its id must be above that of "two",
  // although both earlier messages are already delivered.
  EXPECT_GT(peek_spool(dir.path())->front().id, (*taken)[1].id);
}

TEST(Spool, PeekMarksNothingAndAckMarksTheGivenIds) {
  testing::TempDir dir;
  ASSERT_TRUE(spool_enqueue(dir.path(), "a", "first"));
  ASSERT_TRUE(spool_enqueue(dir.path(), "a", "second"));
  auto peeked = peek_spool(dir.path());
  ASSERT_TRUE(peeked);
  // Two peeks in a row must give equal lists, ids and times included. If peek marked its rows as
  // delivered, the second list would come back empty.
  EXPECT_EQ(*peek_spool(dir.path()), *peeked);
  ASSERT_EQ(bodies(*peeked), (std::vector<std::string>{"first", "second"}));
  // The row was stamped a moment before this line reads the clock, so the two seconds may differ
  // slightly. An exact comparison would fail now and then.
  EXPECT_NEAR(static_cast<double>((*peeked)[0].created_at), static_cast<double>(now_unix_secs()),
              2.0);

  const std::int64_t first[] = {(*peeked)[0].id};
  ASSERT_TRUE(ack_spooled(dir.path(), first));
  EXPECT_EQ(bodies(*peek_spool(dir.path())), std::vector<std::string>{"second"});
  // Acknowledging again, or an id that names no row, is no error and changes nothing.
  const std::int64_t again[] = {(*peeked)[0].id, 9999};
  ASSERT_TRUE(ack_spooled(dir.path(), again));
  EXPECT_EQ(*pending_spool_count(dir.path()), 1);
}

TEST(Spool, EmptyAckOpensNothing) {
  testing::TempDir dir;
  const auto folder = dir.path() / "perch";
  // The folder was never made, so its absence afterwards shows that an empty id list succeeds
  // without touching the disk.
  ASSERT_TRUE(ack_spooled(folder, {}));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(Spool, DeferredMessagesAreTakenOnlyByTheFullDrain) {
  testing::TempDir dir;
  ASSERT_TRUE(spool_enqueue(dir.path(), "a", "later"));
  ASSERT_TRUE(spool_enqueue(dir.path(), "a", "now"));
  exec(dir.path(), "UPDATE messages SET deferred = 1 WHERE body = 'later'");

  // The three readers treat a deferred row differently: the count skips it, peek lists it, and the
  // undeferred drain passes over it and leaves it pending for the full drain.
  EXPECT_EQ(*pending_spool_count(dir.path()), 1);
  EXPECT_EQ(bodies(*peek_spool(dir.path())), (std::vector<std::string>{"later", "now"}));
  EXPECT_EQ(bodies(*drain_spool_undeferred(dir.path())), std::vector<std::string>{"now"});
  EXPECT_TRUE(drain_spool_undeferred(dir.path())->empty());
  EXPECT_EQ(bodies(*drain_spool(dir.path())), std::vector<std::string>{"later"});
}

TEST(Spool, ExpiredMessagesArePurgedByDrainAndPeekAndNotCounted) {
  // Retried until the clock's second did not change during the check, so the
  // boundary row is judged against the same second it was aged from.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A fresh folder for each attempt, so rows from an abandoned round cannot add to the counts of
    // the next.
    testing::TempDir round;
    const auto folder = round.path();
    const std::int64_t now = now_unix_secs();
    // A row expires once its age is greater than its lifetime: 61 > 60 is gone, while 60 > 60 is
    // false and keeps the boundary row. A lifetime of zero or below means no expiry, so the last
    // two rows survive with a creation time of 1.
    insert_aged(folder, "past", now - 61, 60);
    insert_aged(folder, "boundary", now - 60, 60);
    insert_aged(folder, "forever", 1, 0);
    insert_aged(folder, "negative", 1, -5);
    // Counted before the peek on purpose. The expired row is still in the table here, so the count
    // has to leave it out by itself.
    auto count = pending_spool_count(folder);
    auto peeked = peek_spool(folder);
    // If the second has changed, the boundary row may have been judged at age 61 and rightly
    // dropped, so the round proves nothing and is repeated.
    if (now_unix_secs() != now) continue;
    ASSERT_TRUE(count && peeked);
    EXPECT_EQ(*count, 3);
    EXPECT_EQ(bodies(*peeked), (std::vector<std::string>{"boundary", "forever", "negative"}));
    // The purge deleted the expired row for good.
    auto conn = open_spool(folder);
    // Counts the table directly, without the spool's own filters, to tell a deleted row from one
    // that is only hidden.
    auto all = conn->prepare("SELECT COUNT(*) FROM messages");
    ASSERT_TRUE(all && *all->step());
    EXPECT_EQ(*all->column_int(0), 3);
    return;
  }
  FAIL() << "the clock kept moving to the next second";
}

TEST(Spool, OldFileWithoutDeliveryColumnsIsMigrated) {
  testing::TempDir dir;
  {
    // Opened without the spool's schema setup, so the old table layout is really what lies on
    // disk. The block closes this connection before the spool functions open the file.
    auto conn = open_configured(dir.path() / "spool.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)"));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'kept', 5), ('a', 'too', 6)"));
  }
  // The count is the first spool call on the old file, so it must cope with the missing columns
  // without an earlier enqueue or drain.
  EXPECT_EQ(*pending_spool_count(dir.path()), 2);
  auto conn = open_spool(dir.path());
  ASSERT_TRUE(conn);
  // Preparing a statement fails when a column it names does not exist, so the success of this call
  // is itself the check that both columns were added.
  auto cols = conn->prepare("SELECT delivered, deferred FROM messages");
  ASSERT_TRUE(cols) << cols.error().message;
  int rows = 0;
  while (*cols->step()) {
    EXPECT_EQ(*cols->column_int(0), 0);
    EXPECT_EQ(*cols->column_int(1), 0);
    ++rows;
  }
  EXPECT_EQ(rows, 2);
  // The same trick for a table that the old file lacked: a successful prepare proves that the
  // table and both columns exist. No row is read.
  auto wan = conn->prepare("SELECT op_id, at_ms FROM wan_seen");
  EXPECT_TRUE(wan) << wan.error().message;
  EXPECT_EQ(bodies(*drain_spool(dir.path())), (std::vector<std::string>{"kept", "too"}));
}

TEST(Spool, RowsOfTheWrongTypeAreLeftOutAndStayPending) {
  testing::TempDir dir;
  ASSERT_TRUE(spool_enqueue(dir.path(), "a", "good"));
  // SQLite keeps a blob literal as a blob even in a TEXT column, so this row has a body that
  // cannot be read as text.
  exec(dir.path(),
       "INSERT INTO messages (from_id, body, created_at) VALUES ('a', x'626c6f62', 1)");
  EXPECT_EQ(bodies(*peek_spool(dir.path())), std::vector<std::string>{"good"});
  EXPECT_EQ(bodies(*drain_spool(dir.path())), std::vector<std::string>{"good"});
  // The unreadable row is neither returned nor marked by the drain, so it still counts as pending.
  // One such row must not block the good ones.
  EXPECT_EQ(*pending_spool_count(dir.path()), 1);
}

TEST(Spool, FailureWhileMarkingLosesNothing) {
  testing::TempDir dir;
  for (const char* body : {"m1", "m2", "m3"}) ASSERT_TRUE(spool_enqueue(dir.path(), "a", body));
  // Marking the second message fails half-way through the drain.
  exec(dir.path(),
       "CREATE TRIGGER fail_mark BEFORE UPDATE OF delivered ON messages WHEN NEW.body = 'm2' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // The trigger lets "m1" through and aborts on "m2". A count of 3 afterwards means the mark on
  // "m1" was rolled back too, so marking must run in one transaction.
  auto failed = drain_spool(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("injected"), std::string::npos);
  EXPECT_EQ(*pending_spool_count(dir.path()), 3);

  // The same holds for an acknowledgement: all of its ids or none.
  auto peeked = peek_spool(dir.path());
  std::vector<std::int64_t> ids;
  for (const auto& m : *peeked) ids.push_back(m.id);
  // The trigger is still in place, so acknowledging all three ids fails at "m2" in the same way.
  EXPECT_FALSE(ack_spooled(dir.path(), ids));
  EXPECT_EQ(*pending_spool_count(dir.path()), 3);

  exec(dir.path(), "DROP TRIGGER fail_mark");
  // With the trigger gone, a plain retry delivers all three in order, so neither failure left a
  // partial mark behind.
  EXPECT_EQ(bodies(*drain_spool(dir.path())), (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST(Spool, FolderThatCannotBeCreatedIsAnIoError) {
  testing::TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the folder must fail.
  ASSERT_TRUE(platform::append_file(dir.path() / "file", "x", 0600));
  auto r = spool_enqueue(dir.path() / "file" / "perch", "a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbError::Kind::io);
}

TEST(SpoolTwoProcesses, EveryMessageIsDeliveredExactlyOnce) {
  testing::TempDir dir;
  const auto folder = dir.path() / "perch";
  constexpr int kPerSide = 40;
  const auto child_out = dir.path() / "child.txt";
  // The worker runs alongside the loop below. It drains after every third enqueue and this side
  // after every second, so either process may take messages the other one sent.
  auto child = kiv::testing::spawn_child(
      KIV_SPOOL_WORKER, {folder.string(), "child", std::to_string(kPerSide), child_out.string()});
  ASSERT_TRUE(child) << child.error().message;

  std::vector<std::string> taken;
  for (int i = 0; i < kPerSide; ++i) {
    ASSERT_TRUE(spool_enqueue(folder, "parent", "parent-" + std::to_string(i)));
    if (i % 2 == 1) {
      auto drained = drain_spool(folder);
      ASSERT_TRUE(drained) << drained.error().message;
      for (auto& b : bodies(*drained)) taken.push_back(std::move(b));
    }
  }
  // Wait for the child before the last drain. A message it enqueued later would otherwise be
  // missed, and its output file might still be growing.
  ASSERT_EQ(kiv::testing::wait_code(*child), 0);
  auto drained = drain_spool(folder);
  ASSERT_TRUE(drained);
  for (auto& b : bodies(*drained)) taken.push_back(std::move(b));

  auto text = platform::read_file(child_out);
  // The worker creates its output file only when a drain gave it something, so a missing file is a
  // valid outcome.
  if (text) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) taken.push_back(line);
  }
  // A multiset keeps duplicates, so a message delivered twice shows up as a surplus entry that a
  // plain set would hide. Sorting also drops the arrival order, which differs from run to run.
  std::multiset<std::string> got(taken.begin(), taken.end());
  std::multiset<std::string> want;
  for (int i = 0; i < kPerSide; ++i) {
    want.insert("parent-" + std::to_string(i));
    want.insert("child-" + std::to_string(i));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(*pending_spool_count(folder), 0);
}

}  // namespace
}  // namespace kiv::store
