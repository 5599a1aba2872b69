// Pairing, endpoint input and brain restart payloads: joining a subnet with a
// pairing code, injecting bytes into the session that hosts an endpoint, and
// asking the daemon to restart its brain. "brain-restart" carries no payload.
// Member order and presence rules are fixed per field below (see payload.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/record.hpp"
#include "kiv/ipc/payload.hpp"

namespace kiv::ipc {

// "pair-join": run the joining side of the pairing ceremony.
struct PairJoinReq {
  static constexpr std::string_view KIND = "pair-join";
  static constexpr std::string_view NAME = "PairJoinReq";

  std::string subnet;                   // required
  std::string code;                     // required
  std::optional<Json> responder_addr;   // left out when absent; null reads as none

  Json to_json() const;
  [[nodiscard]] static json::Result<PairJoinReq> from_json(const Json& value);
  friend bool operator==(const PairJoinReq&, const PairJoinReq&) = default;
};

// The failure classes of a join, in the pairing service's order.
enum class JoinFailClass { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other, SubnetClash };

// "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet",
// "clock-skew", "other", "subnet-clash".
std::string_view class_text(JoinFailClass failure);

// "pair-joined": the answer to "pair-join", for success and failure alike.
struct PairJoinReply {
  static constexpr std::string_view KIND = "pair-joined";
  static constexpr std::string_view NAME = "PairJoinReply";

  bool ok = false;                                // required
  std::optional<std::string> class_;              // "class"; left out when absent
  std::optional<std::uint64_t> retry_after_secs;  // left out when absent
  std::string detail;                             // default "", always written

  // Success: `ok`, and the join's own text ("joined subnet '…'") as detail.
  static PairJoinReply joined(std::string detail);
  // Failure of `failure`'s class with its text; a retry delay is kept only
  // for RateLimited.
  static PairJoinReply failed(JoinFailClass failure, std::string detail,
                              std::optional<std::uint64_t> retry_after_secs = std::nullopt);

  Json to_json() const;
  [[nodiscard]] static json::Result<PairJoinReply> from_json(const Json& value);
  friend bool operator==(const PairJoinReply&, const PairJoinReply&) = default;
};

// `PairJoinReply { ok: false, class: Some("wrong-code"), retry_after_secs: none, detail: "…" }`.
std::string debug_text(const PairJoinReply& reply);

// "endpoint-input": bytes for the session that hosts `endpoint`.
struct EndpointInputReq {
  static constexpr std::string_view KIND = "endpoint-input";
  static constexpr std::string_view NAME = "EndpointInputReq";

  std::string endpoint;  // required
  std::string data_b64;  // required

  Json to_json() const;
  [[nodiscard]] static json::Result<EndpointInputReq> from_json(const Json& value);
  friend bool operator==(const EndpointInputReq&, const EndpointInputReq&) = default;
};

// "endpoint-injected": the answer to "endpoint-input".
struct EndpointInjected {
  static constexpr std::string_view KIND = "endpoint-injected";
  static constexpr std::string_view NAME = "EndpointInjected";

  std::string endpoint;    // required
  bool delivered = false;  // required

  Json to_json() const;
  [[nodiscard]] static json::Result<EndpointInjected> from_json(const Json& value);
  friend bool operator==(const EndpointInjected&, const EndpointInjected&) = default;
};

// "brain-restarted": the answer to "brain-restart".
struct BrainRestarted {
  static constexpr std::string_view KIND = "brain-restarted";
  static constexpr std::string_view NAME = "BrainRestarted";

  bool honored = false;  // default false, always written

  Json to_json() const;
  [[nodiscard]] static json::Result<BrainRestarted> from_json(const Json& value);
  friend bool operator==(const BrainRestarted&, const BrainRestarted&) = default;
};

}  // namespace kiv::ipc

// The records' declarations: each field's name, member and presence rule.
namespace kiv::record {

template <>
struct Record<ipc::PairJoinReq> {
  using R = ipc::PairJoinReq;
  static constexpr std::string_view name = "PairJoinReq";
  static constexpr auto fields = std::tuple{
      required("subnet", &R::subnet),
      required("code", &R::code),
      optional("responder_addr", &R::responder_addr),
  };
};

template <>
struct Record<ipc::PairJoinReply> {
  using R = ipc::PairJoinReply;
  static constexpr std::string_view name = "PairJoinReply";
  static constexpr auto fields = std::tuple{
      required("ok", &R::ok),
      optional("class", &R::class_),
      optional("retry_after_secs", &R::retry_after_secs),
      defaulted("detail", &R::detail),
  };
};

template <>
struct Record<ipc::EndpointInputReq> {
  using R = ipc::EndpointInputReq;
  static constexpr std::string_view name = "EndpointInputReq";
  static constexpr auto fields = std::tuple{
      required("endpoint", &R::endpoint),
      required("data_b64", &R::data_b64),
  };
};

template <>
struct Record<ipc::EndpointInjected> {
  using R = ipc::EndpointInjected;
  static constexpr std::string_view name = "EndpointInjected";
  static constexpr auto fields = std::tuple{
      required("endpoint", &R::endpoint),
      required("delivered", &R::delivered),
  };
};

template <>
struct Record<ipc::BrainRestarted> {
  using R = ipc::BrainRestarted;
  static constexpr std::string_view name = "BrainRestarted";
  static constexpr auto fields = std::tuple{
      defaulted("honored", &R::honored),
  };
};

}  // namespace kiv::record
