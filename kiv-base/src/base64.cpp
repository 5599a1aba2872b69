#include "kiv/base/base64.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "kiv/base/text.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KIV_BASE64_AVX2 1
#endif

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

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The scalar encoder: whole groups of three bytes, then the padded tail.
void encode_scalar(const unsigned char* in, std::size_t n, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  if (n - i == 0) return;
  const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (n - i == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = n - i == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

#ifdef KIV_BASE64_AVX2

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// 24 bytes (12 in each 128-bit lane) become 32 six-bit values, one per byte:
// each lane's groups of three bytes are spread over four bytes, then the
// four fields are moved into place with two multiplies.
__attribute__((target("avx2"))) inline __m256i spread_sextets(__m256i in) {
  in = _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                               10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// Six-bit values to alphabet characters: the offset to add depends only on
// which of the five ranges (A-Z, a-z, 0-9, +, /) a value falls in.
__attribute__((target("avx2"))) inline __m256i sextets_to_chars(__m256i in) {
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i index = _mm256_subs_epu8(in, _mm256_set1_epi8(51));
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(in, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(in, _mm256_shuffle_epi8(offsets, index));
}

// Encodes whole blocks of 24 bytes while 28 can be read (the second lane's
// load reaches 4 bytes past its 12); answers how many bytes it consumed.
__attribute__((target("avx2"))) std::size_t encode_avx2(const unsigned char* in, std::size_t n, char* out) {
  std::size_t done = 0;
  for (; n - done >= 28; done += 24, out += 32) {
    const auto* p = reinterpret_cast<const __m128i*>(in + done);
    const auto* q = reinterpret_cast<const __m128i*>(in + done + 12);
    const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(p)), _mm_loadu_si128(q), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sextets_to_chars(spread_sextets(bytes)));
  }
  return done;
}

// 0xFF in each byte of `text` that is a symbol of the alphabet: a character
// is one exactly when the classes of its low and high nibbles share no bit.
// `high` is left with the high nibbles (bit 5 aside, which the shuffles
// ignore) for the caller.
__attribute__((target("avx2"))) inline __m256i symbol_mask(__m256i text, __m256i& high) {
  const __m256i low_class = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                             0x1B, 0x1B, 0x1B, 0x1A,  //
                                             0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                             0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i high_class = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10,  //
                                              0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10);
  const __m256i nibble = _mm256_set1_epi8(0x2F);
  high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
  const __m256i low = _mm256_and_si256(text, nibble);
  const __m256i shared = _mm256_and_si256(_mm256_shuffle_epi8(low_class, low), _mm256_shuffle_epi8(high_class, high));
  return _mm256_cmpeq_epi8(shared, _mm256_setzero_si256());
}

// Checks whole blocks of 32 characters; answers how many it passed, stopping
// at the first block with anything but a symbol or "=".
__attribute__((target("avx2"))) std::size_t charset_avx2(const char* in, std::size_t n) {
  const __m256i pad = _mm256_set1_epi8('=');
  std::size_t done = 0;
  for (; n - done >= 32; done += 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    __m256i high;
    const __m256i ok = _mm256_or_si256(symbol_mask(text, high), _mm256_cmpeq_epi8(text, pad));
    if (_mm256_movemask_epi8(ok) != -1) break;
  }
  return done;
}

// Decodes whole blocks of 32 symbols while at least 48 characters are left,
// so the last group (with its padding) stays for the scalar path and every
// 32-byte store lands inside the output. Stops at the first block that holds
// anything but a symbol of the alphabet ("=" included), leaving it to the
// scalar path, which names the fault. Answers the characters consumed.
__attribute__((target("avx2"))) std::size_t decode_avx2(const char* in, std::size_t n, char* out) {
  // What to add to a symbol to get its value, by high nibble ("/" apart).
  const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                         0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  std::size_t done = 0;
  for (; n - done >= 48; done += 32, out += 24) {
    __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    __m256i high;
    if (_mm256_movemask_epi8(symbol_mask(text, high)) != -1) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(text, slash);
    text = _mm256_add_epi8(text, _mm256_shuffle_epi8(shift, _mm256_add_epi8(is_slash, high)));
    // Four six-bit values to three bytes, in each 32-bit word, then packed.
    const __m256i pairs = _mm256_maddubs_epi16(text, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    words = _mm256_shuffle_epi8(words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    words = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), words);
  }
  return done;
}

#endif  // KIV_BASE64_AVX2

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

void encode_b64_to(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t done = 0;
#ifdef KIV_BASE64_AVX2
  if (has_avx2()) done = encode_avx2(in, bytes.size(), out);
#endif
  encode_scalar(in + done, bytes.size() - done, out + done / 3 * 4);
}

std::string encode_b64(std::string_view bytes) {
  std::string out = text::unset_string(encoded_b64_size(bytes.size()));
  encode_b64_to(bytes, out.data());
  return out;
}

std::string encode_b64(std::span<const std::uint8_t> bytes) {
  return encode_b64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool only_b64_characters(std::string_view text) {
  std::size_t done = 0;
#ifdef KIV_BASE64_AVX2
  if (has_avx2()) done = charset_avx2(text.data(), text.size());
#endif
  for (; done < text.size(); ++done) {
    if (value_of(text[done]) == kNotSymbol && text[done] != '=') return false;
  }
  return true;
}

std::expected<std::string, Base64Error> decode_b64(std::string_view text) {
  if (text.empty()) return std::string();
  // Every canonical text is whole groups of four; the fast path decodes the
  // groups before the last one and leaves every doubt to `find_error`.
  if (text.size() % 4 != 0) return std::unexpected(*find_error(text));

  const std::size_t groups = text.size() / 4;
  std::string out = text::unset_string(groups * 3);
  std::uint8_t seen = 0;
  const char* in = text.data();
  char* o = out.data();
  std::size_t g = 0;
#ifdef KIV_BASE64_AVX2
  if (has_avx2()) {
    const std::size_t done = decode_avx2(in, text.size(), o);
    g = done / 4;
    in += done;
    o += done / 4 * 3;
  }
#endif
  for (; g + 1 < groups; ++g, in += 4, o += 3) {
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
