/*
 * Exercises the roster of members and tombstones, first in memory and then as a JSON file. The
 * in-memory tests build a RosterStore with upsert_member, merge_member and tombstone_member, then
 * check what the lookups report. Entries and tombstones sit in two separate lists keyed by subnet
 * and node id, and a tombstone hides an entry without deleting it. The file tests either put text
 * on disk and compare the loaded store, or save a store and compare bytes. Tests that use the
 * default path construct a TempHome before they touch it.
 */
#include "kiv/store/roster.hpp"

#include <gtest/gtest.h>

#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"
#include "member_test_util.hpp"

namespace kiv::store {
namespace {

using json::Json;
using member_test::files_with;
using member_test::put;
using member_test::read;

// Read from the source tree; the tests save to other paths, so a run leaves this file as it was.
const fs::path kGolden = testing::source_dir() / "kiv-store" / "tests" / "data" / "roster_golden.json";

// The lease comes third here but last in RosterEntry, so it can be given without a label. Machine
// id, address and last-seen stay empty.
RosterEntry entry(std::string node, std::string subnet, std::uint64_t lease = 0,
                  std::string label = "") {
  return RosterEntry{std::move(node), std::move(subnet), std::move(label), "", std::nullopt, "", lease};
}

// The forwarding reference accepts a named vector as well as the temporary range from members_of.
// Order is kept, so comparing the result also checks the order of entries.
std::vector<std::string> ids(auto&& range) {
  std::vector<std::string> out;
  for (const RosterEntry& e : range) out.push_back(e.pubkey_hex);
  return out;
}

// The id "gone" has an entry in both subnets but a tombstone in home alone, which shows that the
// key is the pair of subnet and node id. The "ghost" tombstone has no entry at all, so the two
// lists differ in both directions.
RosterStore sample() {
  RosterStore r;
  for (const char* n : {"self", "aa", "bb", "gone"}) upsert_member(r, "home", n, "", "", std::nullopt, "", 0);
  upsert_member(r, "work", "cc", "", "", std::nullopt, "", 0);
  upsert_member(r, "work", "gone", "", "", std::nullopt, "", 0);
  tombstone_member(r, "home", "gone", "1");
  tombstone_member(r, "home", "ghost", "2");  // a tombstone without an entry
  return r;
}

TEST(Roster, MembershipFollowsEntriesAndTombstones) {
  const auto r = sample();
  // "gone" is left out although its entry is still stored; the rest come in insertion order.
  EXPECT_EQ(ids(members_of(r, "home")), (std::vector<std::string>{"self", "aa", "bb"}));
  EXPECT_EQ(ids(members_of(r, "work")), (std::vector<std::string>{"cc", "gone"}))
      << "a tombstone in home leaves work alone";
  EXPECT_EQ(ids(members_of(r, "none")), std::vector<std::string>{});
  // members_of returns "self" like any other entry; leaving one node out is a filter on the
  // caller's side.
  std::vector<std::string> others;
  for (const auto& e : members_of(r, "home")) {
    if (e.pubkey_hex != "self") others.push_back(e.pubkey_hex);
  }
  EXPECT_EQ(others, (std::vector<std::string>{"aa", "bb"}));

  struct Case {
    const char* subnet;
    const char* node;
    bool member, tombstoned;
  };
  // A member needs an entry and no tombstone. The two answers are not opposites: home/cc is false
  // for both, since it has neither in that subnet.
  const Case cases[] = {
      {"home", "aa", true, false},     // entry, no tombstone
      {"home", "gone", false, true},   // entry and tombstone
      {"home", "ghost", false, true},  // tombstone, no entry
      {"home", "cc", false, false},    // entry in another subnet only
      {"work", "gone", true, false},
      {"Home", "aa", false, false},    // byte-exact subnet
      {"home", "AA", false, false},    // byte-exact node id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.subnet) + "/" + c.node);
    EXPECT_EQ(is_member(r, c.subnet, c.node), c.member);
    EXPECT_EQ(is_tombstoned(r, c.subnet, c.node), c.tombstoned);
  }
}

TEST(Roster, MergeTakesOnlyALargerLease) {
  struct Case {
    const char* name;
    std::uint64_t offered_lease;
    RosterMerge want;
  };
  const Case cases[] = {
      {"equal lease", 5, RosterMerge::Stale},
      {"smaller lease", 4, RosterMerge::Stale},
      {"larger lease", 6, RosterMerge::Updated},
  };
  // Each case starts from a new store, so an update in one case cannot raise the stored lease for
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RosterStore r;
    // The stored entry has an address and the offered one has none. A merge field by field would
    // keep the old address, so comparing whole entries tells replacement from patching.
    RosterEntry stored{"aa", "home", "old", "m-old", Json{{"id", "aa"}}, "10", 5};
    EXPECT_EQ(merge_member(r, stored), RosterMerge::Inserted);
    EXPECT_EQ(merge_member(r, entry("bb", "home")), RosterMerge::Inserted);
    const RosterEntry offered{"aa", "home", "new", "m-new", std::nullopt, "20", c.offered_lease};
    // The stored lease is 5: offers of 5 and 4 are Stale and leave the entry untouched, while 6
    // replaces it. On a tie the stored entry wins, even though the offer has a later last-seen.
    EXPECT_EQ(merge_member(r, offered), c.want);
    ASSERT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.members[0], c.want == RosterMerge::Updated ? offered : stored)
        << "replaced whole (address gone) or kept whole, in place";
  }
  // Tombstones are not consulted: the merged entry stays hidden.
  RosterStore r;
  tombstone_member(r, "home", "aa", "1");
  EXPECT_EQ(merge_member(r, entry("aa", "home", 1)), RosterMerge::Inserted);
  EXPECT_FALSE(is_member(r, "home", "aa"));
}

