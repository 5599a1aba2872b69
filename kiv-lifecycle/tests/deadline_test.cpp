/*
 * Checks the arithmetic of repeating and one-shot deadlines, the JSON text that stores an anchor,
 * and the loading that joins the two through a file per key. Time is passed in as a number, so the
 * expected values do not depend on a clock. The load tests work in a temporary home folder, where
 * a load either keeps the stored phase or starts a new one at now, and then leaves the result on
 * disk for the next load.
 */
#include "kiv/lifecycle/deadline.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "kiv/testing/temp_home.hpp"

namespace kiv::lifecycle {
namespace {

using kiv::testing::TempHome;
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DeadlineGrid, PointsRoundUpCollapseAndSaturate) {
  const DeadlineAnchor grid{1000, 100};
  const std::pair<std::uint64_t, std::uint64_t> next[] = {
      {1001, 1100}, {1250, 1300}, {1299, 1300}, {1000, 1000}, {1300, 1300},
      {500, 1000},  {0, 1000},    {5050, 5100}, {5000, 5000},
  };
  // A time between two points moves up: 1250 is 250 past the anchor, which rounds up to three
  // intervals, so 1300. A time on a point stays, and one before the anchor gives the anchor.
  for (auto [now, want] : next) EXPECT_EQ(grid.next_fire(now), want) << now;
  EXPECT_EQ(grid.next_fire_strictly_after(1300), 1400u);
  EXPECT_EQ(grid.next_fire_strictly_after(1000), 1100u);

  // The next time lies after both fired and now. From 1000 with now at 2050, the ten missed points
  // 1100 to 2000 are dropped and 2100 is next; from 1500 with now at 1400, it is 1600.
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> advance[] = {
      {1000, 1000, 1100}, {1300, 1300, 1400}, {1000, 2050, 2100}, {1000, 2000, 2100}, {1500, 1400, 1600},
  };
  for (auto [fired, now, want] : advance) EXPECT_EQ(grid.advance_after_fire(fired, now), want) << fired << "," << now;

  // Beyond the largest time: the largest time, never a wrapped one.
  EXPECT_EQ((DeadlineAnchor{kMax - 10, 100}).next_fire(kMax - 5), kMax);
  // With an interval of 2^63 and now at 2^63 + 1, the next point would be 2^64, which wraps to 0
  // in plain addition.
  EXPECT_EQ((DeadlineAnchor{0, kMax / 2 + 1}).next_fire(kMax / 2 + 2), kMax);
  EXPECT_EQ(grid.next_fire_strictly_after(kMax), kMax);
  EXPECT_EQ((DeadlineAnchor{kMax, 7}).advance_after_fire(kMax, kMax), kMax);
}

TEST(DeadlineGrid, OneShotStaysDue) {
  const OneShotDeadline d{2000};
  EXPECT_FALSE(d.fire_if_due(1999));
  for (std::uint64_t t : {2000u, 2001u, 9999u}) EXPECT_TRUE(d.fire_if_due(t)) << t;
  EXPECT_EQ(interval_or_default(0), 5000u);
  EXPECT_EQ(interval_or_default(250), 250u);
}

TEST(DeadlineFile, ReadingIsLenientAndExact) {
  EXPECT_EQ(render_deadline_anchor({1000, 100}), R"({"anchor_ms":1000,"interval_ms":100})");
  EXPECT_EQ(parse_deadline_anchor(R"({"interval_ms":5,"x":[1],"anchor_ms":7})"), (DeadlineAnchor{7, 5}));
  for (std::string_view bad : {"{ not valid json", R"({"anchor_ms":1})", R"({"anchor_ms":1,"anchor_ms":2,"interval_ms":3})",
                               R"({"anchor_ms":-1,"interval_ms":3})", R"({"anchor_ms":1.5,"interval_ms":3})",
                               R"({"anchor_ms":"1","interval_ms":3})", R"({"anchor_ms":1,"interval_ms":0})",
                               R"([1,2])", "", R"({"anchor_ms":1,"interval_ms":18446744073709551616})"}) {
    EXPECT_EQ(parse_deadline_anchor(bad), std::nullopt) << bad;
  }
}

TEST(DeadlineLoad, StartsRebaseOrKeepThePhase) {
  TempHome home;
  struct Step {
    std::string_view key;
    std::uint64_t interval;
    AnchorStart start;
    std::uint64_t now;
    DeadlineAnchor want;
  };
  // The rows run in order on the same files. The second keeps anchor 1000 because the first stored
  // it, while the crash after it moves the anchor to 9999. An update without a file starts at now,
  // and interval 0 becomes the default 5000.
  const Step steps[] = {
      {"pulse", 100, AnchorStart::Cold, 1000, {1000, 100}},
      {"pulse", 250, AnchorStart::Update, 9999, {1000, 250}},
      {"pulse", 250, AnchorStart::Crash, 9999, {9999, 250}},
      {"fresh", 100, AnchorStart::Update, 7000, {7000, 100}},
      {"agent-a", 100, AnchorStart::Cold, 1000, {1000, 100}},
      {"agent-b", 100, AnchorStart::Crash, 5000, {5000, 100}},
      {"agent-a", 0, AnchorStart::Update, 9999, {1000, 5000}},
      // An anchor after now (the clock stepped back since) is re-based.
      {"agent-a", 100, AnchorStart::Update, 500, {500, 100}},
      {"agent-b", 100, AnchorStart::Update, 5000, {5000, 100}},
  };
  for (const Step& s : steps) {
    auto got = load_deadline_anchor(s.key, s.interval, s.start, s.now);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, s.want) << s.key << " at " << s.now;
    EXPECT_EQ(file_text(deadline_path(s.key)), render_deadline_anchor(s.want)) << s.key;
  }
  EXPECT_EQ(deadline_path("pulse"), home.path() / "deadline-pulse.json");

  // A torn file reads as absent and is replaced by a good one.
  std::ofstream(deadline_path("pulse"), std::ios::trunc) << "{ not valid json";
  EXPECT_EQ(load_deadline_anchor("pulse", 100, AnchorStart::Update, 8000), (DeadlineAnchor{8000, 100}));
  EXPECT_EQ(file_text(deadline_path("pulse")), R"({"anchor_ms":8000,"interval_ms":100})");
}

TEST(DeadlineLoad, KeysThatCannotNameAFileAreRefused) {
  TempHome home;
  EXPECT_TRUE(load_deadline_anchor("sess-1.a_b", 10, AnchorStart::Cold, 1));
  EXPECT_TRUE(fs::exists(home.path() / "deadline-sess-1.a_b.json"));
  for (const std::string& key : {std::string("../x"), std::string("a/b"), std::string(".."), std::string("."),
                                 std::string(""), std::string(300, 'k'), std::string("a b")}) {
    auto got = load_deadline_anchor(key, 10, AnchorStart::Cold, 1);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().kind, platform::FsErrorKind::invalid_input) << key;
  }
  EXPECT_FALSE(fs::exists(home.path().parent_path() / "deadline-..json"));
  EXPECT_TRUE(is_schedule_key(std::string(128, 'k')));
}

TEST(DeadlineLoad, AnUnwritableHomeIsTheWritesError) {
  TempHome home;
  // A regular file in place of the folder makes the write fail for root too, which permission bits
  // alone would not do.
  fs::remove_all(home.path());
  std::ofstream(home.path()) << "a file where the home folder goes";
  EXPECT_FALSE(load_deadline_anchor("pulse", 10, AnchorStart::Cold, 1));
  fs::remove(home.path());
  fs::create_directories(home.path());
}

}  // namespace
}  // namespace kiv::lifecycle
