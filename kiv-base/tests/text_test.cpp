/*
 * Checks the text helpers: hex, UTF-8 validation and stepping, debug quoting, trimming, durations
 * and decimal parsing, together with the shape of a log line. Nearly all tests run a table of
 * inputs and exact results through one or two functions, and print the input when a row fails.
 * Text outside ASCII is spelled as bytes, so the expectations do not depend on the source
 * encoding. Some literals are split, as in `"a\xFF" "b"`, because a hex escape would otherwise
 * swallow the hex digit that follows.
 */
#include "kiv/base/text.hpp"

#include <gtest/gtest.h>

#include "kiv/base/log.hpp"

namespace kiv::text {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // 0x00 and 0x10 show that a byte takes two digits, leading or trailing zeros included.
  const std::vector<std::uint8_t> bytes = {0x00, 0xAB, 0xFF, 0x10};
  EXPECT_EQ(to_hex(bytes), "00abff10");
  EXPECT_EQ(from_hex("00ABff10"), bytes);
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
}

TEST(Hex, ErrorPrecedence) {
  struct Case {
    std::string_view text;
    std::size_t out_size;
    HexErrorKind kind;
    std::size_t index;
  };
  // A buffer of 2 bytes needs 4 digits. The index is the offset of the bad character, as in "000 "
  // where the blank at 3 is refused; for the two length errors it is 0.
  const Case cases[] = {
      {"abc", 2, HexErrorKind::odd_length, 0},       // odd before bad char or size
      {"zzz", 2, HexErrorKind::odd_length, 0},
      {"zz", 2, HexErrorKind::wrong_length, 0},      // size before bad char
      {"0g00", 2, HexErrorKind::invalid_character, 1},
      {"000 ", 2, HexErrorKind::invalid_character, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(c.out_size);
    auto r = from_hex_into(c.text, out);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().index, c.index) << c.text;
  }
  // The length is even, so the check reaches the characters: a "0x" prefix is not skipped.
  EXPECT_EQ(from_hex("0x").error().kind, HexErrorKind::invalid_character);
}

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // The number of replacements follows the longest valid start of a sequence. E6 BC could still
  // become a character, so the pair gives one replacement; A0 may not follow ED, so each of the
  // three surrogate bytes gives its own. Decoding resumes at the byte that broke the sequence,
  // which is why the "A" survives.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xE6\xBC\xA2\xE5\xAD\x97", true, "\xE6\xBC\xA2\xE5\xAD\x97"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},                  // overlong: each byte replaced
      {"\xED\xA0\x80", false, r + r + r},          // surrogate
      {"\xE6\xBC", false, r},                      // truncated: one replacement
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xE6\xBC" "A", false, r + "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(DebugQuote, StringsAndCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case strings[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"it's", "\"it's\""},
      {std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
      {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},  // combining acute accent
      {"\xE2\x80\x8B", "\"\\u{200b}\""},
      {"\xE6\xBC\xA2", "\"\xE6\xBC\xA2\""},
  };
  for (const auto& c : strings) EXPECT_EQ(debug_quote(c.in), c.want) << c.in;

  EXPECT_EQ(debug_quote_char(U':'), "':'");
  // The quote that needs escaping is the one that delimits the form: `'` here and `"` in
  // `debug_quote`, while the other stays bare.
  EXPECT_EQ(debug_quote_char(U'\''), "'\\''");
  EXPECT_EQ(debug_quote_char(U'"'), "'\"'");
  EXPECT_EQ(debug_quote_char(U'\\'), "'\\\\'");
  EXPECT_EQ(debug_quote_char(U'\0'), "'\\0'");
  EXPECT_EQ(debug_quote_char(U'\x1b'), "'\\u{1b}'");
  EXPECT_EQ(debug_quote_char(U'\uFF76'), "'\xEF\xBD\xB6'");
}

TEST(Log, LineIsTagColonText) {
  ::testing::internal::CaptureStderr();
  // The line break inside the format comes out as a blank, so one call gives one line in the log,
  // ended by the newline that `linef` adds.
  log::linef("STORE_CORRUPT", "{} and\n{}", "a", 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "STORE_CORRUPT: a and 2\n");
}

}  // namespace
}  // namespace kiv::text

