/*
 * Trims Unicode white space from both ends of a UTF-8 text by decoding one code point at a time,
 * and returns a view into the input.
 */
#include "trim_ws.hpp"

#include <cstddef>
#include <cstdint>

namespace kiv::store::detail {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Decodes the code point starting at `i` (valid UTF-8) and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  const std::size_t n = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
  // The mask drops the length bits of the first byte. For C2 A0, n is 2 and the mask 0x1f, so c
  // starts as 2 and becomes (2 << 6) | 0x20 = 0xa0, a no-break space.
  char32_t c = b0 & (0x7f >> n);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) {
    c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3f);
  }
  len = n;
  return c;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Stops at begin, so a text of nothing but white space gives an empty view.
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kiv::store::detail
