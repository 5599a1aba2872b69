#include "kiv/ipc/pair_msg.hpp"

#include <array>

#include <fmt/format.h>

#include "kiv/base/text.hpp"

namespace kiv::ipc {

Json PairJoinReq::to_json() const {
  Json out = Json::object();
  out["subnet"] = subnet;
  out["code"] = code;
  if (responder_addr) out["responder_addr"] = *responder_addr;
  return out;
}

json::Result<PairJoinReq> PairJoinReq::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct PairJoinReq");
  if (!f) return std::unexpected(f.error());
  PairJoinReq out;
  f->required(out.subnet, "subnet");
  f->required(out.code, "code");
  f->optional(out.responder_addr, "responder_addr");
  return f->finish(std::move(out));
}

std::string_view class_text(JoinFailClass failure) {
  static constexpr std::array<std::string_view, 6> kTexts = {
      "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other"};
  return kTexts[static_cast<std::size_t>(failure)];
}

PairJoinReply PairJoinReply::joined(std::string detail) {
  return PairJoinReply{true, std::nullopt, std::nullopt, std::move(detail)};
}

PairJoinReply PairJoinReply::failed(JoinFailClass failure, std::string detail,
                                    std::optional<std::uint64_t> retry_after_secs) {
  if (failure != JoinFailClass::RateLimited) retry_after_secs.reset();
  return PairJoinReply{false, std::string(class_text(failure)), retry_after_secs, std::move(detail)};
}

Json PairJoinReply::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  if (class_) out["class"] = *class_;
  if (retry_after_secs) out["retry_after_secs"] = *retry_after_secs;
  out["detail"] = detail;
  return out;
}

json::Result<PairJoinReply> PairJoinReply::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct PairJoinReply");
  if (!f) return std::unexpected(f.error());
  PairJoinReply out;
  f->required(out.ok, "ok");
  f->optional(out.class_, "class");
  f->optional(out.retry_after_secs, "retry_after_secs");
  f->defaulted(out.detail, "detail");
  return f->finish(std::move(out));
}

std::string debug_text(const PairJoinReply& r) {
  return fmt::format("PairJoinReply {{ ok: {}, class: {}, retry_after_secs: {}, detail: {} }}", r.ok,
                     debug_optional(r.class_), debug_optional(r.retry_after_secs), text::debug_quote(r.detail));
}

Json EndpointInputReq::to_json() const {
  Json out = Json::object();
  out["endpoint"] = endpoint;
  out["data_b64"] = data_b64;
  return out;
}

json::Result<EndpointInputReq> EndpointInputReq::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct EndpointInputReq");
  if (!f) return std::unexpected(f.error());
  EndpointInputReq out;
  f->required(out.endpoint, "endpoint");
  f->required(out.data_b64, "data_b64");
  return f->finish(std::move(out));
}

Json EndpointInjected::to_json() const {
  Json out = Json::object();
  out["endpoint"] = endpoint;
  out["delivered"] = delivered;
  return out;
}

json::Result<EndpointInjected> EndpointInjected::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct EndpointInjected");
  if (!f) return std::unexpected(f.error());
  EndpointInjected out;
  f->required(out.endpoint, "endpoint");
  f->required(out.delivered, "delivered");
  return f->finish(std::move(out));
}

Json BrainRestarted::to_json() const {
  Json out = Json::object();
  out["honored"] = honored;
  return out;
}

json::Result<BrainRestarted> BrainRestarted::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct BrainRestarted");
  if (!f) return std::unexpected(f.error());
  BrainRestarted out;
  f->defaulted(out.honored, "honored");
  return f->finish(std::move(out));
}

}  // namespace kiv::ipc
