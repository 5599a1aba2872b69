// Attach, input and output payloads: subscribing to a session as controller
// or viewer, leaving it, typing into it, and the "subscribed", "applied",
// "output", "displaced" and "viewer_evicted" events. Bytes travel in
// `data_b64` (kiv/base/base64.hpp). Member order and presence rules are fixed
// per field below (see payload.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/base/record.hpp"
#include "kiv/ipc/payload.hpp"
#include "kiv/net/attach.hpp"

namespace kiv::ipc {

using net::AttachIntent;

// The largest from_seq: live output only, no replay.
inline constexpr std::uint64_t FROM_LIVE = UINT64_MAX;

// "subscribe": attach to a session from output number `from_seq`.
struct SubscribeReq {
  static constexpr std::string_view KIND = "subscribe";
  static constexpr std::string_view NAME = "SubscribeReq";

  std::uint64_t session_id = 0;                 // required
  std::uint64_t from_seq = 0;                   // required
  AttachIntent intent = AttachIntent::Control;  // default "control", always written
  std::optional<std::string> by;                // left out when absent

  Json to_json() const;
  [[nodiscard]] static json::Result<SubscribeReq> from_json(const Json& value);
  friend bool operator==(const SubscribeReq&, const SubscribeReq&) = default;
};

// How a "subscribe" ended, tagged by "role" on the wire.
struct Controller {
  friend bool operator==(const Controller&, const Controller&) = default;
};
struct Viewer {
  friend bool operator==(const Viewer&, const Viewer&) = default;
};
// Not attached: `by` is the controller's label, or "viewer cap reached".
struct BusyControlled {
  std::string by;
  friend bool operator==(const BusyControlled&, const BusyControlled&) = default;
};
struct TookControl {
  friend bool operator==(const TookControl&, const TookControl&) = default;
};
using SubscribeOutcome = std::variant<Controller, Viewer, BusyControlled, TookControl>;

// "controller", "viewer", "busy_controlled", "took_control".
std::string_view role_text(const SubscribeOutcome& outcome);
// `Controller`, `Viewer`, `TookControl`, or `BusyControlled { by: "node-A" }`.
std::string debug_text(const SubscribeOutcome& outcome);

inline constexpr std::string_view VIEWER_CAP_REACHED = "viewer cap reached";

// "subscribed": `session_id`, then "role", then `by` for BusyControlled, all
// in one object. Reading collects the other members and reads the outcome
// from them: "role" is required and must be one of the four texts exactly,
// and "busy_controlled" requires `by`.
struct SubscribedReply {
  static constexpr std::string_view KIND = "subscribed";
  static constexpr std::string_view NAME = "SubscribedReply";

  std::uint64_t session_id = 0;
  SubscribeOutcome outcome = Controller{};

  Json to_json() const;
  [[nodiscard]] static json::Result<SubscribedReply> from_json(const Json& value);
  friend bool operator==(const SubscribedReply&, const SubscribedReply&) = default;
};

// "unsubscribe": detach every attachment of this connection to the session.
struct UnsubscribeReq {
  static constexpr std::string_view KIND = "unsubscribe";
  static constexpr std::string_view NAME = "UnsubscribeReq";

  std::uint64_t session_id = 0;  // required

  Json to_json() const;
  [[nodiscard]] static json::Result<UnsubscribeReq> from_json(const Json& value);
  friend bool operator==(const UnsubscribeReq&, const UnsubscribeReq&) = default;
};

// "input": bytes for the session's terminal, applied once per op_id when given.
struct InputReq {
  static constexpr std::string_view KIND = "input";
  static constexpr std::string_view NAME = "InputReq";

  std::uint64_t session_id = 0;        // required
  std::string data_b64;                // required
  std::optional<std::uint64_t> op_id;  // left out when absent
  bool ack = true;                     // default true, always written

  Json to_json() const;
  [[nodiscard]] static json::Result<InputReq> from_json(const Json& value);
  friend bool operator==(const InputReq&, const InputReq&) = default;
};

// "applied": the answer to an "input" with op_id and ack.
struct AppliedEvent {
  static constexpr std::string_view KIND = "applied";
  static constexpr std::string_view NAME = "AppliedEvent";

