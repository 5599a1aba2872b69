/*
 * Maps envelopes to typed requests and events, and builds the event envelopes that are sent out. A
 * request is looked up by its kind text in REQUESTS, and that row also supplies the wording of its
 * errors. An event is found by its position in EVENT_KINDS, which must agree with the order of the
 * Event variant. Output events have a shorter path that tries scan_output_body first and falls
 * back to the full decoder whenever the scan or the base64 fails.
 */
#include "kiv/ipc/msg.hpp"

#include <fmt/format.h>

#include "kiv/base/base64.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/output_frame.hpp"

namespace kiv::ipc {
namespace {

using RK = RequestKind;

// The pattern comes out of a table, so fmt checks it at run time and throws if its braces are
// malformed. Braces inside `message` do no harm, because it is an argument and not part of the
// pattern.
std::string fill(std::string_view pattern, std::string_view message) {
  return fmt::format(fmt::runtime(pattern), message);
}

// Decodes the record of a request kind, then its bytes when it has some.
template <MessageRecord T>
std::expected<Request, std::string> read_record(RK kind, const Json& payload) {
  auto record = T::from_json(payload);
  if (!record) return std::unexpected(bad_payload_text(kind, record.error().message));
  return Request(std::in_place_type<T>, std::move(*record));
}

template <class Command, MessageRecord T>
std::expected<Request, std::string> read_record_with_bytes(RK kind, const Json& payload) {
  auto record = T::from_json(payload);
  if (!record) return std::unexpected(bad_payload_text(kind, record.error().message));
  // Decoded while the record still owns data_b64; the record is moved into the command afterwards,
  // with its base64 text still in it next to the raw bytes.
  auto bytes = base64::decode_b64(record->data_b64);
  if (!bytes) return std::unexpected(bad_base64_text(kind, bytes.error().message()));
  return Request(std::in_place_type<Command>, Command{std::move(*record), std::move(*bytes)});
}

}  // namespace

// Rows stand in the order of the RequestKind enumerators, because request_entry uses the
// enumerator as the index; a row out of place would give a kind another kind's texts. The flag is
// true on exactly the rows whose payload decode_request reads. A base64 pattern is present on the
// three rows that go through read_record_with_bytes. An empty pattern means the message is passed
// on without a lead-in.
const std::array<RequestEntry, 19> REQUESTS = {{
    {RK::Spawn, "spawn", true, "spawned", "bad spawn payload: {}", "", ""},
    {RK::Subscribe, "subscribe", true, "subscribed", "bad subscribe payload: {}", "", ""},
    {RK::Unsubscribe, "unsubscribe", true, "", "bad unsubscribe payload: {}", "", ""},
    {RK::Input, "input", true, "applied", "bad input payload: {}", "bad input base64: {}", ""},
    {RK::Resize, "resize", true, "", "bad resize payload: {}", "", ""},
    {RK::Kill, "kill", true, "", "bad kill payload: {}", "", ""},
    {RK::NetStatus, "net-status", false, "net-status-reply", "", "", ""},
    {RK::NetDial, "net-dial", true, "net-dialed", "bad net-dial payload: {}", "", "bad net-dial addr: {}"},
    {RK::NetDialLoopback, "net-dial-loopback", false, "net-dialed", "", "", ""},
    {RK::PairJoin, "pair-join", true, "pair-joined", "bad pair-join payload: {}", "",
     "bad pair-join responder_addr: {}"},
    {RK::NetStreamOpen, "net-stream-open", true, "net-stream-opened", "bad net-stream-open payload: {}", "", ""},
    {RK::NetStreamSend, "net-stream-send", true, "net-sent", "bad net-stream-send payload: {}",
     "bad net-stream-send base64: {}", ""},
    {RK::NetStreams, "net-streams", false, "net-streams-reply", "", "", ""},
    {RK::Sessions, "sessions", false, "sessions-reply", "", "", ""},
    {RK::EndpointInput, "endpoint-input", true, "endpoint-injected", "bad endpoint-input payload: {}",
     "bad endpoint-input base64: {}", ""},
    {RK::NetStreamSubscribe, "net-stream-subscribe", true, "", "bad net-stream-subscribe payload: {}", "", ""},
    {RK::NetPresenceSubscribe, "net-presence-subscribe", true, "", "bad net-presence-subscribe payload: {}", "",
     ""},
    {RK::BrainRestart, "brain-restart", false, "brain-restarted", "", "", ""},
    {RK::NetFamilySubscribe, "net-family-subscribe", true, "", "bad net-family-subscribe payload: {}", "", ""},
}};

const RequestEntry& request_entry(RequestKind kind) { return REQUESTS[static_cast<std::size_t>(kind)]; }

// Compares exactly, case included. The table is short enough for a plain scan.
std::optional<RequestKind> request_kind(std::string_view text) {
  for (const auto& entry : REQUESTS) {
    if (entry.text == text) return entry.kind;
  }
  return std::nullopt;
}

// For Kill and the message "x" this gives "bad kill payload: x"; for Sessions, whose pattern is
// empty, it gives "x".
std::string bad_payload_text(RequestKind kind, std::string_view message) {
  const auto pattern = request_entry(kind).bad_payload;
  return pattern.empty() ? std::string(message) : fill(pattern, message);
}

std::string bad_base64_text(RequestKind kind, std::string_view message) {
  const auto pattern = request_entry(kind).bad_base64;
  return pattern.empty() ? std::string(message) : fill(pattern, message);
}

// Among the rows above, net-dial and pair-join have a pattern, each for an address member; other
// kinds get the message back unchanged.
std::string bad_member_text(RequestKind kind, std::string_view message) {
  const auto pattern = request_entry(kind).bad_member;
  return pattern.empty() ? std::string(message) : fill(pattern, message);
}

std::string unknown_command_text(std::string_view kind) { return fill(UNKNOWN_COMMAND_KIND, kind); }

// The error is finished text, ready to be shown. Kinds without a payload do not look at it, so
// whatever a peer puts there is ignored. A new kind needs its enumerator, its row in REQUESTS and
// a case here.
std::expected<Request, std::string> decode_request(const Envelope& envelope) {
  const auto kind = request_kind(envelope.kind);
  if (!kind) return std::unexpected(unknown_command_text(envelope.kind));
  const Json& p = envelope.payload;
  switch (*kind) {
    case RK::Spawn: return read_record<SpawnReq>(*kind, p);
    case RK::Subscribe: return read_record<SubscribeReq>(*kind, p);
    case RK::Unsubscribe: return read_record<UnsubscribeReq>(*kind, p);
    case RK::Input: return read_record_with_bytes<InputCommand, InputReq>(*kind, p);
    case RK::Resize: return read_record<ResizeReq>(*kind, p);
    case RK::Kill: return read_record<KillReq>(*kind, p);
    case RK::NetStatus: return NetStatusCommand{};
    case RK::NetDial: return read_record<NetDialReq>(*kind, p);
    case RK::NetDialLoopback: return NetDialLoopbackCommand{};
    case RK::PairJoin: return read_record<PairJoinReq>(*kind, p);
    case RK::NetStreamOpen: return read_record<NetStreamOpenReq>(*kind, p);
    case RK::NetStreamSend: return read_record_with_bytes<NetStreamSendCommand, NetStreamSendReq>(*kind, p);
    case RK::NetStreams: return NetStreamsCommand{};
    case RK::Sessions: return SessionsCommand{};
    case RK::EndpointInput: return read_record_with_bytes<EndpointInputCommand, EndpointInputReq>(*kind, p);
    case RK::NetStreamSubscribe: return read_record<NetStreamSubscribeReq>(*kind, p);
    case RK::NetPresenceSubscribe: return read_record<NetPresenceSubscribeReq>(*kind, p);
    case RK::BrainRestart: return BrainRestartCommand{};
    case RK::NetFamilySubscribe: return read_record<NetFamilySubscribeReq>(*kind, p);
  }
  // Reached only if a kind has a row in REQUESTS but no case above.
  return std::unexpected(unknown_command_text(envelope.kind));
}

Envelope request_envelope(RequestKind kind) {
  // The nullptr becomes a JSON null payload, which suits the kinds that decode_request accepts
  // without reading one. A kind with a record should be built from that record instead.
  return Envelope::make(std::string(request_entry(kind).text), nullptr);
}

// ---- events ----------------------------------------------------------------------

std::string_view event_kind_text(EventKind kind) { return EVENT_KINDS[static_cast<std::size_t>(kind)]; }

// The inverse of event_kind_text. The cast holds because EVENT_KINDS lists its names in the order
// of the enumerators.
std::optional<EventKind> event_kind(std::string_view text) {
  for (std::size_t i = 0; i < EVENT_KINDS.size(); ++i) {
    if (EVENT_KINDS[i] == text) return static_cast<EventKind>(i);
  }
  return std::nullopt;
}

namespace {

template <std::size_t I = 0>
std::expected<Event, platform::IoError> decode_event_at(std::size_t index, const Json& payload) {
  if constexpr (I + 1 < std::variant_size_v<Event>) {
    if (index != I) return decode_event_at<I + 1>(index, payload);
    using T = std::variant_alternative_t<I, Event>;
    // An alternative with a nested Record type pairs that record with the bytes decoded from its
    // data_b64. One without it is its own record.
    if constexpr (requires { typename T::Record; }) {
      // Ties the position in the variant to the name in EVENT_KINDS, so reordering one of them
      // without the other stops the build instead of decoding a payload as the wrong type.
      static_assert(T::Record::KIND == EVENT_KINDS[I]);
      auto record = decode_event_payload<typename T::Record>(payload);
      if (!record) return std::unexpected(std::move(record.error()));
      auto bytes = decode_data(record->data_b64);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return Event(std::in_place_index<I>, T{std::move(*record), std::move(*bytes)});
    } else {
      static_assert(T::KIND == EVENT_KINDS[I]);
      auto record = decode_event_payload<T>(payload);
      if (!record) return std::unexpected(std::move(record.error()));
      return Event(std::in_place_index<I>, std::move(*record));
    }
  } else {
    // Ends the recursion for an index without a decodable alternative, such as a name added to
    // EVENT_KINDS with no matching type in Event.
    return std::unexpected(platform::IoError::make(platform::IoErrorKind::other, "no such event kind"));
  }
}

}  // namespace

std::expected<Event, platform::IoError> decode_event(const Envelope& envelope) {
  const auto kind = event_kind(envelope.kind);
  // An unknown kind is not an error: the whole envelope is handed on, so a peer may send kinds
  // this side does not know. A known kind with a bad payload does fail.
  if (!kind) return Event(OtherEvent{envelope});
  return decode_event_at(static_cast<std::size_t>(*kind), envelope.payload);
}

namespace {

std::expected<Event, platform::IoError> decode_envelope_event(std::string_view body) {
  auto envelope = decode_envelope(body);
  if (!envelope) {
    return std::unexpected(platform::IoError::make(platform::IoErrorKind::invalid_data, envelope.error().message));
  }
  return decode_event(*envelope);
}

}  // namespace

// The body belongs to the caller, so the base64 text is copied into the event. read_event owns its
// body and reuses the buffer instead.
std::expected<Event, platform::IoError> decode_event(std::string_view body) {
  if (const auto output = scan_output_body(body)) {
    // Bytes that do not decode: the full decoder gives the error in its words.
    if (auto bytes = decode_data(output->data_b64)) {
      return Event(std::in_place_type<OutputChunk>,
                   OutputChunk{OutputEvent{output->session_id, output->seq, std::string(output->data_b64)},
                               std::move(*bytes)});
    }
  }
  return decode_envelope_event(body);
}

std::expected<Event, platform::IoError> read_event(platform::ByteReader& stream) {
  auto body = read_frame_body(stream);
  if (!body) return std::unexpected(std::move(body.error()));
  const auto output = scan_output_body(*body);
  if (!output) return decode_envelope_event(*body);
  // The chunk's text keeps the body's buffer: moved to its front rather than
  // copied into a new one.
  // Bytes that do not decode: the full decoder gives the error in its words.
  auto bytes = decode_data(output->data_b64);
  if (!bytes) return decode_envelope_event(*body);
  // Measured while the body still holds its characters. Moving a string may copy a short text
  // elsewhere, after which the view must not be used.
  const auto offset = static_cast<std::size_t>(output->data_b64.data() - body->data());
  const auto length = output->data_b64.size();
  const auto session_id = output->session_id;
  const auto seq = output->seq;
  std::string text = std::move(*body);
  // Cuts the front first, then the tail. With a body of 70 bytes, an offset of 60 and a length of
  // 8, the erase leaves 10 bytes and the resize drops the last 2.
  text.erase(0, offset);
  text.resize(length);
  return Event(std::in_place_type<OutputChunk>,
               OutputChunk{OutputEvent{session_id, seq, std::move(text)}, std::move(*bytes)});
}

// ---- builders ----------------------------------------------------------------------

Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  return envelope_of(SizeEvent{session_id, rows, cols});
}

