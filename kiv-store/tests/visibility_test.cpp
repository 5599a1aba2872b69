/*
 * Exercises the visibility store first in memory and then through its JSON file. The in-memory
 * tests set overrides, defaults and sync lists and check how `is_hidden` and `syncs_to` combine
 * them, and when an entry leaves its map. The file tests save and load under a temporary home,
 * comparing the exact text written, and hand damaged files to the shared helpers. The last test
 * makes a save fail and checks the error it gives.
 */
#include "kiv/store/visibility.hpp"

#include <gtest/gtest.h>

#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"
#include "trust_test_util.hpp"

namespace kiv::store {
namespace {

using namespace member_test;

// The first test asks whether there is a value, the second reads it, so an override of false is
// not shown as "none".
std::string describe(std::optional<bool> v) { return v ? (*v ? "true" : "false") : "none"; }

TEST(VisibilityStore, TruthTableWithSync) {
  // override x subnet hides new x default_hide; the endpoint always lists the subnet.
  const std::optional<bool> overrides[] = {std::nullopt, false, true};
  const std::optional<bool> defaults[] = {std::nullopt, false, true};
  for (auto ov : overrides) {
    for (bool hides_new : {false, true}) {
      for (auto dh : defaults) {
        VisibilityStore s;
        s.set_visibility_override("E", "home", ov);
        // "none" leaves the endpoint out of the map, which must read the same as a stored false.
        if (dh) s.set_default_hide("E", *dh);
        // "home" stands second, so a lookup that looked at the first entry alone would fail.
        s.set_sync_subnets("E", {"other", "home"});
        // An override decides alone, in both directions; without one, either of the other two is
        // enough to hide. With override false, `hides_new` true and default true, the result is
        // false and "home" syncs.
        const bool expected = ov ? *ov : (hides_new || dh.value_or(false));
        const auto where = "override " + describe(ov) + ", hides_new " +
                           (hides_new ? "true" : "false") + ", default " + describe(dh);
        EXPECT_EQ(s.is_hidden("E", "home", hides_new), expected) << where;
        EXPECT_EQ(s.syncs_to("E", "home", hides_new), !expected) << where;
        // An override for one subnet says nothing about another.
        EXPECT_EQ(s.is_hidden("E", "away", hides_new), hides_new || dh.value_or(false)) << where;
        EXPECT_FALSE(s.syncs_to("E", "away", hides_new)) << where;  // not in the list
        // An endpoint absent from every map.
        EXPECT_EQ(s.is_hidden("X", "home", hides_new), hides_new) << where;
        EXPECT_FALSE(s.syncs_to("X", "home", hides_new)) << where;
      }
    }
  }
}

TEST(VisibilityStore, SyncListsAndOverrideRemoval) {
  VisibilityStore s;
  s.set_sync_subnets("E", {"a", "b", "a"});
  ASSERT_NE(s.sync_subnets_of("E"), nullptr);
  // The list is kept as given, with its order and its repeated entry.
  EXPECT_EQ(*s.sync_subnets_of("E"), (std::vector<std::string>{"a", "b", "a"}));
  s.set_sync_subnets("E", {"c"});
  EXPECT_EQ(*s.sync_subnets_of("E"), std::vector<std::string>{"c"});
  EXPECT_TRUE(s.syncs_to("E", "c", false));
  EXPECT_FALSE(s.syncs_to("E", "a", false));

  // The override stops the sync although "c" stays listed, so removing the override is enough to
  // bring the sync back.
  s.set_visibility_override("E", "c", true);
  EXPECT_FALSE(s.syncs_to("E", "c", false));
  s.set_visibility_override("E", "c", std::nullopt);
  EXPECT_TRUE(s.syncs_to("E", "c", false));

  s.set_sync_subnets("E", {});  // an empty list stays and syncs nowhere
  // An empty list and no list differ: the first gives a pointer to an empty vector, the second
  // null, as for "F" below.
  ASSERT_NE(s.sync_subnets_of("E"), nullptr);
  EXPECT_TRUE(s.sync_subnets_of("E")->empty());
  EXPECT_FALSE(s.syncs_to("E", "c", false));
  EXPECT_EQ(s.sync_subnets_of("F"), nullptr);

  // Overrides: the endpoint's key goes with its last subnet.
  s.set_visibility_override("E", "a", true);
  s.set_visibility_override("E", "b", false);
  s.set_visibility_override("E", "a", std::nullopt);
  EXPECT_EQ(s.override_for("E", "a"), std::nullopt);
  // An empty optional does not equal false, so this also proves that removing "a" left the
  // override for "b" in place.
  EXPECT_EQ(s.override_for("E", "b"), false);
  s.set_visibility_override("E", "zz", std::nullopt);  // nothing to remove
  s.set_visibility_override("F", "zz", std::nullopt);
  // The size counts endpoints, not subnets: "E" remains for "b", and the removal for "F" must not
  // have created a key.
  EXPECT_EQ(s.overrides.size(), 1u);
  s.set_visibility_override("E", "b", std::nullopt);
  EXPECT_TRUE(s.overrides.empty());

  s.set_default_hide("E", true);
  s.set_default_hide("E", false);
  EXPECT_FALSE(s.default_hidden("E"));
  // Unlike an override set to none, a default of false is stored and keeps its key.
  EXPECT_EQ(s.default_hide.size(), 1u);
}

TEST(VisibilityStore, FileFormIsSortedAndComplete) {
  testing::TempHome home;
  VisibilityStore s;
  s.set_default_hide("b", true);
  s.set_default_hide("a", false);
  s.set_visibility_override("b", "zeta", true);
  s.set_visibility_override("b", "alpha", false);
  s.set_sync_subnets("a", {"zeta", "alpha"});
  ASSERT_TRUE(save_visibility(s));
  // Object keys come out sorted whatever the order of the calls, while the sync list keeps "zeta"
  // before "alpha", since its order is data.
  EXPECT_EQ(read(visibility_json_path()),
            "{\n  \"default_hide\": {\n    \"a\": false,\n    \"b\": true\n  },\n"
            "  \"overrides\": {\n    \"b\": {\n      \"alpha\": false,\n      \"zeta\": true\n"
            "    }\n  },\n  \"sync_subnets\": {\n    \"a\": [\n      \"zeta\",\n"
            "      \"alpha\"\n    ]\n  }\n}");
  EXPECT_EQ(load_visibility(), s);

  // Only one member present: the others read as empty and are written back.
  put(visibility_json_path(), R"({"default_hide":{"e":true},"unknown":[]})");
  auto loaded = load_visibility_checked();
  EXPECT_EQ(loaded.state, JsonFileState::parsed);
  EXPECT_TRUE(loaded.store.default_hidden("e"));
  ASSERT_TRUE(save_visibility(loaded.store));
  // The key "unknown" does not count as damage, but it is not carried along: a load followed by a
  // save drops it.
  EXPECT_EQ(read(visibility_json_path()),
            "{\n  \"default_hide\": {\n    \"e\": true\n  },\n  \"overrides\": {},\n"
            "  \"sync_subnets\": {}\n}");
}

TEST(VisibilityStore, DamagedFileIsSetAsideAndReported) {
  const char* damaged[] = {
      R"({"default_hide":{"e":1}})",
      R"({"default_hide":{"e":true,"e":false}})",
      R"({"overrides":{"e":{"s":"yes"}}})",
      R"({"overrides":{"e":[]}})",
      R"({"sync_subnets":{"e":"home"}})",
      R"({"default_hide":{"e":true},"default_hide":{}})",
      "[]",
      R"({"default_hide":)",
  };
  for (const char* text : damaged) {
    // Each text gets its own home, because the helper expects exactly one copy set aside and
    // copies from earlier texts would add up.
    testing::TempHome home;
    expect_set_aside(visibility_json_path(), text, [] { return load_visibility_checked(); });
  }
  testing::TempHome home;
  auto missing = load_visibility_checked();
  // A file that was never there gives a state of its own and must not be taken for damage.
  EXPECT_EQ(missing.state, JsonFileState::missing);
  EXPECT_FALSE(missing.damaged());
}

TEST(VisibilityStore, DamageKeepsReadingAsDamagedUntilASaveReplacesTheFile) {
  testing::TempHome home;
  expect_damage_sticks_until_a_save(
      visibility_json_path(), [] { return load_visibility_checked(); }, [] {
        VisibilityStore store;
        store.set_default_hide("e", true);
        EXPECT_TRUE(save_visibility(store));
        // The helper compares the next load with this returned store, so it must be the very one
        // that was saved.
        return store;
      });
}

TEST(VisibilityStore, SaveFailureIsASubnetStoreIoError) {
  testing::TempDir dir;
  // A regular file takes the place of the parent folder, so the path below it can't be created and
  // the save has to fail.
  put(dir.path() / "identity", "a file where a folder should be");
  auto r = save_visibility_at(VisibilityStore{}, dir.path() / "identity" / "visibility.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SubnetError::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("subnet store io: ")) << r.error().message();
  // The message must be longer than its prefix, so that some text about the cause follows it.
  EXPECT_GT(r.error().message().size(), std::string_view("subnet store io: ").size());
}

}  // namespace
}  // namespace kiv::store
