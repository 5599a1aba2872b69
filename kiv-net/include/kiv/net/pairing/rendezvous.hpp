// The rendezvous meeting: how a joiner that knows only a subnet's name (and
// the code's time step) finds a node that holds the subnet.
//
// From the name and a step both sides derive the same 32-byte rendezvous
// value, and from it a deterministic Ed25519 identity whose public key is a
// meet endpoint id. A holder binds, for the current step, a second endpoint
// with that identity and the meet ALPN and answers every probe with the
// address of its main endpoint; the joiner probes the ids of the steps
// around its own (previous, current, next) at once, takes the first address
// it is given and dials it with the pairing ALPN. Anyone who knows the name
// can derive the meet identity: the meeting proves nothing, the ceremony on
// the pairing connection does.
//
// Bounds: a probe gives up after `MeetLimits::probe_timeout` (7 s); a holder
// answers at most `max_probes` (16) probes at once, each cut
// `answer_timeout` (7 s) after it was taken, so a prober that never closes
// delays nobody for long; a reply longer than 4,096 bytes is refused unread,
// and so is a probe longer than that.
//
// A meet endpoint is an ordinary endpoint: it enters its id in the
// machine-local directory (and local discovery, when on) when bound and
// withdraws when closed, so finders dial it by id alone.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "kiv/net/endpoint.hpp"
#include "kiv/proto/identity.hpp"

namespace kiv::net::pairing {

// The ALPN of meet connections.
inline constexpr std::string_view MEET_ALPN = "kiv-core/pair-meet/0";

// Domain-separation labels: fixed, the same on every node, never sent.
inline constexpr std::string_view kRendezvousLabel = "kiv-core/pair/rendezvous-vl/v1";
inline constexpr std::string_view kRendezvousIdentLabel = "kiv-core/pair/rendezvous-ident/v1";
static_assert(kRendezvousLabel.size() == 30 && kRendezvousIdentLabel.size() == 33);

// Largest probe a holder reads and largest reply a finder takes.
inline constexpr std::size_t MEET_MAX_BYTES = 4096;
inline constexpr std::uint8_t MEET_PROBE_BYTE = 0x01;

using RendezvousValue = std::array<std::uint8_t, 32>;

struct MeetError {
  enum class Kind { Endpoint, Protocol };
  Kind kind = Kind::Protocol;
  EndpointError endpoint;  // Endpoint
  std::string text;        // Protocol

  static MeetError from_endpoint(EndpointError e) { return {Kind::Endpoint, std::move(e), {}}; }
  static MeetError protocol(std::string text) { return {Kind::Protocol, {}, std::move(text)}; }
  // The bind failure a closed meet endpoint reports.
  static MeetError endpoint_closed() {
    return from_endpoint(EndpointError{EndpointError::Kind::Bind, "meet endpoint closed"});
  }
  // "rendezvous meet: {}" with the endpoint error's text, or
  // "rendezvous meet protocol error: {}".
  std::string to_string() const;
};

template <class T>
using MeetResult = std::expected<T, MeetError>;

struct MeetLimits {
  // A finder's probe, from the dial to the reply.
  std::chrono::milliseconds probe_timeout{7000};
  // A holder's answer to one probe, from taking the connection to its close.
  std::chrono::milliseconds answer_timeout{7000};
  // Probes a holder answers at once; the next waits for a free place.
  std::size_t max_probes = 16;
};

// SHA-256 of the rendezvous label, the name's byte length (u32 big-endian),
// the name (UTF-8) and the step (u64 big-endian).
RendezvousValue rendezvous_value(std::string_view name, std::uint64_t step);
// The values of steps s - 1 (0 for step 0), s and s + 1, in that order.
std::array<RendezvousValue, 3> rendezvous_window(std::string_view name, std::uint64_t step);
// The identity whose secret is SHA-256 of the identity label and the value.
proto::NodeIdentity rendezvous_id(const RendezvousValue& value);

// Binds the meet endpoint of (name, step) with `options` (its secret and
// ALPN list are set here). A bind failure is `Endpoint`.
[[nodiscard]] MeetResult<Endpoint> meet_hold(asio::io_context& context, std::string_view name, std::uint64_t step,
                                             BindOptions options);

// Answers one probe on `meet` with `addr`: waits for the next connection,
// reads the probe (at most 4,096 bytes), writes the address as a u32
// big-endian length and its JSON, finishes, and waits until the finder has
// closed, all within `limits.answer_timeout` of taking the connection. A
// closed endpoint gives "endpoint bind failed: meet endpoint closed".
[[nodiscard]] asio::awaitable<MeetResult<void>> meet_answer(Endpoint meet, EndpointAddr addr, MeetLimits limits = {});

// Answers every probe on `meet` until it closes, each in a task of its own
// (at most `limits.max_probes` at once), and reports each probe's outcome to
// `report` (called on one strand, never two at once). Returns the closed
// endpoint's error once the endpoint has closed and every probe has ended.
using MeetReport = std::function<void(const MeetResult<void>&)>;
[[nodiscard]] asio::awaitable<MeetError> meet_serve(Endpoint meet, EndpointAddr addr, MeetReport report,
                                                    MeetLimits limits = {});

// Probes the meet endpoint `meet_id` from `main`: the holder's address. No
// time limit of its own (`meet_find` bounds it).
[[nodiscard]] asio::awaitable<MeetResult<EndpointAddr>> meet_probe(Endpoint main, PublicKey meet_id);

// Probes the three meet ids of the window of (name, step) at once, each
// within `limits.probe_timeout`; the first address wins (the other probes
// are abandoned) and is dialled from `main` with the pairing ALPN. When no
// probe gives an address, the error of the last to end.
[[nodiscard]] asio::awaitable<MeetResult<Connection>> meet_find(Endpoint main, std::string name, std::uint64_t step,
                                                                MeetLimits limits = {});

}  // namespace kiv::net::pairing
