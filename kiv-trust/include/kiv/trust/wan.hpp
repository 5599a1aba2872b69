// Restamping of messages relayed from other nodes: a "user-msg" envelope
// presents its text as the user's own, so one that arrives over the mesh
// keeps that type only when its origin node is user-backed, that is, the
// node advertises an endpoint of the gateway type. From any other node it
// becomes an ordinary "msg" from the same sender with the same body.
//
// The origin is the node the mesh connection proved, never a field of the
// message. On an inbound mesh message: `origin_user_backed` for that node
// over the registry rows (or snapshots) this node holds, then
// `restamp_user_msg` on the text, and the result is delivered. Pure: no
// I/O, no state; nothing fails (text that is no envelope, and envelopes of
// any other type, pass through unchanged).
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "kiv/net/registry.hpp"

namespace kiv::trust {

// The endpoint type that marks an endpoint carrying the user's traffic.
inline constexpr std::string_view GATEWAY_TAG = "gateway";
inline constexpr std::string_view kUserMsgType = "user-msg";

// True when some row of node `origin` has the endpoint type "gateway"
// (exact text). Rows of other nodes never count.
bool origin_user_backed(std::span<const net::Instance> rows, std::string_view origin);
// The same over every row of every subnet's registry snapshot.
bool origin_user_backed(const std::map<std::string, net::SubnetRegistry, std::less<>>& snapshots,
                        std::string_view origin);

// `text` unchanged when the origin is user-backed, when it is no envelope or
// when its type is not exactly "user-msg"; otherwise the "msg" envelope with
// the received "from" (empty when missing) and body, every other attribute
// dropped.
std::string restamp_user_msg(std::string_view text, bool origin_user_backed);

}  // namespace kiv::trust
