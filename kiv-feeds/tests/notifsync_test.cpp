/*
 * Exercises notification sync between stores: rows are written out as JSON lines, decoded into
 * records, judged against the sender's standing and merged into a receiving store. The first tests
 * pin the feed text, the gate for each record and the merge result by calling the ingest functions
 * on decoded records. The last two push raw bytes through a receiver, which splits lines itself
 * and keeps a running tally. No network is involved: the sender's id and the admitted subnets are
 * plain arguments, and real stores under a temporary directory hold the rows.
 */
#include "kiv/feeds/notifsync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/testing/temp_home.hpp"
#include "notif_rows.hpp"

namespace kiv::feeds {
namespace {

using ::testing::ElementsAre;
using Merge = store::NotifMerge;
using notif_testing::member;
using notif_testing::row;

// These stand in as node ids. A row id is the minting node's id, a colon and a suffix, so the
// prefix tells the gates who minted a row.
const std::string kPeer(64, 'b');
const std::string kOwn(64, 'a');
const std::string kStranger(64, 'c');

// An id minted by the peer.
std::string pid(std::string_view n) { return kPeer + ":" + std::string(n); }

net::NotifRecord record(store::NotifRow r) { return net::NotifRecord{std::move(r)}; }

// This node (kOwn) belongs to "home" and "work"; the peer is a member of
// "home" and "elsewhere", admitted on its connection for both.
FeedView view() {
  // Only "home" passes on every count. "elsewhere" has the peer as an admitted member but is
  // missing from this node's subnets, while "work" is one of this node's subnets without the peer
  // as member or admission. A test can therefore break one condition at a time.
  FeedView v;
  v.subnets = {"home", "work"};
  v.roster.members = {member(kPeer, "home"), member(kPeer, "elsewhere"), member(kOwn, "home")};
  v.admitted = {"home", "elsewhere"};
  return v;
}

class NotifStores : public ::testing::Test {
 protected:
  // Each name gets its own directory, so "a" and "b" are independent stores within one test, as
  // two nodes would have.
  store::NotifStore open(const std::string& name) {
    auto opened = store::open_notifs_db(dir_.path() / name / "notifs.db");
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(*opened);
  }
  std::vector<store::NotifRow> rows(store::NotifStore& s, std::string_view subnet) {
    auto listed = store::list(s, subnet);
    EXPECT_TRUE(listed) << listed.error().message;
    return listed ? *listed : std::vector<store::NotifRow>{};
  }
  // The line buffer lives for this one call, so nothing carries over to the next; pass whole feeds
  // ending in a newline. Split input is covered by the receiver tests.
  std::vector<net::NotifRecord> decoded(std::string_view feed) {
    net::LineBuffer buffer;
    return net::decode_lines<net::NotifRecord>(buffer, feed);
  }

