#include "kiv/store/access.hpp"

#include <gtest/gtest.h>

#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"
#include "trust_test_util.hpp"

namespace kiv::store {
namespace {

using namespace member_test;

constexpr std::uint64_t kWindow = 900000;

std::vector<std::string> nodes_of(const AccessStore& s, std::string_view endpoint) {
  const auto* e = s.whitelist_for(endpoint);
  return e ? e->nodes : std::vector<std::string>{"<no entry>"};
}

TEST(AccessStore, WhitelistCycle) {
  AccessStore s;
  EXPECT_EQ(s.whitelist_for("E"), nullptr);

  s.whitelist_node("E", "N1");
  s.whitelist_node("E", "N1");
  s.whitelist_node("E", "N2");
  s.whitelist_node("F", "N1");
  EXPECT_EQ(nodes_of(s, "E"), (std::vector<std::string>{"N1", "N2"}));
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[1], (AccessEntry{"F", {"N1"}, {}}));

  EXPECT_TRUE(s.unwhitelist_node("E", "N1"));
  EXPECT_FALSE(s.unwhitelist_node("E", "N1"));
  EXPECT_TRUE(s.unwhitelist_node("E", "N2"));
  // The entry stays with an empty list: the endpoint is now closed, not open.
  ASSERT_NE(s.whitelist_for("E"), nullptr);
  EXPECT_TRUE(s.whitelist_for("E")->nodes.empty());
  EXPECT_FALSE(s.unwhitelist_node("G", "N1"));
  EXPECT_EQ(s.whitelist_for("G"), nullptr);

  EXPECT_TRUE(s.remove_whitelist("E"));
  EXPECT_FALSE(s.remove_whitelist("E"));
  EXPECT_EQ(s.whitelist_for("E"), nullptr);
  EXPECT_EQ(s.entries.size(), 1u);
}

TEST(AccessStore, RepeatedEntriesFromAFile) {
  // Lookups use the first entry of an endpoint; removal drops all of them.
  AccessStore s{{{"E", {"N1"}, {}}, {"F", {}, {}}, {"E", {"N2"}, {}}}};
  EXPECT_EQ(nodes_of(s, "E"), std::vector<std::string>{"N1"});
  s.whitelist_node("E", "N3");
  EXPECT_EQ(nodes_of(s, "E"), (std::vector<std::string>{"N1", "N3"}));
  EXPECT_EQ(s.entries[2].nodes, std::vector<std::string>{"N2"});
  EXPECT_TRUE(s.remove_whitelist("E"));
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].endpoint, "F");
}

TEST(AccessStore, FileFormAndRoundTrip) {
  testing::TempHome home;
  AccessStore s;
  s.whitelist_node("E", "N1");
  s.entries.push_back({"F", {}, {"u1", "u2"}});
  ASSERT_TRUE(save_access(s));
  // Pretty, `users` only where not empty.
  EXPECT_EQ(read(access_json_path()),
            "{\n  \"entries\": [\n    {\n      \"endpoint\": \"E\",\n      \"nodes\": [\n"
            "        \"N1\"\n      ]\n    },\n    {\n      \"endpoint\": \"F\",\n"
            "      \"nodes\": [],\n      \"users\": [\n        \"u1\",\n        \"u2\"\n"
            "      ]\n    }\n  ]\n}");
  EXPECT_EQ(load_access(), s);
}

TEST(AccessStore, LoadingTolerantForms) {
  testing::TempDir dir;
  const auto path = dir.path() / "access.json";
  struct Case {
    const char* text;
    AccessStore expected;
  };
  const Case cases[] = {
      {R"({})", {}},
      {R"({"entries":[{"endpoint":"E"}],"other":1})", {{{"E", {}, {}}}}},
      {R"({"entries":[{"endpoint":"E","nodes":["N"],"users":["u"],"x":true}]})",
       {{{"E", {"N"}, {"u"}}}}},
  };
  for (const auto& c : cases) {
    put(path, c.text);
    auto loaded = load_access_checked_at(path);
    EXPECT_EQ(loaded.store, c.expected) << c.text;
    EXPECT_EQ(loaded.state, JsonFileState::parsed) << c.text;
  }
  // Unknown members are not written back.
  put(path, R"({"entries":[],"other":1})");
  ASSERT_TRUE(save_access_at(load_access_at(path), path));
  EXPECT_EQ(read(path), "{\n  \"entries\": []\n}");
}

TEST(AccessStore, DamagedFileIsSetAsideAndReported) {
  const char* damaged[] = {
      R"({"entries":[{"endpoint":"E","nodes":["N"]},{"nodes":["N"]}]})",  // a row lacks endpoint
      R"({"entries":[{"endpoint":"E","endpoint":"F"}]})",                // repeated member
      R"({"entries":[{"endpoint":"E","nodes":"N"}]})",                   // wrong type
      R"({"entries":[{"endpoint":"E","users":null}]})",
      R"({"entries":[)",
      "",
      "null",
      "\xff\xfe",
  };
  for (const char* text : damaged) {
    testing::TempHome home;
    expect_set_aside(access_json_path(), text, [] { return load_access_checked(); });
  }
}