namespace kiv::text {
namespace {

TEST(Trim, UnicodeWhitespaceAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  // The invalid rows are near misses: decoded carelessly, C0 89 would give 0x09, a tab, and E3 80
  // is the ideographic space without its last byte. In "a\x80 " the blank goes and the stray byte
  // before it stays.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  41 \n", "41"},
      {"\xE3\x80\x80" "abc" "\xC2\xA0", "abc"},   // ideographic space, no-break space
      {"\xC2\x85" "a b" "\xE2\x80\xA8", "a b"},    // NEL, line separator; inner blank kept
      {"\xE6\xBC\xA2", "\xE6\xBC\xA2"},            // a letter is never trimmed
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},          // zero-width space is not white space
      // Invalid or cut-off sequences are not white space, even where their
      // bits would spell a blank; trimming stops at them.
      {"\xE0\x89", "\xE0\x89"},
      {" \xE3\x80", "\xE3\x80"},
      {"\xC0\x89x", "\xC0\x89x"},
      {"a\x80 ", "a\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.want) << c.in;
}

TEST(Trim, UnicodeWhitespaceAtTheEndOnly) {
  struct Case {
    std::string in, want;
  };
  // The third and fourth rows have white space on both sides and lose only the part at the end.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  kept\n\n", "  kept"},                  // leading white space stays
      {"\xE3\x80\x80" "abc" "\xC2\xA0", "\xE3\x80\x80" "abc"},
      {"a\x80 ", "a\x80"},                        // stops at an invalid byte
      {"\xE3\x80", "\xE3\x80"},                   // a cut-off sequence is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace_end(c.in), c.want) << c.in;
}

TEST(Utf8, NextCodePointStepsOverSequencesAndInvalidSubparts) {
  // "a", U+00B5, U+3000, a lone continuation byte, a truncated 3-byte
  // sequence (one maximal subpart), U+1F600.
  const std::string s = "a\xC2\xB5\xE3\x80\x80\x80\xE3\x80" "\xF0\x9F\x98\x80";
  // The second number is the position after the step, not the length of the sequence: U+00B5 takes
  // 2 bytes from 1 to 3, U+3000 takes 3 more to 6, and the cut-off pair is passed in one step from
  // 7 to 9.
  const std::pair<char32_t, std::size_t> want[] = {
      {U'a', 1}, {0xB5, 3}, {0x3000, 6}, {0xFFFD, 7}, {0xFFFD, 9}, {0x1F600, 13}};
  std::size_t pos = 0;
  for (const auto& [cp, end] : want) {
    // Stops the test before a call at the end of the string, should an earlier step have gone too
    // far.
    ASSERT_LT(pos, s.size());
    EXPECT_EQ(next_code_point(s, pos), cp);
    EXPECT_EQ(pos, end);
  }
  EXPECT_EQ(pos, s.size());
}

TEST(CompactDuration, PicksTheUnitAndKeepsOnlySignificantFractionDigits) {
  using namespace std::chrono;
  struct Case {
    nanoseconds in;
    std::string want;
  };
  // The unit is the largest in which the amount is at least 1, with seconds as the top, so two
  // minutes read "120s". Nothing is rounded: 999999999ns stays "999.999999ms". The smallest value
  // has a magnitude one above the largest signed 64-bit number, so negating it as such would
  // overflow.
  const Case cases[] = {
      {0ns, "0ns"},
      {7ns, "7ns"},
      {999ns, "999ns"},
      {2us, "2\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {100ms, "100ms"},
      {1ms + 1ns, "1.000001ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {30s, "30s"},
      {1500ms, "1.5s"},
      {1250ms, "1.25s"},
      {1s + 1ns, "1.000000001s"},
      {2min, "120s"},
      {-1500ms, "-1.5s"},
      {nanoseconds::min(), "-9223372036.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_duration(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace kiv::text

TEST(ParseDecimalU64, OptionalPlusThenDigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // The largest u64 is accepted and one more gives nothing instead of wrapping to 0. At most one
  // plus is taken, it needs a digit after it, and blanks are not trimmed.
  const Case cases[] = {
      {"0", 0},       {"+0", 0},      {"42", 42},          {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},  {"+", std::nullopt},  {"-1", std::nullopt}, {"+-1", std::nullopt},
      {"++1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1e3", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv::text::parse_decimal_u64(c.text), c.value) << c.text;
}
