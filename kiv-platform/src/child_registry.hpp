// The children this process created itself, known by pid until they are
// reaped.
//
// A subreaper (see kiv/platform/job.hpp) adopts the orphans of its
// descendants and must reap them when they end, but it must never reap a
// child of its own: that child's owner observes its end through a pidfd and
// would lose it. Every place that creates a child holds
// `hold_child_creation` from before the creation until `note_child` has
// recorded the pid, and calls `forget_child` once it has reaped that child;
// the orphan collector holds `hold_off_child_creation` while it decides, so
// it never meets a child of ours that is not recorded yet.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <shared_mutex>

namespace kiv::platform::detail {

// Shared by any number of threads creating children at once.
std::shared_lock<std::shared_mutex> hold_child_creation();
// Exclusive: no child is being created while it is held.
std::unique_lock<std::shared_mutex> hold_off_child_creation();

void note_child(pid_t pid);
void forget_child(pid_t pid);
bool is_own_child(pid_t pid);

}  // namespace kiv::platform::detail
