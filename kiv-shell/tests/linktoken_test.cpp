/*
 * Checks how a link token is parked in an instance folder, read back and used to verify a claimed
 * link. Parking writes the token to a private file, reading trims it or reports none, and
 * verify_link compares a given token with the one parked for that owner and instance. Each test
 * works on real files in its own temporary folder, so modes, symbolic links and missing files are
 * met as they occur on disk.
 */
#include "kiv/shell/linktoken.hpp"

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

namespace kiv::shell {
namespace {

using kiv::testing::TempDir;

// Both tokens contain letters, so changing the case gives a different string, which the
// verification test relies on.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherToken = "fedcba9876543210fedcba9876543210";

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next read. Binary mode keeps line ends such as "\r\n" exactly as given.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ParkedLinkToken, ParksTheExactTokenPrivately) {
  TempDir dir;
  const auto file = dir.path() / kLinkTokenFile;
  ASSERT_TRUE(park_link_token(dir.path(), kToken).has_value());
  EXPECT_EQ(platform::read_file(file).value(), kToken);  // no line end
  // The mask drops the file type bits and leaves the permissions; 0600 lets the owner read and
  // write and gives others nothing.
  EXPECT_EQ(platform::file_mode(file).value() & 0777, 0600u);
  EXPECT_EQ(parked_link_token(dir.path()), std::string(kToken));

  // A new launch replaces the token; a file left readable by others is made
  // private again.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(park_link_token(dir.path(), kOtherToken).has_value());
  EXPECT_EQ(platform::read_file(file).value(), kOtherToken);
  EXPECT_EQ(platform::file_mode(file).value() & 0777, 0600u);
}

TEST(ParkedLinkToken, RefusesToWriteThroughALink) {
  TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere";
  write_text(elsewhere, "keep");
  std::filesystem::create_symlink(elsewhere, dir.path() / kLinkTokenFile);
  // Both halves matter: the call must report failure, and the file the link points to must keep
  // its text.
  EXPECT_FALSE(park_link_token(dir.path(), kToken).has_value());
  EXPECT_EQ(platform::read_file(elsewhere).value(), "keep");
}

TEST(ParkedLinkToken, TrimsAndReadsBlankOrMissingAsNone) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> expected;
  };
  // Only the ends are trimmed: " \t", the token and " \n" give the bare token. White space alone
  // becomes none instead of an empty string, so a blank file reads like a missing one. The content
  // is not checked for being a well-formed token.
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
    TempDir dir;
    if (c.content) write_text(dir.path() / kLinkTokenFile, *c.content);
    EXPECT_EQ(parked_link_token(dir.path()), c.expected) << c.what;
  }
  TempDir unreadable;
  // A folder in the file's place exists but cannot be read as a file, and that too has to come
  // back as none.
  std::filesystem::create_directory(unreadable.path() / kLinkTokenFile);
  EXPECT_EQ(parked_link_token(unreadable.path()), std::nullopt);
}

TEST(VerifyLink, HoldsOnlyForTheTokenParkedForThatInstance) {
  TempDir zezava;
  const auto folder = store::shell_path(zezava.path(), "gw", "rover-0");
  std::filesystem::create_directories(folder);
  // The two neighbours exist but have no token, so their refusals below do not come from a missing
  // folder.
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
  // A matching token is put in the shells folder itself, where the references "." and "../shells"
  // would lead. If ids were simply joined to the path, those would find it and verify, so the
  // refusal has to come from the id.
  ASSERT_TRUE(park_link_token(stray, kToken).has_value());
  EXPECT_FALSE(verify_link(zezava.path(), "gw", ".", kToken));
  EXPECT_FALSE(verify_link(zezava.path(), "gw/shells/rover-0/..", "rover-0", kToken));
  EXPECT_FALSE(verify_link(zezava.path(), "gw", "../shells", kToken));

  // After close removes the token nothing verifies.
  ASSERT_TRUE(platform::remove_file(folder / kLinkTokenFile).has_value());
  EXPECT_FALSE(verify_link(zezava.path(), "gw", "rover-0", kToken));
}

TEST(VerifyLink, TwoLaunchesParkTwoTokens) {
  TempDir zezava;
  std::vector<std::string> tokens;
  for (const char* instance : {"rover-0", "rover-1"}) {
    const auto folder = store::shell_path(zezava.path(), "gw", instance);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(park_link_token(folder, proto::mint_link_token()).has_value());
    // The token is read back from the folder, not kept from minting, so the check covers the whole
    // way from parking to verifying.
    tokens.push_back(parked_link_token(folder).value());
    EXPECT_EQ(tokens.back().size(), proto::kLinkTokenLength);
    EXPECT_TRUE(verify_link(zezava.path(), "gw", instance, tokens.back()));
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

}  // namespace
}  // namespace kiv::shell
