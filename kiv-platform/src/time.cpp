/*
 * Supplies wall time in milliseconds, steady time and sleeping. Both clocks take wall time from
 * now_ms; ShiftedClock then applies an atomic signed offset that shift accumulates, while its
 * steady time ignores the offset.
 */
#include "kiv/platform/time.hpp"

#include <limits>
#include <thread>

namespace kiv::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t wall_ms() const override { return now_ms(); }
  SteadyPoint steady_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system time before the epoch counts as 0; the cast would otherwise wrap it to a huge value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::uint64_t ShiftedClock::wall_ms() const {
  const std::uint64_t now = now_ms();
  const std::int64_t offset = offset_ms_.load();
  if (offset >= 0) {
    const auto up = static_cast<std::uint64_t>(offset);
    return now > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max()
                                                                 : now + up;
  }
  // The minimum has no positive counterpart in int64, so its magnitude is built as maximum plus 1.
  const std::uint64_t down = offset == std::numeric_limits<std::int64_t>::min()
                                 ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                 : static_cast<std::uint64_t>(-offset);
  // With now at 1000 and an offset of -1500 the result is 0.
  return now > down ? now - down : 0;
}

Clock::SteadyPoint ShiftedClock::steady_now() const { return std::chrono::steady_clock::now(); }

void ShiftedClock::shift(std::chrono::milliseconds delta) { offset_ms_.fetch_add(delta.count()); }

}  // namespace kiv::platform
