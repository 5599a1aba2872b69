#include "kiv/net/host_trace.hpp"

#include <fmt/format.h>

#include "kiv/base/log.hpp"

namespace kiv::net {

RateLimitedTrace::RateLimitedTrace(std::string tag, std::chrono::milliseconds interval,
                                   std::function<void(std::string_view)> write)
    : tag_(std::move(tag)), interval_(interval), write_(std::move(write)) {}

void RateLimitedTrace::note(std::string_view kind, std::string_view source, Clock::time_point now) {
  std::string text;
  {
    std::lock_guard guard(lock_);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{}).first;
    auto& k = it->second;
    ++k.since_line;
    ++k.total;
    if (k.written && now - k.last_line < interval_) return;
    text = fmt::format("{}: {} since the last line, one from {}", kind, k.since_line, source);
    k.since_line = 0;
    k.written = true;
    k.last_line = now;
  }
  // Written outside the lock: the log may take its time.
  if (write_) {
    write_(text);
  } else {
    log::line(tag_, text);
  }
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
