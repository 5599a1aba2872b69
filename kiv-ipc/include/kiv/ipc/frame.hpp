// Length-prefixed frames: how envelopes are cut from a byte stream.
//
// A frame is a 4-byte big-endian body length followed by the body, one
// envelope as compact JSON. Bodies up to `MAX_FRAME` bytes pass on both
// sides; a reader refuses a larger length before it sets any memory aside or
// reads a byte of the body, so a peer cannot make it hold more than 16 MiB.
// A reader may ask for a lower bound (the hello is read under
// `MAX_HELLO_FRAME`), refused the same way.
// The codec keeps no state and never resynchronises: the first error of
// `read_frame` ends the connection for every reader in the system.
//
// Errors: invalid data for anything the peer got wrong (size, JSON, envelope
// fields), unexpected end when the stream ends (also cleanly between frames),
// write zero when a stream takes no bytes, otherwise what the stream reported.
// Neither operation has a time-out of its own; one thread at a time may use a
// given stream, and whoever shares a sending side makes each whole
// `write_frame` call exclusive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kiv/ipc/codec.hpp"
#include "kiv/platform/memory_stream.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::ipc {

using platform::ByteReader;
using platform::ByteWriter;
using platform::IoError;
using platform::IoErrorKind;

// 16 MiB: the largest body either side accepts.
inline constexpr std::uint32_t MAX_FRAME = 16'777'216;

// Serialises `envelope`, refuses a body above `MAX_FRAME` (writing nothing),
// then writes length and body completely and flushes.
[[nodiscard]] std::expected<void, IoError> write_frame(ByteWriter& stream, const Envelope& envelope);

// 64 KiB: the largest first frame of a connection. A hello takes well under
// a hundred bytes; the bound keeps a peer that has not yet shown it speaks
// the protocol from making the reader hold and parse 16 MiB.
inline constexpr std::uint32_t MAX_HELLO_FRAME = 65'536;

// The bytes `write_frame` writes for `envelope` (length and body), with the
// same refusals; for whoever writes one frame to several streams.
[[nodiscard]] std::expected<std::string, IoError> encode_frame(const Envelope& envelope);

// The big-endian length prefix of a body of `length` bytes.
void put_frame_length(char* out, std::uint32_t length);

// Reads one whole frame of at most `max_body` bytes (never more than
// `MAX_FRAME`) and decodes its envelope.
[[nodiscard]] std::expected<Envelope, IoError> read_frame(ByteReader& stream, std::uint32_t max_body = MAX_FRAME);

// Reads one whole frame and answers its body undecoded (the length is
// refused as by `read_frame`).
[[nodiscard]] std::expected<std::string, IoError> read_frame_body(ByteReader& stream,
                                                                  std::uint32_t max_body = MAX_FRAME);

// Frames in memory: a writer that appends to a buffer and a reader over bytes.
using BufferWriter = platform::MemoryWriter;
using BufferReader = platform::MemoryReader;

}  // namespace kiv::ipc