TEST(Roster, UpsertReplacesWhateverTheLease) {
  RosterStore r;
  upsert_member(r, "home", "aa", "first", "m", Json{{"id", "aa"}}, "1", 9);
  upsert_member(r, "home", "bb", "", "", std::nullopt, "1", 0);
  // Lease 1 replaces the stored lease 9, which merge_member would have refused as Stale. The entry
  // keeps index 0, ahead of "bb".
  upsert_member(r, "home", "aa", "second", "m2", std::nullopt, "2", 1);
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[0], (RosterEntry{"aa", "home", "second", "m2", std::nullopt, "2", 1}));
  upsert_member(r, "work", "aa", "", "", Json(nullptr), "", 0);
  ASSERT_EQ(r.members.size(), 3u) << "one entry per subnet";
  EXPECT_FALSE(r.members[2].address) << "a null address is no address";
  tombstone_member(r, "home", "bb", "1");
  upsert_member(r, "home", "bb", "x", "", std::nullopt, "3", 0);
  EXPECT_FALSE(is_member(r, "home", "bb")) << "upserting a tombstoned node leaves it tombstoned";
  // find_member still returns an entry that is tombstoned, so a non-null pointer does not prove
  // membership; that takes is_member.
  auto* found = find_member(r, "home", "bb");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->label, "x");
  EXPECT_EQ(find_member(r, "nope", "bb"), nullptr);
}

TEST(Roster, TombstonesKeepTheFirstStampAndCanBeTakenAway) {
  RosterStore r;
  upsert_member(r, "home", "aa", "", "", std::nullopt, "", 0);
  // The result says whether a tombstone was already there, not whether the call worked, so false
  // is the normal answer the first time.
  EXPECT_FALSE(tombstone_member(r, "home", "aa", "100")) << "not there before";
  EXPECT_TRUE(tombstone_member(r, "home", "aa", "200")) << "already there";
  ASSERT_EQ(r.tombstones.size(), 1u);
  // The second call passed "200", but the first stamp stays.
  EXPECT_EQ(r.tombstones[0].stamp, "100");
  EXPECT_EQ(r.members.size(), 1u) << "the entry stays";
  EXPECT_FALSE(is_member(r, "home", "aa"));

  // Both parts of the key must match: "aa" is tombstoned in home, not in work, and "bb" has no
  // tombstone.
  EXPECT_FALSE(untombstone(r, "work", "aa"));
  EXPECT_FALSE(untombstone(r, "home", "bb"));
  // Several tombstones of one key (a hand-edited file) all go; others keep their order.
  r.tombstones = {{"aa", "home", "1"}, {"x", "home", "2"}, {"aa", "home", "3"}, {"y", "home", "4"}};
  // One call removes stamps "1" and "3". A single one left behind would keep the node hidden.
  EXPECT_TRUE(untombstone(r, "home", "aa"));
  EXPECT_EQ(r.tombstones, (std::vector<Tombstone>{{"x", "home", "2"}, {"y", "home", "4"}}));
  EXPECT_TRUE(is_member(r, "home", "aa"));
}

TEST(Roster, PartForASubnetIncludesTombstonedMembers) {
  const auto r = sample();
  // Unlike members_of, this hands out the raw entries and tombstones of one subnet. "gone" is
  // therefore in both lists, and "ghost" appears as a tombstone alone.
  auto [members, tombstones] = roster_for_subnet(r, "home");
  EXPECT_EQ(ids(members), (std::vector<std::string>{"self", "aa", "bb", "gone"}));
  EXPECT_EQ(tombstones, (std::vector<Tombstone>{{"gone", "home", "1"}, {"ghost", "home", "2"}}));
  auto [work_members, work_tombstones] = roster_for_subnet(r, "work");
  EXPECT_EQ(ids(work_members), (std::vector<std::string>{"cc", "gone"}));
  EXPECT_TRUE(work_tombstones.empty());
}

