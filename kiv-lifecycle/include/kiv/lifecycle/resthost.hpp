// Rest events between nodes: the client that carries one event to an
// endpoint hosted on a peer, and the receiving side that applies one to a
// local endpoint.
//
// The client works only through the broker's net operations on the caller's
// broker client: it opens a stream on a dialled connection, writes one
// request line and finishes its half, then reads the stream until a reply
// record, the stream's end, a broker "error" event, or its bound (10 s by
// default; past it a timed-out error). Events of other streams are read and
// dropped meanwhile; malformed lines are skipped.
//
// The receiving side answers only "suspend" and "wake", only for a local
// perch named by a valid endpoint id, and only for a peer admitted for a
// subnet in which that endpoint is visible; every refusal is a "fail" reply
// with its reason, and an applied event is "edge" ("<from>-><to>") or
// "no_edge".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/brain/client.hpp"
#include "kiv/lifecycle/presence.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/net/rest.hpp"

namespace kiv::lifecycle {

inline constexpr std::chrono::milliseconds kRestReplyBound{10'000};
inline constexpr std::string_view kRestOutcomeFail = "fail";

struct RestReply {
  struct Edge {
    std::string detail;
    friend bool operator==(const Edge&, const Edge&) = default;
  };
  struct NoEdge {
    friend bool operator==(const NoEdge&, const NoEdge&) = default;
  };
  struct OtherOutcome {
    std::string detail;
    friend bool operator==(const OtherOutcome&, const OtherOutcome&) = default;
  };
  struct NoReply {
    friend bool operator==(const NoReply&, const NoReply&) = default;
  };
  std::variant<Edge, NoEdge, OtherOutcome, NoReply> value;
  friend bool operator==(const RestReply&, const RestReply&) = default;
};

[[nodiscard]] std::expected<RestReply, platform::IoError> send_rest_event(
    brain::BrainClient& client, std::uint64_t conn_id, std::string_view endpoint, std::string_view event,
    std::string_view op_id, std::uint64_t stream_open_op_id,
    std::chrono::milliseconds bound = kRestReplyBound);

// The reply to one request from a peer admitted for `peer_subnets`.
net::RestRecord::Reply serve_rest_request(const net::RestRecord::Request& request,
                                          std::span<const std::string> peer_subnets,
                                          const VisibilitySnapshot& visibility,
                                          std::optional<std::uint64_t> node_auto_suspend_ms,
                                          const RestEffects& effects);

}  // namespace kiv::lifecycle
