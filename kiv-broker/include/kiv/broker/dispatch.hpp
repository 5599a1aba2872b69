// How request frames reach their handlers.
//
// The connection loop decodes each request frame with the IPC catalogue
// (kiv/ipc/msg.hpp: the request kinds in dispatch order, matched
// exactly, and the "bad <kind> payload: {}" and base64 texts), then calls the
// one handler of its kind in `routes()`. A handler runs on the requesting
// connection's thread, writes its own replies through the connection's
// `ipc::ConnWriter`, and returns either what the connection must book (so that it
// can be detached when it ends) or an error text, which the loop sends as an
// "error" event naming the request kind.
//
// Each handler lives with the matter it serves; `routes()` is the one place
// that names them, one entry per request kind in dispatch order, and the
// loop never changes when a handler does.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/ipc/conn.hpp"
#include "kiv/ipc/msg.hpp"

namespace kiv::broker {

class BrokerState;

// What a successful request adds to its connection's books.
struct Booking {
  std::optional<std::uint64_t> session;  // "spawn", "subscribe": the session now attached
  std::optional<std::uint64_t> stream;   // "net-stream-subscribe": the stream now subscribed
  bool presence = false;                 // "net-presence-subscribe" succeeded
};

using HandlerResult = std::expected<Booking, std::string>;
using Handler = HandlerResult (*)(BrokerState& state, ipc::Request& request, const ipc::ConnHandle& conn);

struct Route {
  ipc::RequestKind kind;
  Handler handler;
};

// One route per request kind, indexed by `ipc::RequestKind`.
const std::array<Route, ipc::REQUESTS.size()>& routes();

// "<kind> is not served by this build": what a request this build cannot
// serve is answered with.
std::string not_served_text(std::string_view kind);

// The texts of a broker bound without a network host.
inline constexpr std::string_view NET_DISABLED = "net disabled";
inline constexpr std::string_view NET_DISABLED_NO_HOST = "net disabled: this broker was bound without a network host";

// ---- handlers of this module ------------------------------------------------------

// "brain-restart": raises the wired restart signal, then answers
// "brain-restarted" with `honored` (false when no signal is wired). Never fails.
HandlerResult handle_brain_restart(BrokerState& state, ipc::BrainRestartCommand& request, const ipc::ConnHandle& conn);

}  // namespace kiv::broker
