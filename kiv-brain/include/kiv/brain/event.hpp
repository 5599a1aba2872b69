// The brain side's reading of broker events: the typed `BrokerEvent` and the
// fold that turns each envelope the broker sends into one, through the
// sequence cursors of the client that reads it.
//
// The fold decodes with the IPC catalogue (`ipc::decode_event`) and then
// applies the numbering rules of the three numbered families:
//   - "output": per session, through the session's own cursor; a session's
//     cursor is strict (a forward jump is a gap) unless the client attached
//     it to skip ahead (a viewer, or an attachment resumed at the live edge);
//     a session the client never attached, such as the one its "spawn" just
//     made, is strict from 0;
//   - "net-stream-data": per stream, always strict; a stream the client
//     never subscribed is taken from the first number it arrives with;
//   - "net-presence-event": one cursor, always strict, set by the first event.
// A number below its cursor is a re-sent duplicate and is dropped without a
// word. A gap fails with invalid data ("output gap: got seq {} want {}",
// "stream {} gap: got seq {} want {}", "presence gap: got seq {} want {}")
// and leaves the cursor where it was, so the client can resume. The bytes of
// a taken chunk are decoded after its number was taken: undecodable base64 is
// invalid data and the number stays consumed. A payload that does not decode
// as its kind's record is invalid data. Kinds the brain does not fold, among
// them "brain-restarted" and "endpoint-injected" and every kind of a newer
// broker, come back as `ipc::OtherEvent` with the envelope untouched.
//
// Pure: no I/O; one thread owns the cursors it is given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "kiv/ipc/cursor.hpp"
#include "kiv/ipc/msg.hpp"

namespace kiv::brain {

using platform::IoError;
using platform::IoErrorKind;

// One chunk of a session's output, its bytes decoded.
struct Output {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string bytes;
  friend bool operator==(const Output&, const Output&) = default;
};

// One chunk received on a mesh stream, its bytes decoded.
struct StreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string bytes;
  friend bool operator==(const StreamData&, const StreamData&) = default;
};

// Every event the brain client reads: one alternative per folded event kind,
// the catalogue's record where the bytes need no decoding, and `OtherEvent`
// for everything else.
using BrokerEvent =
    std::variant<Output, ipc::Spawned, ipc::ExitEvent, ipc::SubscribedReply, ipc::SizeEvent,
                 ipc::DisplacedEvent, ipc::ViewerEvictedEvent, ipc::AppliedEvent,
                 ipc::NetStatusReply, ipc::NetDialed, ipc::NetStreamOpened, ipc::NetSent,
                 ipc::NetStreamsReply, ipc::SessionsReply, ipc::PairJoinReply, StreamData,
                 ipc::NetStreamEof, ipc::NetPresenceEvent, ipc::NetStreamOffered, ipc::ErrorEvent,
                 ipc::OtherEvent>;

// The event `envelope` carries, or nothing when its cursor dropped it as a
// duplicate. Moves the cursors as described above.
[[nodiscard]] std::expected<std::optional<BrokerEvent>, IoError> fold_event(
    ipc::SeqCursors& cursors, ipc::Envelope envelope);

// Diagnostic form: the event's name, then its fields by name
// (`Output { session_id: 1, seq: 0, bytes: b"hi\r\n" }`), or the record it
// wraps in parentheses (`Sessions(SessionsReply { sessions: [] })`).
std::string debug_text(const BrokerEvent& event);

}  // namespace kiv::brain