  kiv::testing::TempDir dir_;
};

TEST_F(NotifStores, AFeedIsOneLinePerRowDismissedOnesIncludedAndEmptyWithoutRows) {
  auto a = open("a");
  // A subnet without rows gives a successful empty string, not an error.
  EXPECT_EQ(notif_feed(a, "home"), std::string());
  auto first = row("n:1", "home", 5);
  first.dismissed = true;
  first.seen = {"zed", "agent-b"};
  first.last_surfaced_ms = 9000;
  ASSERT_TRUE(store::insert_notif_row(a, row("n:2", "home", 7)));
  // Inserted after "n:2" yet expected first below, so the feed's order does not come from
  // insertion. The seen names likewise go in as "zed", "agent-b" and come out sorted.
  ASSERT_TRUE(store::insert_notif_row(a, first));
  ASSERT_TRUE(store::insert_notif_row(a, row("n:3", "work", 1)));

  EXPECT_EQ(notif_feed(a, "home"),
            std::string(R"({"kind":"row","row":{"notif_id":"n:1","subnet":"home","kind":"psyche",)"
                        R"("from_id":"agent-x","body":"build-done","created_ms":5,"dismissed":true,)"
                        R"("seen":["agent-b","zed"],"last_surfaced_ms":9000}})"
                        "\n"
                        R"({"kind":"row","row":{"notif_id":"n:2","subnet":"home","kind":"psyche",)"
                        R"("from_id":"agent-x","body":"build-done","created_ms":7,"dismissed":false,)"
                        R"("seen":[],"last_surfaced_ms":0}})"
                        "\n"));
}

TEST_F(NotifStores, TheGatesJudgeTheSenderItsConnectionAndWhoMintedANewRow) {
  auto s = open("a");
  ASSERT_TRUE(store::insert_notif_row(s, row(kOwn + ":1")));
  ASSERT_TRUE(store::insert_notif_row(s, row(kStranger + ":1")));
  // The added "agent-c" makes this copy differ from the stored row, so merging it gives Joined; an
  // identical copy would give Unchanged.
  auto seen_elsewhere = row(kStranger + ":1");
  seen_elsewhere.seen = {"agent-c"};
  struct Case {
    const char* name;
    std::string origin;
    store::NotifRow row;
    FeedView view;
    IngestOutcome want;
  };
  FeedView tombstoned = view();
  // The peer stays in the member list, so this case shows that a tombstone outweighs membership.
  tombstoned.roster.tombstones.push_back(store::Tombstone{kPeer, "home", "t"});
  FeedView not_admitted = view();
  not_admitted.admitted = {"elsewhere"};
  // The peer did not mint this row. It is accepted because the store already holds it, whereas the
  // ":99" row with the same prefix is not held and is dropped.
  auto held = row(kOwn + ":1");
  held.dismissed = true;
  const Case cases[] = {
      {"a subnet this node is not in, from a member of it", kPeer, row(pid("1"), "elsewhere"), view(),
       IngestOutcome::dropped_non_member()},
      {"a sender the roster does not list", kStranger, row(pid("2")), view(), IngestOutcome::dropped_untrusted()},
      {"a subnet the sender is no member of", kPeer, row(pid("3"), "work"), view(),
       IngestOutcome::dropped_untrusted()},
      {"a tombstoned sender", kPeer, row(pid("4")), tombstoned, IngestOutcome::dropped_untrusted()},
      {"a connection not admitted for the subnet", kPeer, row(pid("5")), not_admitted,
       IngestOutcome::dropped_untrusted()},
      {"a row under this node's id that it never minted", kPeer, row(kOwn + ":99"), view(),
       IngestOutcome::dropped_untrusted()},
      {"this node's own row coming back", kPeer, held, view(), IngestOutcome::applied(Merge::Joined)},
      {"a row the sender minted", kPeer, row(pid("6")), view(), IngestOutcome::applied(Merge::Inserted)},
      {"a row of another node that this store does not hold", kPeer, row(kStranger + ":3"), view(),
       IngestOutcome::dropped_untrusted()},
      {"marks of another node's row that this store holds", kPeer, seen_elsewhere, view(),
       IngestOutcome::applied(Merge::Joined)},
  };
  // All cases share one store, so each new row needs its own id to keep outcomes independent of
  // order. The three "home" rows counted afterwards are the two inserted up front and pid("6");
  // the joins add none.
  for (const auto& c : cases) {
    auto outcome = ingest_feed_record(s, c.origin, record(c.row), c.view);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(*outcome, c.want) << c.name << ": " << *outcome;
  }
  // Only the applied records are stored.
  EXPECT_EQ(rows(s, "home").size(), 3u);
  EXPECT_TRUE(rows(s, "elsewhere").empty());
  EXPECT_TRUE(rows(s, "work").empty());
  EXPECT_TRUE((*store::get_notif(s, kOwn + ":1"))->dismissed);
}

TEST_F(NotifStores, TwoStoresConvergeAndAReplayChangesNothing) {
  auto a = open("a");
  auto b = open("b");
  FeedView at_a = view();
  FeedView at_b = view();
  ASSERT_TRUE(store::insert_notif_row(a, row(pid("1"), "home", 1)));
  ASSERT_TRUE(store::insert_notif_row(a, row(pid("2"), "home", 2)));

  auto feed = notif_feed(a, "home");
  ASSERT_TRUE(feed) << feed.error();
  auto first = ingest_feed(b, kPeer, decoded(*feed), at_b);
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(*first, ElementsAre(IngestOutcome::applied(Merge::Inserted), IngestOutcome::applied(Merge::Inserted)));
  EXPECT_EQ(rows(a, "home"), rows(b, "home"));
  auto again = ingest_feed(b, kPeer, decoded(*feed), at_b);
  ASSERT_TRUE(again) << again.error();
  EXPECT_THAT(*again,
              ElementsAre(IngestOutcome::applied(Merge::Unchanged), IngestOutcome::applied(Merge::Unchanged)));

  // A dismisses while B records agent-b seeing it and surfacing it at 9000;
  // each then ingests the other's feed.
  ASSERT_TRUE(store::dismiss_notif(a, pid("1")));
  ASSERT_TRUE(store::mark_seen(b, pid("1"), "agent-b"));
  ASSERT_TRUE(store::mark_surfaced(b, pid("1"), 9000));
  // Both feeds are taken before either is ingested, so each side merges a copy that lacks its own
  // change. For pid("1"), A holds dismissed, no seen names and 0; B holds undismissed, "agent-b"
  // and 9000. Both must end with dismissed, "agent-b" and 9000.
  auto from_a = notif_feed(a, "home");
  auto from_b = notif_feed(b, "home");
  ASSERT_TRUE(from_a && from_b);
  ASSERT_TRUE(ingest_feed(a, kPeer, decoded(*from_b), at_a));
  ASSERT_TRUE(ingest_feed(b, kPeer, decoded(*from_a), at_b));
  const auto converged = rows(a, "home");
  EXPECT_EQ(converged, rows(b, "home"));
  ASSERT_EQ(converged.size(), 2u);
  EXPECT_TRUE(converged[0].dismissed);
  EXPECT_EQ(converged[0].seen, (std::set<std::string>{"agent-b"}));
  EXPECT_EQ(converged[0].last_surfaced_ms, 9000u);
  EXPECT_EQ(store::list_undismissed(a, "home")->size(), 1u);

  // Older copies of the row never undo what is stored, nor rewrite its content.
  auto stale = row(pid("1"), "home", 77);
  // Every field of this copy loses: dismissed is false against true, seen is empty against
  // "agent-b", and 10 is below 9000. The new body and creation time are ignored, which leaves
  // Unchanged.
  stale.body = "rewritten";
  stale.last_surfaced_ms = 10;
  auto outcome = ingest_feed_record(a, kPeer, record(stale), at_a);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, IngestOutcome::applied(Merge::Unchanged));
  EXPECT_EQ(rows(a, "home"), converged);

