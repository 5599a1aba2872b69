/*
 * Passes the events of one adapter turn on to where they belong: a notify goes to the `raise`
 * callback of the `NotifContext`, any other kind becomes a local message to the reply target.
 * `relay` runs the turn, splits its output into events and hands them to `relay_events`, which
 * calls `relay_event` for them in order. An event that cannot be passed on becomes a `Dropped...`
 * value in the result, so the events after it are still relayed.
 */
#include "kiv/hosting/psyrelay.hpp"

#include <fmt/format.h>

#include "kiv/base/text.hpp"

namespace kiv::hosting {

namespace {

// Serves the two outcomes that carry an address and a delivery; the doubled braces are fmt's
// escape for literal ones.
std::string addressed(std::string_view variant, const std::string& to,
                      msg::DeliverOutcome delivery) {
  return fmt::format("{} {{ to: {}, delivery: {} }}", variant, text::debug_quote(to),
                     msg::to_string(delivery));
}

RelayOutcome relay_notify(std::string_view body, std::string_view from, const NotifContext& notif,
                          const fs::path& zezava) {
  if (!notif.raise) return DroppedNotifError{"no notification service to raise the notify"};
  auto raised = notif.raise(notif.store, notif.node_id, notif.epoch, notif.subnet,
                            kPsycheNotifKind, from, body, notif.visibility, zezava, notif.now_ms);
  if (!raised) return DroppedNotifError{std::move(raised.error())};
  if (const auto* fired = std::get_if<Fired>(&raised->outcome)) {
    return Notified{fired->to, fired->delivery};
  }
  // Nobody reached now: the row waits, unseen, for the next rest boundary.
  return NotifiedPending{std::move(raised->row.notif_id)};
}

}  // namespace

std::string debug_text(const RelayOutcome& outcome) {
  if (const auto* r = std::get_if<Replied>(&outcome)) return addressed("Replied", r->to, r->delivery);
  if (const auto* n = std::get_if<Notified>(&outcome)) return addressed("Notified", n->to, n->delivery);
  if (const auto* p = std::get_if<NotifiedPending>(&outcome)) {
    return fmt::format("NotifiedPending {{ notif_id: {} }}", text::debug_quote(p->notif_id));
  }
  if (const auto* e = std::get_if<DroppedNotifError>(&outcome)) {
    return fmt::format("DroppedNotifError({})", text::debug_quote(e->error));
  }
  if (std::holds_alternative<DroppedNoReplyTarget>(outcome)) return "DroppedNoReplyTarget";
  if (std::holds_alternative<DroppedEmptyBody>(outcome)) return "DroppedEmptyBody";
  // Whatever is left prints as `DroppedOversize`, so a further alternative in `RelayOutcome` needs
  // its own branch above this line.
  return "DroppedOversize";
}

RelayOutcome relay_event(const live::TurnEvent& event, std::string_view from,
                         const NotifContext& notif, std::optional<std::string_view> reply_to,
                         const fs::path& zezava) {
  // Both checks below use the trimmed text and come before the kind is looked at, so they hold for
  // notifies too; a body of exactly `kMaxRelayBodyBytes` still passes.
  const std::string_view body = text::trim_unicode_whitespace(event.body);
  if (body.empty()) return DroppedEmptyBody{};
  if (body.size() > kMaxRelayBodyBytes) return DroppedOversize{};
  if (event.kind == live::TurnEventKind::Notify) return relay_notify(body, from, notif, zezava);

  // Only a plain message needs a target. The trim merely tests for a blank one; the address is
  // passed on as given.
  if (!reply_to || text::trim_unicode_whitespace(*reply_to).empty()) return DroppedNoReplyTarget{};
  // A plain message from the psyche to the sender of the inbound event.
  return Replied{std::string(*reply_to), msg::deliver_local(*reply_to, from, body, zezava)};
}

std::vector<RelayOutcome> relay_events(std::string_view from, const NotifContext& notif,
                                       std::optional<std::string_view> reply_to,
                                       std::span<const live::TurnEvent> events,
                                       const fs::path& zezava) {
  std::vector<RelayOutcome> outcomes;
  outcomes.reserve(events.size());
  for (const auto& event : events) {
    // One outcome per event, in the same order, so a caller can match them by index.
    outcomes.push_back(relay_event(event, from, notif, reply_to, zezava));
  }
  return outcomes;
}

std::expected<std::vector<RelayOutcome>, live::TurnError> relay(
    const runtime::AdapterLauncher& launcher, const runtime::Variables& variables,
    std::string_view input, std::optional<std::string_view> reply_to, std::string_view from,
    const NotifContext& notif, const fs::path& zezava, std::chrono::nanoseconds timeout) {
  auto output = live::run_turn(launcher, variables, input, timeout);
  // A failed turn returns its error before anything is relayed; trouble with a single event shows
  // only in that event's outcome.
  if (!output) return std::unexpected(std::move(output.error()));
  const auto events = live::turn_events(*output);
  return relay_events(from, notif, reply_to, events, zezava);
}

}  // namespace kiv::hosting
