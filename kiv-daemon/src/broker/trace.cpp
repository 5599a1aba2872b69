/*
 * Takes the wedge trace switch from the environment.
 */
#include "kiv/daemon/broker/trace.hpp"

#include "kiv/platform/env.hpp"

namespace kiv::daemon::broker {

bool wedge_trace_enabled() {
  // Looked up on the first call only; later changes go unseen.
  static const bool enabled = platform::get_env(WEDGE_TRACE_ENV).has_value();
  return enabled;
}

}  // namespace kiv::daemon::broker