  std::vector<net::NotifRecord> none;
  EXPECT_EQ(ingest_feed(a, kPeer, none, at_a)->size(), 0u);
}

TEST_F(NotifStores, AStoreErrorEndsTheIngestAfterWhatWasMerged) {
  auto s = open("a");
  auto bad = row(pid("2"));
  bad.seen = {"\xff"};  // text the store does not keep
  // The bad record sits in the middle on purpose: pid("1") before it stays stored, with no
  // rollback, and pid("3") after it is never reached. The error names the record that failed.
  const std::vector<net::NotifRecord> records{record(row(pid("1"))), record(bad), record(row(pid("3")))};
  auto ingested = ingest_feed(s, kPeer, records, view());
  ASSERT_FALSE(ingested);
  EXPECT_THAT(ingested.error(), ::testing::StartsWith("notif join " + pid("2") + ": "));
  const auto stored = rows(s, "home");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].notif_id, pid("1"));
}

// ---- the receiving side of a stream ----------------------------------------------------------------

TEST_F(NotifStores, AStreamIsIngestedAsItArrivesWhateverTheChunks) {
  auto a = open("a");
  auto b = open("b");
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store::insert_notif_row(a, row(pid(std::to_string(i)), "home", i)));
  auto feed = notif_feed(a, "home");
  ASSERT_TRUE(feed);
  // One line is not JSON and the other is JSON of an unknown kind. Each counts as skipped, and
  // neither ends the stream.
  const std::string bytes = *feed + "not json\n" + "{\"kind\":\"other\"}\n";

  NotifFeedReceiver receiver(b, kPeer, view());
  // Each view covers a single loop variable that is gone after the call, so the receiver has to
  // keep its own copy of an unfinished line.
  for (char c : bytes) ASSERT_TRUE(receiver.receive(std::string_view(&c, 1)));
  EXPECT_EQ(receiver.tally(), (NotifFeedTally{.inserted = 3, .skipped = 2}));
  EXPECT_EQ(rows(a, "home"), rows(b, "home"));
}

