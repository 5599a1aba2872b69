/*
 * Checks the store of pending rotations, which maps a subnet name to a deadline in milliseconds
 * and a set of revokees. Calls to set_pending_rotation for one subnet fold into a single entry,
 * due_rotations lists the names whose deadline has come, and clear_rotation drops an entry. The
 * file tests fix the exact saved text and show that loading reports one of three states: parsed,
 * damaged or missing.
 */
#include "kiv/store/rotation.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/temp_home.hpp"
#include "trust_test_util.hpp"

namespace kiv::store {
namespace {

using namespace member_test;

using Names = std::vector<std::string>;

TEST(RotationPending, DueRotationsInNameOrder) {
  RotationPending s;
  s.set_pending_rotation("work", {"bb"}, 5000);
  s.set_pending_rotation("home", {"aa"}, 1000);
  s.set_pending_rotation("Zed", {}, 3000);  // byte order: upper case first
  struct Case {
    std::uint64_t now;
    Names due;
  };
  // A rotation is due from its deadline on, inclusive: 999 gives nothing and 1000 gives "home". At
  // 3000 "Zed" comes first because the list is ordered by name, not by deadline.
  const Case cases[] = {
      {0, {}},
      {999, {}},
      {1000, {"home"}},
      {3000, {"Zed", "home"}},
      {5000, {"Zed", "home", "work"}},
      {UINT64_MAX, {"Zed", "home", "work"}},
  };
  for (const auto& c : cases) EXPECT_EQ(s.due_rotations(c.now), c.due) << c.now;
  EXPECT_EQ(s.subnets.size(), 3u);  // asking changes nothing
}

TEST(RotationPending, SmallerDeadlineWinsAndRevokeesMerge) {
  RotationPending s;
  s.set_pending_rotation("home", {"a", "b"}, 5000);
  // The earlier deadline, 3000, replaces 5000, and the revokees are united without repeats: {a, b}
  // and {b, c, c} give a, b, c.
  s.set_pending_rotation("home", {"b", "c", "c"}, 3000);
  EXPECT_EQ(s.subnets.at("home"), (PendingRotation{3000, {"a", "b", "c"}}));
  s.set_pending_rotation("home", {"a"}, 9000);  // a later deadline never postpones
  EXPECT_EQ(s.subnets.at("home"), (PendingRotation{3000, {"a", "b", "c"}}));

  EXPECT_FALSE(s.clear_rotation("work"));
  EXPECT_EQ(s.subnets.size(), 1u);
  // The result tells whether an entry was there, so clearing the same name again gives false.
  EXPECT_TRUE(s.clear_rotation("home"));
  EXPECT_FALSE(s.clear_rotation("home"));
  EXPECT_EQ(s, RotationPending{});
}

TEST(RotationPending, FileRoundTrip) {
  testing::TempDir dir;
  // The "nested" folder does not exist yet; the save has to create it.
  const auto path = dir.path() / "nested" / kRotationPendingFile;
  ASSERT_TRUE(save_rotations_at(RotationPending{}, path));
  EXPECT_EQ(read(path), "{\n  \"subnets\": {}\n}");

  RotationPending s;
  s.set_pending_rotation("work", {"bb"}, 5000);
  s.set_pending_rotation("home", {"aa", "cc"}, 1000);
  ASSERT_TRUE(save_rotations_at(s, path));
  // Subnets are written in name order, so "home" precedes "work" although it was added later.
  EXPECT_EQ(read(path),
            "{\n  \"subnets\": {\n    \"home\": {\n      \"deadline_ms\": 1000,\n"
            "      \"revokees\": [\n        \"aa\",\n        \"cc\"\n      ]\n    },\n"
            "    \"work\": {\n      \"deadline_ms\": 5000,\n      \"revokees\": [\n"
            "        \"bb\"\n      ]\n    }\n  }\n}");
  auto loaded = load_rotations_checked_at(path);
  EXPECT_EQ(loaded.state, JsonFileState::parsed);
  EXPECT_EQ(loaded.store, s);
}

TEST(RotationPending, LoadingForms) {
  testing::TempDir dir;
  const auto path = dir.path() / kRotationPendingFile;
  struct Case {
    const char* text;
    JsonFileState state;
    std::size_t entries;
  };
  // Unknown keys are ignored and a missing "subnets" means none, but an entry needs both of its
  // fields with the right types. One bad entry discards the good ones too: with "a" valid and "b"
  // lacking revokees, no entries load.
  const Case cases[] = {
      {R"({"subnets":{"a":{"deadline_ms":1,"revokees":[]}},"x":1})", JsonFileState::parsed, 1},
      {R"({"subnets":{"a":{"deadline_ms":1,"revokees":[],"x":1}}})", JsonFileState::parsed, 1},
      {R"({})", JsonFileState::parsed, 0},
      {R"({"subnets":{"a":{"deadline_ms":1,"revokees":[]},"b":{"deadline_ms":2}}})",
       JsonFileState::damaged, 0},
      {R"({"subnets":{"a":{"revokees":[]}}})", JsonFileState::damaged, 0},
      {R"({"subnets":{"a":{"deadline_ms":-1,"revokees":[]}}})", JsonFileState::damaged, 0},
      {R"({"subnets":{"a":{"deadline_ms":1,"revokees":[1]}}})", JsonFileState::damaged, 0},
      {R"({"subnets":[]})", JsonFileState::damaged, 0},
  };
  for (const auto& c : cases) {
    put(path, c.text);
    auto loaded = load_rotations_checked_at(path);
    EXPECT_EQ(loaded.state, c.state) << c.text;
    EXPECT_EQ(loaded.store.subnets.size(), c.entries) << c.text;
    // A damaged file is moved away from its path by the load, while a parsed one stays. That is
    // why the text is put back for each case.
    EXPECT_EQ(fs::exists(path), c.state != JsonFileState::damaged) << c.text;
  }
  fs::remove(path);
  EXPECT_EQ(load_rotations_checked_at(path).state, JsonFileState::missing);
  EXPECT_FALSE(fs::exists(path));  // loading never creates the file
}

}  // namespace
}  // namespace kiv::store
