#include "kiv/base/base64.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "kiv/base/crypto.hpp"

namespace kiv::base64 {
namespace {

constexpr std::uint8_t kNotSymbol = 0x80;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kNotSymbol;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr auto kTable = make_table();

inline std::uint8_t value_of(char c) { return kTable[static_cast<unsigned char>(c)]; }

// Walks the whole text and names the first thing wrong with it, in the order
// the header gives; nothing when the text is canonical.
std::optional<Base64Error> find_error(std::string_view text) {
  constexpr auto npos = std::string_view::npos;
  std::size_t first_pad = npos;
  bool symbol_after_pad = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (value_of(c) != kNotSymbol) {
      if (first_pad != npos) symbol_after_pad = true;
    } else if (c == '=') {
      if (first_pad == npos) first_pad = i;
    } else {
      return Base64Error{Base64Error::Kind::invalid_symbol, static_cast<std::uint8_t>(c), i, 0};
    }
  }
  if (symbol_after_pad) {
    return Base64Error{Base64Error::Kind::invalid_symbol, static_cast<std::uint8_t>('='), first_pad, 0};
  }
  const std::size_t symbols = first_pad == npos ? text.size() : first_pad;
  const std::size_t pads = text.size() - symbols;
  const std::size_t rest = symbols % 4;
  if (rest == 1) return Base64Error{Base64Error::Kind::invalid_length, 0, 0, text.size()};
  const std::size_t needed = rest == 0 ? 0 : 4 - rest;
  if (pads != needed) return Base64Error{Base64Error::Kind::invalid_padding, 0, 0, 0};
  if (rest != 0) {
    const char last = text[symbols - 1];
    const std::uint8_t spare_mask = rest == 2 ? 0x0F : 0x03;
    if ((value_of(last) & spare_mask) != 0) {
      return Base64Error{Base64Error::Kind::invalid_last_symbol, static_cast<std::uint8_t>(last),
                         symbols - 1, 0};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::invalid_symbol:
      return fmt::format("Invalid symbol {}, offset {}.", symbol, offset);
    case Kind::invalid_length:
      return fmt::format("Invalid input length: {}", length);
    case Kind::invalid_last_symbol:
      return fmt::format("Invalid last symbol {}, offset {}.", symbol, offset);
    case Kind::invalid_padding:
      break;
  }
  return "Invalid padding";
}

std::string encode_b64(std::string_view bytes) { return crypto::base64_encode(crypto::bytes_of(bytes)); }

std::string encode_b64(std::span<const std::uint8_t> bytes) { return crypto::base64_encode(bytes); }

std::expected<std::string, Base64Error> decode_b64(std::string_view text) {
  if (text.empty()) return std::string();
  // Every canonical text is whole groups of four; the fast path decodes the
  // groups before the last one and leaves every doubt to `find_error`.
  if (text.size() % 4 != 0) return std::unexpected(*find_error(text));

  const std::size_t groups = text.size() / 4;
  std::string out;
  out.resize(groups * 3);
  std::uint8_t seen = 0;
  const char* in = text.data();
  char* o = out.data();
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
    const std::uint8_t a = value_of(in[0]), b = value_of(in[1]), c = value_of(in[2]), d = value_of(in[3]);
    seen |= a | b | c | d;
    const std::uint32_t n = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>(n >> 8);
    o[2] = static_cast<char>(n);
  }
  if ((seen & kNotSymbol) != 0) return std::unexpected(*find_error(text));

  // The last group: two to four symbols, the rest padding.
  if (auto error = find_error(text.substr(text.size() - 4))) {
    // Offsets are those of the whole text.
    error->offset += text.size() - 4;
    if (error->kind == Base64Error::Kind::invalid_length) error->length = text.size();
    return std::unexpected(*error);
  }
  std::size_t symbols = 4;
  while (in[symbols - 1] == '=') --symbols;
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n = (n << 6) | (i < symbols ? value_of(in[i]) : 0);
  const std::size_t tail = symbols - 1;  // 4 symbols: 3 bytes, 3: 2, 2: 1
  for (std::size_t i = 0; i < tail; ++i) o[i] = static_cast<char>(n >> (16 - 8 * i));
  out.resize(out.size() - 3 + tail);
  return out;
}

}  // namespace kiv::base64
