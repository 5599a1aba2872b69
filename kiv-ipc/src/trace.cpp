/*
 * Tells whether the variable named by WEDGE_TRACE_ENV is set, looking it up once per process.
 */
#include "kiv/ipc/trace.hpp"

#include "kiv/platform/env.hpp"

namespace kiv::ipc {

bool wedge_trace_enabled() {
  static const bool enabled = platform::get_env(WEDGE_TRACE_ENV).has_value();
  return enabled;
}

}  // namespace kiv::ipc