TEST_F(NotifStores, AStreamHoldsOneBoundedLineAndEndsPastItsRecordBound) {
  auto s = open("a");
  auto big = row(pid("big"));
  big.body = std::string(kMaxNotifBodyBytes + 1, 'x');
  auto many_seen = row(pid("seen"));
  // The loop runs through kMaxSeenEntries itself, giving one distinct name too many.
  for (std::size_t i = 0; i <= kMaxSeenEntries; ++i) many_seen.seen.insert("e" + std::to_string(i));
  auto long_id = row(std::string(kMaxNotifIdBytes + 1, 'i') + ":1");
  const std::string over_long_line = "{\"kind\":\"row\",\"pad\":\"" + std::string(2000, 'p') + "\"}\n";

  // The line bound is generous here so that the field limits are what reject the three rows. They
  // count as skipped rather than untrusted, even long_id, whose prefix is not the peer's.
  NotifFeedReceiver receiver(s, kPeer, view(), {.max_line_bytes = 1024 * 1024, .max_records = 6});
  for (const auto& r : {big, many_seen, long_id}) ASSERT_TRUE(receiver.receive(net::encode_line(record(r))));
  ASSERT_TRUE(receiver.receive(net::encode_line(record(row(pid("ok"))))));
  EXPECT_EQ(receiver.tally(), (NotifFeedTally{.inserted = 1, .skipped = 3}));

  // A line over the bound is dropped as it arrives, without being held.
  NotifFeedReceiver narrow(s, kPeer, view(), {.max_line_bytes = 1000, .max_records = 10});
  // The first 1500 bytes already exceed the bound of 1000 with no newline yet. The remainder must
  // be discarded up to its newline, or its tail would spoil the "after" row. Unlike a skipped
  // record, the dropped line leaves no mark in the tally.
  ASSERT_TRUE(narrow.receive(over_long_line.substr(0, 1500)));
  ASSERT_TRUE(narrow.receive(over_long_line.substr(1500)));
  ASSERT_TRUE(narrow.receive(net::encode_line(record(row(pid("after"))))));
  EXPECT_EQ(narrow.tally(), (NotifFeedTally{.inserted = 1}));

  // Past the record bound the stream is refused, for good.
  ASSERT_TRUE(receiver.receive(net::encode_line(record(row(pid("5"))))));
  ASSERT_TRUE(receiver.receive(net::encode_line(record(row(pid("6"))))));
  // Skipped records use up the bound too: three skipped, then "ok", "5" and "6" make six, so "7"
  // is the first one over.
  auto refused = receiver.receive(net::encode_line(record(row(pid("7")))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNotifFeedTooLong);
  EXPECT_FALSE(receiver.receive(net::encode_line(record(row(pid("8"))))));
  // The outer dereference unwraps the lookup's result and the check is on the optional row inside,
  // so this asserts that the lookup worked and found nothing.
  EXPECT_FALSE(*store::get_notif(s, pid("7")));
  EXPECT_FALSE(*store::get_notif(s, pid("8")));
}

}  // namespace
}  // namespace kiv::feeds
