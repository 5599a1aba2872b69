// The notification store: minting, listings, the one-way marks, merging rows
// from peers until two nodes converge, and the row's JSON form.
#include "kiv/store/notif.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "kiv/platform/fs.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

// Builds the row that most tests start from. Kind, sender and body are fixed, so two rows differ
// only in id, subnet and time. The marks keep their defaults (not dismissed, seen by nobody,
// surfaced at 0), and a test sets only the marks it is about.
NotifRow row(std::string id, std::string subnet, std::uint64_t created_ms) {
  NotifRow r;
  r.notif_id = std::move(id);
  r.subnet = std::move(subnet);
  r.kind = "consent";
  r.from_id = "agent";
  r.body = "may I?";
  r.created_ms = created_ms;
  return r;
}

// Keeps the order of the listing, so comparing the result checks both which rows came back and how
// they were sorted.
std::vector<std::string> ids(const std::vector<NotifRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.notif_id);
  return out;
}

class NotifStoreTest : public ::testing::Test {
 protected:
  // Every call opens a separate handle on a file in this test's folder. The same name reaches the
  // same database again, which the concurrency test needs, and a different name gives a second
  // node.
  NotifStore open(const char* name = "notifs.db") {
    auto s = open_notifs_db(dir_.path() / "identity" / name);
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }
  // The result has two layers: the outer one fails on a read error, the inner one is empty when no
  // row has the id. Either way the test is marked failed and a default row comes back, so the
  // caller's comparison still runs without touching an absent value.
  NotifRow get(NotifStore& s, std::string_view id) {
    auto r = get_notif(s, id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : NotifRow{};
  }
  // Being a fixture member, it is new for each test and outlives the stores, which are locals of
  // the test body and so are closed first.
  testing::TempDir dir_;
};

TEST_F(NotifStoreTest, MintedIdsCarryTheNodeAndTheAdvancedEpoch) {
  testing::TempHome home;  // no epoch file yet
  auto store = open();
  auto epoch = read_node_epoch();
  auto first = create_notif(store, "nodea", epoch, "home", "psyche", "a1", "hello");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->notif_id, "nodea:1");
  EXPECT_EQ(first->subnet, "home");
  EXPECT_EQ(first->kind, "psyche");
  EXPECT_EQ(first->from_id, "a1");
  EXPECT_EQ(first->body, "hello");
  EXPECT_GT(first->created_ms, 0u);
  EXPECT_FALSE(first->dismissed);
  EXPECT_TRUE(first->seen.empty());
  EXPECT_EQ(first->last_surfaced_ms, 0u);
  // The returned row must equal the stored one field by field, so a caller can pass it on to a
  // peer without reading it back.
  EXPECT_EQ(get(store, "nodea:1"), *first);
  // The same epoch object mints again: the first call moved it to 1 and this one moves it to 2,
  // and that number is the part of the id after the colon.
  EXPECT_EQ(create_notif(store, "nodea", epoch, "home", "k", "a1", "b")->notif_id, "nodea:2");
  // Read afresh from the file, so the advance was saved and not just counted in memory. Otherwise
  // a restart would hand out nodea:1 a second time.
  EXPECT_EQ(read_node_epoch().value, 2u);
}

