/*
 * Checks a counter kept as decimal text in a file, from which handles hand out rising 64-bit
 * values. A handle carries a path and the last value it knows; bumping or reserving goes on from
 * the larger of that value and the file's, then stores the result in both. The tests go from
 * reading odd file texts through single and interleaved handles to failures, which must leave
 * handle and file as they were. The last one lets two processes race on one file.
 */
#include "kiv/store/epoch.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <sstream>

#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"
#include "member_test_util.hpp"

namespace kiv::store {
namespace {

using member_test::files_with;
using member_test::put;
using member_test::race_two_children;
using member_test::read;

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(NodeEpoch, FileTextsOpenWithTheirValue) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    std::uint64_t value;
  };
  // Blanks and a line end around the number and leading zeros are accepted. Any other flaw makes
  // the whole text count as 0, not just the bad part: "41a" gives 0, not 41, and one above the
  // largest value gives 0 without being capped.
  const Case cases[] = {
      {"missing", std::nullopt, 0},
      {"plain", "41", 41},
      {"blanks and a line end", " 41 \n", 41},
      {"leading zeros", "007", 7},
      {"largest", "18446744073709551615", kMax},
      {"too large", "18446744073709551616", 0},
      {"letters", "forty", 0},
      {"digits then letters", "41a", 0},
      {"negative", "-5", 0},
      {"plus sign", "+5", 0},
      {"blank inside", "4 1", 0},
      {"empty", "", 0},
      {"not UTF-8", "4\xff", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "epoch";
    if (c.content) put(path, *c.content);
    auto counter = read_epoch(path);
    EXPECT_EQ(counter.path, path);
    EXPECT_EQ(current_epoch(counter), c.value);
    EXPECT_EQ(fs::exists(path), c.content.has_value()) << "opening never writes";
  }
}

TEST(NodeEpoch, BumpsCountOnAndWriteBareDigits) {
  testing::TempHome home;
  auto counter = read_node_epoch();
  EXPECT_EQ(counter.path, epoch_path());
  EXPECT_EQ(current_epoch(counter), 0u);
  for (std::uint64_t want : {1u, 2u, 3u}) {
    auto value = bump_epoch(counter);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, want);
    EXPECT_EQ(current_epoch(counter), want);
  }
  EXPECT_EQ(read(epoch_path()), "3");
  EXPECT_EQ(current_epoch(read_node_epoch()), 3u);
  EXPECT_EQ(*platform::file_mode(epoch_path()), kPrivateFileMode);
  // Neither a temporary file nor a lock file may stay behind in the folder after the bumps.
  EXPECT_EQ(files_with(identity_dir(), ".tmp"), std::vector<fs::path>{});
  EXPECT_EQ(files_with(identity_dir(), ".lock"), std::vector<fs::path>{});

  // The blanks and the line end are read over, and the next bump replaces the whole text with bare
  // digits.
  put(epoch_path(), " 41 \n");
  auto reopened = read_node_epoch();
  EXPECT_EQ(current_epoch(reopened), 41u);
  EXPECT_EQ(bump_epoch(reopened), 42u);
  EXPECT_EQ(read(epoch_path()), "42");
}

// Two handles of one counter (two components, or two processes) used to mint
// the same value; a handle now counts on from the larger of its value and
// the file's.
TEST(NodeEpoch, HandlesNeverMintTheSameValue) {
  testing::TempHome home;
  auto a = read_node_epoch();
  auto b = read_node_epoch();
  EXPECT_EQ(bump_epoch(a), 1u);
  // b was opened at 0 but finds 1 in the file, so it mints 2; a still holds 1, finds 2 and mints
  // 3.
  EXPECT_EQ(bump_epoch(b), 2u);
  EXPECT_EQ(bump_epoch(a), 3u);
  EXPECT_EQ(read(epoch_path()), "3");
  // A handle ahead of the file (the file was lost) keeps counting from its own value.
  fs::remove(epoch_path());
  EXPECT_EQ(bump_epoch(a), 4u);
  EXPECT_EQ(read(epoch_path()), "4");
}

