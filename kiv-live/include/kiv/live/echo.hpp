// The echo of a live agent: the adapter's "echo_commune" role reads the
// agent's recent session history on its standard input, and what it prints
// is what the agent keeps. The answer becomes the agent's commune drop file
// "<agent>-commune.md" in the commune folder, which a later pulse folds into
// the context store, and a short summary of it goes into the agent's
// `digest.log` so that its session digest shows the echo.
//
// Callers may rely on:
// - the drop file is replaced whole with the atomic write under the file's
//   write lock: two echoes of one agent at once (a pulse tick's and the rest
//   cycle's) never publish a torn file, and the later one wins whole;
// - a failed echo (a launcher error, a non-zero exit, output that is not
//   UTF-8, a write that fails) leaves an earlier drop file as it was and
//   writes no digest line; only the commune folder may have been created;
// - the agent id passes the endpoint id check before it names a file;
// - the digest line is best effort: failing to append it costs that line
//   only.
// Nothing here starts a thread; `run_echo` blocks for at most its time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/platform/fs.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::live {

namespace fs = std::filesystem;

// The role every echo runs.
inline constexpr std::string_view kEchoCommuneRole = "echo_commune";
// The drop file the echo writes: "<agent>-commune.md".
inline constexpr std::string_view kCommuneDropSuffix = "-commune.md";
// The first line of every commune drop file.
inline constexpr std::string_view kEchoSourceLine = "Source: echo-commune\n";
// The context kind of the echo's digest line.
inline constexpr std::string_view kEchoMirrorKind = "echo_mirror";
// Longer summaries are cut to this many characters and an ellipsis.
inline constexpr std::size_t kEchoSummaryChars = 200;

struct EchoOutcome {
  fs::path path;       // the drop file written
  std::string stdout;  // the role's standard output, as captured
};

struct EchoError {
  // The launcher could not run the echo (an undeclared role, a missing
  // template key, a failed start, the time-out, output that is not UTF-8).
  struct Runtime {
    runtime::RuntimeError error;
  };
  // The echo ended without exit code 0; `stderr` as captured.
  struct Failed {
    std::optional<std::int32_t> status_code;
    std::string stderr;
  };
  // The commune folder or the drop file could not be written, or the agent
  // id is no endpoint id (`invalid_input`).
  struct DropFile {
    platform::FsError error;
  };

  std::variant<Runtime, Failed, DropFile> reason;

  // "echo-commune spawn failed: <the launcher's message>",
  // "echo-commune exited Some(1): <standard error, trimmed>" ("None" for a
  // signal death), "writing the commune drop-file failed: <the error's text>".
  std::string message() const;
};

// "<agent>-commune.md" in `commune_dir`, or `invalid_input` for an agent id
// that is no endpoint id.
[[nodiscard]] platform::FsResult<fs::path> commune_drop_path(const fs::path& commune_dir,
                                                             std::string_view agent);

// Runs "echo_commune" with `variables`, each of `lines` followed by a line
// feed on its standard input, and `timeout`. On exit code 0 it creates the
// commune folder when missing, writes the drop file ("Source: echo-commune",
// a line feed, the output with the white space at its end removed, a line
// feed) and mirrors a summary into the agent's digest log.
[[nodiscard]] std::expected<EchoOutcome, EchoError> run_echo(
    const runtime::AdapterLauncher& launcher, std::string_view agent,
    const runtime::Variables& variables, std::span<const std::string> lines,
    const fs::path& commune_dir, std::chrono::nanoseconds timeout);

// Appends a context line of `context_kind` with `summarize_echo(output)` and
// the current time to `digest.log` in the agent's perch; failures (an agent
// id that is no endpoint id included) are ignored.
void mirror_echo(std::string_view agent, std::string_view context_kind, std::string_view output);

// The output's words (split at white space) joined by single blanks; more
// than 200 characters (Unicode scalar values) are cut to 200 followed by
// "…". Bytes that are not UTF-8 come out as U+FFFD.
std::string summarize_echo(std::string_view output);

}  // namespace kiv::live
