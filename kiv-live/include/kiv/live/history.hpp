// History capture: the recent conversation history of an agent session, by
// the recipe of its adapter's `[history]` section, as a list of lines.
//
// Three strategies: run the `fetcher` command and take what it prints; read
// the session's transcript file (the `locate_template` path) and pipe it
// through `normalize_command`; or read `history.log` in the endpoint's own
// perch. Commands run bounded by the caller's time-out with their output
// captured, and never through a shell. Nothing is logged and nothing is
// kept: every failure comes back as a `HistoryError`, which the caller (the
// echo step) treats as an empty history.
//
// Session ids and endpoint ids reach file paths here. Before a path template
// is rendered (and before a perch path is made), the variable `session_id`
// must be 1 to 128 of `A-Z a-z 0-9 . _ -` and not "." or "..", and `id` must
// be a valid endpoint id; otherwise the capture fails with `Io`
// (invalid_input) and nothing is read or run, so no id can steer a read to a
// file outside the agent's own transcripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/platform/fs.hpp"
#include "kiv/runtime/error.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/template.hpp"

namespace kiv::live {

// The file in a perch that the native strategy reads.
inline constexpr std::string_view kHistoryLogName = "history.log";

inline constexpr std::size_t kMaxSessionIdBytes = 128;

// The lines of a command's output or a file's text: split at line feeds (a
// carriage return before one belongs to the break, a last line without one
// counts), trailing white space removed, empty lines dropped, order kept.
std::vector<std::string> output_lines(std::string_view text);

// A session id that may be put into a file path: 1 to 128 characters of
// `A-Z a-z 0-9 . _ -`, and not "." or "..".
bool is_path_safe_session_id(std::string_view session_id);

// Checks the variables that path templates may use: `session_id` (when
// given) as above, `id` (when given) as an endpoint id. invalid_input naming
// the variable otherwise.
[[nodiscard]] platform::FsResult<> check_path_variables(const runtime::Variables& variables);

// A command that ran and did not exit with 0.
struct CommandFailed {
  std::optional<std::int32_t> status_code;  // none when a signal ended it
  std::string stderr;
  friend bool operator==(const CommandFailed&, const CommandFailed&) = default;
};

struct HistoryError {
  // The strategy needs a template key the section lacks: "fetcher",
  // "locate_template" or "normalize_command".
  struct MissingTemplate {
    std::string key;
  };
  // Rendering a template or running a command failed.
  struct Runtime {
    runtime::RuntimeError error;
  };
  using Failed = CommandFailed;
  // Reading a file failed, or a variable was refused for a path.
  struct Io {
    platform::FsError error;
  };

  std::variant<MissingTemplate, Runtime, Failed, Io> reason;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(reason);
  }
  std::string to_string() const;
};

// The history lines of one session. `parent` places a sub-endpoint's perch
// for the native strategy; `timeout` bounds each command.
[[nodiscard]] std::expected<std::vector<std::string>, HistoryError> run_history(
    const runtime::History& history, const runtime::Variables& variables,
    std::string_view endpoint_id, std::optional<std::string_view> parent,
    std::chrono::nanoseconds timeout);

}  // namespace kiv::live
