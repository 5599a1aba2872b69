#include "kiv/store/timefmt.hpp"

#include <fmt/format.h>

#include "kiv/platform/time.hpp"

namespace kiv::store {

std::string format_utc(std::uint64_t secs) {
  // Days to civil date with the era arithmetic (day 0 shifted to 1 March of
  // year 0); every intermediate fits a signed 64-bit integer for all inputs.
  const auto days = static_cast<std::int64_t>(secs / 86400);
  const auto r = secs % 86400;
  const auto hour = r / 3600, minute = (r % 3600) / 60, second = r % 60;
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = month < 3 ? y + 1 : y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, hour, minute,
                     second);
}

std::string now_utc() { return format_utc(platform::now_ms() / 1000); }

}  // namespace kiv::store