// Takes raw bytes and encodes them here; text that is already base64 would be encoded twice. A
// receiver gets the same bytes back through decode_data.
Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes) {
  return envelope_of(OutputEvent{session_id, seq, base64::encode_b64(bytes)});
}

Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  return envelope_of(AppliedEvent{session_id, op_id, applied_now});
}

Envelope evicted_envelope(std::uint64_t session_id) { return envelope_of(ViewerEvictedEvent{session_id}); }

Envelope displaced_envelope(std::uint64_t session_id, std::string by) {
  return envelope_of(DisplacedEvent{session_id, std::move(by)});
}

Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex, std::optional<std::uint64_t> op_id,
                             bool applied_now, Json remote_addr) {
  return envelope_of(NetDialed{conn_id, std::move(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome) {
  return envelope_of(SubscribedReply{session_id, std::move(outcome)});
}

Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq, std::optional<std::string> error) {
  return envelope_of(NetStreamEof{stream_id, next_seq, std::move(error)});
}

// Raw bytes, as in output_envelope. The seq is what a receiver's stream cursor checks, so
// consecutive data must carry consecutive numbers.
Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes) {
  return envelope_of(NetStreamData{stream_id, seq, base64::encode_b64(bytes)});
}

Envelope endpoint_injected_envelope(std::string endpoint, bool delivered) {
  return envelope_of(EndpointInjected{std::move(endpoint), delivered});
}

Envelope presence_envelope(const NetPresenceEvent& event) { return envelope_of(event); }

// Leaves the request kind empty; send_error can be given one when the failed request is known.
Envelope error_envelope(std::string message) { return envelope_of(ErrorEvent{std::move(message), std::nullopt}); }

}  // namespace kiv::ipc
