/*
 * Fetches an endpoint's history as a list of lines that are not blank, by one of three strategies:
 * running a fetch command, passing a located transcript through a normalize command, or reading
 * the log in the endpoint's perch. All three end in output_lines, so lines are cut and trimmed
 * alike whatever their source. The session and endpoint ids are checked before they become part of
 * a transcript path. A command that fails to run or exits with an error gives a HistoryError,
 * while a native log that does not exist counts as an empty history.
 */
#include "kiv/live/history.hpp"

#include <fmt/format.h>

#include <utility>

#include "kiv/base/text.hpp"
#include "kiv/proto/endpoint.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::live {

namespace {

using Lines = std::vector<std::string>;

// Compares against ASCII ranges, so the locale has no say and a byte of a multi-byte UTF-8
// character fails, whether char is signed or not.
bool is_session_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::unexpected<HistoryError> fail(HistoryError::Io e) { return std::unexpected(HistoryError{std::move(e)}); }

std::unexpected<HistoryError> missing(std::string_view key) {
  return std::unexpected(HistoryError{HistoryError::MissingTemplate{std::string(key)}});
}

// The lines of a bounded run that exited with 0, or why not.
std::expected<Lines, HistoryError> lines_of(
    std::expected<runtime::BoundedOutput, runtime::RuntimeError> run) {
  if (!run) return std::unexpected(HistoryError{HistoryError::Runtime{std::move(run.error())}});
  if (!run->succeeded()) {
    return std::unexpected(HistoryError{CommandFailed{run->code, std::move(run->stderr)}});
  }
  return output_lines(run->stdout);
}

std::expected<Lines, HistoryError> by_fetcher(const runtime::History& history,
                                             const runtime::Variables& variables,
                                             std::chrono::nanoseconds timeout) {
  if (!history.fetcher) return missing("fetcher");
  return lines_of(runtime::run_bounded_on_path(*history.fetcher, variables, timeout, std::nullopt));
}

std::expected<Lines, HistoryError> by_locate_normalize(const runtime::History& history,
                                                      const runtime::Variables& variables,
                                                      std::chrono::nanoseconds timeout) {
  if (!history.locate_template) return missing("locate_template");
  if (!history.normalize_command) return missing("normalize_command");
  // Has to run before the template is rendered: a session id such as "../x" must be refused while
  // it is still a value and not yet part of a path.
  if (auto checked = check_path_variables(variables); !checked) {
    return fail({std::move(checked.error())});
  }
  auto path = runtime::render_template(*history.locate_template, variables);
  if (!path) return std::unexpected(HistoryError{HistoryError::Runtime{std::move(path.error())}});
  auto transcript = platform::read_file(*path);
  if (!transcript) return fail({std::move(transcript.error())});
  // The transcript is read whole into memory and handed to the command's run, where by_fetcher
  // passes nullopt. The timeout covers this run only, not the read before it.
  return lines_of(
      runtime::run_bounded_on_path(*history.normalize_command, variables, timeout, *transcript));
}

std::expected<Lines, HistoryError> by_native(std::string_view endpoint_id,
                                            std::optional<std::string_view> parent) {
  auto perch = store::checked_perch_dir(endpoint_id, parent);
  if (!perch) {
    return fail({platform::fs_error(platform::FsErrorKind::invalid_input,
                                    perch.error().message())});
  }
  auto text = platform::read_file(*perch / kHistoryLogName);
  if (!text) {
    // An endpoint that has logged nothing yet has an empty history; other read errors are
    // reported.
    if (text.error().kind == platform::FsErrorKind::not_found) return Lines{};
    return fail({std::move(text.error())});
  }
  // One bad sequence refuses the whole log; the lines before it are not returned.
  if (!text::is_valid_utf8(*text)) {
    return fail({platform::fs_error(platform::FsErrorKind::invalid_input,
                                    "history.log is not valid UTF-8")});
  }
  return output_lines(*text);
}

}  // namespace

// Splits at line feeds, trims each line's end and drops lines that are then empty. "  a \r\n\n b"
// gives "  a" and " b", and a line break at the end of the text adds no empty line.
std::vector<std::string> output_lines(std::string_view text) {
  Lines out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Trailing white space goes (a carriage return of the break with it);
    // leading white space is part of the line.
    std::size_t pos = 0;
    std::size_t keep = 0;
    while (pos < line.size()) {
      // Decoding moves pos past the code point, so keep ends up as the byte offset just after the
      // last one that is not white space. It stays 0 for a blank line.
      if (!text::is_unicode_whitespace(text::next_code_point(line, pos))) keep = pos;
    }
    if (keep > 0) out.emplace_back(line.substr(0, keep));
    // Without a final line break end is text.size(), so start passes the size and the loop ends.
    start = end + 1;
  }
  return out;
}

// The length limit counts bytes. "." and ".." consist of allowed characters and need their own
// test, since as path parts they name directories; "a..b" passes.
bool is_path_safe_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > kMaxSessionIdBytes) return false;
  if (session_id == "." || session_id == "..") return false;
  for (char c : session_id) {
    if (!is_session_id_char(c)) return false;
  }
  return true;
}

// A variable that is not set passes. When both ids are bad, the session id's error is the one
// returned.
platform::FsResult<> check_path_variables(const runtime::Variables& variables) {
  if (auto it = variables.find("session_id");
      it != variables.end() && !is_path_safe_session_id(it->second)) {
    return std::unexpected(platform::fs_error(
        platform::FsErrorKind::invalid_input,
        fmt::format("session id {} may not name a file (allowed: 1 to {} of A-Z a-z 0-9 . _ -, "
                    "not \".\" or \"..\")",
                    text::debug_quote(it->second), kMaxSessionIdBytes)));
  }
  if (auto it = variables.find("id"); it != variables.end()) {
    if (auto valid = proto::validate_endpoint_id(it->second); !valid) {
      return std::unexpected(
          platform::fs_error(platform::FsErrorKind::invalid_input, valid.error().message()));
    }
  }
  return {};
}

std::string HistoryError::to_string() const {
  // One overload for each alternative of the reason: std::visit does not compile when one lacks a
  // match, so a new kind of error cannot go without a text.
  struct Text {
    std::string operator()(const MissingTemplate& e) const {
      return fmt::format("[history] needs `{}` for its strategy", e.key);
    }
    std::string operator()(const Runtime& e) const { return e.error.message(); }
    std::string operator()(const Failed& e) const {
      return e.status_code
                 ? fmt::format("history command exited with status {}: {}", *e.status_code, e.stderr)
                 : fmt::format("history command ended without an exit status: {}", e.stderr);
    }
    std::string operator()(const Io& e) const { return "io: " + e.error.message; }
  };
  return std::visit(Text{}, reason);
}

// Only the native strategy uses endpoint_id and parent, and it ignores variables and timeout; the
// other two do the reverse.
std::expected<std::vector<std::string>, HistoryError> run_history(
    const runtime::History& history, const runtime::Variables& variables,
    std::string_view endpoint_id, std::optional<std::string_view> parent,
    std::chrono::nanoseconds timeout) {
  switch (history.strategy) {
    case runtime::HistoryStrategy::Fetcher: return by_fetcher(history, variables, timeout);
    case runtime::HistoryStrategy::LocateNormalize:
      return by_locate_normalize(history, variables, timeout);
    case runtime::HistoryStrategy::Native: return by_native(endpoint_id, parent);
  }
  // Reached only when strategy holds a value outside the cases above; the history is then empty,
  // not an error.
  return Lines{};
}

}  // namespace kiv::live
