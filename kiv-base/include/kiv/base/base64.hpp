// Base64 with the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/"),
// the form in which arbitrary bytes travel inside JSON texts.
//
// `encode_b64` always pads with "=" to a multiple of four characters.
// `decode_b64` accepts only the canonical form that `encode_b64` writes:
// symbols of the alphabet, exactly the padding the last group needs, and
// zero in the low bits of the last symbol that carry no data. Anything else,
// white space and line breaks included, is an error whose message names what
// was wrong; a failed decode never yields partial bytes. The empty text is
// zero bytes. Every function is pure and may run on any thread.
//
// Program output crosses the local IPC as base64, so both directions are
// fast paths: on processors with AVX2 whole blocks are translated with
// vector instructions, the rest (and every text with a fault in it) takes
// the scalar path, which also names the error. Both paths give the same
// result for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kiv::base64 {

struct Base64Error {
  enum class Kind {
    invalid_symbol,       // a character outside the alphabet, or "=" where no padding may stand
    invalid_length,       // a symbol count that no byte count encodes to
    invalid_last_symbol,  // the last symbol sets bits that carry no data
    invalid_padding,      // padding missing, or more than the last group needs
  };
  Kind kind = Kind::invalid_padding;
  std::uint8_t symbol = 0;  // invalid_symbol, invalid_last_symbol: the character's byte value
  std::size_t offset = 0;   // invalid_symbol, invalid_last_symbol: its byte offset
  std::size_t length = 0;   // invalid_length: the text's length

  // "Invalid symbol {}, offset {}.", "Invalid input length: {}",
  // "Invalid last symbol {}, offset {}." or "Invalid padding".
  std::string message() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

// The number of characters the padded base64 of `n` bytes takes.
constexpr std::size_t encoded_b64_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Padded standard base64 of the bytes; cannot fail.
std::string encode_b64(std::string_view bytes);
std::string encode_b64(std::span<const std::uint8_t> bytes);
// Writes the padded base64 of `bytes` to `out`, which has room for exactly
// `encoded_b64_size(bytes.size())` characters (no terminating NUL), so a
// caller can place the text straight inside a larger buffer.
void encode_b64_to(std::string_view bytes, char* out);

// True when every character of `text` is a symbol of the alphabet or "=":
// the characters that may stand in a base64 text (their order and the
// padding are not looked at). Such a text needs no escape inside a JSON
// string.
bool only_b64_characters(std::string_view text);

// The bytes of a canonical padded text. Errors are found in this order: the
// first character that is neither a symbol nor "=", then a "=" followed by a
// symbol, then the symbol count, then the padding, then the last symbol.
[[nodiscard]] std::expected<std::string, Base64Error> decode_b64(std::string_view text);

}  // namespace kiv::base64
