// The "output" event on its fast path: the one message whose size follows
// the program's output, so it is written and read without a JSON DOM. The
// "net-stream-data" event, whose size follows a peer's stream, is written
// the same way.
//
// `encode_output_frame` writes the whole frame of `output_envelope` (length
// prefix and body) straight into one buffer: the envelope's members in their
// fixed order, the numbers in decimal and the chunk's base64 placed directly
// in the text. Its bytes are exactly those `write_frame` writes for the same
// event, so a reader cannot tell the two apart.
//
// `scan_output_body` recognises that canonical body and nothing else: the
// members in that order without white space, the version a u32 and the ids
// u64 written as JSON integers (no sign, no leading zero, no fraction or
// exponent), the kind exactly "output", and `data_b64` made only of base64
// characters (so it holds no escape). For any such text the full decoder
// gives the same record; every other text, valid or not, is left to the full
// decoder, so the strict rules of the codec hold on both paths.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::ipc {

// The frame of the "output" event of chunk `seq` of session `session_id`.
std::string encode_output_frame(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes);

// The frame of the "net-stream-data" event of chunk `seq` of stream
// `stream_id`, written the same way: exactly the bytes `write_frame` writes
// for `net_stream_data_envelope`.
std::string encode_stream_data_frame(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes);

// What a canonical "output" body carries; `data_b64` points into the body.
struct OutputView {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string_view data_b64;
};

// The canonical "output" body's content, or nothing for any other text.
std::optional<OutputView> scan_output_body(std::string_view body);

}  // namespace kiv::ipc
