/*
 * Runs one turn of the psyche resume role and picks the reply and notify events out of such
 * output. A turn counts as failed when the role cannot be run, exits with an error or prints
 * nothing but white space.
 */
#include "kiv/live/turn.hpp"

#include <fmt/format.h>

#include <utility>

#include "kiv/base/text.hpp"
#include "kiv/proto/event.hpp"
#include "role_exit.hpp"

namespace kiv::live {

std::string TurnError::message() const {
  if (const auto* r = std::get_if<Runtime>(&reason)) {
    return fmt::format("psyche turn runtime: {}", r->error.message());
  }
  if (const auto* f = std::get_if<Failed>(&reason)) {
    return role_exit_message("psyche turn", f->status_code, f->stderr);
  }
  return "psyche turn produced no stdout (null-stdout shape \u2014 hazard 7.3)";
}

std::expected<std::string, TurnError> run_turn(const runtime::AdapterLauncher& launcher,
                                               const runtime::Variables& variables,
                                               std::string_view input,
                                               std::chrono::nanoseconds timeout) {
  auto out = launcher.invoke_role_bounded_with_stdin(kPsycheResumeRole, variables, timeout, input);
  if (!out) return std::unexpected(TurnError{TurnError::Runtime{std::move(out.error())}});
  if (!out->succeeded()) {
    return std::unexpected(TurnError{TurnError::Failed{out->code, std::move(out->stderr)}});
  }
  // Trimmed for the test only; the caller gets the output as printed.
  if (text::trim_unicode_whitespace(out->stdout).empty()) {
    return std::unexpected(TurnError{TurnError::EmptyOutput{}});
  }
  return std::move(out->stdout);
}

std::vector<TurnEvent> turn_events(std::string_view output) {
  std::vector<TurnEvent> events;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // Only a carriage return before a line feed belongs to the break: "a\r\nb\r" gives "a" and
    // "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    auto event = proto::parse_event(line);
    // Lines that are no event, or one of another type, are skipped without an error, so plain text
    // may stand between events.
    if (!event || !event->type || !proto::is_reply_or_notify(*event->type)) continue;
    events.push_back(TurnEvent{
        .kind = *event->type == "reply" ? TurnEventKind::Reply : TurnEventKind::Notify,
        .body = std::move(event->body),
    });
  }
  return events;
}

}  // namespace kiv::live
