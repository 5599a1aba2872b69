// The broker's wedge diagnostics: a switch read once per process from
// KIV_WEDGE_TRACE (set with any value, the empty one included, means on),
// and the process-wide count of output chunks appended while it is on. The
// lines that begin "WEDGE_TRACE " followed by a word are written only when
// the switch is on; all of them go through the non-blocking log.
#pragma once

#include <atomic>
#include <cstdint>

namespace kiv::ipc {

inline constexpr const char* WEDGE_TRACE_ENV = "KIV_WEDGE_TRACE";

// Read at the first call; that answer holds for the life of the process.
bool wedge_trace_enabled();

// Process-wide counters of the output path, moved only while tracing
// (relaxed; diagnostic only).
inline std::atomic<std::uint64_t> drain_appends{0};            // chunks the output hook appended
inline std::atomic<std::uint64_t> acquire_wait_total_us{0};    // the hook's waits for a log's lock
inline std::atomic<std::uint64_t> acquire_wait_max_us{0};
inline std::atomic<std::uint64_t> total_evicted{0};            // viewers evicted by appends
inline std::atomic<std::uint64_t> controller_accepted{0};      // chunks a controller queue took
inline std::atomic<std::uint64_t> controller_dropped{0};       // chunks a full controller queue missed

}  // namespace kiv::ipc
