/*
 * Each handler here turns one client network request into a call on the net host kept in the
 * broker state, sends its answer on the asking connection and returns a booking, or returns an
 * error text instead. Dials, stream opens and sends that carry an op id run through the journal,
 * so a repeat does not run the effect again. For dials and opens the host also remembers which
 * connection or stream an op produced, and the reply is read back from there. Subscriptions hand
 * the connection itself to the host or to the family offers.
 */
#include "kiv/broker/net.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/broker/state.hpp"
#include "kiv/ipc/trace.hpp"
#include "kiv/mesh/nethost.hpp"

namespace kiv::broker {
namespace {

using RK = ipc::RequestKind;

// Used by the handlers that make connections: dial, loopback dial and pair join. The stream,
// presence and family handlers answer with the other text.
std::unexpected<std::string> disabled_no_host() { return std::unexpected(std::string(NET_DISABLED_NO_HOST)); }
std::unexpected<std::string> disabled() { return std::unexpected(std::string(NET_DISABLED)); }

// Runs `effect` once for (`op`, `op_id`), with the kind's failure prefix.
template <class Effect>
std::expected<Outcome, std::string> apply_net_once(BrokerState& state, NetOp op, EffectKind kind, std::uint64_t op_id,
                                                   std::string_view request_kind, Effect&& effect) {
  // The key is built from the op as well as the id, because stream opens and sends share one
  // effect kind: an open with id 7 and a send with id 7 must be separate entries.
  auto outcome = state.journal().apply_once(net_effect_key(op, op_id), kind, std::forward<Effect>(effect));
  // Only journalled requests get this prefix, as in "net-dial failed: ..."; without an op id the
  // host's message goes back bare.
  if (!outcome) return std::unexpected(fmt::format("{} failed: {}", request_kind, outcome.error().message));
  return *outcome;
}

}  // namespace

HandlerResult handle_net_status(BrokerState& state, ipc::NetStatusCommand&, const ipc::ConnHandle& conn) {
  // A broker without a net host still answers successfully, with false, no node id, a null address
  // and zero connections, so status can be asked at any time.
  ipc::NetStatusReply reply{false, std::nullopt, nullptr, 0};
  if (auto* net = state.net()) {
    reply = ipc::NetStatusReply{true, net->node_id_hex(), net->dialable_addr(), net->conn_count()};
  }
  ipc::send_to_conn(*conn, ipc::envelope_of(reply));
  return Booking{};
}

HandlerResult handle_net_dial(BrokerState& state, ipc::NetDialReq& request, const ipc::ConnHandle& conn) {
  auto* net = state.net();
  if (!net) return disabled_no_host();
  auto addr = net::endpoint_addr_from_json(request.addr);
  // The address is parsed before the journal is touched, so a malformed one fails without
  // involving the op id.
  if (!addr) return std::unexpected(ipc::bad_member_text(RK::NetDial, addr.error()));

  if (!request.op_id) {
    // With no op id nothing is remembered: each such request dials again and is reported as
    // applied.
    auto dialed = net->dial(*addr);
    if (!dialed) return std::unexpected(std::move(dialed.error().message));
    ipc::send_to_conn(*conn, ipc::net_dialed_envelope(dialed->conn_id, dialed->remote_id_hex, std::nullopt, true,
                                                 net->remote_addr(dialed->conn_id)));
    return Booking{};
  }

  const std::uint64_t op_id = *request.op_id;
  auto outcome = apply_net_once(state, NetOp::dial, EffectKind::NetDial, op_id, "net-dial", [&]() -> EffectResult {
    auto dialed = net->dial(*addr);
    if (!dialed) return std::unexpected(std::move(dialed.error()));
    // Recorded inside the effect and only after the dial succeeded, since the lookup below depends
    // on it.
    net->record_dial_op(op_id, dialed->conn_id);
    return {};
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // On a repeat the effect did not run, so the connection id can come only from the host's record.
  // If the host no longer holds it, the request fails rather than dialling a second time.
  auto conn_id = net->conn_for_dial_op(op_id);
  if (!conn_id) return std::unexpected(std::string(DIAL_OP_NOT_HELD));
  auto remote = net->remote_id_hex(*conn_id);
  if (!remote) return std::unexpected(std::string(DIALED_CONN_MISSING));
  // The first request for an op id reports applied as true; a repeat gets the same connection id
  // with false.
  ipc::send_to_conn(*conn, ipc::net_dialed_envelope(*conn_id, std::move(*remote), op_id, *outcome == Outcome::Applied,
                                               net->remote_addr(*conn_id)));
  return Booking{};
}

HandlerResult handle_net_dial_loopback(BrokerState& state, ipc::NetDialLoopbackCommand&, const ipc::ConnHandle& conn) {
  auto* net = state.net();
  if (!net) return disabled_no_host();
  auto loopback = net->dial_loopback();
  ipc::send_to_conn(*conn, ipc::net_dialed_envelope(loopback.conn_id, std::move(loopback.remote_id_hex), std::nullopt,
                                               true, nullptr));
  return Booking{};
}

HandlerResult handle_net_streams(BrokerState& state, ipc::NetStreamsCommand&, const ipc::ConnHandle& conn) {
  auto* net = state.net();
  if (!net) return disabled();
  ipc::send_to_conn(*conn, ipc::envelope_of(ipc::NetStreamsReply{net->streams()}));
  return Booking{};
}

HandlerResult handle_net_stream_open(BrokerState& state, ipc::NetStreamOpenReq& request, const ipc::ConnHandle& conn) {
  auto* net = state.net();
  if (!net) return disabled();
  if (!request.op_id) {
    auto opened = net->open_stream(request.conn_id);
    if (!opened) return std::unexpected(std::move(opened.error().message));
    ipc::send_to_conn(*conn, ipc::envelope_of(ipc::NetStreamOpened{*opened, request.conn_id, std::nullopt, true}));
    return Booking{};
  }

  const std::uint64_t op_id = *request.op_id;
  // Same pattern as the dial: the effect records the new stream under the op id, and the reply
  // takes it from that record.
  auto outcome = apply_net_once(state, NetOp::stream_open, EffectKind::NetSend, op_id, "net-stream-open",
                                [&]() -> EffectResult {
                                  auto opened = net->open_stream(request.conn_id);
                                  if (!opened) return std::unexpected(std::move(opened.error()));
                                  net->record_stream_open_op(op_id, *opened);
                                  return {};
                                });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto stream_id = net->stream_for_open_op(op_id);
  if (!stream_id) return std::unexpected(std::string(OPEN_OP_NOT_HELD));
  ipc::send_to_conn(*conn, ipc::envelope_of(
                          ipc::NetStreamOpened{*stream_id, request.conn_id, op_id, *outcome == Outcome::Applied}));
  return Booking{};
}

HandlerResult handle_net_stream_send(BrokerState& state, ipc::NetStreamSendCommand& request, const ipc::ConnHandle& conn) {
  auto* net = state.net();
  if (!net) return disabled();
  const auto stream_id = request.req.stream_id;
  const bool finish = request.req.finish;
  if (!request.req.op_id) {
    // A send without an op id is silent on success; the client hears back only if it fails.
    auto sent = net->send(stream_id, request.bytes, finish);
    if (!sent) return std::unexpected(std::move(sent.error().message));
    return Booking{};
  }

  const std::uint64_t op_id = *request.req.op_id;
  // A repeated op id does not send the bytes or the finish flag again, but still gets its reply,
  // with applied false.
  auto outcome = apply_net_once(state, NetOp::stream_send, EffectKind::NetSend, op_id, "net-stream-send",
                                [&]() -> EffectResult { return net->send(stream_id, request.bytes, finish); });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  ipc::send_to_conn(*conn, ipc::envelope_of(ipc::NetSent{stream_id, op_id, *outcome == Outcome::Applied}));
  return Booking{};
}

HandlerResult handle_net_stream_subscribe(BrokerState& state, ipc::NetStreamSubscribeReq& request,
                                          const ipc::ConnHandle& conn) {
  auto* net = state.net();
  if (!net) return disabled();
  const bool tracing = ipc::wedge_trace_enabled();
  // Output appends count up only while tracing is on. Going from 100 here to 140 at the exit means
  // 40 chunks of terminal output were appended while the subscription was being made.
  const auto enter = ipc::drain_appends.load(std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  auto subscribed = net->subscribe_stream(request.stream_id, conn, request.from_seq);
  if (tracing) {
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    // Logged before the result is checked, so a failed subscription is traced too, with ok=false.
    log::raw(fmt::format(
        "WEDGE_TRACE net_stream_subscribe stream={} enter_appends={} exit_appends={} subscribe_stream_us={} ok={}",
        request.stream_id, enter, ipc::drain_appends.load(std::memory_order_relaxed), took, subscribed.has_value()));
  }
  if (!subscribed) return std::unexpected(std::move(subscribed.error().message));
  // The booking names the stream, as the presence handler's sets its presence flag; the family
  // handler returns an empty one.
  return Booking{.session = std::nullopt, .stream = request.stream_id};
}

HandlerResult handle_net_presence_subscribe(BrokerState& state, ipc::NetPresenceSubscribeReq& request,
                                            const ipc::ConnHandle& conn) {
  auto* net = state.net();
  if (!net) return disabled();
  auto subscribed = net->subscribe_presence(conn, request.from_seq);
  if (!subscribed) return std::unexpected(std::move(subscribed.error().message));
  return Booking{.session = std::nullopt, .stream = std::nullopt, .presence = true};
}

HandlerResult handle_net_family_subscribe(BrokerState& state, ipc::NetFamilySubscribeReq& request,
                                          const ipc::ConnHandle& conn) {
  // The host is only tested for presence here; the subscription itself is made with the family
  // offers.
  if (!state.net()) return disabled();
  if (!state.family_offers()->subscribe(request.family, conn)) {
    return std::unexpected(fmt::format("net-family-subscribe: no family {} is offered to clients", request.family));
  }
  return Booking{};
}

HandlerResult handle_pair_join(BrokerState& state, ipc::PairJoinReq& request, const ipc::ConnHandle& conn) {
  auto* net = state.net();
  if (!net) return disabled_no_host();
  if (!net->pairing_enabled()) return std::unexpected(not_served_text(ipc::request_entry(RK::PairJoin).text));
  std::optional<net::EndpointAddr> responder;
  // A missing address and a JSON null both mean that no responder was given; any other value must
  // parse.
  if (request.responder_addr && !request.responder_addr->is_null()) {
    auto addr = net::endpoint_addr_from_json(*request.responder_addr);
    if (!addr) return std::unexpected(ipc::bad_member_text(RK::PairJoin, addr.error()));
    responder = std::move(*addr);
  }
  // This thread waits for the whole join (meeting, ceremony, retry, saves).
  auto joined = net->pair_join(request.subnet, request.code, responder);
  // A failed join is sent as an ordinary reply, so the handler still succeeds. Error texts are
  // kept for requests turned down before the join starts.
  ipc::send_to_conn(*conn, ipc::envelope_of(joined ? ipc::PairJoinReply::joined(std::move(*joined))
                                                   : joined.error().reply()));
  return Booking{};
}

}  // namespace kiv::broker
