// The wall clock and sleeping.
//
// Times in the system are unsigned 64-bit milliseconds since the Unix epoch;
// a clock set before the epoch reads as 0.
#pragma once

#include <chrono>
#include <cstdint>

namespace kiv::platform {

// Milliseconds since 1970-01-01T00:00:00Z from the system clock; 0 before it.
std::uint64_t now_ms();

// Blocks the calling thread for `duration`.
void sleep_for(std::chrono::milliseconds duration);

}  // namespace kiv::platform
