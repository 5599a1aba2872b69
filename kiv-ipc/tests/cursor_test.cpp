#include "kiv/ipc/cursor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/ipc/attach_msg.hpp"

namespace kiv::ipc {
namespace {

// Offers each number in turn and writes what happened: the number when
// taken, "-" for a dropped duplicate, "gap" for a refused jump.
template <class Offer>
std::string run(Offer offer, std::vector<std::uint64_t> seqs) {
  std::string out;
  for (auto seq : seqs) {
    if (!out.empty()) out += ' ';
    auto verdict = offer(seq);
    if (!verdict) {
      out += "gap";
    } else if (*verdict == SeqVerdict::Duplicate) {
      out += '-';
    } else {
      out += std::to_string(seq);
    }
  }
  return out;
}

TEST(SeqCursor, StrictTakesInOrderDropsDuplicatesAndRefusesGaps) {
  struct Case {
    SeqMode mode;
    std::optional<std::uint64_t> start;
    std::vector<std::uint64_t> seqs;
    std::string want;
    std::optional<std::uint64_t> next_after;
  };
  const Case cases[] = {
      {SeqMode::Strict, 0, {0, 1, 1, 0, 2}, "0 1 - - 2", 3},
      // A gap leaves the cursor where it was, so the reader can resume.
      {SeqMode::Strict, 0, {0, 5, 1}, "0 gap 1", 2},
      {SeqMode::Strict, 3, {1, 2, 3, 4}, "- - 3 4", 5},
      // Without a start the first number sets the cursor.
      {SeqMode::Strict, std::nullopt, {7, 8, 10}, "7 8 gap", 9},
      // Skip-ahead takes a jump and moves past it.
      {SeqMode::SkipAhead, 100, {4504, 4505, 4504, 4506}, "4504 4505 - 4506", 4507},
      {SeqMode::SkipAhead, std::nullopt, {12, 13, 12, 14}, "12 13 - 14", 15},
      {SeqMode::SkipAhead, 5, {3}, "-", 5},
  };
  for (const auto& c : cases) {
    SeqCursor cursor(c.mode, c.start);
    EXPECT_EQ(run([&](std::uint64_t s) { return cursor.offer(s); }, c.seqs), c.want);
    EXPECT_EQ(cursor.next(), c.next_after);
  }
}

TEST(SeqCursors, OutputIsPerSessionAndGapsNameTheirFamily) {
  SeqCursors cursors;
  // A session the client never attached to (its own spawn) starts strict at 0.
  auto offer1 = [&](std::uint64_t s) { return cursors.offer_output(1, s); };
  auto offer2 = [&](std::uint64_t s) { return cursors.offer_output(2, s); };
  EXPECT_EQ(run(offer1, {0, 1}), "0 1");
  EXPECT_EQ(run(offer2, {0}), "0");  // its own cursor, not session 1's
  auto gap = cursors.offer_output(1, 5);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), platform::IoError::make(platform::IoErrorKind::invalid_data, "output gap: got seq 5 want 2"));

  // A strict controller resumes from its floor.
  cursors.attach_output(1, 2, SeqMode::Strict);
  EXPECT_EQ(run(offer1, {2, 3}), "2 3");
  // A viewer resuming at the live edge takes whatever comes first.
  cursors.attach_output(1, FROM_LIVE, SeqMode::SkipAhead);
  EXPECT_EQ(run(offer1, {40, 41, 40, 45}), "40 41 - 45");

  auto stream_gap = (cursors.subscribe_stream(9, 0), cursors.offer_stream(9, 2));
  ASSERT_FALSE(stream_gap);
  EXPECT_EQ(stream_gap.error().message, "stream 9 gap: got seq 2 want 0");
  // A stream never subscribed is taken from its first number.
  EXPECT_EQ(run([&](std::uint64_t s) { return cursors.offer_stream(4, s); }, {6, 7, 6}), "6 7 -");

  auto presence = [&](std::uint64_t s) { return cursors.offer_presence(s); };
  EXPECT_EQ(run(presence, {3, 4, 4}), "3 4 -");
  auto presence_gap = cursors.offer_presence(6);
  ASSERT_FALSE(presence_gap);
  EXPECT_EQ(presence_gap.error().message, "presence gap: got seq 6 want 5");
  cursors.subscribe_presence(0);
  EXPECT_EQ(run(presence, {0}), "0");
}

}  // namespace
}  // namespace kiv::ipc
