// The broker's network requests: what local clients ask of the node's
// network host (kiv/mesh/nethost.hpp), each answered on the
// requesting connection.
//
//   "net-status"             -> "net-status-reply" (never fails)
//   "net-dial"               -> "net-dialed"
//   "net-dial-loopback"      -> "net-dialed" (the node's connection to itself)
//   "net-streams"            -> "net-streams-reply"
//   "net-stream-open"        -> "net-stream-opened"
//   "net-stream-send"        -> "net-sent" with an op_id; nothing without one
//   "net-stream-subscribe"   -> the stream's chunks, then its end
//   "net-presence-subscribe" -> "connected" / "disconnected" events
//   "net-family-subscribe"   -> "net-stream-offered" for each stream of the
//                               family a peer opens (kiv/broker/family.hpp);
//                               "net-family-subscribe: no family {} is
//                               offered to clients" for another family
//   "pair-join"              -> "pair-joined", success or the failure's class
//                               and text; "pair-join is not served by this
//                               build" from a host started without pairing
//
// Without a host every request but "net-status" fails: "net disabled: this
// broker was bound without a network host" for dial, loopback dial and
// pair-join, "net disabled" for the others. The payload is checked before
// the host, an address in it after.
//
// Dial, stream open and stream send that carry an op_id run through the
// effect journal, each kind in its own key space, so a retried request
// dials, opens or sends once, and an op_id reused by another kind of
// operation is that kind's own. The reply to a repeated dial or open names
// the connection or stream of the first; when the host no longer holds it
// (the broker restarted, or the connection closed) the request fails and the
// client retries with a fresh op_id. Failures of an operation without an
// op_id carry the host's text alone; with one, "net-<kind> failed: {}".
#pragma once

#include "kiv/broker/dispatch.hpp"

namespace kiv::broker {

inline constexpr std::string_view DIAL_OP_NOT_HELD =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh op_id";
inline constexpr std::string_view DIALED_CONN_MISSING = "dialed connection missing from the conn table";
inline constexpr std::string_view OPEN_OP_NOT_HELD =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh op_id";

HandlerResult handle_net_status(BrokerState& state, ipc::NetStatusCommand& request, const ipc::ConnHandle& conn);
HandlerResult handle_net_dial(BrokerState& state, ipc::NetDialReq& request, const ipc::ConnHandle& conn);
HandlerResult handle_net_dial_loopback(BrokerState& state, ipc::NetDialLoopbackCommand& request, const ipc::ConnHandle& conn);
HandlerResult handle_net_streams(BrokerState& state, ipc::NetStreamsCommand& request, const ipc::ConnHandle& conn);
HandlerResult handle_net_stream_open(BrokerState& state, ipc::NetStreamOpenReq& request, const ipc::ConnHandle& conn);
HandlerResult handle_net_stream_send(BrokerState& state, ipc::NetStreamSendCommand& request, const ipc::ConnHandle& conn);
HandlerResult handle_net_stream_subscribe(BrokerState& state, ipc::NetStreamSubscribeReq& request,
                                          const ipc::ConnHandle& conn);
HandlerResult handle_net_presence_subscribe(BrokerState& state, ipc::NetPresenceSubscribeReq& request,
                                            const ipc::ConnHandle& conn);
HandlerResult handle_net_family_subscribe(BrokerState& state, ipc::NetFamilySubscribeReq& request,
                                          const ipc::ConnHandle& conn);
HandlerResult handle_pair_join(BrokerState& state, ipc::PairJoinReq& request, const ipc::ConnHandle& conn);

}  // namespace kiv::broker