// The first load used to report the damage and move the file aside; every
// later one found no file and opened every endpoint.
TEST(AccessStore, DamageKeepsReadingAsDamagedUntilASaveReplacesTheFile) {
  testing::TempHome home;
  expect_damage_sticks_until_a_save(access_json_path(), [] { return load_access_checked(); }, [] {
    AccessStore store;
    store.whitelist_node("E", "N");
    EXPECT_TRUE(save_access(store));
    return store;
  });
  // An update after the damage sees it too, and its save clears it.
  testing::TempHome other;
  put(access_json_path(), "[");
  bool saw_damage = false;
  ::testing::internal::CaptureStderr();
  auto updated = update_access([&](StoreLoad<AccessStore>& loaded) {
    saw_damage = loaded.damaged();
    loaded.store.whitelist_node("E", "M");
    return true;
  });
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(updated);
  EXPECT_TRUE(saw_damage);
  EXPECT_FALSE(load_access_checked().damaged());
  EXPECT_EQ(nodes_of(load_access(), "E"), std::vector<std::string>{"M"});
}

TEST(AccessStore, MissingFileIsEmptyNotDamagedAndSaveCreatesTheFolder) {
  testing::TempHome home;
  auto loaded = load_access_checked();
  EXPECT_FALSE(loaded.damaged());
  EXPECT_EQ(loaded.state, JsonFileState::missing);
  EXPECT_FALSE(fs::exists(trust_dir()));
  loaded.store.whitelist_node("E", "N");
  ASSERT_TRUE(save_access(loaded.store));
  EXPECT_EQ(load_access(), loaded.store);
}

