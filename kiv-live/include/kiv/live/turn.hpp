// One turn of a live agent's psyche, and the events it printed.
//
// A turn is one bounded run of the adapter's "psyche_resume" role: the
// caller's text goes to its standard input, and what it prints on standard
// output is the turn's output. `run_turn` tells a usable turn from a failed
// one; `turn_events` cuts the output into the reply and notify events that
// the psyche may send.
//
// Callers may rely on:
// - a turn that exits 0 but prints nothing but white space is an error
//   (`EmptyOutput`), so a driver whose output never arrives is told apart
//   from a psyche that chose silence; output without any event is a turn;
// - a turn that exits otherwise is `Failed`, and its output is never looked
//   at, even when it holds events;
// - an event keeps only its kind and body: who sent it and who receives it
//   are never taken from the psyche's text.
// Nothing here starts a thread; `run_turn` blocks for at most the turn's
// time-out (the launcher kills the run then).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/runtime/runtime.hpp"

namespace kiv::live {

// The role every psyche turn runs.
inline constexpr std::string_view kPsycheResumeRole = "psyche_resume";

struct TurnError {
  // The launcher could not run the turn: an undeclared role, a missing
  // template key, a failed start, the time-out, output that is not UTF-8.
  struct Runtime {
    runtime::RuntimeError error;
    friend bool operator==(const Runtime&, const Runtime&) = default;
  };
  // The turn ended without exit code 0; `stderr` as captured.
  struct Failed {
    std::optional<std::int32_t> status_code;
    std::string stderr;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // Exit code 0 with nothing but white space on standard output.
  struct EmptyOutput {
    friend bool operator==(const EmptyOutput&, const EmptyOutput&) = default;
  };

  std::variant<Runtime, Failed, EmptyOutput> reason;

  // "psyche turn runtime: <the launcher's message>",
  // "psyche turn exited Some(3): <standard error, trimmed>" ("None" for a
  // turn ended by a signal),
  // "psyche turn produced no stdout (null-stdout shape — hazard 7.3)".
  std::string message() const;
  friend bool operator==(const TurnError&, const TurnError&) = default;
};

enum class TurnEventKind { Reply, Notify };

// One event of a turn's output: its kind and its unescaped body, nothing else.
struct TurnEvent {
  TurnEventKind kind = TurnEventKind::Reply;
  std::string body;
  friend bool operator==(const TurnEvent&, const TurnEvent&) = default;
};

// Runs "psyche_resume" with `variables`, `input` on its standard input and
// `timeout`, and returns its standard output exactly as captured.
[[nodiscard]] std::expected<std::string, TurnError> run_turn(const runtime::AdapterLauncher& launcher,
                                                             const runtime::Variables& variables,
                                                             std::string_view input,
                                                             std::chrono::nanoseconds timeout);

// The reply and notify events of a turn's output, in line order. A line is
// one whole `<EVENT …>` envelope (an event's line breaks travel as "<br>");
// anything else, and an event of another type or none, is skipped. A
// carriage return before a line feed belongs to the line end.
std::vector<TurnEvent> turn_events(std::string_view output);

}  // namespace kiv::live
