// The rate-limited trace: one line per kind per interval, each counting the
// events since the previous line.
#include "kiv/net/host_trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

TEST(HostTrace, WritesAtMostOneLinePerKindPerIntervalWithTheCountSinceTheLast) {
  std::vector<std::string> lines;
  RateLimitedTrace trace("NET_HOST", 60s, [&](std::string_view text) { lines.emplace_back(text); });
  const auto t0 = RateLimitedTrace::Clock::time_point{} + 1h;

  trace.note(kTraceHandshakeTimedOut, "10.0.0.1:1", t0);  // the first is written at once
  for (int i = 0; i < 1099; ++i) trace.note(kTraceHandshakeTimedOut, "10.0.0.2:2", t0 + 30s);
  trace.note(kTraceTurnedAway, "10.0.0.3:3", t0 + 30s);  // another kind has its own interval
  trace.note(kTraceHandshakeTimedOut, "10.0.0.4:4", t0 + 60s);
  trace.note(kTraceHandshakeTimedOut, "10.0.0.5:5", t0 + 61s);

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "handshake timed out: 1 since the last line, one from 10.0.0.1:1",
                       "turned away by a budget: 1 since the last line, one from 10.0.0.3:3",
                       "handshake timed out: 1100 since the last line, one from 10.0.0.4:4",
                   }));
  EXPECT_EQ(trace.total(kTraceHandshakeTimedOut), 1102u);
  EXPECT_EQ(trace.total(kTraceProofFailed), 0u);

  // A count that no later event follows is written by a flush once due.
  EXPECT_EQ(trace.due(), t0 + 120s);
  trace.flush(t0 + 119s);
  EXPECT_EQ(lines.size(), 3u);
  trace.flush(t0 + 120s);
  EXPECT_EQ(lines.back(), "handshake timed out: 1 since the last line, one from 10.0.0.5:5");
  EXPECT_FALSE(trace.due());
}

}  // namespace
}  // namespace kiv::net
