// The byte cursor of the closing frames of a mesh connection's seed-proof
// stream (roster gossip and seed transfer): every take either yields its
// value and moves on, or fails and leaves the decoder to refuse the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"

namespace kiv::net::mesh::detail {

// Holds a view, not a copy, so the frame's bytes must outlive the cursor and the views it hands
// out. `pos_` never passes the end of the view.
class FrameCursor {
 public:
  explicit FrameCursor(crypto::ByteView bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }

  std::optional<crypto::ByteView> take(std::size_t n) {
    // Comparing against what is left cannot wrap, while `pos_ + n` could for a huge `n`. A failed
    // take leaves `pos_` where it was.
    if (bytes_.size() - pos_ < n) return std::nullopt;
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  std::optional<std::uint32_t> take_u32() {
    auto b = take(4);
    if (!b) return std::nullopt;
    std::uint32_t v = 0;
    // Most significant byte first: 00 00 01 02 gives 258.
    for (auto byte : *b) v = v << 8 | byte;
    return v;
  }

  std::optional<std::uint64_t> take_u64() {
    auto b = take(8);
    if (!b) return std::nullopt;
    std::uint64_t v = 0;
    for (auto byte : *b) v = v << 8 | byte;
    return v;
  }

  // A 4-byte length, then that many bytes. If the bytes are short, the length is already consumed,
  // so a caller has to give up on the frame.
  std::optional<crypto::ByteView> take_bytes() {
    auto n = take_u32();
    if (!n) return std::nullopt;
    return take(*n);
  }

  // Unlike take_bytes, this returns an owned copy, and text that is not valid UTF-8 fails.
  std::optional<std::string> take_text() {
    auto b = take_bytes();
    if (!b) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(b->data()), b->size());
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
  }

 private:
  crypto::ByteView bytes_;
  std::size_t pos_ = 0;
};

inline void put_u32(crypto::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void put_u64(crypto::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Writes the layout take_bytes reads; an empty value is four zero bytes.
inline void put_bytes(crypto::Bytes& out, const void* data, std::size_t n) {
  put_u32(out, static_cast<std::uint32_t>(n));
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

inline void put_text(crypto::Bytes& out, const std::string& text) { put_bytes(out, text.data(), text.size()); }

}  // namespace kiv::net::mesh::detail
