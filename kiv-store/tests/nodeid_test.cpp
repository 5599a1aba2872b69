/*
 * Checks how the node key file is created, read and parsed, both in a temporary home and at
 * explicit paths. The loading calls create a key when there is none, while the read-only calls
 * never write. On file the key is the secret as 64 hex digits, and a bad text must be reported and
 * left in place, never replaced by a new key. The tests tell a corrupt key text from an I/O
 * failure by the error, and look at the folder afterwards for leftover temporary files. The race
 * test starts two child processes and compares what they print with the key on disk.
 */
#include "kiv/store/nodeid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kiv/base/text.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"
#include "member_test_util.hpp"

namespace kiv::store {
namespace {

using member_test::files_with;
using member_test::put;
using member_test::read;

constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Builds the secret that kKeyHex must parse to: byte i has the value i, so byte 10 is written 0a
// in the text.
proto::NodeIdentity::Secret key_secret() {
  proto::NodeIdentity::Secret s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

TEST(NodeKey, FreshHomeCreatesAPrivateKeyFileOnceAndKeepsIt) {
  testing::TempHome home;
  // The read-only call has to come before the first load, since that load creates both the folder
  // and the key.
  EXPECT_FALSE(read_node_identity()) << "no key yet";
  EXPECT_FALSE(fs::exists(identity_dir())) << "the read-only load creates nothing";

  auto first = load_node_identity();
  ASSERT_TRUE(first) << first.error().message();
  const auto text = read(node_key_path());
  // Exactly 64 characters also means that a created file has no line end, although one is accepted
  // when reading.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << text;
  EXPECT_EQ(text, text::to_hex(first->secret_bytes()));
  EXPECT_EQ(*platform::file_mode(node_key_path()), kPrivateFileMode);
  EXPECT_EQ(*platform::file_mode(identity_dir()), kPrivateDirMode);
  EXPECT_EQ(files_with(identity_dir(), ".tmp"), std::vector<fs::path>{}) << "no temporary left";

  // The second load must find the stored key. If it made a new one, the node's public key would
  // change between runs.
  auto second = load_node_identity();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->secret_bytes(), first->secret_bytes());
  EXPECT_EQ(second->public_key(), first->public_key());
  auto read_only = read_node_identity();
  ASSERT_TRUE(read_only);
  EXPECT_EQ(read_only->public_key(), first->public_key());
  EXPECT_EQ(read(node_key_path()), text) << "loading never rewrites the key";
}

TEST(NodeKey, KeyTextsOnFile) {
  const std::string upper = [] {
    std::string s(kKeyHex);
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return s;
  }();
  const std::string hex(kKeyHex);
  struct Case {
    const char* name;
    std::string content;
    bool valid;
  };
  // Blanks around the digits are dropped, including Unicode ones, but nothing inside them is. The
  // "blank inside" text has 30 + 1 + 33 = 64 characters, and the non-ASCII one has 62 + 2 = 64
  // bytes, so a check of the length alone would let both through.
  const Case cases[] = {
      {"lower case", hex, true},
      {"upper case", upper, true},
      {"line end", hex + "\n", true},
      {"CRLF", hex + "\r\n", true},
      {"surrounded by blanks", "  \t" + hex + " \n", true},
      {"no-break space around", "\u00a0" + hex + "\u3000", true},
      {"63 characters", hex.substr(0, 63), false},
      {"65 characters", hex + "0", false},
      {"non-hex pair", hex.substr(0, 62) + "zz", false},
      {"blank inside", hex.substr(0, 30) + " " + hex.substr(31), false},
      {"non-ASCII character (64 bytes)", hex.substr(0, 62) + "\u00e9", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "identity" / "node.key";
    put(path, c.content);
    // Runs before the read-only call on purpose: had it replaced a corrupt key with a new one, the
    // read-only call would succeed and the test would fail.
    auto loaded = load_or_create_identity_at(path);
    auto read_only = read_node_identity_at(path);
    if (c.valid) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(loaded->secret_bytes(), key_secret());
      EXPECT_EQ(loaded->public_key(), proto::NodeIdentity::from_secret(key_secret()).public_key());
      ASSERT_TRUE(read_only);
      EXPECT_EQ(read_only->public_key(), loaded->public_key());
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), NodeKeyError::corrupt());
      EXPECT_EQ(loaded.error().message(), "node key file is corrupt");
      EXPECT_FALSE(read_only);
    }
    EXPECT_EQ(read(path), c.content) << "a key file is never rewritten";
  }
}

