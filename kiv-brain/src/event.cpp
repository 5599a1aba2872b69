/*
 * Turns decoded broker envelopes into the events the client hands out, and renders those events as
 * debug text. Folding decodes first, then lets the sequence cursors judge numbered records:
 * duplicates vanish, a cursor's refusal becomes an error, and the rest pass on with their bytes
 * moved, not copied. Records without a number to check are passed through, and kinds with no event
 * type of their own travel as their whole envelope. The cursors belong to the caller and change as
 * events are folded, so envelopes must be folded once each, in arrival order.
 */
#include "kiv/brain/event.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/text.hpp"

namespace kiv::brain {
namespace {

using FoldResult = std::expected<std::optional<BrokerEvent>, IoError>;

// A value of 3 prints as `Some(3)` and a missing one as `none`, so a real zero, `Some(0)`, stays
// distinct from no value.
template <class T>
std::string debug_optional_number(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("none");
}

// Bytes as a byte-string literal: printable ASCII as it is, the rest escaped.
std::string debug_bytes(std::string_view bytes) {
  // The bytes `A`, 0x0a and 0xff come out as `b"A\n\xff"`. Quotes and backslashes are escaped too,
  // so the end of the literal stays unambiguous.
  std::string out = "b\"";
  for (const char c : bytes) {
    // `char` may be signed, which would make bytes from 0x80 up negative. The cast gives the range
    // test and the hex output a value from 0 to 255.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // 0x7f is the delete control character, so the printable range stops just below it.
        if (byte >= 0x20 && byte < 0x7f) {
          out += c;
        } else {
          out += fmt::format("\\x{:02x}", byte);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Has three outcomes: an event, nothing for a duplicate, or an error from decoding or from a
// cursor. A caller that wants an event has to go on reading after an empty result, as
// `next_from_broker` does.
FoldResult fold_event(ipc::SeqCursors& cursors, ipc::Envelope envelope) {
  // The envelope is not moved here, because the last branch below may still need to hand it on
  // whole.
  auto event = ipc::decode_event(envelope);
  if (!event) return std::unexpected(std::move(event.error()));
  return std::visit(
      [&](auto&& record) -> FoldResult {
        using T = std::decay_t<decltype(record)>;
        // The decoder has checked the chunk's bytes already, so a chunk that
        // does not decode never takes its number from the cursor.
        if constexpr (std::is_same_v<T, ipc::OutputChunk>) {
          const auto& e = record.event;
          // Offering the number can move the session's cursor, so it is done once per chunk. A
          // number judged `Duplicate` yields no event, and its bytes are discarded with the
          // record.
          auto verdict = cursors.offer_output(e.session_id, e.seq);
          if (!verdict) return std::unexpected(std::move(verdict.error()));
          if (*verdict == ipc::SeqVerdict::Duplicate) return std::nullopt;
          return BrokerEvent(Output{e.session_id, e.seq, std::move(record.bytes)});
        } else if constexpr (std::is_same_v<T, ipc::NetStreamChunk>) {
          const auto& e = record.event;
          // Streams are tracked by stream id, through a different call than session output, so a
          // stream and a session with the same id do not share a position.
          auto verdict = cursors.offer_stream(e.stream_id, e.seq);
          if (!verdict) return std::unexpected(std::move(verdict.error()));
          if (*verdict == ipc::SeqVerdict::Duplicate) return std::nullopt;
          return BrokerEvent(StreamData{e.stream_id, e.seq, std::move(record.bytes)});
        } else if constexpr (std::is_same_v<T, ipc::NetPresenceEvent>) {
          // Presence events carry no id here: one sequence covers them all. This branch must stay
          // above the general one, which would also accept the record and would let it through
          // without consulting the cursor.
          auto verdict = cursors.offer_presence(record.seq);
          if (!verdict) return std::unexpected(std::move(verdict.error()));
          if (*verdict == ipc::SeqVerdict::Duplicate) return std::nullopt;
          return BrokerEvent(std::move(record));
        } else if constexpr (std::is_constructible_v<BrokerEvent, T>) {
          return BrokerEvent(std::move(record));
        } else {
          // A catalogue kind the brain does not fold ("brain-restarted",
          // "endpoint-injected"): its waiter reads the envelope itself.
          return BrokerEvent(ipc::OtherEvent{std::move(envelope)});
        }
      },
      std::move(*event));
}

// The visitor has no catch-all overload, so a type added to `BrokerEvent` does not compile until
// it gets a text here.
std::string debug_text(const BrokerEvent& event) {
  struct Visitor {
    std::string operator()(const Output& e) const {
      // Doubled braces print as single ones: session 3, number 8 and the bytes `ok` give `Output {
      // session_id: 3, seq: 8, bytes: b"ok" }`.
      return fmt::format("Output {{ session_id: {}, seq: {}, bytes: {} }}", e.session_id, e.seq,
                         debug_bytes(e.bytes));
    }
    std::string operator()(const ipc::Spawned& e) const {
      return fmt::format("Spawned {{ session_id: {}, pid: {} }}", e.session_id,
                         debug_optional_number(e.pid));
    }
    std::string operator()(const ipc::ExitEvent& e) const {
      return fmt::format("Exit {{ session_id: {}, code: {} }}", e.session_id,
                         debug_optional_number(e.code));
    }
    std::string operator()(const ipc::SubscribedReply& e) const {
      return fmt::format("Subscribed {{ session_id: {}, outcome: {} }}", e.session_id,
                         ipc::debug_text(e.outcome));
    }
    std::string operator()(const ipc::SizeEvent& e) const {
      return fmt::format("Size {{ session_id: {}, rows: {}, cols: {} }}", e.session_id, e.rows,
                         e.cols);
    }
    std::string operator()(const ipc::DisplacedEvent& e) const {
      // Quoted as a debug string, so that the name's own characters are not confused with the
      // fields around it.
      return fmt::format("Displaced {{ session_id: {}, by: {} }}", e.session_id,
                         text::debug_quote(e.by));
    }
    std::string operator()(const ipc::ViewerEvictedEvent& e) const {
      return fmt::format("ViewerEvicted {{ session_id: {} }}", e.session_id);
    }
    std::string operator()(const ipc::AppliedEvent& e) const {
      return fmt::format("Applied {{ session_id: {}, op_id: {}, applied_now: {} }}", e.session_id,
                         e.op_id, e.applied_now);
    }
    std::string operator()(const ipc::NetStatusReply& e) const {
      // Records that have their own `ipc::debug_text` are wrapped in the event's label instead of
      // having their fields listed again.
      return fmt::format("NetStatus({})", ipc::debug_text(e));
    }
    std::string operator()(const ipc::NetDialed& e) const {
      return fmt::format("NetDialed({})", ipc::debug_text(e));
    }
    std::string operator()(const ipc::NetStreamOpened& e) const {
      return fmt::format("NetStreamOpened({})", ipc::debug_text(e));
    }
    std::string operator()(const ipc::NetSent& e) const {
      return fmt::format("NetSent({})", ipc::debug_text(e));
    }
    std::string operator()(const ipc::NetStreamsReply& e) const {
      return fmt::format("NetStreams({})", ipc::debug_text(e));
    }
    std::string operator()(const ipc::SessionsReply& e) const {
      return fmt::format("Sessions({})", ipc::debug_text(e));
    }
    std::string operator()(const ipc::PairJoinReply& e) const {
      return fmt::format("PairJoined({})", ipc::debug_text(e));
    }
    std::string operator()(const StreamData& e) const {
      // The label is not the type's name: `StreamData` prints as `NetStreamData`, just as
      // `PairJoinReply` prints as `PairJoined`. Anything that searches this text has to use the
      // printed label.
      return fmt::format("NetStreamData {{ stream_id: {}, seq: {}, bytes: {} }}", e.stream_id,
                         e.seq, debug_bytes(e.bytes));
    }
    std::string operator()(const ipc::NetStreamEof& e) const {
      // A missing error leaves the field out altogether, unlike the optional pid and exit code,
      // which print as `none`.
      if (!e.error) return fmt::format("NetStreamEof {{ stream_id: {}, next_seq: {} }}", e.stream_id, e.next_seq);
      return fmt::format("NetStreamEof {{ stream_id: {}, next_seq: {}, error: {} }}", e.stream_id, e.next_seq,
                         text::debug_quote(*e.error));
    }
    std::string operator()(const ipc::NetPresenceEvent& e) const {
      return fmt::format("NetPresence({})", ipc::debug_text(e));
    }
    std::string operator()(const ipc::NetStreamOffered& e) const {
      return fmt::format("NetStreamOffered({})", ipc::debug_text(e));
    }
    std::string operator()(const ipc::ErrorEvent& e) const {
      // The message alone is shown; the request kind that `await_answer` matches on does not
      // appear in this text.
      return fmt::format("Error {{ message: {} }}", text::debug_quote(e.message));
    }
    std::string operator()(const ipc::OtherEvent& e) const {
      return fmt::format("Other({})", ipc::debug_text(e.envelope));
    }
  };
  return std::visit(Visitor{}, event);
}

}  // namespace kiv::brain
