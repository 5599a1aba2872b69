// Byte and text helpers: lower-case hex, UTF-8 validation and lossy decoding,
// and the debug forms of strings, characters and durations that several of
// the system's messages show.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::text {

// A string of `size` characters left unset, for a caller that writes every
// one of them before reading any (bulk encoders and readers): no time spent
// zeroing bytes that are overwritten at once.
std::string unset_string(std::size_t size);

// ---- hex -----------------------------------------------------------------------

// Lower-case hex of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

enum class HexErrorKind { odd_length, wrong_length, invalid_character };

struct HexError {
  HexErrorKind kind;
  std::size_t index = 0;  // of the offending character, for invalid_character
  char character = 0;
  std::string message() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

// Case-insensitive decode. An odd length is reported before a bad character.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, HexError> from_hex(std::string_view hex);

// Decodes exactly `out.size()` bytes: odd length first, then a length that
// does not fit `out`, then a bad character.
[[nodiscard]] std::expected<void, HexError> from_hex_into(std::string_view hex,
                                                          std::span<std::uint8_t> out);

// ---- UTF-8 -------------------------------------------------------------------

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The code points of `bytes`, with the same replacement.
std::u32string decode_utf8_lossy(std::string_view bytes);

// Decodes the code point that starts at byte `pos` and moves `pos` past it;
// an invalid sequence gives U+FFFD and moves past its maximal invalid
// subpart (at least one byte), as the lossy decoders do.
char32_t next_code_point(std::string_view bytes, std::size_t& pos);

// Appends the UTF-8 form of one code point (a surrogate or a value above
// U+10FFFF is written as U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Drops white space in the Unicode sense (ASCII blanks and line ends, NEL,
// no-break space, the ideographic space, ...) from both ends. An invalid
// UTF-8 sequence is not white space: trimming stops at it.
std::string_view trim_unicode_whitespace(std::string_view text);

// An unsigned decimal as settings write it: an optional leading "+", then
// digits only (no white space, no other sign), at most 2^64 - 1. Nothing for
// any other text.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
// The same at the end only; leading white space stays.
std::string_view trim_unicode_whitespace_end(std::string_view text);

// Whether the code point is white space in that sense.
bool is_unicode_whitespace(char32_t c);

// ---- debug form ----------------------------------------------------------------

// A string between double quotes; `"` and `\` escaped with a backslash, NUL,
// tab, CR and LF as \0 \t \r \n, other control, non-printable or combining
// characters as \u{hex}. Invalid UTF-8 is shown as U+FFFD.
std::string debug_quote(std::string_view s);

// One character between single quotes, escaped the same way except that a
// single quote (not a double quote) takes a backslash.
std::string debug_quote_char(char32_t c);

// Whether the debug form writes this character as an escape.
bool needs_debug_escape(char32_t c);

// The compact form of a duration: whole and fractional seconds with "s" from
// one second up ("30s", "1.5s"), else milliseconds "ms", microseconds "µs"
// (U+00B5) or nanoseconds "ns" ("100ms", "2µs", "7ns", "0ns"). The fraction
// keeps only its significant digits and is exact (nothing is rounded). A
// negative duration is the form of its magnitude after a "-".
std::string compact_duration(std::chrono::nanoseconds duration);

// ---- reader error wording ------------------------------------------------------

// The sentences that the record readers (the JSON codec and the TOML manifest
// reader) share, given a description of the value found ("integer `1`",
// "map") and of what was expected:
// "invalid type: integer `1`, expected a string",
// "invalid value: integer `-1`, expected u64".
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);

}  // namespace kiv::text
