/*
 * Follows a link token through its whole use: the token text is hashed to a key, the key
 * authenticates a frame, and the MAC travels in front of the frame, separated by one space. Fixed
 * digests pin the key and the MAC, and the later tests build on them by changing one input at a
 * time. Verification is expected to give back the frame exactly, or nothing. Minting and the
 * environment pair are checked on their own.
 */
#include "kiv/proto/linktoken.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "kiv/base/text.hpp"

namespace kiv::proto {
namespace {

// Worked out with Python's hashlib and hmac, so the code is not its own judge.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kTokenKeyHex =
    "3eb1bd439947eb762998e566ccc2e099c791118b2f40579cc4f7da2b5061b7f9";
constexpr std::string_view kFrame = "cmd: move north";
constexpr std::string_view kFrameMacHex =
    "bc153c07a68f9833b9cc8e12c18aa8291e050f47d884c4102226a897bed15f46";
// Same length and alphabet as the first token, so a refusal under its key comes from the key
// alone.
constexpr std::string_view kOtherToken = "fedcba9876543210fedcba9876543210";

// True for an empty text, so callers check the length separately.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string upper(std::string s) {
  // The cast matters because toupper is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(LinkKey, IsSha256OfTheTokenTextAndSeparatesTokens) {
  EXPECT_EQ(text::to_hex(link_key(kToken)), kTokenKeyHex);
  // A view and a string with the same characters must give the same key.
  EXPECT_EQ(link_key(kToken), link_key(std::string(kToken)));
  EXPECT_NE(link_key(kToken), link_key(kOtherToken));
  // The text, not the bytes it encodes: case and blanks make another key.
  EXPECT_NE(link_key(kToken), link_key(upper(std::string(kToken))));
  EXPECT_NE(link_key(kToken), link_key(std::string(kToken) + "\n"));
}

TEST(FrameMac, IsLowerHexHmacOfTheFrame) {
  EXPECT_EQ(frame_mac(link_key(kToken), kFrame), kFrameMacHex);
}

TEST(FrameMac, VerifiesOnlyTheFramesOwnMacUnderItsKey) {
  const auto key = link_key(kToken);
  const std::string mac(kFrameMacHex);
  struct Case {
    const char* what;
    LinkKey key;
    std::string_view frame;
    std::string mac;
    bool expected;
  };
  // Most rows break one thing only. The non-hex and NUL rows swap two characters for two and stay
  // at 64, so length cannot explain their refusal. The changed digit is the last one, 6 to 7,
  // which a comparison that stops early would miss.
  const std::vector<Case> cases = {
      {"same frame and key", key, kFrame, mac, true},
      {"upper-case MAC", key, kFrame, upper(mac), true},
      {"one byte of the frame changed", key, "cmd: move south", mac, false},
      {"key of another token", link_key(kOtherToken), kFrame, mac, false},
      {"not hex", key, kFrame, "zz", false},
      {"empty", key, kFrame, "", false},
      {"62 hex characters", key, kFrame, mac.substr(0, 62), false},
      {"66 hex characters", key, kFrame, mac + "00", false},
      {"odd length", key, kFrame, mac.substr(0, 63), false},
      {"odd length past 64", key, kFrame, mac + "0", false},
      {"non-hex pair inside", key, kFrame, mac.substr(0, 30) + "g0" + mac.substr(32), false},
      {"one digit of the MAC changed", key, kFrame, mac.substr(0, 63) + "7", false},
      {"NUL inside", key, kFrame, mac.substr(0, 10) + std::string(2, '\0') + mac.substr(12), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_frame_mac(c.key, c.frame, c.mac), c.expected) << c.what;
  }
}

TEST(StampedFrame, IsMacSpaceFrame) {
  const auto key = link_key(kToken);
  // The empty frame still gets its separator, making 65 characters; the seven-character frame
  // gives 72 and keeps its double and trailing spaces.
  for (std::string_view frame : {kFrame, std::string_view(), std::string_view("x y  z ")}) {
    const auto stamped = stamp_frame(key, frame);
    // Stops before the indexing below, which needs at least the MAC and the space to be present.
    ASSERT_EQ(stamped.size(), kFrameMacLength + 1 + frame.size());
    EXPECT_TRUE(is_lower_hex(stamped.substr(0, kFrameMacLength)));
    EXPECT_EQ(stamped[kFrameMacLength], ' ');
    EXPECT_EQ(stamped.substr(kFrameMacLength + 1), frame);
  }
  EXPECT_EQ(stamp_frame(key, kFrame), std::string(kFrameMacHex) + " " + std::string(kFrame));
}

TEST(StampedFrame, VerifyYieldsTheWholeFrameOrNothing) {
  const auto key = link_key(kToken);
  const std::string frame = R"(<EVENT type="shell_text" from="a1">go  north </EVENT>)";
  const auto stamped = stamp_frame(key, frame);

  auto got = verify_stamped_frame(key, stamped);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, frame);  // spaces in the frame included
  // The result points into `stamped`, so that string must stay alive and unchanged while the view
  // is used; the altered text below is therefore a copy.
  EXPECT_EQ(got->data(), stamped.data() + kFrameMacLength + 1);  // a view of the stamped text

  struct Case {
    const char* what;
    LinkKey key;
    std::string stamped;
  };
  std::string changed = stamped;
  changed.back() = '!';
  // The frame holds spaces itself, so without the separator a space is still found, only too late
  // for the text before it to be a MAC. With two spaces, the second one counts as part of the
  // frame, which the MAC does not cover.
  const std::vector<Case> refused = {
      {"another token's key", link_key(kOtherToken), stamped},
      {"frame changed", key, changed},
      {"no space", key, stamped.substr(0, kFrameMacLength) + stamped.substr(kFrameMacLength + 1)},
      {"leading space (empty MAC)", key, " " + frame},
      {"two spaces after the MAC", key, stamped.substr(0, kFrameMacLength + 1) + " " + frame},
      {"empty text", key, ""},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(verify_stamped_frame(c.key, c.stamped).has_value()) << c.what;
  }
}

TEST(MintLinkToken, GivesFreshLowerHexTokens) {
  const auto a = mint_link_token();
  const auto b = mint_link_token();
  EXPECT_EQ(a.size(), kLinkTokenLength);
  EXPECT_EQ(b.size(), kLinkTokenLength);
  EXPECT_TRUE(is_lower_hex(a));
  EXPECT_TRUE(is_lower_hex(b));
  // Compares two random values, so it relies on a repeat being negligibly unlikely.
  EXPECT_NE(a, b);
}

TEST(LinkTokenEnv, NamesTheVariableAndTheToken) {
  // The token must come through unchanged, since even a change of case would lead to another key.
  EXPECT_EQ(link_token_env(kToken), (std::pair<std::string, std::string>{"KIV_LINK_TOKEN", std::string(kToken)}));
}

}  // namespace
}  // namespace kiv::proto
