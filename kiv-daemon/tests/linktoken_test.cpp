/*
 * Follows a link token from its text to a verified link. The text is hashed into a key, the key
 * signs a frame, and the MAC goes in front of the frame as one stamped text. Fixed vectors pin the
 * hash and the MAC, and the refusal tables change one thing at a time against them. The later
 * tests park a token in a file inside an instance's folder, which has to exist first, and ask
 * verify_link whether a presented token matches it.
 */
#include "kiv/daemon/shell/linktoken.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/text.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::daemon::shell {
namespace {

using kiv::testing::TempDir;

// Worked out with Python's hashlib and hmac, so the code is not its own judge.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kTokenKeyHex =
    "3eb1bd439947eb762998e566ccc2e099c791118b2f40579cc4f7da2b5061b7f9";
constexpr std::string_view kFrame = "cmd: move north";
// The last digit is 6, and a case below swaps it for 7 to get a wrong MAC.
constexpr std::string_view kFrameMacHex =
    "bc153c07a68f9833b9cc8e12c18aa8291e050f47d884c4102226a897bed15f46";
// Same length and alphabet as kToken, so a refusal comes from the value and not from the shape.
constexpr std::string_view kOtherToken = "fedcba9876543210fedcba9876543210";

// An empty text passes too, so callers check the length as well.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(LinkKey, IsSha256OfTheTokenTextAndSeparatesTokens) {
  EXPECT_EQ(text::to_hex(link_key(kToken)), kTokenKeyHex);
  EXPECT_EQ(link_key(kToken), link_key(std::string(kToken)));
  EXPECT_NE(link_key(kToken), link_key(kOtherToken));
  // The text, not the bytes it encodes: case and blanks make another key.
  EXPECT_NE(link_key(kToken), link_key(upper(std::string(kToken))));
  // A reader of the token file therefore has to drop line ends before a key is derived, as
  // parked_link_token does.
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
    // Owned, because several cases build the text from temporaries that are gone when the table is
    // walked.
    std::string mac;
    bool expected;
  };
  // The full MAC is 64 digits for 32 bytes. The 62 and 66 digit cases are a correct prefix and a
  // correct MAC with one byte more, so a compare over the shorter length would accept them. The
  // "g0" and NUL cases keep the length at 64, so only the content can refuse them.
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
  for (std::string_view frame : {kFrame, std::string_view(), std::string_view("x y  z ")}) {
    const auto stamped = stamp_frame(key, frame);
    // ASSERT, because the lines below index by this length. The last frame has seven characters,
    // which gives 64 + 1 + 7 = 72; the empty frame gives 65, so the space stays even with nothing
    // after it.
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
  EXPECT_EQ(got->data(), stamped.data() + kFrameMacLength + 1);  // a view of the stamped text

  struct Case {
    const char* what;
    LinkKey key;
    std::string stamped;
  };
  // The closing '>' becomes '!' while the MAC in front stays that of the old frame.
  std::string changed = stamped;
  changed.back() = '!';
  // With the space taken out, the frame's '<' stands where the separator belongs. With a second
  // space the MAC is well formed, but the frame now begins with a blank that was not signed.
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
  EXPECT_NE(a, b);
}

TEST(ParkedLinkToken, ParksTheExactTokenPrivately) {
  TempDir dir;
  const auto file = dir.path() / kLinkTokenFile;
  ASSERT_TRUE(park_link_token(dir.path(), kToken).has_value());
  EXPECT_EQ(platform::read_file(file).value(), kToken);  // no line end
  EXPECT_EQ(platform::file_mode(file).value() & 0777, 0600u);
  EXPECT_EQ(parked_link_token(dir.path()), std::string(kToken));

  // A new launch replaces the token; a file left readable by others is made
  // private again.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // A mode given when opening a file counts only if the file is created, so overwriting alone
  // would leave 0644.
  ASSERT_TRUE(park_link_token(dir.path(), kOtherToken).has_value());
  EXPECT_EQ(platform::read_file(file).value(), kOtherToken);
  EXPECT_EQ(platform::file_mode(file).value() & 0777, 0600u);
}

