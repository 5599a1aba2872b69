/*
 * Converts between bytes and text: hex both ways, UTF-8 decoding and encoding, debug quoting,
 * white-space trimming, short durations and decimal numbers. UTF-8 reading goes through one
 * internal decoder, which moves the caller's index forward and reports validity in a flag:
 * validation stops on that flag, while the lossy readers ignore it and keep the U+FFFD they were
 * given. Quoting starts from the lossy decode, chooses an escape for each code point, and writes
 * the rest back through append_utf8. Nothing is remembered between calls, and malformed input
 * comes back as an error value or a replacement character.
 */
#include "kiv/base/text.hpp"

#include <fmt/format.h>

#include <charconv>

namespace kiv::text {

// The callback writes nothing and only confirms the length, so the caller must write every
// character before reading it.
std::string unset_string(std::size_t size) {
  std::string out;
  // The size asked for, not the operation's argument: libstdc++ 12 passes the
  // grown capacity there when it reallocates.
  out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  return out;
}
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Takes either case; -1 marks a non-digit, which callers test as a negative value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs an even length and room for half as many bytes at `out`; both callers check the length
// first. On a fault the pairs before it are already written, and the index counts characters:
// "001g" fails at 3.
std::expected<void, HexError> decode_pairs(std::string_view hex, std::uint8_t* out) {
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]);
    if (hi < 0) return std::unexpected(HexError{HexErrorKind::invalid_character, i, hex[i]});
    int lo = hex_value(hex[i + 1]);
    if (lo < 0) return std::unexpected(HexError{HexErrorKind::invalid_character, i + 1, hex[i + 1]});
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

// Next code point of a UTF-8 sequence starting at `i`; on an invalid
// sequence gives U+FFFD and advances past the maximal invalid subpart (the
// longest prefix of a well-formed sequence, at least one byte).
char32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  // `i` must be inside `s`, as this byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  char32_t cp;
  // Bounds for the second byte only. The lead bytes below narrow them to shut out overlong forms
  // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the invalid
  // branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    valid = false;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      valid = false;
      return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      // The offending byte is not consumed, since it may start a character of its own: E2 82 41
      // gives one U+FFFD, then "A".
      i = j;
      valid = false;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C3 A9 starts with 3, then 3 << 6 | 0x29 is U+00E9.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

// Marks that draw onto the character before them, with joiners and variation selectors. Written
// raw at the start of a quoted text, one would merge with the opening quote.
bool is_combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
         (c >= 0x0591 && c <= 0x05BD) || (c >= 0x0610 && c <= 0x061A) ||
         (c >= 0x064B && c <= 0x065F) || (c >= 0x0E31 && c <= 0x0E3A && c != 0x0E32 && c != 0x0E33) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0x3099 && c <= 0x309A) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_non_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL, C1 controls
  if (c == 0xAD) return true;                              // soft hyphen (format)
  if (c >= 0x200B && c <= 0x200F) return true;             // zero-width and direction marks
  if (c >= 0x2028 && c <= 0x202E) return true;             // separators, embeddings
  if (c >= 0x2060 && c <= 0x206F) return true;             // invisible operators
  if (c == 0xFEFF) return true;                            // byte-order mark
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;             // interlinear annotation
  if (c >= 0xD800 && c <= 0xDFFF) return true;             // surrogates
  if (c >= 0xE000 && c <= 0xF8FF) return true;             // private use
  // The mask ignores the plane, so this catches the last two code points of each one: 0x1FFFF &
  // 0xFFFE is 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return true;                 // noncharacters
  if (c >= 0xFDD0 && c <= 0xFDEF) return true;
  if (c >= 0xF0000) return true;                           // private use planes
  if (c >= 0xE0000 && c <= 0xE007F) return true;           // tags
  return false;
}

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  // Only the quote in use is escaped, so an apostrophe stays bare inside double quotes.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (needs_debug_escape(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  append_utf8(out, c);
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  // Unsigned bytes keep the table index within 0 to 15; a signed char of 0xff would shift to a
  // negative one.
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string HexError::message() const {
  switch (kind) {
    case HexErrorKind::odd_length: return "odd number of digits";
    case HexErrorKind::wrong_length: return "invalid string length";
    case HexErrorKind::invalid_character:
      // The byte is shown as the code point of the same number, not as UTF-8. Without the cast to
      // unsigned, a signed char from 0x80 up would widen to a huge value.
      return fmt::format("invalid character {} at position {}",
                         debug_quote_char(static_cast<unsigned char>(character)), index);
  }
  return "invalid hex";
}

// Empty input gives an empty vector. The parity check protects decode_pairs, which reads two
// digits at a time.
std::expected<std::vector<std::uint8_t>, HexError> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::unexpected(HexError{HexErrorKind::odd_length});
  std::vector<std::uint8_t> out(hex.size() / 2);
  if (auto r = decode_pairs(hex, out.data()); !r) return std::unexpected(r.error());
  return out;
}

