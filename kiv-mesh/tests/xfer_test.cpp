// The receiving side of a file transfer, without a network: where a pushed
// path may land, and what a transfer's state writes and commits.
#include "kiv/mesh/xfer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "kiv/platform/fs.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::mesh {
namespace {

using kiv::testing::read_file;
using kiv::testing::write_file;

// Digests here are computed from text, so a test gets a matching or a mismatching digest simply by
// choosing which string it declares.
crypto::Digest32 sha(std::string_view bytes) { return crypto::sha256(crypto::bytes_of(bytes)); }

TEST(ResolveUnder, PlainNamesLandBelowTheRoot) {
  const fs::path root = "root";
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // Both slashes separate names, while empty and "." segments vanish, so "a//b/./c/" yields a, b,
  // c. "ab:c" passes because two characters precede the colon; the one-letter form "c:notes.txt"
  // is refused in the next test.
  const std::vector<Case> cases = {
      {"a.txt", {"a.txt"}},
      {"sub/dir/b.bin", {"sub", "dir", "b.bin"}},
      {"./c.txt", {"c.txt"}},
      {"sub\\d.txt", {"sub", "d.txt"}},
      {"a//b/./c/", {"a", "b", "c"}},
      {"ab:c", {"ab:c"}},
  };
  for (const auto& c : cases) {
    auto got = resolve_under(root, c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(got->names, c.names) << c.text;
  }
  // Dereferenced unchecked: the loop has already resolved this same text, and a failed ASSERT
  // there leaves the test.
  EXPECT_EQ(resolve_under(root, "sub/dir/b.bin")->path(), root / "sub" / "dir" / "b.bin");
}

TEST(ResolveUnder, AnythingElseIsRefusedWithItsText) {
  // A ".." is refused wherever it stands, even in "sub/.." which would not climb above the root.
  // "//" counts as rooted rather than empty, unlike "./.", whose segments all drop out. Messages
  // quote the text with backslashes and quotes escaped, so the two characters \x appear as \\x.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../escape.txt", R"(refused path "../escape.txt": must be root-relative)"},
      {"sub/../../escape.txt", R"(refused path "sub/../../escape.txt": must be root-relative)"},
      {"sub/..", R"(refused path "sub/..": must be root-relative)"},
      {"/x", R"(refused path "/x": must be root-relative)"},
      {"\\x", R"(refused path "\\x": must be root-relative)"},
      {"C:\\Windows\\system32", R"(refused path "C:\\Windows\\system32": must be root-relative)"},
      {"c:notes.txt", R"(refused path "c:notes.txt": must be root-relative)"},
      {"\\\\srv\\share\\x", R"(refused path "\\\\srv\\share\\x": must be root-relative)"},
      {"//?/c:/x", R"(refused path "//?/c:/x": must be root-relative)"},
      {"a\"b/../c", R"(refused path "a\"b/../c": must be root-relative)"},
      {"", "refused empty path"},
      {".", "refused empty path"},
      {"./.", "refused empty path"},
      {"//", R"(refused path "//": must be root-relative)"},
  };
  for (const auto& [text, message] : cases) {
    auto got = resolve_under("root", text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), message) << text;
  }
}

TEST(PartPath, TheIdIsSanitisedPerCharacter) {
  EXPECT_EQ(part_path("root/got.bin", "n:1"), fs::path("root/got.bin.n_1.part"));
  EXPECT_EQ(part_path("root/got.bin", "A-z_09"), fs::path("root/got.bin.A-z_09.part"));
  // Replacement goes by code point, not by byte: these three characters take nine bytes in UTF-8
  // and become three underscores.
  EXPECT_EQ(part_path("root/got.bin", "\u65e5\u672c\u8a9e"), fs::path("root/got.bin.___.part"));
  // The slash and the dot are replaced too, so an id cannot add a folder level to the part file's
  // path.
  EXPECT_EQ(part_path("root/got.bin", "\u00e9/."), fs::path("root/got.bin.___.part"));
}

class RecvStateTest : public ::testing::Test {
 protected:
  RecvStateTest() { fs::create_directories(root()); }
  // One level below the temporary folder, so that a test can put a sibling folder outside the
  // root.
  fs::path root() const { return dir.path() / "root"; }
  // Only for paths that `resolve_under` accepts, since the result is dereferenced without a check.
  Confined at(std::string_view path) const { return *resolve_under(root(), path); }
  // `content` supplies only the declared digest; nothing of it is written. Tests send their chunks
  // separately and can make them disagree with it.
  RecvState open(std::string_view id, std::string_view path, std::uint64_t total, std::string_view content) {
    auto state = RecvState::open(id, path, at(path), total, sha(content));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(state) << state.error().message;
    return std::move(*state);
  }

  // Constructed before the fixture's constructor body runs, which already needs it through
  // `root()`, and destroyed after the states local to a test body.
  kiv::testing::TempDir dir;
};

TEST_F(RecvStateTest, ChunksInAnyOrderCommitOnceAndEveryStepRepeats) {
  auto state = open("n:1", "got.bin", 8, "abcdefgh");
  EXPECT_EQ(state.temp_path(), root() / "got.bin.n_1.part");
  ASSERT_TRUE(state.chunk(0, "abcd"));
  ASSERT_TRUE(state.chunk(4, "efgh"));
  ASSERT_TRUE(state.chunk(0, "abcd"));
  // Counts covered bytes, not bytes sent: the repeated chunk makes 12 sent, yet 8 are received.
  EXPECT_EQ(state.received(), 8u);
  ASSERT_TRUE(state.commit(8));
  EXPECT_EQ(read_file(root() / "got.bin"), "abcdefgh");
  EXPECT_FALSE(fs::exists(state.temp_path()));
  EXPECT_FALSE(fs::exists(root() / "got.bin.n_1.part.cov"));
  // A second commit of the same state succeeds; a chunk after it does not.
  ASSERT_TRUE(state.commit(8));
  auto late = state.chunk(0, "abcd");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "chunk after commit");

  // A replay after the commit: an empty part file, a commit that finds the
  // final file committed, and the final file left as it was.
  const auto before = platform::file_status(root() / "got.bin").value().id;
  auto replay = open("n:1", "got.bin", 8, "abcdefgh");
  EXPECT_TRUE(fs::exists(replay.temp_path()));
  EXPECT_EQ(fs::file_size(replay.temp_path()), 0u);
  ASSERT_TRUE(replay.commit(8));
  // No chunk was sent to this state; the count comes from the commit accepting the final file.
  EXPECT_EQ(replay.received(), 8u);
  EXPECT_FALSE(fs::exists(replay.temp_path()));
  EXPECT_EQ(read_file(root() / "got.bin"), "abcdefgh");
  // Equal content could also come from a rewritten file, so the file's id is compared as well.
  EXPECT_EQ(platform::file_status(root() / "got.bin").value().id, before);

  // A replay that sends every chunk again commits the same bytes.
  auto full = open("n:1", "got.bin", 8, "abcdefgh");
  ASSERT_TRUE(full.chunk(4, "efgh"));
  ASSERT_TRUE(full.chunk(0, "abcd"));
  ASSERT_TRUE(full.commit(8));
  EXPECT_EQ(read_file(root() / "got.bin"), "abcdefgh");
}

TEST_F(RecvStateTest, AFailedCommitKeepsThePartFileForALaterAttempt) {
  auto state = open("n:1", "got.bin", 9, "abcdefghi");
  // Covers [0, 8) of 9 bytes, leaving only the byte at offset 8 missing.
  ASSERT_TRUE(state.chunk(0, "abcdefgh"));
  auto failed = state.commit(9);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "incomplete transfer n:1: temp holds neither 9 bytes nor a committed final");
  EXPECT_EQ(read_file(state.temp_path()), "abcdefgh");
  EXPECT_FALSE(fs::exists(root() / "got.bin"));
  // A failed commit ends the state just as a successful one does, so resuming takes a new `open`.
  EXPECT_EQ(state.chunk(8, "i").error().message, "chunk after commit");

