/*
 * Converts the attach payloads to JSON and back. Most records hand both directions to the codec
 * driven by their declared fields. `SubscribedReply` is coded by hand, since its outcome is a
 * variant spread over two sibling members, `role` and sometimes `by`. Both directions share one
 * table of role texts: writing indexes it by the variant's alternative, reading turns a text back
 * into its position.
 */
#include "kiv/ipc/attach_msg.hpp"

#include <array>

#include <fmt/format.h>

#include "kiv/base/text.hpp"

namespace kiv::ipc {

// The members that read and write each record from its declaration.
Json SubscribeReq::to_json() const { return json::encode(*this); }
json::Result<SubscribeReq> SubscribeReq::from_json(const Json& value) { return json::decode<SubscribeReq>(value); }
Json UnsubscribeReq::to_json() const { return json::encode(*this); }
json::Result<UnsubscribeReq> UnsubscribeReq::from_json(const Json& value) { return json::decode<UnsubscribeReq>(value); }
Json InputReq::to_json() const { return json::encode(*this); }
json::Result<InputReq> InputReq::from_json(const Json& value) { return json::decode<InputReq>(value); }
Json AppliedEvent::to_json() const { return json::encode(*this); }
json::Result<AppliedEvent> AppliedEvent::from_json(const Json& value) { return json::decode<AppliedEvent>(value); }
Json OutputEvent::to_json() const { return json::encode(*this); }
json::Result<OutputEvent> OutputEvent::from_json(const Json& value) { return json::decode<OutputEvent>(value); }
Json DisplacedEvent::to_json() const { return json::encode(*this); }
json::Result<DisplacedEvent> DisplacedEvent::from_json(const Json& value) { return json::decode<DisplacedEvent>(value); }
Json ViewerEvictedEvent::to_json() const { return json::encode(*this); }
json::Result<ViewerEvictedEvent> ViewerEvictedEvent::from_json(const Json& value) { return json::decode<ViewerEvictedEvent>(value); }

namespace {

// The order is part of the contract: it must match the order of alternatives in `SubscribeOutcome`
// and the case numbers in `SubscribedReply::from_json`. A new alternative needs a change in all
// three, and in `debug_text`.
constexpr std::array<std::string_view, 4> kRoleTexts = {"controller", "viewer", "busy_controlled",
                                                        "took_control"};

}  // namespace

std::string_view role_text(const SubscribeOutcome& outcome) { return kRoleTexts[outcome.index()]; }

std::string debug_text(const SubscribeOutcome& outcome) {
  if (const auto* busy = std::get_if<BusyControlled>(&outcome)) {
    // Doubled braces print as single ones, giving `BusyControlled { by: "x" }` for a holder x.
    return fmt::format("BusyControlled {{ by: {} }}", text::debug_quote(busy->by));
  }
  if (std::holds_alternative<Controller>(outcome)) return "Controller";
  if (std::holds_alternative<Viewer>(outcome)) return "Viewer";
  return "TookControl";
}

Json SubscribedReply::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["role"] = role_text(outcome);
  // Only a busy outcome has a `by` member; for the others it is left out, not written as null.
  if (const auto* busy = std::get_if<BusyControlled>(&outcome)) out["by"] = busy->by;
  return out;
}

json::Result<SubscribedReply> SubscribedReply::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct SubscribedReply");
  if (!f) return std::unexpected(f.error());
  SubscribedReply out;
  f->required(out.session_id, "session_id");
  // Stops here so that a bad `session_id` is reported ahead of any fault in `role`.
  if (f->failed()) return f->finish(std::move(out));

  const Json* role = f->find("role");
  if (role == nullptr) return std::unexpected(json::missing_field("role"));
  auto index = json::decode_variant(*role, kRoleTexts);
  if (!index) return std::unexpected(index.error());
  switch (*index) {
    case 0:
      out.outcome = Controller{};
      break;
    case 1:
      out.outcome = Viewer{};
      break;
    case 2: {
      // `by` is required for this role alone; under another role it is never looked at.
      auto by = f->get<std::string>("by");
      if (!by) return std::unexpected(by.error());
      out.outcome = BusyControlled{std::move(*by)};
      break;
    }
    // Position 3, "took_control", the one text left in the table.
    default:
      out.outcome = TookControl{};
      break;
  }
  return out;
}

}  // namespace kiv::ipc
