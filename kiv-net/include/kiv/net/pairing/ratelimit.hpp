// The pairing rate limiter: per subnet, at most one ceremony at a time, and
// after each failed ceremony a wait that doubles up to one hour. A success
// clears the subnet's record.
//
// Callers may rely on: times are whole Unix seconds as the caller passes
// them (the corrected pairing clock); a refusal changes nothing, except that
// a ceremony found stale (60 s or older) is first counted as a failure; the
// map only grows by `begin`, so it stays as small as the set of subnets the
// node serves. The limiter has no lock: the pairing host runs `begin`, the
// ceremony and `end_*` under its own ceremony lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kiv::net::pairing {

inline constexpr std::uint64_t STALE_CEREMONY_SECS = 60;
inline constexpr std::uint64_t MAX_BACKOFF_SECS = 3600;

struct RateLimitEntry {
  std::optional<std::uint64_t> active_since;  // when the running ceremony began
  std::uint64_t blocked_until = 0;            // no ceremony may begin before this
  std::uint32_t failures = 0;                 // since the last success
  friend bool operator==(const RateLimitEntry&, const RateLimitEntry&) = default;
};

// Why `begin` refused.
struct RateLimitRefusal {
  enum class Kind { Busy, Backoff };
  Kind kind = Kind::Busy;
  std::uint64_t seconds = 0;  // Backoff: how long to wait

  static RateLimitRefusal busy() { return {Kind::Busy, 0}; }
  static RateLimitRefusal backoff(std::uint64_t secs) { return {Kind::Backoff, secs}; }
  // "a pairing ceremony is already active for this subnet" or
  // "pairing rate-limited — retry in {}s".
  std::string to_string() const;
  friend bool operator==(const RateLimitRefusal&, const RateLimitRefusal&) = default;
};

// The wait after the n-th failure in a row: 0, then 1, 2, 4 ... 2,048, and
// 3,600 from the 13th on.
std::uint64_t backoff_secs(std::uint32_t failures);

class PairingRateLimiter {
 public:
  PairingRateLimiter() = default;

  // Admits a ceremony for `subnet` at `now`, or says why not.
  [[nodiscard]] std::expected<void, RateLimitRefusal> begin(std::string_view subnet, std::uint64_t now);
  // Clears the subnet's record (nothing when it has none).
  void end_success(std::string_view subnet);
  // Counts a failed ceremony at `now` (nothing when the subnet has no record).
  void end_failure(std::string_view subnet, std::uint64_t now);

  // The subnet's record, for the pairing host's status and for tests.
  const RateLimitEntry* entry(std::string_view subnet) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, RateLimitEntry, std::less<>> entries_;
};

}  // namespace kiv::net::pairing
