/*
 * Turns messages into bytes and back: a frame is a big-endian 32-bit sender length, the sender,
 * then the body up to the frame's end. On a stream, write_msg_frame puts a second 32-bit count,
 * the size of the frame, in front, and read_msg_frame uses it to know how much to read before
 * decode_msg_frame splits the result. Failures come back as IoError values, and no state is kept
 * between calls.
 */
#include "kiv/msg/wire.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "kiv/proto/event.hpp"

namespace kiv::msg {

namespace {

// Lengths travel in 32 bits, so a total within this bound makes the narrowing casts in the encoder
// and writer lossless.
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

IoError invalid_data(std::string message) { return IoError::make(IoErrorKind::invalid_data, std::move(message)); }

// Needs at least four bytes; callers ensure this. The cast to an unsigned byte keeps a negative
// char from sign-extending over the higher bits.
std::uint32_t load_be32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

void append_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

bool is_continuation(std::uint8_t b, std::uint8_t lo = 0x80, std::uint8_t hi = 0xbf) { return b >= lo && b <= hi; }

// The first UTF-8 error of `text` in the words of the standard decoding
// error: the index where valid text ends and how many bytes of the broken
// sequence are known to be wrong (none: the text ends inside a sequence).
std::optional<std::string> utf8_error(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t b = byte(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Stays 0 for bytes that cannot start a sequence: 0x80 to 0xc1 and 0xf5 upwards.
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      width = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      width = 3;
      // The narrowed ranges refuse overlong forms (after 0xe0 and 0xf0), surrogates (after 0xed)
      // and values above U+10FFFF (after 0xf4).
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      width = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    }
    std::size_t bad = 1;  // bytes known wrong so far
    bool ok = width != 0;
    for (std::size_t k = 1; ok && k < width; ++k) {
      if (i + k >= text.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      ok = k == 1 ? is_continuation(byte(i + k), lo, hi) : is_continuation(byte(i + k));
      // The offending byte is not counted: e2 82 41 fails at k = 2 and reports 2 bytes, while e2
      // 82 at the end of the text is incomplete instead.
      if (!ok) bad = k;
    }
    if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    i += width;
  }
  return std::nullopt;
}

}  // namespace

std::string message_too_large(std::uint64_t length) { return fmt::format("Message too large: {} bytes", length); }

std::expected<std::string, IoError> encode_msg_frame(std::string_view from_id, std::string_view body) {
  // Summed in 64 bits so that it cannot wrap before the check.
  const std::uint64_t total = 4 + std::uint64_t{from_id.size()} + std::uint64_t{body.size()};
  if (total > kMaxLength) {
    return std::unexpected(IoError::make(IoErrorKind::invalid_input, message_too_large(total)));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(total));
  append_be32(out, static_cast<std::uint32_t>(from_id.size()));
  out.append(from_id);
  out.append(body);
  return out;
}

std::expected<MsgFrame, IoError> decode_msg_frame(std::string_view frame) {
  if (frame.size() < 4) return std::unexpected(invalid_data(std::string(kFrameTooShortMessage)));
  const std::uint64_t from_len = load_be32(frame);
  // Equality passes and means an empty body. The 64-bit sum keeps a length near the 32-bit maximum
  // from wrapping past this check.
  if (4 + from_len > frame.size()) return std::unexpected(invalid_data(std::string(kFromLengthOverrunMessage)));
  MsgFrame out;
  auto from = frame.substr(4, static_cast<std::size_t>(from_len));
  auto body = frame.substr(4 + static_cast<std::size_t>(from_len));
  if (auto bad = utf8_error(from)) return std::unexpected(invalid_data(std::move(*bad)));
  if (auto bad = utf8_error(body)) return std::unexpected(invalid_data(std::move(*bad)));
  out.from_id = from;
  out.body = body;
  return out;
}

std::expected<void, IoError> write_msg_frame(ByteWriter& stream, std::string_view from_id, std::string_view body) {
  auto frame = encode_msg_frame(from_id, body);
  if (!frame) return std::unexpected(std::move(frame.error()));
  std::array<char, 4> prefix{};
  // The prefix does not count itself: "alice" and "hi" give 4 + 5 + 2 = 11 here and 15 bytes on
  // the stream.
  const auto n = static_cast<std::uint32_t>(frame->size());
  for (std::size_t i = 0; i < 4; ++i) prefix[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  if (auto ok = platform::write_all(stream, prefix); !ok) return ok;
  if (auto ok = platform::write_all(stream, *frame); !ok) return ok;
  return stream.flush();
}

std::expected<MsgFrame, IoError> read_msg_frame(ByteReader& stream) {
  std::array<char, 4> prefix{};
  if (auto ok = platform::read_exact(stream, prefix); !ok) return std::unexpected(std::move(ok.error()));
  const std::uint32_t n = load_be32(std::string_view(prefix.data(), prefix.size()));
  // Checked before the buffer is allocated, so a huge announced length costs no memory. The
  // announced bytes stay unread, leaving the stream off a frame boundary.
  if (n > kMaxMsgFrame) return std::unexpected(invalid_data(message_too_large(n)));
  std::string frame(n, '\0');
  if (auto ok = platform::read_exact(stream, frame); !ok) return std::unexpected(std::move(ok.error()));
  return decode_msg_frame(frame);
}

WrappedBody wrap_for_delivery(std::string_view from_id, std::string_view body) {
  // A body that already looks like an event passes unchanged, without from_id; the flag tells the
  // caller which case applied.
  if (proto::looks_like_event(body)) return {std::string(body), true};
  return {proto::render_msg_event(from_id, body), false};
}

}  // namespace kiv::msg