TEST_F(NotifStoreTest, MintingFailures) {
  auto store = open();
  // An epoch that cannot be advanced (its folder is a file): no row.
  ASSERT_TRUE(platform::append_file(dir_.path() / "blocker", "x", 0600));
  // Reading below a regular file still gives an epoch object; the trouble shows only when minting
  // has to save the next value.
  auto stuck = read_epoch(dir_.path() / "blocker" / "epoch");
  auto failed = create_notif(store, "nodea", stuck, "home", "k", "f", "b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DbError::Kind::io);
  // The listing is empty because a failed advance must stop the mint before its insert. A row
  // stored under an unsaved number could clash with a later mint.
  EXPECT_TRUE(list(store, "home")->empty());

  // An epoch that restarted (its file lost) collides: the stored row stays.
  const auto epoch_file = dir_.path() / "epoch";
  auto epoch = read_epoch(epoch_file);
  ASSERT_TRUE(create_notif(store, "nodea", epoch, "home", "k", "f", "original"));
  ASSERT_TRUE(platform::remove_file(epoch_file));
  // With the file gone the count starts over, so the next mint asks for nodea:1, which the store
  // already holds.
  epoch = read_epoch(epoch_file);
  auto collided = create_notif(store, "nodea", epoch, "home", "k", "f", "other");
  ASSERT_FALSE(collided);
  // SQLite's extended result codes carry the primary code in their low byte, for example 1555 = 6
  // * 256 + 19, so the check holds for whichever constraint code is reported.
  EXPECT_EQ(collided.error().primary_code(), 19);  // SQLITE_CONSTRAINT
  EXPECT_EQ(get(store, "nodea:1").body, "original");
}

TEST_F(NotifStoreTest, ListingsOrderByTimeThenIdAsTextAndFilterBySubnet) {
  auto store = open();
  ASSERT_TRUE(insert_notif_row(store, row("nodea:9", "home", 100)));
  ASSERT_TRUE(insert_notif_row(store, row("nodea:10", "home", 100)));
  ASSERT_TRUE(insert_notif_row(store, row("nodeb:1", "home", 50)));
  ASSERT_TRUE(insert_notif_row(store, row("nodea:11", "work", 10)));
  // Time 75 lies between the other home rows, so this row must come second in the full listing and
  // be absent from the undismissed one.
  auto dismissed = row("nodea:12", "home", 75);
  dismissed.dismissed = true;
  ASSERT_TRUE(insert_notif_row(store, dismissed));

  // Time decides first, so nodeb:1 at 50 leads. The two rows at 100 tie and compare as text, where
  // "nodea:10" comes before "nodea:9" because '1' sorts below '9'. nodea:11 has the earliest time
  // of all but belongs to another subnet.
  EXPECT_EQ(ids(*list_undismissed(store, "home")),
            (std::vector<std::string>{"nodeb:1", "nodea:10", "nodea:9"}));
  EXPECT_EQ(ids(*list(store, "home")),
            (std::vector<std::string>{"nodeb:1", "nodea:12", "nodea:10", "nodea:9"}));
  EXPECT_TRUE(list(store, "elsewhere")->empty());
  // An unknown id is a successful read with nothing in it, not an error.
  EXPECT_FALSE(*get_notif(store, "nodez:1"));
}

TEST_F(NotifStoreTest, MarksMoveOneWayOnly) {
  auto store = open();
  ASSERT_TRUE(insert_notif_row(store, row("n:1", "home", 1)));

  // Each mark reports whether it changed the row. From 0, a time of 5000 is a change; 5000 again
  // and 4000 are not, since the stored time only rises; 6000 is a change once more.
  EXPECT_TRUE(*mark_surfaced(store, "n:1", 5000));
  EXPECT_FALSE(*mark_surfaced(store, "n:1", 5000));
  EXPECT_FALSE(*mark_surfaced(store, "n:1", 4000));
  EXPECT_EQ(get(store, "n:1").last_surfaced_ms, 5000u);
  EXPECT_TRUE(*mark_surfaced(store, "n:1", 6000));

  EXPECT_TRUE(*dismiss_notif(store, "n:1"));
  EXPECT_FALSE(*dismiss_notif(store, "n:1"));
  // Dismissing hides the row from one listing but does not delete it, so the full listing still
  // has it to offer to peers.
  EXPECT_TRUE(list_undismissed(store, "home")->empty());
  EXPECT_EQ(list(store, "home")->size(), 1u);

  // A dismissed row still takes seen marks. The two marks are independent, so the order in which
  // they arrive does not matter.
  EXPECT_TRUE(*mark_seen(store, "n:1", "zed"));
  EXPECT_TRUE(*mark_seen(store, "n:1", "amy"));
  EXPECT_FALSE(*mark_seen(store, "n:1", "zed"));
  EXPECT_EQ(get(store, "n:1").seen, (std::set<std::string>{"amy", "zed"}));

  // An id that no row has: false everywhere, and no row appears.
  EXPECT_FALSE(*mark_surfaced(store, "none:1", 1));
  EXPECT_FALSE(*dismiss_notif(store, "none:1"));
  EXPECT_FALSE(*mark_seen(store, "none:1", "amy"));
  EXPECT_FALSE(*get_notif(store, "none:1"));
}

TEST_F(NotifStoreTest, SeenIsStoredAsSortedCompactJsonAndBadTextReadsEmpty) {
  auto store = open();
  ASSERT_TRUE(insert_notif_row(store, row("n:1", "home", 1)));
  ASSERT_TRUE(mark_seen(store, "n:1", "b"));
  ASSERT_TRUE(mark_seen(store, "n:1", "a"));
  {
    // Reads the raw column, because get_notif would parse the text and hide its form. "b" was
    // added before "a", so the stored order shows the sorting. The enclosing block ends the SELECT
    // before the updates below begin.
    auto stmt = store.connection().prepare("SELECT seen FROM notifs WHERE notif_id = 'n:1'");
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(*stmt->column_text(0), R"(["a","b"])");
  }
  // One text that is no JSON, then valid JSON of the wrong shape: an object, an array of numbers
  // and a bare string. Each must read as an empty set and leave the row readable.
  for (const char* bad : {"not json", "{\"a\":1}", "[1,2]", "\"a\""}) {
    SCOPED_TRACE(bad);
    auto stmt = store.connection().prepare("UPDATE notifs SET seen = ?1 WHERE notif_id = 'n:1'");
    ASSERT_TRUE(stmt && stmt->bind(1, std::string_view(bad)) && stmt->run());
    EXPECT_TRUE(get(store, "n:1").seen.empty());
  }
  // The next mark writes a valid set built from the empty one.
  EXPECT_TRUE(*mark_seen(store, "n:1", "c"));
  EXPECT_EQ(get(store, "n:1").seen, std::set<std::string>{"c"});
}

TEST_F(NotifStoreTest, ColumnOfUnexpectedTypeFailsTheRead) {
  auto store = open();
  ASSERT_TRUE(insert_notif_row(store, row("n:1", "home", 1)));
  ASSERT_TRUE(insert_notif_row(store, row("n:2", "home", 2)));
  // SQLite lets a column hold a value of another type unless the table is strict, so this update
  // succeeds and the mismatch can only be caught when the row is read.
  ASSERT_TRUE(
      store.connection().execute("UPDATE notifs SET created_ms = 'soon' WHERE notif_id = 'n:2'"));
  // One unreadable row fails the whole listing, although n:1 is intact. The caller gets an error
  // instead of a list that silently lacks a row.
  auto listed = list(store, "home");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, DbError::Kind::column_type);
  EXPECT_FALSE(get_notif(store, "n:2"));
}

