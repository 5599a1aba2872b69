/*
 * Carries rest events between nodes over a network stream, with the asking side and the answering
 * side both here. The asking side opens a stream, writes one request line, subscribes and then
 * reads until a reply, the end of the stream, an error or the deadline. The answering side checks
 * the event name, the endpoint and its visibility to the peer, hands the event to on_rest_event
 * and turns the result into an edge, no-edge or fail reply.
 */
#include "kiv/lifecycle/resthost.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/net/ndjson.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::lifecycle {

std::expected<RestReply, platform::IoError> send_rest_event(brain::BrainClient& client, std::uint64_t conn_id,
                                                            std::string_view endpoint, std::string_view event,
                                                            std::string_view op_id,
                                                            std::uint64_t stream_open_op_id,
                                                            std::chrono::milliseconds bound) {
  auto opened = client.net_stream_open(conn_id, stream_open_op_id);
  if (!opened) return std::unexpected(opened.error());
  const std::uint64_t stream = opened->stream_id;

  const net::RestRecord request{
      net::RestRecord::Request{std::string(endpoint), std::string(event), std::string(op_id)}};
  if (auto sent = client.net_stream_send(stream, net::encode_line(request), std::nullopt, true); !sent) {
    return std::unexpected(sent.error());
  }
  if (auto subscribed = client.net_stream_subscribe(stream, 0); !subscribed) {
    return std::unexpected(subscribed.error());
  }

  // The deadline is fixed once, after the subscription, so traffic for other streams cannot extend
  // the wait. The time spent opening and sending is not part of the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Kept outside the loop so that a reply line split over two data events is joined before it is
  // decoded.
  net::LineBuffer lines;
  for (;;) {
    auto next = client.recv_next(deadline);
    if (!next) return std::unexpected(next.error());
    if (auto* data = std::get_if<brain::StreamData>(&*next)) {
      if (data->stream_id != stream) continue;
      // One chunk may hold several records. The first Reply decides the result and whatever
      // follows it is dropped.
      for (const net::RestRecord& record : net::decode_lines<net::RestRecord>(lines, data->bytes)) {
        const auto* reply = std::get_if<net::RestRecord::Reply>(&record.value);
        if (reply == nullptr) continue;
        if (reply->outcome == net::kRestOutcomeEdge) return RestReply{RestReply::Edge{reply->detail}};
        if (reply->outcome == net::kRestOutcomeNoEdge) return RestReply{RestReply::NoEdge{}};
        // Refusals such as an unknown event or a hidden endpoint arrive here, with the peer's
        // reason as the detail.
        return RestReply{RestReply::OtherOutcome{reply->detail}};
      }
    } else if (auto* eof = std::get_if<ipc::NetStreamEof>(&*next)) {
      // A stream that ends without a reply is a result of its own, not an I/O error.
      if (eof->stream_id == stream) return RestReply{RestReply::NoReply{}};
    } else if (auto* error = std::get_if<ipc::ErrorEvent>(&*next)) {
      // An error event ends the wait without being matched to the stream.
      return std::unexpected(platform::IoError::make(platform::IoErrorKind::other, error->message));
    }
  }
}

net::RestRecord::Reply serve_rest_request(const net::RestRecord::Request& request,
                                          std::span<const std::string> peer_subnets,
                                          const VisibilitySnapshot& visibility,
                                          std::optional<std::uint64_t> node_auto_suspend_ms,
                                          const RestEffects& effects) {
  const auto fail = [](std::string reason) {
    return net::RestRecord::Reply{std::string(kRestOutcomeFail), std::move(reason)};
  };
  const auto event = rest_event_from_wire(request.event);
  if (!event) return fail(fmt::format("unknown rest event '{}'", request.event));
  auto perch = store::checked_perch_dir(request.endpoint);
  if (!perch || !store::read_info(*perch)) {
    return fail(fmt::format("no hosted endpoint '{}' on this node", request.endpoint));
  }
  // One shared subnet is enough. A peer with no subnets is admitted to nothing, since any_of over
  // an empty range is false.
  const bool admitted = std::ranges::any_of(peer_subnets, [&](const std::string& subnet) {
    return visibility.endpoint_visible_in(request.endpoint, subnet);
  });
  // Said the same way as a missing endpoint, so a peer learns nothing of
  // endpoints hidden from it.
  if (!admitted) return fail(fmt::format("no hosted endpoint '{}' on this node", request.endpoint));

  auto applied = on_rest_event(request.endpoint, *event, node_auto_suspend_ms, effects);
  if (!applied) return fail(applied.error());
  // An event that changes nothing is a success with an empty detail, distinct from a failure.
  if (!*applied) return {std::string(net::kRestOutcomeNoEdge), std::string()};
  return {std::string(net::kRestOutcomeEdge), edge_text(**applied)};
}

}  // namespace kiv::lifecycle
