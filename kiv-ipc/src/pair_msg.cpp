/*
 * Converts the pairing and endpoint-input records to and from JSON, and builds the join reply in
 * its two shapes, success and failure. The failure path turns the enum into its wire text through
 * class_text, so the reply carries a string and not a number.
 */
#include "kiv/ipc/pair_msg.hpp"

#include <array>

namespace kiv::ipc {

// The members that read and write each record from its declaration.
Json PairJoinReq::to_json() const { return json::encode(*this); }
json::Result<PairJoinReq> PairJoinReq::from_json(const Json& value) { return json::decode<PairJoinReq>(value); }
Json PairJoinReply::to_json() const { return json::encode(*this); }
json::Result<PairJoinReply> PairJoinReply::from_json(const Json& value) { return json::decode<PairJoinReply>(value); }
Json EndpointInputReq::to_json() const { return json::encode(*this); }
json::Result<EndpointInputReq> EndpointInputReq::from_json(const Json& value) { return json::decode<EndpointInputReq>(value); }
Json EndpointInjected::to_json() const { return json::encode(*this); }
json::Result<EndpointInjected> EndpointInjected::from_json(const Json& value) { return json::decode<EndpointInjected>(value); }
Json BrainRestarted::to_json() const { return json::encode(*this); }
json::Result<BrainRestarted> BrainRestarted::from_json(const Json& value) { return json::decode<BrainRestarted>(value); }

std::string_view class_text(JoinFailClass failure) {
  // The enumerator's numeric value is the index, with no range check: value 2 yields
  // "rate-limited". The texts must keep the enumerators' order, and a new enumerator needs its
  // text and a larger array size. The views point at literals, so they stay valid after the
  // return.
  static constexpr std::array<std::string_view, 7> kTexts = {
      "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other", "subnet-clash"};
  return kTexts[static_cast<std::size_t>(failure)];
}

PairJoinReply PairJoinReply::joined(std::string detail) {
  return PairJoinReply{true, std::nullopt, std::nullopt, std::move(detail)};
}

PairJoinReply PairJoinReply::failed(JoinFailClass failure, std::string detail,
                                    std::optional<std::uint64_t> retry_after_secs) {
  // A retry time survives only for RateLimited: 30 passed with that class stays 30, with another
  // class it becomes empty.
  if (failure != JoinFailClass::RateLimited) retry_after_secs.reset();
  return PairJoinReply{false, std::string(class_text(failure)), retry_after_secs, std::move(detail)};
}

std::string debug_text(const PairJoinReply& r) { return json::debug_form(r); }

}  // namespace kiv::ipc