// SQL compares the stored times as signed. A time of 2^63 or more used to be
// stored as a negative number: "last_surfaced_ms < ?2" then lowered it while
// the unsigned maximum of a merge raised it again, and two nodes' copies
// flip-flopped. Such a time is refused on the way in and on the way out.
TEST_F(NotifStoreTest, TimesAtOrAbove2To63AreRefusedEverywhere) {
  // This is 2^63, one more than the largest signed 64-bit integer. Stored as signed it would wrap
  // round to the lowest negative number.
  constexpr std::uint64_t kTooLate = 9223372036854775808u;
  auto store = open();
  ASSERT_TRUE(insert_notif_row(store, row("n:1", "home", 1)));
  auto late_created = row("n:2", "home", kTooLate);
  auto late_surfaced = row("n:3", "home", 1);
  late_surfaced.last_surfaced_ms = kTooLate;
  // Each row carries the bad value in a different time field, so both fields are checked on the
  // insert path and on the merge path for an id not yet stored.
  for (const auto& late : {late_created, late_surfaced}) {
    SCOPED_TRACE(late.notif_id);
    auto inserted = insert_notif_row(store, late);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().kind, DbError::Kind::invalid_value);
    EXPECT_FALSE(*get_notif(store, late.notif_id)) << "nothing was stored";
    auto merged = merge_notif_row(store, late);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind, DbError::Kind::invalid_value);
  }
  auto joined = row("n:1", "home", 1);
  joined.last_surfaced_ms = kTooLate;
  // Here the id exists, so the merge would join and not insert. Without its own check the larger
  // of 0 and 2^63 would be taken as the new surfacing time.
  EXPECT_EQ(merge_notif_row(store, joined).error().kind, DbError::Kind::invalid_value);
  auto surfaced = mark_surfaced(store, "n:1", kTooLate);
  ASSERT_FALSE(surfaced);
  EXPECT_EQ(surfaced.error().message, "last_surfaced_ms 9223372036854775808 is not a time in ms below 2^63");
  EXPECT_EQ(get(store, "n:1").last_surfaced_ms, 0u);
  // 2^63 - 1 still fits a signed integer and is above the stored 0, so the refusal starts exactly
  // at 2^63. The refused calls before it left the row as it was.
  EXPECT_TRUE(*mark_surfaced(store, "n:1", kTooLate - 1)) << "the latest time kept";

  // A negative number in the file (written by something else) is no time either.
  ASSERT_TRUE(
      store.connection().execute("UPDATE notifs SET created_ms = -1 WHERE notif_id = 'n:1'"));
  auto read = get_notif(store, "n:1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, DbError::Kind::invalid_value);
  // As with a wrong column type, the listing fails as a whole and does not skip the row.
  EXPECT_FALSE(list(store, "home"));
}

