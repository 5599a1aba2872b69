/*
 * Keeps one process-wide set of child pids behind a mutex, and a separate shared lock that callers
 * hold across a creation and its recording.
 */
#include "child_registry.hpp"

#include <unordered_set>

namespace kiv::platform::detail {
namespace {

struct Registry {
  std::shared_mutex creation;
  std::mutex lock;  // guards `pids` only
  std::unordered_set<pid_t> pids;
};

// Never destroyed: children may be reaped by threads that outlive static
// destructors.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::shared_lock<std::shared_mutex> hold_child_creation() {
  return std::shared_lock(registry().creation);
}

std::unique_lock<std::shared_mutex> hold_off_child_creation() {
  return std::unique_lock(registry().creation);
}

void note_child(pid_t pid) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  r.pids.insert(pid);
}

// The system may reuse a reaped pid; a stale entry would make `is_own_child` claim a foreign
// process.
void forget_child(pid_t pid) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  r.pids.erase(pid);
}

// Conclusive only under `hold_off_child_creation`.
bool is_own_child(pid_t pid) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  return r.pids.contains(pid);
}

}  // namespace kiv::platform::detail
