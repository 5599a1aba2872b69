/*
 * Checks how grants are matched, changed and kept on disk. A row gives a capability to an agent on
 * a node, and its optional qualifier has to match exactly, so no qualifier, an empty one and a
 * filled one are three different grants. The later tests go through the file in a temporary home,
 * where a missing or damaged file has to yield no grants.
 */
#include "kiv/store/grants.hpp"

#include <gtest/gtest.h>

#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"
#include "trust_test_util.hpp"

namespace kiv::store {
namespace {

using namespace member_test;

using Q = std::optional<std::string_view>;

TEST(GrantStore, QualifierMatrix) {
  GrantStore s;
  // add_grant answers whether the row was already there, so false means it was newly added. The
  // two spawn-shell rows differ only in the qualifier, and both stay.
  EXPECT_FALSE(s.add_grant("spawn-shell", "a1", "n1", std::nullopt));
  EXPECT_FALSE(s.add_grant("spawn-shell", "a1", "n1", "files"));
  EXPECT_FALSE(s.add_grant("owner-shutdown", "a1", "n1", ""));
  struct Case {
    const char* capability;
    const char* agent;
    const char* node;
    Q qualifier;
    bool granted;
  };
  const Case cases[] = {
      {"spawn-shell", "a1", "n1", std::nullopt, true},
      {"spawn-shell", "a1", "n1", "files", true},
      {"spawn-shell", "a1", "n1", "drives", false},   // another qualifier
      {"spawn-shell", "a1", "n1", "Files", false},    // compared byte for byte
      {"spawn-shell", "a1", "n1", "", false},         // empty text is not "none"
      {"owner-shutdown", "a1", "n1", "", true},
      {"owner-shutdown", "a1", "n1", std::nullopt, false},  // a qualified row covers no bare ask
      {"owner-shutdown", "a1", "n1", "x", false},
      {"spawn-shell", "a2", "n1", std::nullopt, false},  // each other field counts
      {"spawn-shell", "a1", "n2", std::nullopt, false},
      {"Spawn-shell", "a1", "n1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.has_grant(c.capability, c.agent, c.node, c.qualifier), c.granted)
        << c.capability << "/" << c.agent << "/" << c.node << "/"
        << (c.qualifier ? std::string(*c.qualifier) : "<none>");
  }
}

TEST(GrantStore, AddIsIdempotentAndRevokeRemovesEveryEqualRow) {
  GrantStore s;
  EXPECT_FALSE(s.add_grant("c", "a", "n", "q"));
  EXPECT_TRUE(s.add_grant("c", "a", "n", "q"));  // already there
  EXPECT_EQ(s.rows.size(), 1u);

  // A file may hold equal rows twice; revoking removes all, keeping the others in order.
  s.rows = {{"c", "a", "n", "q"}, {"c", "a", "n", std::nullopt}, {"c", "a", "n", "q"},
            {"d", "a", "n", "q"}};
  // The answer says whether a row was removed: true here for two equal rows, false on the repeat
  // below when none is left.
  EXPECT_TRUE(s.revoke_grant("c", "a", "n", "q"));
  EXPECT_EQ(s.rows, (std::vector<GrantRow>{{"c", "a", "n", std::nullopt}, {"d", "a", "n", "q"}}));
  EXPECT_FALSE(s.has_grant("c", "a", "n", "q"));
  EXPECT_FALSE(s.revoke_grant("c", "a", "n", "q"));
  EXPECT_TRUE(s.has_grant("c", "a", "n", std::nullopt));

  // Accepts owned qualifiers as callers hold them.
  std::optional<std::string> owned = "q";
  EXPECT_FALSE(s.add_grant("e", "a", "n", owned));
  EXPECT_TRUE(s.has_grant("e", "a", "n", owned));
}

TEST(GrantStore, FileRoundTripAndQualifierForms) {
  testing::TempHome home;
  GrantStore s;
  s.add_grant("c", "a", "n", std::nullopt);
  s.add_grant("c", "a", "n", "q");
  ASSERT_TRUE(save_grants(s));
  // The text is fixed byte for byte: two-space indent, members in this order, a missing qualifier
  // written as null, and no newline at the end.
  EXPECT_EQ(read(grants_json_path()),
            "{\n  \"rows\": [\n    {\n      \"capability\": \"c\",\n      \"agent\": \"a\",\n"
            "      \"node\": \"n\",\n      \"qualifier\": null\n    },\n    {\n"
            "      \"capability\": \"c\",\n      \"agent\": \"a\",\n      \"node\": \"n\",\n"
            "      \"qualifier\": \"q\"\n    }\n  ]\n}");
  EXPECT_EQ(load_grants(), s);

  // Absent and null qualifier read the same; unknown members are ignored.
  put(grants_json_path(),
      R"({"rows":[{"capability":"c","agent":"a","node":"n"},)"
      R"({"capability":"c","agent":"a","node":"n","qualifier":null,"extra":1}]})");
  auto loaded = load_grants();
  // Loading does not merge equal rows. The count is asserted because the lines below index into
  // them.
  ASSERT_EQ(loaded.rows.size(), 2u);
  EXPECT_EQ(loaded.rows[0], loaded.rows[1]);
  EXPECT_FALSE(loaded.rows[0].qualifier);
}

TEST(GrantStore, DamagedOrMissingFileGrantsNothing) {
  // One bad row spoils the whole file: the first text has a complete row before the one that lacks
  // its node, and still counts as damaged.
  const char* damaged[] = {
      R"({"rows":[{"capability":"c","agent":"a","node":"n"},{"capability":"c","agent":"a"}]})",
      R"({"rows":[{"capability":"c","agent":"a","node":"n","qualifier":5}]})",
      R"({"rows":[{"capability":"c","capability":"d","agent":"a","node":"n"}]})",
      R"({"rows":{}})",
  };
  for (const char* text : damaged) {
    testing::TempHome home;
    expect_set_aside(grants_json_path(), text, [] { return load_grants_checked(); });
  }
  testing::TempHome home;
  auto missing = load_grants_checked();
  EXPECT_EQ(missing.state, JsonFileState::missing);
  EXPECT_TRUE(missing.store.rows.empty());
  // An object without rows still parses, unlike the last damaged text, where rows has the wrong
  // type.
  put(grants_json_path(), "{}");
  EXPECT_EQ(load_grants_checked().state, JsonFileState::parsed);
}

}  // namespace
}  // namespace kiv::store
