/*
 * Carries envelopes over a byte stream as frames: four length bytes, high byte first, then that
 * many bytes of JSON. Writing builds the whole frame in memory before the first byte goes out, and
 * reading checks the length before it takes memory for the body. MAX_FRAME bounds the body in both
 * directions and does not count the length bytes.
 */
#include "kiv/ipc/frame.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kiv/base/text.hpp"

namespace kiv::ipc {
namespace {

IoError too_large(std::uint64_t length) {
  return IoError::make(IoErrorKind::invalid_data, fmt::format("frame too large: {} bytes", length));
}

}  // namespace

// `out` must have room for 4 bytes. A length of 300, 0x12C, is written as 00 00 01 2C.
void put_frame_length(char* out, std::uint32_t length) {
  out[0] = static_cast<char>((length >> 24) & 0xFF);
  out[1] = static_cast<char>((length >> 16) & 0xFF);
  out[2] = static_cast<char>((length >> 8) & 0xFF);
  out[3] = static_cast<char>(length & 0xFF);
}

std::expected<std::string, IoError> encode_frame(const Envelope& envelope) {
  // Length and body in one buffer: the 4 length bytes are filled in once the
  // body is known to fit.
  std::string frame(4, '\0');
  if (auto ok = append_envelope(frame, envelope); !ok) {
    return std::unexpected(IoError::make(IoErrorKind::invalid_data, ok.error().message));
  }
  // Kept in 64 bits until it has passed the limit; narrowed first, a huge length could wrap to a
  // small one and pass.
  const std::uint64_t length = frame.size() - 4;
  if (length > MAX_FRAME) return std::unexpected(too_large(length));
  put_frame_length(frame.data(), static_cast<std::uint32_t>(length));
  return frame;
}

std::expected<void, IoError> write_frame(ByteWriter& stream, const Envelope& envelope) {
  auto frame = encode_frame(envelope);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (auto ok = platform::write_all(stream, *frame); !ok) return std::unexpected(std::move(ok.error()));
  return stream.flush();
}

// `max_body` can tighten the limit but not raise it above MAX_FRAME. After a refused length the
// body is still unread, so the stream no longer stands at the start of a frame.
std::expected<std::string, IoError> read_frame_body(ByteReader& stream, std::uint32_t max_body) {
  char header[4];
  if (auto ok = platform::read_exact(stream, header); !ok) return std::unexpected(std::move(ok.error()));
  // Through unsigned char first: where char is signed, a byte of 0x80 or more would otherwise
  // widen with its upper bits set and spoil the other bytes.
  const std::uint32_t length = (static_cast<std::uint32_t>(static_cast<unsigned char>(header[0])) << 24) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 16) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 8) |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(header[3]));
  // Before any memory is set aside for the body.
  if (length > std::min(max_body, MAX_FRAME)) return std::unexpected(too_large(length));
  std::string body = text::unset_string(length);
  if (auto ok = platform::read_exact(stream, body); !ok) return std::unexpected(std::move(ok.error()));
  return body;
}

std::expected<Envelope, IoError> read_frame(ByteReader& stream, std::uint32_t max_body) {
  auto body = read_frame_body(stream, max_body);
  if (!body) return std::unexpected(std::move(body.error()));
  // The whole body has been read by now, so a body that does not decode leaves the stream at the
  // next frame.
  auto envelope = decode_envelope(*body);
  if (!envelope) return std::unexpected(IoError::make(IoErrorKind::invalid_data, envelope.error().message));
  return std::move(*envelope);
}

}  // namespace kiv::ipc
