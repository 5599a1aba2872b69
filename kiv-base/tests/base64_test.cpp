#include "kiv/base/base64.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/crypto.hpp"

namespace kiv::base64 {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  std::string text;
  std::optional<std::string> bytes;  // expected bytes, or nothing for an error
  std::string error;                 // the error's message when it fails
};

TEST(Base64, DecodeAcceptsOnlyTheCanonicalPaddedForm) {
  const DecodeCase cases[] = {
      {"aGVsbG8=", "hello", ""},
      {"", "", ""},
      {"AA==", "\0"s, ""},
      {"AAA=", "\0\0"s, ""},
      {"/w==", "\xff", ""},
      {"+/8=", "\xfb\xff", ""},
      {"aGVsbG8h", "hello!", ""},
      // The four messages.
      {"aGVsbG8", std::nullopt, "Invalid padding"},
      {"aGVsbG8=\n", std::nullopt, "Invalid symbol 10, offset 8."},
      {"aGVsbG9=", std::nullopt, "Invalid last symbol 57, offset 6."},
      {"aGVsb", std::nullopt, "Invalid input length: 5"},
      // More of the same rules.
      {"aGVsbG8==", std::nullopt, "Invalid padding"},
      {"aGVsbA===", std::nullopt, "Invalid padding"},
      {"aGVsbG8=a", std::nullopt, "Invalid symbol 61, offset 7."},
      {"aGVsbG8hx", std::nullopt, "Invalid input length: 9"},
      {"====", std::nullopt, "Invalid padding"},
      {"aGVs\nbG8=", std::nullopt, "Invalid symbol 10, offset 4."},
      {"aGVs bG8=", std::nullopt, "Invalid symbol 32, offset 4."},
      {"aG=sbG8=", std::nullopt, "Invalid symbol 61, offset 2."},
      {"aGVsbG8=aGVs", std::nullopt, "Invalid symbol 61, offset 7."},
      {"aGVsbG-=", std::nullopt, "Invalid symbol 45, offset 6."},  // URL-safe alphabet is not ours
      {"aGVsbG_=", std::nullopt, "Invalid symbol 95, offset 6."},
      {"aGVsbB==", std::nullopt, "Invalid last symbol 66, offset 5."},
      {"aGVsbA==", "hel\x6c"s, ""},
      {"\xc3\xa9" "AAA", std::nullopt, "Invalid symbol 195, offset 0."},
  };
  for (const auto& c : cases) {
    auto got = decode_b64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " decoded";
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  const std::string binary = "\x1b[6n binary\0\xff bytes"s;
  ASSERT_EQ(binary.size(), 19u);
  EXPECT_EQ(decode_b64(encode_b64(binary)), binary);

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Every length modulo three, so each padding case is met.
  for (std::size_t n = 0; n <= all.size(); n += 1) {
    const auto part = all.substr(all.size() - n);
    const auto text = encode_b64(part);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = decode_b64(text);
    ASSERT_TRUE(back) << n << ": " << back.error().message();
    EXPECT_EQ(*back, part) << n;
  }
}

TEST(Base64, AgreesWithTheLibraryOnCanonicalTexts) {
  // The library's decoder accepts what ours accepts; ours is the stricter one.
  for (const char* text : {"aGVsbG8=", "aGVsbG8h", "", "+/8=", "AA=="}) {
    auto ours = decode_b64(text);
    auto theirs = crypto::base64_decode_reference(text);
    ASSERT_TRUE(ours && theirs) << text;
    EXPECT_EQ(*ours, std::string(theirs->begin(), theirs->end())) << text;
  }
  EXPECT_FALSE(crypto::base64_decode_reference("aGVsbG8"));
}

// Random bytes of every length up to a few blocks, and a whole output chunk:
// the block path, the tails and every padding case meet the library's own
// encoder, and decode back.
TEST(Base64, LongTextsAgreeWithTheLibraryBothWays) {
  std::mt19937 rng(7);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  lengths.push_back(8192);
  lengths.push_back(65536);
  lengths.push_back(65537);
  for (const auto n : lengths) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    const auto text = encode_b64(bytes);
    EXPECT_EQ(text, crypto::base64_encode(crypto::bytes_of(bytes))) << n;
    ASSERT_EQ(text.size(), encoded_b64_size(n)) << n;

    // In place inside a larger buffer: exactly its own characters.
    std::string framed(text.size() + 2, '#');
    encode_b64_to(bytes, framed.data() + 1);
    EXPECT_EQ(framed, "#" + text + "#") << n;

    auto back = decode_b64(text);
    ASSERT_TRUE(back) << n << ": " << back.error().message();
    EXPECT_EQ(*back, bytes) << n;
  }
}

// A fault anywhere in a long text is found and named as in a short one,
// whether it falls in a block or in the tail.
TEST(Base64, AFaultAnywhereInALongTextIsNamedAtItsOffset) {
  const std::string text = encode_b64(std::string(201, '\x5a'));  // 268 characters, no padding
  ASSERT_EQ(text.size(), 268u);
  const unsigned char faults[] = {'=', '\n', ' ', '-', '_', '.', 0, 0x80, 0xff, '@', '[', '`', '{', ':'};
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const unsigned char fault : faults) {
      // A "=" in the last place is padding, not a fault of its own.
      if (fault == '=' && at == text.size() - 1) continue;
      std::string bad = text;
      bad[at] = static_cast<char>(fault);
      auto got = decode_b64(bad);
      ASSERT_FALSE(got) << at << " " << int{fault};
      // A "=" followed by symbols is reported as the "=" itself.
      EXPECT_EQ(got.error().message(), fmt::format("Invalid symbol {}, offset {}.", fault, at)) << at << " " << int{fault};
    }
  }
}

// Which characters may stand in a base64 text, wherever they stand.
TEST(Base64, OnlyAlphabetAndPaddingCountAsBase64Characters) {
  const std::string text = encode_b64(std::string(100, '\x33')) + "==";  // 138 characters
  EXPECT_TRUE(only_b64_characters(text));
  EXPECT_TRUE(only_b64_characters(""));
  for (const std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{64}, text.size() - 1}) {
    for (int c = 0; c < 256; ++c) {
      std::string changed = text;
      changed[at] = static_cast<char>(c);
      const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '/' || c == '=';
      EXPECT_EQ(only_b64_characters(changed), allowed) << at << " " << c;
    }
  }
}

}  // namespace
}  // namespace kiv::base64
