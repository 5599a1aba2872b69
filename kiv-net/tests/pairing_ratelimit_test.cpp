/*
 * Checks the record a limiter keeps for each subnet to decide whether a pairing ceremony may
 * start. The limiter tests call begin, then end_failure or end_success, and read the state back
 * through entry. Times are passed in as plain numbers, so hours of waiting cost nothing. begin is
 * what creates a record; the two end calls do nothing for a subnet without one.
 */
#include "kiv/net/pairing/ratelimit.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kiv::net::pairing {
namespace {

constexpr std::uint64_t T = 1'700'000'000;

TEST(PairingRateLimiter, OneCeremonyAtATimeUntilItGoesStale) {
  PairingRateLimiter l;
  ASSERT_TRUE(l.begin("home", T));
  EXPECT_EQ(l.begin("home", T + 59).error(), RateLimitRefusal::busy());
  EXPECT_EQ(l.entry("home")->failures, 0u);
  // At 60 s the first ceremony is stale: one failure, blocked for 1 s.
  auto stale = l.begin("home", T + 60);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), RateLimitRefusal::backoff(1));
  EXPECT_EQ(*l.entry("home"), (RateLimitEntry{std::nullopt, T + 61, 1}));
  EXPECT_TRUE(l.begin("home", T + 61));
}

TEST(PairingRateLimiter, FailureBacksOffWithTheWholeText) {
  PairingRateLimiter l;
  ASSERT_TRUE(l.begin("home", T));
  l.end_failure("home", T);
  auto r = l.begin("home", T);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "pairing rate-limited — retry in 1s");
  EXPECT_TRUE(l.begin("home", T + 1));
  EXPECT_EQ(RateLimitRefusal::busy().to_string(), "a pairing ceremony is already active for this subnet");
}

TEST(PairingRateLimiter, WaitsDoubleUpToAnHourAndSuccessResets) {
  PairingRateLimiter l;
  std::uint64_t now = T;
  // The wait after the n-th failure in a row, each ceremony begun as soon
  // as the previous wait ran out.
  auto fail_once = [&] {
    // begin has to succeed exactly when the previous wait ends, so this also checks that the block
    // is over at blocked_until itself.
    EXPECT_TRUE(l.begin("home", now));
    l.end_failure("home", now);
    std::uint64_t wait = l.entry("home")->blocked_until - now;
    now += wait;
    return wait;
  };
  // The leading 0 makes the index equal to the number of failures.
  std::vector<std::uint64_t> waits{0};
  for (int n = 1; n <= 20; ++n) waits.push_back(fail_once());
  EXPECT_EQ(waits[1], 1u);
  EXPECT_EQ(waits[3], 4u);
  // The wait is 2^(n-1) seconds: 2^11 = 2048 at 12, while 4096 at 13 is cut to 3600.
  EXPECT_EQ(waits[12], 2048u);
  EXPECT_EQ(waits[13], 3600u);
  EXPECT_EQ(waits[20], 3600u);
  EXPECT_EQ(l.entry("home")->failures, 20u);

  l.end_success("home");
  EXPECT_EQ(*l.entry("home"), RateLimitEntry{});
  EXPECT_EQ(fail_once(), 1u);
}

TEST(PairingRateLimiter, BackoffTable) {
  struct Case { std::uint32_t n; std::uint64_t secs; };
  // 64 and the largest count would shift past the width of a 64-bit number, so the cap must not
  // depend on the shifted value.
  for (auto [n, secs] : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{12, 2048}, Case{13, 3600},
                         Case{63, 3600}, Case{64, 3600}, Case{std::numeric_limits<std::uint32_t>::max(), 3600}})
    EXPECT_EQ(backoff_secs(n), secs) << n;
}

TEST(PairingRateLimiter, SaturatesAtTheEndsOfItsCounters) {
  PairingRateLimiter l;
  ASSERT_TRUE(l.begin("home", 0));
  // The wait runs from the time passed here, not from begin.
  l.end_failure("home", std::numeric_limits<std::uint64_t>::max() - 10);
  EXPECT_EQ(l.entry("home")->blocked_until, std::numeric_limits<std::uint64_t>::max() - 9);
  // A clock that went back makes an active ceremony look new, not stale.
  PairingRateLimiter m;
  ASSERT_TRUE(m.begin("home", T));
  EXPECT_EQ(m.begin("home", T - 100).error(), RateLimitRefusal::busy());
}

TEST(PairingRateLimiter, SubnetsAreIndependentAndUnknownOnesStayAbsent) {
  PairingRateLimiter l;
  l.end_success("never");
  l.end_failure("never", T);
  EXPECT_EQ(l.size(), 0u);
  ASSERT_TRUE(l.begin("a", T));
  EXPECT_TRUE(l.begin("b", T + 1));
  EXPECT_FALSE(l.begin("a", T + 2));
  EXPECT_EQ(l.size(), 2u);
}

}  // namespace
}  // namespace kiv::net::pairing
