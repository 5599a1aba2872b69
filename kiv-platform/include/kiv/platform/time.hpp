// The wall clock, a steady clock and sleeping.
//
// Times in the system are unsigned 64-bit milliseconds since the Unix epoch;
// a clock set before the epoch reads as 0.
//
// A periodic job records wall times but measures its waits on a steady
// clock, which no change of the system time moves. It reads both through a
// `Clock`, so that a test can put a clock behind it whose wall reading jumps
// (`ShiftedClock`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kiv::platform {

// Milliseconds since 1970-01-01T00:00:00Z from the system clock; 0 before it.
std::uint64_t now_ms();

// Blocks the calling thread for `duration`.
void sleep_for(std::chrono::milliseconds duration);

class Clock {
 public:
  using SteadyPoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // The wall time, as `now_ms` reads it.
  virtual std::uint64_t wall_ms() const = 0;
  // A point of a clock that only moves forward, at the rate of real time.
  virtual SteadyPoint steady_now() const = 0;
};

// The system's clocks.
const Clock& system_clock();

// A stand-in: the system's clocks with the wall reading moved by an offset
// that the holder sets at any time (a wall clock stepped back or forward).
// The wall reading saturates at 0 and at the largest 64-bit value; the
// steady reading is the system's.
class ShiftedClock final : public Clock {
 public:
  std::uint64_t wall_ms() const override;
  SteadyPoint steady_now() const override;
  // Moves the wall reading by `delta` from where it is now.
  void shift(std::chrono::milliseconds delta);

 private:
  std::atomic<std::int64_t> offset_ms_{0};
};

}  // namespace kiv::platform