// A reserved block is a run of values nobody else mints: the handle and the
// file jump to its end in one write, and later bumps of any handle count on
// from there.
TEST(NodeEpoch, ReservedBlocksAreNeverMintedAgain) {
  testing::TempHome home;
  auto a = read_node_epoch();
  auto b = read_node_epoch();
  EXPECT_EQ(bump_epoch(a), 1u);
  EXPECT_EQ(reserve_epochs(b, 5), 6u);  // 2..6 belong to b
  EXPECT_EQ(read(epoch_path()), "6");
  EXPECT_EQ(bump_epoch(a), 7u);
  // An empty block reserves nothing and returns the current value.
  EXPECT_EQ(reserve_epochs(a, 0), 7u);
  EXPECT_EQ(read(epoch_path()), "7");
  EXPECT_EQ(read_node_epoch().value, 7u);

  // Built by hand to stand two below the largest value while the file says 7. A block of 3 would
  // overflow, so it is refused with handle and file untouched; a block of 2 ends exactly on the
  // largest value and is granted.
  EpochCounter high{epoch_path(), kMax - 2};
  EXPECT_FALSE(reserve_epochs(high, 3));
  EXPECT_EQ(high.value, kMax - 2);
  EXPECT_EQ(read(epoch_path()), "7");
  EXPECT_EQ(reserve_epochs(high, 2), kMax);
}

TEST(NodeEpoch, FailedBumpsChangeNothing) {
  testing::TempDir dir;
  const std::string message = "epoch counter overflowed u64 \u2014 unreachable in any real lifetime";
  {
    SCOPED_TRACE("handle at the largest value");
    const auto path = dir.path() / "max" / "epoch";
    put(path, "18446744073709551615");
    auto counter = read_epoch(path);
    auto r = bump_epoch(counter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(current_epoch(counter), kMax);
    EXPECT_EQ(read(path), "18446744073709551615");
  }
  {
    SCOPED_TRACE("file at the largest value, handle behind");
    const auto path = dir.path() / "file-max" / "epoch";
    auto counter = read_epoch(path);
    // Written after the handle was opened, so the handle still holds 0 and the overflow can only
    // come from the file's value.
    put(path, "18446744073709551615");
    auto r = bump_epoch(counter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(current_epoch(counter), 0u);
    EXPECT_EQ(read(path), "18446744073709551615");
  }
  {
    SCOPED_TRACE("folder cannot be made");
    // A plain file sits where the parent folder would have to be, so the folder cannot be created.
    put(dir.path() / "blocked", "a file");
    auto counter = read_epoch(dir.path() / "blocked" / "epoch");
    // A value other than 0 tells an unchanged handle apart from one that was reset.
    counter.value = 5;
    auto r = bump_epoch(counter);
    ASSERT_FALSE(r);
    EXPECT_EQ(current_epoch(counter), 5u);
  }
  {
    SCOPED_TRACE("write fails");
    const auto path = dir.path() / "dir-target" / "epoch";
    fs::create_directories(path);  // a folder where the file should be
    auto counter = read_epoch(path);
    auto r = bump_epoch(counter);
    ASSERT_FALSE(r);
    EXPECT_EQ(current_epoch(counter), 0u);
    EXPECT_TRUE(fs::is_directory(path));
  }
}

// Reads numbers separated by white space and stops at the first piece that is not one, so damaged
// output shows up as too few values in the size checks.
std::vector<std::uint64_t> values_in(const std::string& text) {
  std::vector<std::uint64_t> out;
  std::istringstream in(text);
  for (std::uint64_t v; in >> v;) out.push_back(v);
  return out;
}

TEST(NodeEpoch, TwoProcessesBumpingTogetherNeverRepeatAValue) {
  constexpr int kBumps = 1000;
  // 2,000 flushed writes: on a memory file system, the test is about the lock.
  kiv::testing::TempDir dir("kiv-epoch-race", kiv::testing::ScratchMedium::memory);
  const auto epoch = dir.path() / "identity" / "epoch";
  EXPECT_TRUE(race_two_children("bump", epoch, kBumps, dir.path()));
  auto values = values_in(read(dir.path() / "a.out"));
  const auto from_b = values_in(read(dir.path() / "b.out"));
  ASSERT_EQ(values.size(), std::size_t{kBumps});
  ASSERT_EQ(from_b.size(), std::size_t{kBumps});
  values.insert(values.end(), from_b.begin(), from_b.end());
  const std::set<std::uint64_t> distinct(values.begin(), values.end());
  // 2,000 different values with 1 as the smallest and 2,000 as the largest leave no room for a
  // gap: each number was minted exactly once, and the file must end on the last.
  EXPECT_EQ(distinct.size(), values.size()) << "a value was minted twice";
  EXPECT_EQ(*distinct.begin(), 1u);
  EXPECT_EQ(*distinct.rbegin(), 2u * kBumps);
  EXPECT_EQ(read(epoch), std::to_string(2 * kBumps));
}

}  // namespace
}  // namespace kiv::store