  // The same push again resumes: only the missing byte is sent.
  auto resumed = open("n:1", "got.bin", 9, "abcdefghi");
  // The earlier bytes survive because id, path, total and digest are all the same as before.
  EXPECT_EQ(read_file(resumed.temp_path()), "abcdefgh");
  ASSERT_TRUE(resumed.chunk(8, "i"));
  ASSERT_TRUE(resumed.commit(9));
  EXPECT_EQ(read_file(root() / "got.bin"), "abcdefghi");
}

TEST_F(RecvStateTest, NothingIsCommittedThatDidNotArriveWhole) {
  const std::string incomplete = "incomplete transfer x: temp holds neither 8 bytes nor a committed final";
  {
    // A gap the file system fills with zeros: the digest of those zeros
    // would match, the map of what was written does not.
    const std::string zeros("abcd\0\0gh", 8);
    auto state = open("x", "gap.bin", 8, zeros);
    ASSERT_TRUE(state.chunk(0, "abcd"));
    ASSERT_TRUE(state.chunk(6, "gh"));
    // Covers [4, 5), so only offset 5 was never written. The file is already 8 bytes long and
    // reads as zero there, which leaves coverage as the only thing that can tell. The explicit
    // length keeps the string from being empty.
    ASSERT_TRUE(state.chunk(4, std::string("\0", 1)));
    EXPECT_EQ(state.commit(8).error().message, incomplete);
    EXPECT_FALSE(fs::exists(root() / "gap.bin"));
  }
  {
    // Bytes of an earlier push under the same id do not count for a push
    // of other content, even where they would make its digest.
    auto first = open("x", "stale.bin", 8, "abcdefgh");
    ASSERT_TRUE(first.chunk(0, "abcd"));
    // Saves the record of [0, 4) so that the second `open` meets it under the same id and path.
    ASSERT_TRUE(first.save_coverage());
    auto second = open("x", "stale.bin", 8, "abcdWXYZ");
    // With the stale "abcd" in front this would spell "abcdWXYZ", exactly the content the second
    // push declares.
    ASSERT_TRUE(second.chunk(4, "WXYZ"));
    EXPECT_EQ(second.commit(8).error().message, incomplete);
    EXPECT_FALSE(fs::exists(root() / "stale.bin"));
  }
  {
    // Every byte there, but not the pushed digest.
    auto state = open("x", "digest.bin", 8, "abcdefgX");
    ASSERT_TRUE(state.chunk(0, "abcdefgh"));
    EXPECT_EQ(state.commit(8).error().message, incomplete);
    EXPECT_FALSE(fs::exists(root() / "digest.bin"));
  }
}