// The digits must fill `out` exactly. Odd length is reported ahead of wrong length, and after an
// invalid character `out` may be partly overwritten.
std::expected<void, HexError> from_hex_into(std::string_view hex, std::span<std::uint8_t> out) {
  if (hex.size() % 2 != 0) return std::unexpected(HexError{HexErrorKind::odd_length});
  if (hex.size() / 2 != out.size()) return std::unexpected(HexError{HexErrorKind::wrong_length});
  return decode_pairs(hex, out.data());
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  bool valid = true;
  while (i < bytes.size()) {
    next_code_point(bytes, i, valid);
    // Tested on each pass because the decoder sets the flag afresh for every sequence.
    if (!valid) return false;
  }
  return true;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  // Every step consumes at least one byte and yields one code point, so this capacity is enough.
  out.reserve(bytes.size());
  std::size_t i = 0;
  bool valid = true;
  while (i < bytes.size()) out.push_back(next_code_point(bytes, i, valid));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A single bad byte grows to the three bytes of U+FFFD; the slack covers four of those before
  // the string must grow again.
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  bool valid = true;
  while (i < bytes.size()) append_utf8(out, next_code_point(bytes, i, valid));
  return out;
}

// For callers that need no validity flag; `pos` must be less than the size, and always moves
// forward.
char32_t next_code_point(std::string_view bytes, std::size_t& pos) {
  bool valid = true;
  return next_code_point(bytes, pos, valid);
}

void append_utf8(std::string& out, char32_t cp) {
  // Replacing surrogates and out-of-range values here keeps the appended bytes well-formed
  // whatever the caller passes.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00B5, for example, becomes C2 B5: 0xC0 | 2, then 0x80 | 0x35.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool needs_debug_escape(char32_t c) { return is_non_printable(c) || is_combining(c); }

// Invalid bytes appear as U+FFFD itself, which needs no escape, so the original bytes cannot be
// recovered from the result.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char32_t c : decode_utf8_lossy(s)) append_escaped(out, c, '"');
  out += '"';
  return out;
}

std::string debug_quote_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

namespace {

// Decodes the code point starting at `i` and its length. An invalid or
// truncated sequence reads as U+FFFD, which is not white space, so a trim
// stops there instead of stepping past the end of the text.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  std::size_t next = i;
  bool valid = true;
  const char32_t c = next_code_point(s, next, valid);
  len = next - i;
  return c;
}

}  // namespace

// Zero-width space and the byte-order mark are not in this set, so the trims keep them.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// The result is a view into the caller's text, valid only as long as that text is. Text that is
// all white space gives an empty view.
std::string_view trim_unicode_whitespace_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t len = 1;
    if (!is_unicode_whitespace(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_unicode_whitespace(decode_at(text, begin, len))) break;
    // White space can be several bytes long: U+3000 takes three.
    begin += len;
  }
  return trim_unicode_whitespace_end(text.substr(begin));
}

// Uses the largest unit that fits and as many decimals as the value needs: 1'500'000 ns is
// "1.5ms", and 999 ns stays "999ns".
std::string compact_duration(std::chrono::nanoseconds duration) {
  std::string out;
  const auto count = duration.count();
  // The magnitude as unsigned, so the most negative count has one too.
  std::uint64_t nanos = static_cast<std::uint64_t>(count);
  if (count < 0) {
    out += '-';
    // Unsigned subtraction wraps, so a count of -2^63 gives 2^63, which a signed negation could
    // not hold.
    nanos = 0 - nanos;
  }
  struct Unit {
    std::uint64_t nanos;
    std::string_view name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\u00b5s"}, {1, "ns"}};
  // Zero matches no unit in the loop and keeps this one, giving "0ns".
  const Unit* unit = &kUnits[3];
  for (const auto& u : kUnits) {
    if (nanos >= u.nanos) {
      unit = &u;
      break;
    }
  }
  out += std::to_string(nanos / unit->nanos);
  std::uint64_t fraction = nanos % unit->nanos;
  if (fraction != 0) {
    out += '.';
    // Writes digits from the left until nothing remains, which drops trailing zeros but keeps
    // inner ones: 1'050'000 ns leaves 50'000, giving "0", then "5", so "1.05ms". At place 1 the
    // remainder becomes 0, so `place` is never a zero divisor.
    for (std::uint64_t place = unit->nanos / 10; fraction != 0; place /= 10) {
      out += static_cast<char>('0' + fraction / place);
      fraction %= place;
    }
  }
  out += unit->name;
  return out;
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

// Accepts one leading "+" and leading zeros; "", "+", "++7" and " 7" give nothing.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would take a "-"; only digits may remain.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, the failure still possible is overflow, as for 18446744073709551616.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kiv::text
