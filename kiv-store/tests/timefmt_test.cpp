/*
 * Pins the UTC text of chosen second counts, from zero to the largest 64-bit value, and then
 * checks the current-time variant against the platform clock.
 */
#include "kiv/store/timefmt.hpp"

#include <gtest/gtest.h>


#include "kiv/platform/time.hpp"

namespace kiv::store {
namespace {

TEST(FormatUtc, Table) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {86400, "1970-01-02T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {951782400, "2000-02-29T00:00:00Z"},   // leap day of a year divisible by 400
      {951868800, "2000-03-01T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year: 28 Feb, then 1 Mar
      {4107542399, "2100-02-28T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},  // five year digits
      {18446744073709551615ull, "584554051223-11-09T07:00:15Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_utc(secs), text) << secs;
}

TEST(FormatUtc, NowHasTheShapeAndMatchesTheClock) {
  // The clock can tick between calls, so `now` is bracketed by two readings instead of compared
  // with one. Dividing by 1000 drops the milliseconds.
  const auto before = format_utc(platform::now_ms() / 1000);
  const auto now = now_utc();
  const auto after = format_utc(platform::now_ms() / 1000);
  // YYYY-MM-DDTHH:MM:SSZ
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  // An assertion, since the loop below indexes `now` by the positions of `shape`.
  ASSERT_EQ(now.size(), shape.size()) << now;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
    } else {
      EXPECT_EQ(now[i], shape[i]) << now;
    }
  }
  // Comparing strings orders them by time here: the fields have fixed widths and run from year to
  // second. Equal texts are normal within one second.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace kiv::store
