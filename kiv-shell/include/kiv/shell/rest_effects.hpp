// What a rest edge does to this home's shells.
#pragma once

#include "kiv/lifecycle/resting.hpp"

namespace kiv::shell {

// The effects of this home's rest edges: its shells closed and relaunched
// through the shell host. Resurfacing waits for the notification service,
// so it is left empty.
lifecycle::RestEffects home_rest_effects();

}  // namespace kiv::shell
