/*
 * Maps every request kind to the function that serves it, through a table built and checked at
 * compile time. Broker::serve_conn decodes a request, indexes routes() with its kind and calls the
 * entry's handler, which unwraps the variant to the record its function takes. The brain restart
 * is also served here: it raises the restart signal, if the state has one, and tells the client
 * whether it did.
 */
#include "kiv/broker/dispatch.hpp"

#include <variant>

#include <fmt/format.h>

#include "kiv/broker/state.hpp"
#include "kiv/broker/inject.hpp"
#include "kiv/broker/input.hpp"
#include "kiv/broker/net.hpp"
#include "kiv/broker/session.hpp"

namespace kiv::broker {
namespace {

using RK = ipc::RequestKind;

// Relies on the value of a RequestKind being the index of its record in the Request variant.
template <RK K>
using RecordOf = std::variant_alternative_t<static_cast<std::size_t>(K), ipc::Request>;

// A handler of one kind, typed by the record of that kind.
template <RK K, HandlerResult (*Fn)(BrokerState&, RecordOf<K>&, const ipc::ConnHandle&)>
constexpr Route served() {
  return {K, [](BrokerState& state, ipc::Request& request, const ipc::ConnHandle& conn) {
            return Fn(state, std::get<static_cast<std::size_t>(K)>(request), conn);
          }};
}

constexpr std::array<Route, ipc::REQUESTS.size()> ROUTES = {{
    served<RK::Spawn, handle_spawn>(),
    served<RK::Subscribe, handle_subscribe>(),
    served<RK::Unsubscribe, handle_unsubscribe>(),
    served<RK::Input, handle_input>(),
    served<RK::Resize, handle_resize>(),
    served<RK::Kill, handle_kill>(),
    served<RK::NetStatus, handle_net_status>(),
    served<RK::NetDial, handle_net_dial>(),
    served<RK::NetDialLoopback, handle_net_dial_loopback>(),
    served<RK::PairJoin, handle_pair_join>(),
    served<RK::NetStreamOpen, handle_net_stream_open>(),
    served<RK::NetStreamSend, handle_net_stream_send>(),
    served<RK::NetStreams, handle_net_streams>(),
    served<RK::Sessions, handle_sessions>(),
    served<RK::EndpointInput, handle_endpoint_input>(),
    served<RK::NetStreamSubscribe, handle_net_stream_subscribe>(),
    served<RK::NetPresenceSubscribe, handle_net_presence_subscribe>(),
    served<RK::BrainRestart, handle_brain_restart>(),
    served<RK::NetFamilySubscribe, handle_net_family_subscribe>(),
}};

// Compares each entry's kind with its index: with the Spawn and Subscribe lines swapped, index 0
// would hold kind 1 and the build would stop.
constexpr bool in_dispatch_order() {
  for (std::size_t i = 0; i < ROUTES.size(); ++i) {
    if (static_cast<std::size_t>(ROUTES[i].kind) != i) return false;
  }
  return true;
}
static_assert(in_dispatch_order(), "one route per request kind, in dispatch order");

}  // namespace

const std::array<Route, ipc::REQUESTS.size()>& routes() { return ROUTES; }

std::string not_served_text(std::string_view kind) { return fmt::format("{} is not served by this build", kind); }

HandlerResult handle_brain_restart(BrokerState& state, ipc::BrainRestartCommand&, const ipc::ConnHandle& conn) {
  // Raised before the reply is written, so a client that saw "honored" knows
  // the supervisor will see the request.
  bool honored = false;
  // Without a signal nothing is raised, and the client still gets its reply, with honored false.
  if (auto signal = state.restart_signal()) {
    brain::request_brain_restart(*signal);
    honored = true;
  }
  ipc::send_to_conn(*conn, ipc::envelope_of(ipc::BrainRestarted{honored}));
  // An empty booking leaves serve_conn nothing to undo when the connection ends.
  return Booking{};
}

}  // namespace kiv::broker
