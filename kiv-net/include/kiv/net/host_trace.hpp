// Trace lines about peers that misbehave ("NET_HOST: ..."), at most one a
// minute per kind of event.
//
// A hostile peer can cause thousands of events a second (handshakes that
// time out, attempts a budget turns away, failed proofs, datagrams over a
// rate); one line per event would flood the log and cost more than the
// event. `note` counts every event; it writes a line for a kind only when
// none was written for that kind within the interval, and that line carries
// how many events of the kind came since the previous line (this one
// included) and the source of this one:
//
//   NET_HOST: handshake timed out: 1100 since the last line, one from 10.0.0.7:4433
//
// The first event of a kind is written at once. Events that come within the
// interval wait for the next line of their kind: the next `note` after the
// interval writes it, and so does `flush` (an owner with a timer calls it
// at `due`, so the count of a burst that then stops is written all the
// same). Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::net {

inline constexpr std::string_view kHostTraceTag = "NET_HOST";
inline constexpr std::chrono::seconds kHostTraceInterval{60};

// The kinds the network code notes (the text of each line).
inline constexpr std::string_view kTraceHandshakeTimedOut = "handshake timed out";
inline constexpr std::string_view kTraceTurnedAway = "turned away by a budget";
inline constexpr std::string_view kTraceProofFailed = "proof failed";
inline constexpr std::string_view kTracePumpHeld = "pump held by a budget";
inline constexpr std::string_view kTraceDatagramsOverRate = "local discovery datagrams over rate";

class RateLimitedTrace {
 public:
  using Clock = std::chrono::steady_clock;
  // `write` takes the text after the tag; by default the line goes to the
  // log (kiv/base/log.hpp) under `tag`.
  explicit RateLimitedTrace(std::string tag, std::chrono::milliseconds interval = kHostTraceInterval,
                            std::function<void(std::string_view)> write = {});

  void note(std::string_view kind, std::string_view source, Clock::time_point now = Clock::now());
  // Writes the line of every kind whose waiting count is due by `now`.
  void flush(Clock::time_point now = Clock::now());
  // When `flush` next has a line to write; nothing while no count waits.
  std::optional<Clock::time_point> due() const;
  // Events of `kind` noted since the process started (diagnostics, tests).
  std::uint64_t total(std::string_view kind) const;

 private:
  struct Kind {
    std::uint64_t since_line = 0;
    std::uint64_t total = 0;
    bool written = false;
    Clock::time_point last_line{};
    std::string source;  // of the latest event not yet in a line
  };
  // The line of `kind` when one is due by `now` (the count starts again).
  std::optional<std::string> take(const std::string& kind, Kind& k, Clock::time_point now);
  void write(const std::string& text) const;
  const std::string tag_;
  const std::chrono::milliseconds interval_;
  const std::function<void(std::string_view)> write_;
  mutable std::mutex lock_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

// The process's "NET_HOST" trace.
RateLimitedTrace& host_trace();

}  // namespace kiv::net
