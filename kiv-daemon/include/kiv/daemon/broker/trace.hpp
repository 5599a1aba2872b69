// The broker's wedge diagnostics: a switch read once per process from
// KIV_WEDGE_TRACE (set with any value, the empty one included, means on),
// and the process-wide count of output chunks appended while it is on. The
// lines that begin "WEDGE_TRACE " followed by a word are written only when
// the switch is on; all of them go through the non-blocking log.
#pragma once

#include <atomic>
#include <cstdint>

namespace kiv::daemon::broker {

inline constexpr const char* WEDGE_TRACE_ENV = "KIV_WEDGE_TRACE";

// Read at the first call; that answer holds for the life of the process.
bool wedge_trace_enabled();

// Output chunks appended while tracing (relaxed; diagnostic only).
inline std::atomic<std::uint64_t> drain_appends{0};

}  // namespace kiv::daemon::broker