  std::uint64_t session_id = 0;  // required
  std::uint64_t op_id = 0;       // required
  bool applied_now = false;      // default false, always written

  Json to_json() const;
  [[nodiscard]] static json::Result<AppliedEvent> from_json(const Json& value);
  friend bool operator==(const AppliedEvent&, const AppliedEvent&) = default;
};

// "output": one numbered chunk of the program's output.
struct OutputEvent {
  static constexpr std::string_view KIND = "output";
  static constexpr std::string_view NAME = "OutputEvent";

  std::uint64_t session_id = 0;  // required
  std::uint64_t seq = 0;         // required
  std::string data_b64;          // required

  Json to_json() const;
  [[nodiscard]] static json::Result<OutputEvent> from_json(const Json& value);
  friend bool operator==(const OutputEvent&, const OutputEvent&) = default;
};

// "displaced": another client took control from this one.
struct DisplacedEvent {
  static constexpr std::string_view KIND = "displaced";
  static constexpr std::string_view NAME = "DisplacedEvent";

  std::uint64_t session_id = 0;  // required
  std::string by;                // required

  Json to_json() const;
  [[nodiscard]] static json::Result<DisplacedEvent> from_json(const Json& value);
  friend bool operator==(const DisplacedEvent&, const DisplacedEvent&) = default;
};

// "viewer_evicted" (with an underscore): the last frame to an evicted viewer.
struct ViewerEvictedEvent {
  static constexpr std::string_view KIND = "viewer_evicted";
  static constexpr std::string_view NAME = "ViewerEvictedEvent";

  std::uint64_t session_id = 0;  // required

  Json to_json() const;
  [[nodiscard]] static json::Result<ViewerEvictedEvent> from_json(const Json& value);
  friend bool operator==(const ViewerEvictedEvent&, const ViewerEvictedEvent&) = default;
};

}  // namespace kiv::ipc

// The records' declarations: each field's name, member and presence rule.
namespace kiv::record {

template <>
struct Record<ipc::SubscribeReq> {
  using R = ipc::SubscribeReq;
  static constexpr std::string_view name = "SubscribeReq";
  static constexpr auto fields = std::tuple{
      required("session_id", &R::session_id),
      required("from_seq", &R::from_seq),
      defaulted("intent", &R::intent),
      optional("by", &R::by),
  };
};

template <>
struct Record<ipc::UnsubscribeReq> {
  using R = ipc::UnsubscribeReq;
  static constexpr std::string_view name = "UnsubscribeReq";
  static constexpr auto fields = std::tuple{
      required("session_id", &R::session_id),
  };
};

template <>
struct Record<ipc::InputReq> {
  using R = ipc::InputReq;
  static constexpr std::string_view name = "InputReq";
  static constexpr auto fields = std::tuple{
      required("session_id", &R::session_id),
      required("data_b64", &R::data_b64),
      optional("op_id", &R::op_id),
      defaulted("ack", &R::ack),
  };
};

template <>
struct Record<ipc::AppliedEvent> {
  using R = ipc::AppliedEvent;
  static constexpr std::string_view name = "AppliedEvent";
  static constexpr auto fields = std::tuple{
      required("session_id", &R::session_id),
      required("op_id", &R::op_id),
      defaulted("applied_now", &R::applied_now),
  };
};

template <>
struct Record<ipc::OutputEvent> {
  using R = ipc::OutputEvent;
  static constexpr std::string_view name = "OutputEvent";
  static constexpr auto fields = std::tuple{
      required("session_id", &R::session_id),
      required("seq", &R::seq),
      required("data_b64", &R::data_b64),
  };
};

template <>
struct Record<ipc::DisplacedEvent> {
  using R = ipc::DisplacedEvent;
  static constexpr std::string_view name = "DisplacedEvent";
  static constexpr auto fields = std::tuple{
      required("session_id", &R::session_id),
      required("by", &R::by),
  };
};

template <>
struct Record<ipc::ViewerEvictedEvent> {
  using R = ipc::ViewerEvictedEvent;
  static constexpr std::string_view name = "ViewerEvictedEvent";
  static constexpr auto fields = std::tuple{
      required("session_id", &R::session_id),
  };
};

}  // namespace kiv::record
