// The message catalogue of the local IPC protocol: every request kind a
// client may send, every event kind the broker sends, how a request frame is
// decoded into its record (with the fixed "error" texts for what does not
// decode), how a client reads an event, and the builders that wrap event
// records into envelopes.
//
// Callers may rely on:
//   - kinds are matched exactly and case-sensitively; a request kind outside
//     the catalogue is an "unknown command kind {}" error (not a protocol
//     violation: the connection goes on), an event kind a client does not
//     know is an `OtherEvent` carrying the whole envelope;
//   - the payload of a kind without a record is never read;
//   - `decode_request` decodes `data_b64` as well, only after the record
//     decoded, so a bad payload is reported before bad bytes;
//   - every function here is pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/ipc/attach_msg.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/net_msg.hpp"
#include "kiv/ipc/pair_msg.hpp"
#include "kiv/ipc/payload.hpp"
#include "kiv/ipc/session_msg.hpp"

namespace kiv::ipc {

// ---- request kinds ---------------------------------------------------------------

// In the order the broker examines them.
enum class RequestKind {
  Spawn,
  Subscribe,
  Unsubscribe,
  Input,
  Resize,
  Kill,
  NetStatus,
  NetDial,
  NetDialLoopback,
  PairJoin,
  NetStreamOpen,
  NetStreamSend,
  NetStreams,
  Sessions,
  EndpointInput,
  NetStreamSubscribe,
  NetPresenceSubscribe,
  BrainRestart,
  NetFamilySubscribe,
};

// One row of the request table. The failure texts hold one "{}" for the
// reader's or decoder's message; empty where the kind has no such step.
struct RequestEntry {
  RequestKind kind;
  std::string_view text;         // the wire kind
  bool has_payload;              // false: sent as null, never read
  std::string_view answer;       // the event kind of a success answer; empty: none
  std::string_view bad_payload;  // "bad spawn payload: {}"
  std::string_view bad_base64;   // "bad input base64: {}"
  std::string_view bad_member;   // "bad net-dial addr: {}": a member that does not convert
};

extern const std::array<RequestEntry, 19> REQUESTS;

inline constexpr std::string_view UNKNOWN_COMMAND_KIND = "unknown command kind {}";

const RequestEntry& request_entry(RequestKind kind);
std::optional<RequestKind> request_kind(std::string_view text);

// The texts of the request table with the placeholder filled.
std::string bad_payload_text(RequestKind kind, std::string_view message);
std::string bad_base64_text(RequestKind kind, std::string_view message);
// "bad net-dial addr: {}" and "bad pair-join responder_addr: {}"; other kinds
// have no such member and give the message unchanged.
std::string bad_member_text(RequestKind kind, std::string_view message);
std::string unknown_command_text(std::string_view kind);

// ---- decoded requests ------------------------------------------------------------------

// Requests whose record carries bytes hold the record and the decoded bytes.
struct InputCommand {
  InputReq req;
  std::string bytes;
  friend bool operator==(const InputCommand&, const InputCommand&) = default;
};
struct NetStreamSendCommand {
  NetStreamSendReq req;
  std::string bytes;
  friend bool operator==(const NetStreamSendCommand&, const NetStreamSendCommand&) = default;
};
struct EndpointInputCommand {
  EndpointInputReq req;
  std::string bytes;
  friend bool operator==(const EndpointInputCommand&, const EndpointInputCommand&) = default;
};

// Requests without a record.
struct NetStatusCommand {
  friend bool operator==(const NetStatusCommand&, const NetStatusCommand&) = default;
};
struct NetDialLoopbackCommand {
  friend bool operator==(const NetDialLoopbackCommand&, const NetDialLoopbackCommand&) = default;
};
struct NetStreamsCommand {
  friend bool operator==(const NetStreamsCommand&, const NetStreamsCommand&) = default;
};
struct SessionsCommand {
  friend bool operator==(const SessionsCommand&, const SessionsCommand&) = default;
};
struct BrainRestartCommand {
  friend bool operator==(const BrainRestartCommand&, const BrainRestartCommand&) = default;
};

// One alternative per request kind, in the order of `RequestKind`.
using Request = std::variant<SpawnReq, SubscribeReq, UnsubscribeReq, InputCommand, ResizeReq, KillReq,
                             NetStatusCommand, NetDialReq, NetDialLoopbackCommand, PairJoinReq,
                             NetStreamOpenReq, NetStreamSendCommand, NetStreamsCommand, SessionsCommand,
                             EndpointInputCommand, NetStreamSubscribeReq, NetPresenceSubscribeReq,
                             BrainRestartCommand, NetFamilySubscribeReq>;

inline RequestKind kind_of(const Request& request) { return static_cast<RequestKind>(request.index()); }

// The broker's reading of one request frame. On failure the text is the
// `message` of the "error" event that answers it: the kind's payload or
// base64 text, or "unknown command kind {}".
[[nodiscard]] std::expected<Request, std::string> decode_request(const Envelope& envelope);

// The envelope of a request kind without a record (null payload).
Envelope request_envelope(RequestKind kind);

// ---- events ------------------------------------------------------------------------

enum class EventKind {
  Spawned,
  Subscribed,
  Applied,
  Size,
  Output,
  Exit,
  Displaced,
  ViewerEvicted,
  NetStatusReply,
  NetDialed,
  NetStreamOpened,
  NetSent,
  NetStreamsReply,
  SessionsReply,
  PairJoined,
  NetStreamData,
  NetStreamEof,
  NetPresenceEvent,
  Error,
  EndpointInjected,
  BrainRestarted,
  NetStreamOfferedEvent,
};

// The wire kinds, in the order of `EventKind`.
inline constexpr std::array<std::string_view, 22> EVENT_KINDS = {
    Spawned::KIND,         SubscribedReply::KIND, AppliedEvent::KIND,     SizeEvent::KIND,
    OutputEvent::KIND,     ExitEvent::KIND,       DisplacedEvent::KIND,   ViewerEvictedEvent::KIND,
    NetStatusReply::KIND,  NetDialed::KIND,       NetStreamOpened::KIND,  NetSent::KIND,
    NetStreamsReply::KIND, SessionsReply::KIND,   PairJoinReply::KIND,    NetStreamData::KIND,
    NetStreamEof::KIND,    NetPresenceEvent::KIND, ErrorEvent::KIND,      EndpointInjected::KIND,
    BrainRestarted::KIND,  NetStreamOffered::KIND,
};
std::string_view event_kind_text(EventKind kind);
std::optional<EventKind> event_kind(std::string_view text);

// Events whose record carries bytes hold the record and the decoded bytes.
struct OutputChunk {
  using Record = OutputEvent;
  OutputEvent event;
  std::string bytes;
  friend bool operator==(const OutputChunk&, const OutputChunk&) = default;
};
struct NetStreamChunk {
  using Record = NetStreamData;
  NetStreamData event;
  std::string bytes;
  friend bool operator==(const NetStreamChunk&, const NetStreamChunk&) = default;
};

// An event of a kind the reader does not handle, passed up untouched.
struct OtherEvent {
  Envelope envelope;
  friend bool operator==(const OtherEvent&, const OtherEvent&) = default;
};

// One alternative per event kind, in the order of `EventKind`, then OtherEvent.
using Event = std::variant<Spawned, SubscribedReply, AppliedEvent, SizeEvent, OutputChunk, ExitEvent,
                           DisplacedEvent, ViewerEvictedEvent, NetStatusReply, NetDialed, NetStreamOpened,
                           NetSent, NetStreamsReply, SessionsReply, PairJoinReply, NetStreamChunk,
                           NetStreamEof, NetPresenceEvent, ErrorEvent, EndpointInjected, BrainRestarted,
                           NetStreamOffered, OtherEvent>;

// A client's reading of one event frame: the record of a known kind, or
// OtherEvent. A payload that does not decode is invalid data carrying the
// reader's message; for the events that carry bytes ("output",
// "net-stream-data") the `data_b64` is decoded as well, after the record, and
// a text that does not decode is invalid data carrying the decoder's message,
// so no chunk is ever dropped without a word.
[[nodiscard]] std::expected<Event, platform::IoError> decode_event(const Envelope& envelope);

// The same reading from a frame's body text. "output" events in the form the
// broker writes are read without a JSON DOM (kiv/ipc/output_frame.hpp);
// every other body goes through `decode_envelope` and the reading above, so
// both give the same event or error for every text. A body that is no
// envelope is invalid data carrying the reader's message.
[[nodiscard]] std::expected<Event, platform::IoError> decode_event(std::string_view body);

// Reads one frame and decodes its event: what a client calls in a loop.
[[nodiscard]] std::expected<Event, platform::IoError> read_event(platform::ByteReader& stream);

// ---- builders ----------------------------------------------------------------------

Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes);
Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
Envelope evicted_envelope(std::uint64_t session_id);
Envelope displaced_envelope(std::uint64_t session_id, std::string by);
Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now, Json remote_addr);
Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome);
Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq,
                                 std::optional<std::string> error = std::nullopt);
Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes);
Envelope endpoint_injected_envelope(std::string endpoint, bool delivered);
Envelope presence_envelope(const NetPresenceEvent& event);
// "error" with `message`.
Envelope error_envelope(std::string message);

}  // namespace kiv::ipc