TEST(RosterFile, GoldenFileSavesBackByteForByte) {
  testing::TempHome home;
  // Loading from one path and saving to another lets the two files be compared byte for byte,
  // which covers key order, indentation and the left-out address as well as the values.
  const auto r = load_roster_at(kGolden);
  ASSERT_EQ(r.members.size(), 2u);
  ASSERT_TRUE(r.members[0].address);
  EXPECT_EQ(r.members[0].address->dump(), R"({"id":"aa","addrs":["127.0.0.1:4000"],"relay":null})")
      << "members of an address keep their order";
  EXPECT_FALSE(r.members[1].address);
  ASSERT_TRUE(save_roster(r));
  EXPECT_EQ(read(roster_json_path()), read(kGolden));
  EXPECT_EQ(*platform::file_mode(roster_json_path()), kPrivateFileMode);
  // An empty store still writes both keys, with no newline at the end. It also replaces the fuller
  // file saved just before.
  ASSERT_TRUE(save_roster(RosterStore{}));
  EXPECT_EQ(read(roster_json_path()), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
}

TEST(RosterFile, ReadingRules) {
  // The object is left without its closing brace, so that a case can add further keys before
  // closing it.
  const std::string m = R"({"pubkey_hex":"aa","subnet":"h","label":"l","machine_id":"m","last_seen":"1","lease_epoch":2)";
  const RosterEntry aa{"aa", "h", "l", "m", std::nullopt, "1", 2};
  struct Case {
    const char* name;
    std::string content;
    RosterStore want;
  };
  // Both lists may be absent and load as empty. In the array form the position decides the field,
  // so the missing address has to be held open by null, the fifth of seven elements.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"no tombstones key", R"({"members":[)" + m + "}]}", {{aa}, {}}},
      {"null address", R"({"members":[)" + m + R"(,"address":null}]})", {{aa}, {}}},
      {"unknown keys", R"({"x":1,"members":[)" + m + R"(,"y":2}],"tombstones":[{"pubkey_hex":"b","subnet":"h","stamp":"s","z":3}]})",
       {{aa}, {{"b", "h", "s"}}}},
      {"array forms", R"({"members":[["aa","h","l","m",null,"1",2]],"tombstones":[["b","h","s"]]})",
       {{aa}, {{"b", "h", "s"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "roster.json";
    put(path, c.content);
    EXPECT_EQ(load_roster_at(path), c.want);
  }
  // A null address is not written back.
  testing::TempDir dir;
  const auto path = dir.path() / "roster.json";
  put(path, R"({"members":[)" + m + R"(,"address":null}]})");
  ASSERT_TRUE(save_roster_at(load_roster_at(path), path));
  // Searching the raw text is needed here, because a reload treats a null address and a missing
  // one alike.
  EXPECT_EQ(read(path).find("address"), std::string::npos);
}

// A damaged roster used to load empty and be wiped by the next save.
TEST(RosterFile, DamagedFileIsSetAsideNotWiped) {
  struct Case {
    const char* name;
    std::string content;
  };
  // One bad record or a syntax error makes the whole file count as damaged; a member without its
  // lease epoch does not load with a default of 0.
  const Case cases[] = {
      {"no lease epoch", R"({"members":[{"pubkey_hex":"aa","subnet":"h","label":"","machine_id":"","last_seen":""}]})"},
      {"tombstone without stamp", R"({"tombstones":[{"pubkey_hex":"aa","subnet":"h"}]})"},
      {"lease epoch negative", R"({"members":[{"pubkey_hex":"aa","subnet":"h","label":"","machine_id":"","last_seen":"","lease_epoch":-1}]})"},
      {"invalid JSON", "{\"members\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps the count of set-aside files at exactly one.
    testing::TempHome home;
    put(roster_json_path(), c.content);
    ::testing::internal::CaptureStderr();
    // The load returns an empty store and reports the damage on stderr as exactly one line, with
    // the path of the roster file.
    auto r = load_roster();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "STORE_CORRUPT: " + roster_json_path().string() + "\n");
    EXPECT_EQ(r, RosterStore{});
    const auto aside = files_with(identity_dir(), "roster.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), c.content);
    // Saving after a damaged load is the step that could destroy the old data. The copy set aside
    // must still hold the original bytes afterwards.
    upsert_member(r, "h", "new", "", "", std::nullopt, "", 0);
    ASSERT_TRUE(save_roster(r));
    EXPECT_EQ(read(aside[0]), c.content);
  }
}

TEST(RosterFile, SaveFailureIsIo) {
  testing::TempDir dir;
  // A plain file stands where the parent folder is needed, so the save cannot create or enter it.
  put(dir.path() / "identity", "a file");
  auto r = save_roster_at(sample(), dir.path() / "identity" / "roster.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("roster store io: ")) << r.error().message();
}

}  // namespace
}  // namespace kiv::store
