/*
 * Counts events by kind and logs them at a limited rate, so that a flood of one kind gives few
 * lines. `note` counts an event and may write a line; events held back stay counted until a later
 * `note` or a `flush` after the interval, and `due` tells when such a flush is worthwhile. The
 * counters are guarded by one lock.
 */
#include "kiv/net/host_trace.hpp"

#include <fmt/format.h>

#include <vector>

#include "kiv/base/log.hpp"

namespace kiv::net {

RateLimitedTrace::RateLimitedTrace(std::string tag, std::chrono::milliseconds interval,
                                   std::function<void(std::string_view)> write)
    : tag_(std::move(tag)), interval_(interval), write_(std::move(write)) {}

// The caller holds lock_. With an interval of 10 s, an event at 0 s gives a line at once, events
// at 3 s and 5 s are only counted, and one at 12 s gives a line saying 3.
std::optional<std::string> RateLimitedTrace::take(const std::string& kind, Kind& k, Clock::time_point now) {
  if (k.since_line == 0 || (k.written && now - k.last_line < interval_)) return std::nullopt;
  auto text = fmt::format("{}: {} since the last line, one from {}", kind, k.since_line, k.source);
  k.since_line = 0;
  k.written = true;
  k.last_line = now;
  return text;
}

void RateLimitedTrace::write(const std::string& text) const {
  if (write_) {
    write_(text);
  } else {
    log::line(tag_, text);
  }
}

void RateLimitedTrace::note(std::string_view kind, std::string_view source, Clock::time_point now) {
  std::optional<std::string> text;
  {
    std::lock_guard guard(lock_);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{}).first;
    auto& k = it->second;
    ++k.since_line;
    ++k.total;
    k.source = source;
    text = take(it->first, k, now);
  }
  // Written outside the lock: the log may take its time.
  if (text) write(*text);
}

void RateLimitedTrace::flush(Clock::time_point now) {
  std::vector<std::string> texts;
  {
    std::lock_guard guard(lock_);
    for (auto& [kind, k] : kinds_) {
      if (auto text = take(kind, k, now)) texts.push_back(std::move(*text));
    }
  }
  for (const auto& text : texts) write(text);
}

// Gives the earliest time at which a held-back count may be written, or nothing when no kind has
// one, so a caller need not wake for idle kinds.
std::optional<RateLimitedTrace::Clock::time_point> RateLimitedTrace::due() const {
  std::optional<Clock::time_point> at;
  std::lock_guard guard(lock_);
  for (const auto& [kind, k] : kinds_) {
    if (k.since_line == 0) continue;
    const auto when = k.written ? k.last_line + interval_ : Clock::time_point{};
    if (!at || when < *at) at = when;
  }
  return at;
}

std::uint64_t RateLimitedTrace::total(std::string_view kind) const {
  std::lock_guard guard(lock_);
  auto it = kinds_.find(kind);
  return it == kinds_.end() ? 0 : it->second.total;
}

RateLimitedTrace& host_trace() {
  static RateLimitedTrace trace{std::string(kHostTraceTag)};
  return trace;
}

}  // namespace kiv::net
