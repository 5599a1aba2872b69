/*
 * Limits pairing per subnet to one ceremony at a time, with a wait that doubles after each failure
 * up to a cap. A caller admitted by begin() reports back through end_success() or end_failure();
 * if it never does, a later begin() counts the stale ceremony as failed.
 */
#include "kiv/net/pairing/ratelimit.hpp"

#include <fmt/format.h>

#include <limits>

namespace kiv::net::pairing {

namespace {

// The count rises first, so the wait already includes this failure. Both values stick at their
// maximum instead of wrapping.
void note_failure(RateLimitEntry& e, std::uint64_t now) {
  if (e.failures != std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  std::uint64_t wait = backoff_secs(e.failures);
  e.blocked_until = now > std::numeric_limits<std::uint64_t>::max() - wait
                        ? std::numeric_limits<std::uint64_t>::max()
                        : now + wait;
}

}  // namespace

std::string RateLimitRefusal::to_string() const {
  if (kind == Kind::Busy) return "a pairing ceremony is already active for this subnet";
  return fmt::format("pairing rate-limited — retry in {}s", seconds);
}

std::uint64_t backoff_secs(std::uint32_t failures) {
  if (failures == 0) return 0;
  if (failures >= 64) return MAX_BACKOFF_SECS;
  // 1, 2, 3 and 4 failures give 1, 2, 4 and 8 before the cap. The check above keeps the shift
  // below 64.
  std::uint64_t doubled = std::uint64_t{1} << (failures - 1);
  return doubled < MAX_BACKOFF_SECS ? doubled : MAX_BACKOFF_SECS;
}

std::expected<void, RateLimitRefusal> PairingRateLimiter::begin(std::string_view subnet, std::uint64_t now) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) it = entries_.emplace(std::string(subnet), RateLimitEntry{}).first;
  auto& e = it->second;
  if (e.active_since) {
    // A clock that stepped back gives age 0, so the ceremony still counts as active.
    std::uint64_t age = now >= *e.active_since ? now - *e.active_since : 0;
    if (age < STALE_CEREMONY_SECS) return std::unexpected(RateLimitRefusal::busy());
    // The earlier ceremony never reported back: it counts as a failure.
    e.active_since.reset();
    // The new wait starts now, so the check below applies it to this very call.
    note_failure(e, now);
  }
  if (now < e.blocked_until) return std::unexpected(RateLimitRefusal::backoff(e.blocked_until - now));
  e.active_since = now;
  return {};
}

void PairingRateLimiter::end_success(std::string_view subnet) {
  auto it = entries_.find(subnet);
  // Clears the failure history along with the active mark.
  if (it != entries_.end()) it->second = RateLimitEntry{};
}

void PairingRateLimiter::end_failure(std::string_view subnet, std::uint64_t now) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) return;
  it->second.active_since.reset();
  note_failure(it->second, now);
}

const RateLimitEntry* PairingRateLimiter::entry(std::string_view subnet) const {
  auto it = entries_.find(subnet);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace kiv::net::pairing