TEST_F(NotifStoreTest, MergeInsertsJoinsOrLeavesUnchanged) {
  auto store = open();
  auto stored = row("a:1", "home", 100);
  stored.dismissed = true;
  stored.seen = {"x"};
  stored.last_surfaced_ms = 500;

  // A new id is stored whole, marks included; replaying it changes nothing.
  EXPECT_EQ(*merge_notif_row(store, stored), NotifMerge::Inserted);
  EXPECT_EQ(get(store, "a:1"), stored);
  EXPECT_EQ(*merge_notif_row(store, stored), NotifMerge::Unchanged);

  struct Case {
    const char* name;
    NotifRow received;
    NotifMerge outcome;
    NotifRow expected;
  };
  // Copies the stored row and changes one aspect of the copy, so each case names just the
  // difference under test.
  auto with = [&](auto change) {
    NotifRow r = stored;
    change(r);
    return r;
  };
  // The cases run in order against one stored row, and each starts from what the last one left.
  // The fourth adds "y", so the fifth expects both "x" and "y" although the row it receives has
  // only "x".
  const Case cases[] = {
      {"undismissed copy leaves it dismissed", with([](NotifRow& r) { r.dismissed = false; }),
       NotifMerge::Unchanged, stored},
      {"older surfacing leaves the stored time",
       with([](NotifRow& r) { r.last_surfaced_ms = 10; }), NotifMerge::Unchanged, stored},
      {"other content is ignored",
       with([](NotifRow& r) {
         // Only the marks take part in a merge. Subnet, kind, sender, body and creation time stay
         // as first stored, so a differing copy from a peer cannot rewrite them.
         r.subnet = "x";
         r.kind = "y";
         r.from_id = "z";
         r.body = "changed";
         r.created_ms = 1;
       }),
       NotifMerge::Unchanged, stored},
      {"new endpoint joins the set", with([](NotifRow& r) { r.seen = {"y"}; }), NotifMerge::Joined,
       with([](NotifRow& r) { r.seen = {"x", "y"}; })},
      {"later surfacing wins", with([](NotifRow& r) { r.last_surfaced_ms = 900; }),
       NotifMerge::Joined, with([](NotifRow& r) {
         r.seen = {"x", "y"};
         r.last_surfaced_ms = 900;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the outcome and the row are checked, since a merge could report Unchanged and still
    // have written something.
    EXPECT_EQ(*merge_notif_row(store, c.received), c.outcome);
    EXPECT_EQ(get(store, "a:1"), c.expected);
  }
}

TEST_F(NotifStoreTest, TwoNodesConvergeAfterMergingEachOthersRows) {
  // Two database files stand for two nodes. Only the first one mints; the second learns of the row
  // by merging it.
  auto node_a = open("a.db");
  auto node_b = open("b.db");
  auto epoch = read_epoch(dir_.path() / "epoch-a");
  auto minted = create_notif(node_a, "nodea", epoch, "home", "consent", "agent", "ok?");
  ASSERT_TRUE(minted);
  ASSERT_EQ(*merge_notif_row(node_b, *minted), NotifMerge::Inserted);

  // A dismisses while B shows it to one of its endpoints.
  ASSERT_TRUE(*dismiss_notif(node_a, "nodea:1"));
  ASSERT_TRUE(*mark_seen(node_b, "nodea:1", "b-agent"));
  ASSERT_TRUE(*mark_surfaced(node_b, "nodea:1", 9000));

  // Both copies are taken before either merge, as if the nodes had sent them at the same moment.
  // Read after the first merge, A's copy would already hold B's marks and the second merge would
  // prove less.
  const auto a_row = get(node_a, "nodea:1");
  const auto b_row = get(node_b, "nodea:1");
  // A has the dismissal and lacks the viewer and the time 9000; B has it the other way round. So
  // each side gains something and both report Joined. Dismissal, set union and maximum give the
  // same result in either order.
  EXPECT_EQ(*merge_notif_row(node_a, b_row), NotifMerge::Joined);
  EXPECT_EQ(*merge_notif_row(node_b, a_row), NotifMerge::Joined);

  const auto a_final = get(node_a, "nodea:1");
  EXPECT_EQ(a_final, get(node_b, "nodea:1"));
  EXPECT_TRUE(a_final.dismissed);
  EXPECT_EQ(a_final.seen, std::set<std::string>{"b-agent"});
  EXPECT_EQ(a_final.last_surfaced_ms, 9000u);
  EXPECT_EQ(a_final.body, "ok?");

  // Replaying the whole feed changes nothing on either side.
  auto feed = list(node_b, "home");
  ASSERT_TRUE(feed);
  for (const auto& r : *feed) {
    EXPECT_EQ(*merge_notif_row(node_a, r), NotifMerge::Unchanged);
  }
  EXPECT_EQ(*merge_notif_row(node_b, a_final), NotifMerge::Unchanged);
}

TEST_F(NotifStoreTest, ConcurrentMarkSeenLosesNoAddition) {
  {
    // The row is committed and this handle closed before the threads start, so both find it there.
    auto store = open();
    ASSERT_TRUE(insert_notif_row(store, row("n:1", "home", 1)));
  }
  constexpr int kPerThread = 25;
  auto worker = [&](std::string prefix) {
    // Each thread has a handle of its own, so the two meet inside the database and not on a shared
    // object.
    auto store = open();
    for (int i = 0; i < kPerThread; ++i) {
      // Every name is new, so each call must report a change. An error from a busy database would
      // fail here too and not pass as a lost mark.
      auto r = mark_seen(store, "n:1", prefix + std::to_string(i));
      EXPECT_TRUE(r && *r) << (r ? "" : r.error().message);
    }
  };
  std::thread t1(worker, "left-"), t2(worker, "right-");
  t1.join();
  t2.join();
  auto store = open();
  // 2 * 25 distinct names make 50. Adding a name means reading the set, extending it and writing
  // it back; if another writer could slip in between, its name would be overwritten and the count
  // would fall short.
  EXPECT_EQ(get(store, "n:1").seen.size(), 2u * kPerThread);
}

TEST(NotifStoreOpen, NodeStoreLivesUnderIdentityAndBadFolderIsIoError) {
  testing::TempHome home;
  auto store = open_node_notifs();
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE(fs::is_regular_file(home.path() / "identity" / "notifs.db"));

  // A regular file stands where the parent folder should be, so the folder cannot be made, whoever
  // runs the test.
  ASSERT_TRUE(platform::append_file(home.path() / "blocker", "x", 0600));
  auto bad = open_notifs_db(home.path() / "blocker" / "notifs.db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, DbError::Kind::io);
}

// ---- JSON form ------------------------------------------------------------------------

TEST(NotifRowJson, WritesNineMembersInFieldOrderAndReadsBackEqual) {
  NotifRow r = row("cafe:9", "home", 1700000000000);
  r.seen = {"zed", "amy"};
  r.dismissed = true;
  // A double cannot hold this number and would round it up to 2^63, which the reader refuses, so
  // the round trip also shows that times stay integers throughout.
  r.last_surfaced_ms = 9223372036854775807u;  // the latest time the store keeps
  const auto text = json::to_compact(r.to_json());
  EXPECT_EQ(text,
            R"({"notif_id":"cafe:9","subnet":"home","kind":"consent","from_id":"agent",)"
            R"("body":"may I?","created_ms":1700000000000,"dismissed":true,)"
            R"("seen":["amy","zed"],"last_surfaced_ms":9223372036854775807})");
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  auto back = NotifRow::from_json(*parsed);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
}

TEST(NotifRowJson, ReadingRules) {
  // Kept without the outer braces so that both the first case and the check on repeated `seen`
  // entries can use it.
  const std::string members =
      R"("notif_id":"a:1","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":5,)"
      R"("dismissed":false,"seen":["y","x","y"],"last_surfaced_ms":0)";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // An object may list its members in any order and carry unknown ones, but all nine must be
  // there. An array is read by position and needs nine elements; with eight, the error gives the
  // length and not a missing field.
  const Case cases[] = {
      {"{" + members + "}", ""},
      {R"({"last_surfaced_ms":0,"seen":[],"dismissed":true,"created_ms":5,"body":"b",)"
       R"("from_id":"f","kind":"k","subnet":"s","notif_id":"a:1","extra":[1]})",
       ""},
      {R"(["a:1","s","k","f","b",5,false,["x"],0])", ""},
      {R"({"subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":5,)"
       R"("dismissed":false,"seen":[],"last_surfaced_ms":0})",
       "missing field `notif_id`"},
      {R"({"notif_id":"a:1","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":5,)"
       R"("dismissed":false,"seen":[]})",
       "missing field `last_surfaced_ms`"},
      {R"(["a:1","s","k","f","b",5,false,["x"]])",
       "invalid length 8, expected struct NotifRow with 9 elements"},
      {R"({"notif_id":"a:1","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":-5,)"
       R"("dismissed":false,"seen":[],"last_surfaced_ms":0})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"notif_id":"a:1","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":5,)"
       R"("dismissed":0,"seen":[],"last_surfaced_ms":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"("a row")", "invalid type: string \"a row\", expected struct NotifRow"},
      // SQL compares the stored times as signed: 2^63 and above would sort
      // below every real time, so they are no time at all.
      {R"({"notif_id":"a:1","subnet":"s","kind":"k","from_id":"f","body":"b",)"
       R"("created_ms":9223372036854775808,"dismissed":false,"seen":[],"last_surfaced_ms":0})",
       "invalid value: integer `9223372036854775808`, expected a time in ms below 2^63"},
      {R"(["a:1","s","k","f","b",5,false,[],18446744073709551615])",
       "invalid value: integer `18446744073709551615`, expected a time in ms below 2^63"},
      {R"(["a:1","s","k","f","b",9223372036854775807,false,[],9223372036854775807])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = json::parse(c.text);
    // The text itself must parse in every case, so an expected error can only come from reading
    // the row.
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto r = NotifRow::from_json(*parsed);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // All readable cases hold the same id, whether it comes first, last or by position.
      EXPECT_EQ(r->notif_id, "a:1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Repeated `seen` entries collapse into one; a repeated key is refused by the reader.
  auto first = NotifRow::from_json(*json::parse("{" + members + "}"));
  EXPECT_EQ(first->seen, (std::set<std::string>{"x", "y"}));
  EXPECT_FALSE(json::parse(R"({"notif_id":"a:1","notif_id":"a:2"})"));
}

TEST(NotifRowJson, DiagnosticFormNamesEveryField) {
  NotifRow r = row("a:1", "s", 3);
  r.seen = {"e"};
  std::ostringstream out;
  // Strings are quoted and the set is in braces, so an empty string or an odd space can be seen in
  // the output.
  out << r << ' ' << NotifMerge::Joined;
  EXPECT_EQ(out.str(),
            "NotifRow { notif_id: \"a:1\", subnet: \"s\", kind: \"consent\", from_id: \"agent\", "
            "body: \"may I?\", created_ms: 3, dismissed: false, seen: {\"e\"}, "
            "last_surfaced_ms: 0 } Joined");
}

}  // namespace
}  // namespace kiv::store