TEST(ParkedLinkToken, RefusesToWriteThroughALink) {
  TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere";
  write_text(elsewhere, "keep");
  // The link has the token file's own name, so a write that followed it would replace "keep" with
  // the token.
  std::filesystem::create_symlink(elsewhere, dir.path() / kLinkTokenFile);
  EXPECT_FALSE(park_link_token(dir.path(), kToken).has_value());
  EXPECT_EQ(platform::read_file(elsewhere).value(), "keep");
}

TEST(ParkedLinkToken, TrimsAndReadsBlankOrMissingAsNone) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"exact", std::string(kToken), std::string(kToken)},
      {"line end", std::string(kToken) + "\r\n", std::string(kToken)},
      {"blanks around", " \t" + std::string(kToken) + " \n", std::string(kToken)},
      {"any text is taken as it is", "not-a-token", "not-a-token"},
      {"white space only", " \n\t ", std::nullopt},
      {"empty", "", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new directory per case, so that "missing" does not find the file of an earlier case.
    TempDir dir;
    if (c.content) write_text(dir.path() / kLinkTokenFile, *c.content);
    EXPECT_EQ(parked_link_token(dir.path()), c.expected) << c.what;
  }
  TempDir unreadable;
  // A directory under the file's name makes the read fail whatever rights the test runs with, even
  // as root.
  std::filesystem::create_directory(unreadable.path() / kLinkTokenFile);
  EXPECT_EQ(parked_link_token(unreadable.path()), std::nullopt);
}

TEST(VerifyLink, HoldsOnlyForTheTokenParkedForThatInstance) {
  TempDir zezava;
  const auto folder = store::shell_path(zezava.path(), "gw", "rover-0");
  std::filesystem::create_directories(folder);
  // This folder and the next exist but hold no token, so the refusals for them show that kToken
  // counts only where it was parked.
  std::filesystem::create_directories(store::shell_path(zezava.path(), "gw", "rover-1"));
  std::filesystem::create_directories(store::shell_path(zezava.path(), "other", "rover-0"));
  ASSERT_TRUE(park_link_token(folder, kToken).has_value());

  EXPECT_TRUE(verify_link(zezava.path(), "gw", "rover-0", kToken));
  EXPECT_FALSE(verify_link(zezava.path(), "gw", "rover-0", ""));
  EXPECT_FALSE(verify_link(zezava.path(), "gw", "rover-0", kOtherToken));
  EXPECT_FALSE(verify_link(zezava.path(), "gw", "rover-0", upper(std::string(kToken))));
  EXPECT_FALSE(verify_link(zezava.path(), "gw", "rover-1", kToken));
  EXPECT_FALSE(verify_link(zezava.path(), "other", "rover-0", kToken));

  // Ids from outside never lead out of the owner's shells folder.
  const auto stray = zezava.path() / "gw" / "shells";
  // With a matching token in the shells folder itself, an instance id of "." or "../shells" joined
  // to the path as it stands would find it. The refusals below therefore come from the ids and not
  // from a missing file.
  ASSERT_TRUE(park_link_token(stray, kToken).has_value());
  EXPECT_FALSE(verify_link(zezava.path(), "gw", ".", kToken));
  EXPECT_FALSE(verify_link(zezava.path(), "gw/shells/rover-0/..", "rover-0", kToken));
  EXPECT_FALSE(verify_link(zezava.path(), "gw", "../shells", kToken));

  // After close removes the token nothing verifies.
  ASSERT_TRUE(platform::remove_file(folder / kLinkTokenFile).has_value());
  // The same call held above, so the answer follows the file as it is now and not an earlier read.
  EXPECT_FALSE(verify_link(zezava.path(), "gw", "rover-0", kToken));
}

TEST(VerifyLink, TwoLaunchesParkTwoTokens) {
  TempDir zezava;
  std::vector<std::string> tokens;
  for (const char* instance : {"rover-0", "rover-1"}) {
    const auto folder = store::shell_path(zezava.path(), "gw", instance);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(park_link_token(folder, mint_link_token()).has_value());
    tokens.push_back(parked_link_token(folder).value());
    EXPECT_EQ(tokens.back().size(), kLinkTokenLength);
    EXPECT_TRUE(verify_link(zezava.path(), "gw", instance, tokens.back()));
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(LinkTokenEnv, NamesTheVariableAndTheToken) {
  EXPECT_EQ(link_token_env(kToken), (std::pair<std::string, std::string>{"KIV_LINK_TOKEN", std::string(kToken)}));
}

}  // namespace
}  // namespace kiv::daemon::shell
