// The brain child: what `kiv daemon brain` runs.
#pragma once

#include <cstdint>

#include "kiv/brain/supervisor.hpp"

namespace kiv::daemon {

// The brain child: writes its ready stamp into the home folder, ends the
// psyches a crashed predecessor left, runs the live host loop (see
// kiv/hosting/livehost.hpp) and the wake sweeper of offline shells
// (kiv/shell/shellwake.hpp) until its input ends (the daemon is gone),
// then stops what it hosts and the watchers. Returns the exit code.
int run_brain_child(std::uint64_t generation, brain::StartReason reason);

}  // namespace kiv::daemon
