// What a rest edge does to this home's shells.
#pragma once

#include "kiv/lifecycle/resting.hpp"

namespace kiv::shell {

// The effects of this home's rest edges: its shells closed and relaunched
// through the shell host, and the resurfacing installed below (none until
// then).
lifecycle::RestEffects home_rest_effects();

// Installs the resurface step of this home's rest edges. The notification
// service sits above this package, so the process that hosts endpoints
// installs it once at its start, before any edge is applied.
void set_home_resurface(lifecycle::Resurface resurface);

}  // namespace kiv::shell
