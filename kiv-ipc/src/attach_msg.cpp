#include "kiv/ipc/attach_msg.hpp"

#include <array>

#include <fmt/format.h>

#include "kiv/base/text.hpp"

namespace kiv::ipc {
namespace {

constexpr std::array<std::string_view, 4> kRoleTexts = {"controller", "viewer", "busy_controlled",
                                                        "took_control"};

template <class T>
json::Result<T> session_only(const Json& value, std::string_view what) {
  auto f = json::Fields::open(value, what);
  if (!f) return std::unexpected(f.error());
  T out;
  f->required(out.session_id, "session_id");
  return f->finish(std::move(out));
}

Json session_only_json(std::uint64_t session_id) {
  Json out = Json::object();
  out["session_id"] = session_id;
  return out;
}

}  // namespace

Json SubscribeReq::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["from_seq"] = from_seq;
  out["intent"] = json::encode(intent);
  if (by) out["by"] = *by;
  return out;
}

json::Result<SubscribeReq> SubscribeReq::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct SubscribeReq");
  if (!f) return std::unexpected(f.error());
  SubscribeReq out;
  f->required(out.session_id, "session_id");
  f->required(out.from_seq, "from_seq");
  f->defaulted(out.intent, "intent");
  f->optional(out.by, "by");
  return f->finish(std::move(out));
}

std::string_view role_text(const SubscribeOutcome& outcome) { return kRoleTexts[outcome.index()]; }

std::string debug_text(const SubscribeOutcome& outcome) {
  if (const auto* busy = std::get_if<BusyControlled>(&outcome)) {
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
  if (const auto* busy = std::get_if<BusyControlled>(&outcome)) out["by"] = busy->by;
  return out;
}

json::Result<SubscribedReply> SubscribedReply::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct SubscribedReply");
  if (!f) return std::unexpected(f.error());
  SubscribedReply out;
  f->required(out.session_id, "session_id");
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
      auto by = f->get<std::string>("by");
      if (!by) return std::unexpected(by.error());
      out.outcome = BusyControlled{std::move(*by)};
      break;
    }
    default:
      out.outcome = TookControl{};
      break;
  }
  return out;
}

Json UnsubscribeReq::to_json() const { return session_only_json(session_id); }

json::Result<UnsubscribeReq> UnsubscribeReq::from_json(const Json& value) {
  return session_only<UnsubscribeReq>(value, "struct UnsubscribeReq");
}

Json InputReq::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["data_b64"] = data_b64;
  if (op_id) out["op_id"] = *op_id;
  out["ack"] = ack;
  return out;
}

json::Result<InputReq> InputReq::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct InputReq");
  if (!f) return std::unexpected(f.error());
  InputReq out;
  f->required(out.session_id, "session_id");
  f->required(out.data_b64, "data_b64");
  f->optional(out.op_id, "op_id");
  f->defaulted(out.ack, "ack");
  return f->finish(std::move(out));
}

Json AppliedEvent::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["op_id"] = op_id;
  out["applied_now"] = applied_now;
  return out;
}

json::Result<AppliedEvent> AppliedEvent::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct AppliedEvent");
  if (!f) return std::unexpected(f.error());
  AppliedEvent out;
  f->required(out.session_id, "session_id");
  f->required(out.op_id, "op_id");
  f->defaulted(out.applied_now, "applied_now");
  return f->finish(std::move(out));
}

Json OutputEvent::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["seq"] = seq;
  out["data_b64"] = data_b64;
  return out;
}

json::Result<OutputEvent> OutputEvent::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct OutputEvent");
  if (!f) return std::unexpected(f.error());
  OutputEvent out;
  f->required(out.session_id, "session_id");
  f->required(out.seq, "seq");
  f->required(out.data_b64, "data_b64");
  return f->finish(std::move(out));
}

Json DisplacedEvent::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["by"] = by;
  return out;
}

json::Result<DisplacedEvent> DisplacedEvent::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct DisplacedEvent");
  if (!f) return std::unexpected(f.error());
  DisplacedEvent out;
  f->required(out.session_id, "session_id");
  f->required(out.by, "by");
  return f->finish(std::move(out));
}

Json ViewerEvictedEvent::to_json() const { return session_only_json(session_id); }

json::Result<ViewerEvictedEvent> ViewerEvictedEvent::from_json(const Json& value) {
  return session_only<ViewerEvictedEvent>(value, "struct ViewerEvictedEvent");
}

}  // namespace kiv::ipc
