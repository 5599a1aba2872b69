/*
 * Checks the file and folder calls against a real file system: what they leave on disk and which
 * FsErrorKind a failure gives. Each test that touches files makes its own temporary folder, so the
 * tests share no state and need no order. Failures are provoked with real obstacles, such as
 * links, FIFOs, taken names and missing parents, and several tests then confirm that the files
 * involved kept their content. The last test covers the clock and the sleep.
 */
#include "kiv/platform/fs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "kiv/platform/time.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

// Sets up files through the standard library, not the code under test. The stream is a temporary,
// so the file is closed by the time the call returns.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(FsErrors, OsNumbersMapToWindowsMeaningKinds) {
  struct Case {
    int os_code;
    FsErrorKind kind;
  };
  // EACCES and EPERM share one kind, as do EBUSY and ETXTBSY, and EIO falls to `other`. The number
  // must therefore survive in os_code and in the message, since the kind alone cannot tell such
  // codes apart.
  const Case cases[] = {
      {ENOENT, FsErrorKind::not_found},          {EACCES, FsErrorKind::access_denied},
      {EPERM, FsErrorKind::access_denied},       {EBUSY, FsErrorKind::sharing_violation},
      {ETXTBSY, FsErrorKind::sharing_violation}, {EEXIST, FsErrorKind::already_exists},
      {ENOTDIR, FsErrorKind::not_a_directory},   {EISDIR, FsErrorKind::is_a_directory},
      {ENOSPC, FsErrorKind::no_space},           {EXDEV, FsErrorKind::cross_device},
      {EIO, FsErrorKind::other},
  };
  for (const auto& c : cases) {
    auto e = fs_error_from_os(c.os_code);
    EXPECT_EQ(e.kind, c.kind) << c.os_code;
    EXPECT_EQ(e.os_code, c.os_code);
    EXPECT_NE(e.message.find("(os error " + std::to_string(c.os_code) + ")"), std::string::npos)
        << e.message;
  }
}

TEST(FsFiles, ExclusiveCreateRefusesAnythingAtThePathAndKeepsTheMode) {
  testing::TempDir dir;
  auto p = dir.path() / "f";
  {
    auto f = File::create_exclusive(p, 0600);
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_TRUE(f->write_all(std::string_view("abc")));
    ASSERT_TRUE(f->sync());
    ASSERT_TRUE(f->close());
  }
  EXPECT_EQ(*file_mode(p), 0600u);
  EXPECT_EQ(*read_file(p), "abc");
  auto again = File::create_exclusive(p, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FsErrorKind::already_exists);
  // A dangling symbolic link is refused too, and nothing is created behind it.
  auto link = dir.path() / "link";
  fs::create_symlink(dir.path() / "target", link);
  auto via_link = File::create_exclusive(link, 0600);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().kind, FsErrorKind::already_exists);
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

TEST(FsFiles, AppendNeverTruncatesAndCreatesPrivately) {
  testing::TempDir dir;
  auto p = dir.path() / "log";
  ASSERT_TRUE(append_file(p, "one\n", 0600));
  ASSERT_TRUE(append_file(p, "two\n", 0600));
  EXPECT_EQ(*read_file(p), "one\ntwo\n");
  EXPECT_EQ(*file_mode(p), 0600u);
  // Append creates a missing file, but not a missing folder above it.
  auto missing = append_file(dir.path() / "no" / "log", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FsErrorKind::not_found);
}

TEST(FsFiles, WriteInPlaceReplacesTheContentPrivatelyAndOnlyInARegularFile) {
  testing::TempDir dir;
  auto p = dir.path() / "token";
  ASSERT_TRUE(write_file_in_place(p, "a longer first text", 0600));
  EXPECT_EQ(*read_file(p), "a longer first text");
  EXPECT_EQ(*file_mode(p), 0600u);
  // An existing file is emptied first and made private again.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  // The new text has 5 bytes and the old one 19, so a write without truncation would leave 14 old
  // bytes at the end. The mode must also go from 0644 back to 0600, although the file was not
  // created by this call.
  ASSERT_TRUE(write_file_in_place(p, "short", 0600));
  EXPECT_EQ(*read_file(p), "short");
  EXPECT_EQ(*file_mode(p), 0600u);

  // A link is never written through, a FIFO neither (and the open does not
  // wait for a reader), nor a folder.
  put(dir.path() / "target", "keep");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  for (const char* name : {"link", "fifo", "folder"}) {
    auto r = write_file_in_place(dir.path() / name, "x", 0600);
    ASSERT_FALSE(r) << name;
    // The exact kind is left open; only not_found is ruled out, since all three names exist.
    EXPECT_NE(r.error().kind, FsErrorKind::not_found) << name;
  }
  EXPECT_EQ(*read_file(dir.path() / "target"), "keep");
  EXPECT_EQ(write_file_in_place(dir.path() / "no" / "file", "x", 0600).error().kind,
            FsErrorKind::not_found);
}

TEST(FsFiles, RenameReplacesButHardLinkNeverDoes) {
  testing::TempDir dir;
  auto a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  put(a, "A");
  put(b, "B");
  auto link = hard_link(a, b);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, FsErrorKind::already_exists);
  EXPECT_EQ(*read_file(b), "B");
  ASSERT_TRUE(hard_link(a, c));
  EXPECT_EQ(*read_file(c), "A");
  // The rename uses up `a`: `b` goes from B to A, and the same call again finds no source. `c` is
  // a second name for the same file, so it has to be removed on its own.
  ASSERT_TRUE(rename_file(a, b));
  EXPECT_EQ(*read_file(b), "A");
  EXPECT_FALSE(fs::exists(a));
  auto gone = rename_file(a, b);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, FsErrorKind::not_found);
  ASSERT_TRUE(remove_file(c));
  EXPECT_EQ(remove_file(c).error().kind, FsErrorKind::not_found);
  EXPECT_TRUE(sync_dir(dir.path()));
}

TEST(FsFolders, CreateDirAllMakesEveryMissingFolderWithTheMode) {
  testing::TempDir dir;
  auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_dir_all(deep, 0700));
  // Every level is checked, not just the deepest, since a parent made with a wider mode would go
  // unnoticed otherwise.
  for (auto p : {dir.path() / "a", dir.path() / "a" / "b", deep}) EXPECT_EQ(*file_mode(p), 0700u);
  EXPECT_TRUE(create_dir_all(deep, 0700)) << "an existing chain is fine";
  EXPECT_TRUE(create_dir_all(dir.path() / "a" / "b" / "d/", 0700)) << "a trailing separator";
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "d"));
  put(dir.path() / "file", "x");
  auto blocked = create_dir_all(dir.path() / "file" / "sub", 0700);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, FsErrorKind::not_a_directory);
  // Unlike create_dir_all, the single create reports a folder that is already there.
  auto one = create_dir(deep, 0700);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind, FsErrorKind::already_exists);
}

TEST(Clock, NowMsIsAfterTheEpochAndMovesForward) {
  auto a = now_ms();
  // In milliseconds this bound lies in September 2020; a clock that counted seconds, or time since
  // boot, would fall far below it.
  EXPECT_GT(a, 1'600'000'000'000u);
  sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(now_ms(), a + 1);
}

}  // namespace
}  // namespace kiv::platform
