// The wire form of one local message: a sender id and a body, cut from a
// byte stream by a length prefix.
//
//   outer:  N (u32 big-endian, at most 16 MiB) | frame (N bytes)
//   frame:  F (u32 big-endian) | sender id (F bytes, UTF-8) | body (the rest, UTF-8)
//
// Exactly one message travels per connection (then the one-byte hand-over of
// kiv/msg/listener.hpp settles who has it). Readers refuse an outer length
// above `kMaxMsgFrame` before they set memory aside for it, and compute every
// offset in 64 bits, so no length near 2^32 can wrap. Errors are I/O errors:
// invalid data for anything the sender got wrong, otherwise what the stream
// reported. Nothing here keeps state; any thread may call it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kiv/platform/stream.hpp"

namespace kiv::msg {

using platform::ByteReader;
using platform::ByteWriter;
using platform::IoError;
using platform::IoErrorKind;

// 16 MiB, inclusive: the largest frame a reader takes.
inline constexpr std::uint32_t kMaxMsgFrame = 16'777'216;

inline constexpr std::string_view kFrameTooShortMessage = "frame shorter than the 4-byte from-length prefix";
inline constexpr std::string_view kFromLengthOverrunMessage = "from-length prefix overruns the frame";

// One message.
struct MsgFrame {
  std::string from_id;
  std::string body;
  friend bool operator==(const MsgFrame&, const MsgFrame&) = default;
};

// "Message too large: {} bytes" with the refused outer length.
std::string message_too_large(std::uint64_t length);

// The frame (without the outer length). Invalid input when the sender id or
// the whole frame is too long for a 32-bit length.
[[nodiscard]] std::expected<std::string, IoError> encode_msg_frame(std::string_view from_id, std::string_view body);

// Splits a frame into sender id and body; both must be valid UTF-8 (the error
// then carries the decoding error, "invalid utf-8 sequence of 1 bytes from
// index 3" or "incomplete utf-8 byte sequence from index 3").
[[nodiscard]] std::expected<MsgFrame, IoError> decode_msg_frame(std::string_view frame);

// Writes the outer length and the frame completely, then flushes. The 16 MiB
// limit is the reader's: a larger frame is written when its length fits in
// 32 bits.
[[nodiscard]] std::expected<void, IoError> write_msg_frame(ByteWriter& stream, std::string_view from_id,
                                                           std::string_view body);

// Reads one outer length and one frame and decodes it.
[[nodiscard]] std::expected<MsgFrame, IoError> read_msg_frame(ByteReader& stream);

// What to hand to an endpoint for a body from `from_id`.
struct WrappedBody {
  std::string text;
  // True when the body already was an <EVENT …> block and is passed unchanged.
  bool already_event = false;
  friend bool operator==(const WrappedBody&, const WrappedBody&) = default;
};

// A body that already is an envelope stays as it is; any other body becomes
// a "msg" event from the sender.
WrappedBody wrap_for_delivery(std::string_view from_id, std::string_view body);

}  // namespace kiv::msg