TEST_F(RecvStateTest, ChunksAndTotalsPastTheirBoundsAreRefusedBeforeAnyWrite) {
  auto state = open("c", "cap.bin", 8, "abcdefgh");
  auto past_total = state.chunk(4, "efghi");
  ASSERT_FALSE(past_total);
  EXPECT_EQ(past_total.error().message, "chunk [4, 9) ends past the declared total 8");
  // This is 2^64 - 2, so adding 4 wraps round to 2, which a plain comparison with the total of 8
  // would let through.
  const auto top = std::numeric_limits<std::uint64_t>::max() - 1;
  auto past_2_64 = state.chunk(top, "abcd");
  ASSERT_FALSE(past_2_64);
  EXPECT_EQ(past_2_64.error().message, fmt::format("chunk at offset {} of 4 bytes ends past 2^64", top));
  EXPECT_EQ(fs::file_size(state.temp_path()), 0u);
  EXPECT_EQ(state.received(), 0u);

  auto over = RecvState::open("c", "big.bin", at("big.bin"), kXferMaxTotal + 1, sha(""));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "total 1073741825 is over the cap of 1073741824 bytes");
  EXPECT_FALSE(fs::exists(root() / "big.bin.c.part"));
  // The cap is inclusive. Opening does not compare the digest with the total, so the digest of
  // empty text will do here.
  EXPECT_TRUE(RecvState::open("c", "max.bin", at("max.bin"), kXferMaxTotal, sha("")));
}

TEST_F(RecvStateTest, SymbolicLinksUnderTheRootLeadNowhere) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "victim.bin", "victim");
  fs::create_directory_symlink(outside, root() / "link");
  // Placed at exactly the part file name that id "p" gives for "f.bin", so opening it would
  // otherwise reach the victim.
  fs::create_symlink(outside / "victim.bin", root() / "f.bin.p.part");

  // `at` succeeds because `resolve_under` accepts this path by its text; the link is refused only
  // by `open`.
  auto through_folder = RecvState::open("p", "link/f.bin", at("link/f.bin"), 4, sha("abcd"));
  ASSERT_FALSE(through_folder);
  EXPECT_EQ(through_folder.error().kind, platform::IoErrorKind::permission_denied)
      << through_folder.error().message;
  auto onto_part = RecvState::open("p", "f.bin", at("f.bin"), 4, sha("abcd"));
  ASSERT_FALSE(onto_part);
  EXPECT_EQ(onto_part.error().kind, platform::IoErrorKind::permission_denied) << onto_part.error().message;

  EXPECT_EQ(read_file(outside / "victim.bin"), "victim");
  // Only victim.bin is there, so no part file was created through the linked folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kiv::mesh