TEST(AccessStore, SaveIntoABlockedFolderFails) {
  testing::TempDir dir;
  put(dir.path() / "blocker", "a file where a folder should be");
  auto r = save_access_at(AccessStore{}, dir.path() / "blocker" / "access.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::FsErrorKind::not_a_directory);
}

// ---- recent outbound rows ------------------------------------------------------------

TEST(RecentOutbound, WindowEdges) {
  RecentOutbound s;
  s.record_outbound("E", "N", 1000, kWindow);
  struct Case {
    const char* endpoint;
    const char* node;
    std::uint64_t now_ms;
    bool recent;
  };
  const Case cases[] = {
      {"E", "N", 2000, true},
      {"E", "N", 901000, true},   // age exactly the window
      {"E", "N", 901001, false},  // one past it
      {"E", "N", 902000, false},
      {"E", "N", 500, true},   // the row lies in the future: age 0
      {"E", "N", 0, true},
      {"E2", "N", 2000, false},  // another endpoint to the same node
      {"E", "N2", 2000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.has_recent_outbound(c.endpoint, c.node, c.now_ms, kWindow), c.recent)
        << c.endpoint << " " << c.node << " at " << c.now_ms;
  }
  EXPECT_EQ(s.rows.size(), 1u);  // asking never prunes
}

TEST(RecentOutbound, RecordRefreshesInPlaceAndPrunes) {
  RecentOutbound s;
  s.record_outbound("E", "A", 1000, kWindow);
  s.record_outbound("E", "B", 1500, kWindow);
  s.record_outbound("E", "A", 2000, kWindow);
  EXPECT_EQ(s.rows, (std::vector<OutboundRow>{{"E", "A", 2000}, {"E", "B", 1500}}));

  // At 901500 the row of B has age exactly the window and stays; at 901501 it goes.
  s.record_outbound("F", "C", 901500, kWindow);
  EXPECT_EQ(s.rows.size(), 3u);
  s.record_outbound("F", "C", 901501, kWindow);
  EXPECT_EQ(s.rows, (std::vector<OutboundRow>{{"E", "A", 2000}, {"F", "C", 901501}}));

  // A stamp in the future is never pruned as old.
  RecentOutbound future{{{"E", "Z", 5'000'000}}};
  future.record_outbound("E", "A", 1000, kWindow);
  EXPECT_EQ(future.rows, (std::vector<OutboundRow>{{"E", "Z", 5'000'000}, {"E", "A", 1000}}));
}

RecentOutbound full_store(std::uint64_t first_ts, bool equal_times) {
  RecentOutbound s;
  for (std::size_t i = 0; i < kOutboundRowCap; ++i) {
    s.rows.push_back({"E", "N" + std::to_string(i),
                      equal_times ? first_ts : first_ts + (i * 7919) % kOutboundRowCap});
  }
  return s;
}

TEST(RecentOutbound, CapEvictsTheOldestAndSorts) {
  // Times are a permutation of 10000..10511 with the oldest (10000) moved to
  // each position in turn; the 513th pair must push out exactly that row.
  for (std::size_t oldest_at : {std::size_t{0}, std::size_t{300}, kOutboundRowCap - 1}) {
    auto s = full_store(10000, false);
    std::swap(s.rows[0], s.rows[oldest_at]);
    const std::string oldest = s.rows[oldest_at].node;
    ASSERT_EQ(s.rows[oldest_at].ts_ms, 10000u);
    s.record_outbound("E", "new", 20000, kWindow);
    ASSERT_EQ(s.rows.size(), kOutboundRowCap) << oldest_at;
    EXPECT_TRUE(std::ranges::is_sorted(s.rows, {}, &OutboundRow::ts_ms)) << oldest_at;
    EXPECT_FALSE(std::ranges::any_of(s.rows, [&](const auto& r) { return r.node == oldest; }))
        << oldest_at;
    EXPECT_EQ(s.rows.front().ts_ms, 10001u) << oldest_at;
    EXPECT_EQ(s.rows.back(), (OutboundRow{"E", "new", 20000})) << oldest_at;
  }
}

TEST(RecentOutbound, PruningBeforeTheCapEvictsNothingRecent) {
  // Half the rows are out of the window at the new send: they go, the rest stay.
  auto s = full_store(10000, false);
  for (std::size_t i = 0; i < s.rows.size(); i += 2) s.rows[i].ts_ms = 0;
  s.record_outbound("E", "new", 10000 + kWindow, kWindow);
  EXPECT_EQ(s.rows.size(), kOutboundRowCap / 2 + 1);
  EXPECT_EQ(s.rows.front().node, "N1");  // kept in place, not sorted
  EXPECT_EQ(s.rows.back().node, "new");
}

TEST(RecentOutbound, CapWithEqualTimesKeepsListOrder) {
  auto s = full_store(10000, true);
  s.record_outbound("E", "new", 10000, kWindow);
  ASSERT_EQ(s.rows.size(), kOutboundRowCap);
  EXPECT_EQ(s.rows.front().node, "N1");
  EXPECT_EQ(s.rows[510].node, "N511");
  EXPECT_EQ(s.rows.back().node, "new");
}

TEST(RecentOutbound, CapTiesAndOversizedStores) {
  // Unsorted rows with two rows sharing the oldest time: the nearer the front goes.
  auto tied = full_store(10000, false);
  tied.rows[0].ts_ms = 20000;
  tied.rows[100].ts_ms = 5000;
  tied.rows[200].ts_ms = 5000;
  const std::string first_tied = tied.rows[100].node;
  const std::string second_tied = tied.rows[200].node;
  tied.record_outbound("E", "new", 30000, kWindow);
  ASSERT_EQ(tied.rows.size(), kOutboundRowCap);
  EXPECT_TRUE(std::ranges::is_sorted(tied.rows, {}, &OutboundRow::ts_ms));
  EXPECT_EQ(tied.rows.front().node, second_tied);
  EXPECT_FALSE(std::ranges::any_of(tied.rows, [&](const auto& r) { return r.node == first_tied; }));

  // A file may hold more than the cap: one call brings it down to the cap.
  RecentOutbound big;
  for (int i = 0; i < 600; ++i) big.rows.push_back({"E", "N" + std::to_string(i), 10000});
  big.record_outbound("E", "N599", 10000, kWindow);
  ASSERT_EQ(big.rows.size(), kOutboundRowCap);
  EXPECT_EQ(big.rows.front().node, "N88");
  EXPECT_EQ(big.rows.back().node, "N599");
}

TEST(RecentOutbound, RefreshAtTheCapAddsNoRow) {
  auto s = full_store(10000, false);
  s.record_outbound("E", "N5", 20000, kWindow);
  EXPECT_EQ(s.rows.size(), kOutboundRowCap);
  EXPECT_EQ(s.rows[5], (OutboundRow{"E", "N5", 20000}));
}

TEST(RecentOutbound, FileFormAndDamage) {
  testing::TempHome home;
  RecentOutbound s;
  s.record_outbound("E", "N", 18446744073709551615ull, kWindow);
  ASSERT_TRUE(save_recent_outbound(s));
  EXPECT_EQ(read(recent_outbound_path()),
            R"({"rows":[{"endpoint":"E","node":"N","ts_ms":18446744073709551615}]})");
  EXPECT_EQ(load_recent_outbound(), s);

  const char* damaged[] = {
      R"({"rows":[{"endpoint":"E","node":"N","ts_ms":1},{"endpoint":"E","node":"M","ts_ms":-1}]})",
      R"({"rows":[{"endpoint":"E","node":"N","ts_ms":1.5}]})",
      R"({"rows":[{"endpoint":"E","node":"N","ts_ms":18446744073709551616}]})",
      R"({"rows":[{"endpoint":"E","ts_ms":1}]})",
  };
  for (const char* text : damaged) {
    testing::TempHome fresh;
    expect_set_aside(recent_outbound_path(), text, [] { return load_recent_outbound_checked(); });
  }
  put(recent_outbound_path(), R"({"other":[]})");
  EXPECT_EQ(load_recent_outbound_checked().state, JsonFileState::parsed);
}

}  // namespace
}  // namespace kiv::store