// The parser itself trims nothing. Dropping blanks is left to the caller that reads the file, so a
// text with a line end fails here although the same text on file loads.
TEST(NodeKey, ParseNodeKeyTakesOnlyExactHex) {
  EXPECT_EQ(parse_node_key(kKeyHex), key_secret());
  EXPECT_FALSE(parse_node_key(std::string(kKeyHex) + "\n")) << "the text is already trimmed";
  EXPECT_FALSE(parse_node_key(""));
  // 64 bytes, but one character is two bytes of UTF-8.
  EXPECT_FALSE(parse_node_key(std::string(kKeyHex.substr(0, 61)) + "\u00e9" + "0"));
}

TEST(NodeKey, ReadFailuresOtherThanMissingAreIoAndWriteNothing) {
  testing::TempDir dir;
  // Not UTF-8.
  const auto bad_utf8 = dir.path() / "a" / "node.key";
  // 63 digits plus one byte make the right length, so only the encoding is wrong. Such a file is
  // an Io error, while valid UTF-8 that is not hex counts as corrupt.
  put(bad_utf8, std::string(kKeyHex.substr(0, 63)) + "\xff");
  auto r = load_or_create_identity_at(bad_utf8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NodeKeyError::Kind::Io);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_FALSE(read_node_identity_at(bad_utf8));
  // A folder where the key file should be.
  const auto folder = dir.path() / "b" / "node.key";
  // The path exists but holds no readable file. It must not be taken for a missing key, which
  // would lead to creating one.
  fs::create_directories(folder);
  r = load_or_create_identity_at(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NodeKeyError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(folder));
  // The folder cannot be created: a file stands in the chain.
  put(dir.path() / "c", "file");
  r = load_or_create_identity_at(dir.path() / "c" / "identity" / "node.key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NodeKeyError::Kind::Io);
}

// Two processes creating the key at the same moment must end with one key:
// the one on disk.
// Each attempt used to write a randomly named `node.key.tmp-<hex>`, so
// attempts killed midway left copies of whole keys behind. There is one
// temporary name now, and an attempt replaces what an earlier one left there.
TEST(NodeKey, AnAttemptCutShortLeavesOneCopyThatTheNextAttemptReplaces) {
  testing::TempHome home;
  fs::create_directories(identity_dir());
  const auto leftover = identity_dir() / "node.key.tmp";
  // The leftover is a complete and valid key, so an attempt that adopted it instead of making its
  // own would load without any error. Only the comparison of the texts below reveals that.
  put(leftover, std::string(kKeyHex));  // a whole key text, never linked
  auto created = load_node_identity();
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_NE(read(node_key_path()), kKeyHex) << "the leftover is never taken for the key";
  // The search matches any name containing "node.key", so the temporary file would be listed too.
  // Exactly one entry means that it is gone.
  EXPECT_EQ(files_with(identity_dir(), "node.key"), std::vector<fs::path>{node_key_path()})
      << "no temporary and no lock file left";
}

TEST(NodeKey, TwoProcessesRacingToCreateGetTheSameKey) {
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Each round needs a new folder. With an old one the key and the go file would already exist,
    // so nothing would be raced, and the children append to their output files, so the old lines
    // would still be there.
    testing::TempDir dir;
    const auto key = dir.path() / "identity" / "node.key";
    EXPECT_TRUE(member_test::race_two_children("key", key, 1, dir.path()));
    const auto first = read(dir.path() / "a.out"), second = read(dir.path() / "b.out");
    // The public key as 64 hex digits plus the line end.
    ASSERT_EQ(first.size(), 65u) << first;
    EXPECT_EQ(first, second);
    // Two equal outputs are not enough: the child that lost the race must return the key that
    // reached the disk, not the one it generated itself.
    auto on_disk = read_node_identity_at(key);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(proto::public_key_hex(on_disk->public_key()) + "\n", first);
    EXPECT_EQ(files_with(key.parent_path(), "node.key"), std::vector<fs::path>{key})
        << "no temporary and no lock file left";
  }
}

}  // namespace
}  // namespace kiv::store
