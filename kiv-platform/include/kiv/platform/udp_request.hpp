// One datagram out, one datagram back: the request/reply exchange of small
// UDP protocols (the pairing clock's SNTP query), and the resolver that turns
// a server's "host:port" text into addresses.
//
// Callers may rely on:
//   - `udp_request` uses an IPv4 socket bound to 0.0.0.0 with a port the
//     system chooses, connected to the server, so a datagram from any other
//     sender is dropped by the kernel and never taken as the reply;
//   - the send and the receive each wait at most the time-out given; a
//     server that stays silent gives `timed_out`, never a longer wait;
//   - a reply longer than the buffer is cut to it;
//   - the socket is closed before the call returns, whatever happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/platform/socket_address.hpp"
#include "kiv/platform/stream.hpp"  // IoError

namespace kiv::platform {

// Sends `request` to the IPv4 `server` and receives one reply datagram from
// it into `reply`; returns the reply's length (cut to the buffer).
// `addr_not_available` for a server that is not IPv4.
[[nodiscard]] std::expected<std::size_t, IoError> udp_request(const SocketAddress& server,
                                                              std::span<const std::uint8_t> request,
                                                              std::span<std::uint8_t> reply,
                                                              std::chrono::milliseconds timeout);

// The IPv4 addresses of "host:port" (a name or an address, then a port) from
// the system resolver, in its order. A text without a port, a port out of
// range and a name that does not resolve are errors (`invalid_input`,
// `not_found`).
[[nodiscard]] std::expected<std::vector<SocketAddress>, IoError> resolve_ipv4(std::string_view host_port);

}  // namespace kiv::platform
