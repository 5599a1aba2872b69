/*
 * Runs the echo role for an agent with the given lines on its standard input and stores the answer
 * as the agent's commune drop-file. The drop path is worked out before the role starts, so a
 * refused agent name costs no run, and nothing is written unless the run succeeded. Once the file
 * is in place, a shortened one-line form of the same output goes into the digest of the agent's
 * perch; a failure there leaves the echo's result as it is.
 */
#include "kiv/live/echo.hpp"

#include <fmt/format.h>

#include <utility>

#include "agent_file.hpp"
#include "role_exit.hpp"
#include "kiv/base/text.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/history.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/timefmt.hpp"

namespace kiv::live {

namespace {

template <class Reason>
std::unexpected<EchoError> echo_error(Reason reason) {
  return std::unexpected(EchoError{std::move(reason)});
}

}  // namespace

std::string EchoError::message() const {
  if (const auto* r = std::get_if<Runtime>(&reason)) {
    return fmt::format("echo-commune spawn failed: {}", r->error.message());
  }
  if (const auto* f = std::get_if<Failed>(&reason)) {
    return role_exit_message("echo-commune", f->status_code, f->stderr);
  }
  return fmt::format("writing the commune drop-file failed: {}",
                     std::get<DropFile>(reason).error.message);
}

platform::FsResult<fs::path> commune_drop_path(const fs::path& commune_dir, std::string_view agent) {
  return agent_file_in(commune_dir, agent, kCommuneDropSuffix);
}

std::expected<EchoOutcome, EchoError> run_echo(const runtime::AdapterLauncher& launcher,
                                               std::string_view agent,
                                               const runtime::Variables& variables,
                                               std::span<const std::string> lines,
                                               const fs::path& commune_dir,
                                               std::chrono::nanoseconds timeout) {
  auto drop = commune_drop_path(commune_dir, agent);
  if (!drop) return echo_error(EchoError::DropFile{std::move(drop.error())});

  std::string input;
  for (const auto& line : lines) {
    // The last line gets its line break too; with no lines at all the role still runs, on empty
    // input.
    input += line;
    input += '\n';
  }
  auto out = launcher.invoke_role_bounded_with_stdin(kEchoCommuneRole, variables, timeout, input);
  if (!out) return echo_error(EchoError::Runtime{std::move(out.error())});
  if (!out->succeeded()) return echo_error(EchoError::Failed{out->code, std::move(out->stderr)});

  std::string content(kEchoSourceLine);
  content += text::trim_unicode_whitespace_end(out->stdout);
  content += '\n';
  // Made only after a successful run, so a failed one leaves no new directory behind.
  if (auto made = platform::create_dir_all(commune_dir, store::kPrivateDirMode); !made) {
    return echo_error(EchoError::DropFile{std::move(made.error())});
  }
  // Takes the drop file's write lock: a pulse tick's echo and the rest
  // cycle's may write the same file at once.
  if (auto written = store::atomic_write(*drop, content); !written) {
    return echo_error(EchoError::DropFile{std::move(written.error())});
  }
  // Has to come before the return, which moves the output away.
  mirror_echo(agent, kEchoMirrorKind, out->stdout);
  return EchoOutcome{.path = std::move(*drop), .stdout = std::move(out->stdout)};
}

void mirror_echo(std::string_view agent, std::string_view context_kind, std::string_view output) {
  auto perch = store::checked_perch_dir(agent);
  if (!perch) return;
  // Best effort: the digest only misses this line.
  (void)store::append_digest(*perch, context_kind, summarize_echo(output), store::now_utc());
}

// Joins words with single spaces and counts code points, not bytes. With a limit of 3, "abcd"
// gives "abc…", "ab cd" gives "ab …" and "abc  " gives "abc": the ellipsis comes on top of the
// limit, and only when another word character follows. White space at either end adds nothing.
std::string summarize_echo(std::string_view output) {
  std::string summary;
  std::size_t chars = 0;
  bool gap = false;  // white space since the last word
  for (std::size_t pos = 0; pos < output.size();) {
    const char32_t c = text::next_code_point(output, pos);
    if (text::is_unicode_whitespace(c)) {
      gap = true;
      continue;
    }
    if (gap && chars > 0) {
      if (chars == kEchoSummaryChars) return summary + "\u2026";
      summary += ' ';
      ++chars;
    }
    gap = false;
    if (chars == kEchoSummaryChars) return summary + "\u2026";
    text::append_utf8(summary, c);
    ++chars;
  }
  return summary;
}

}  // namespace kiv::live
