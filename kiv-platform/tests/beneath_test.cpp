/*
 * Checks how a Folder treats names directly below it, using real files, links and a FIFO in a
 * temporary directory. Before each test the fixture makes and opens `root`; the tests act through
 * that open folder and then look at the same files by path, so the result is confirmed by a second
 * route. `outside` is only a path until a test creates it, and is where the links lead.
 */
#include "kiv/platform/beneath.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;
using kiv::testing::write_file;

class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    auto opened = Folder::open(root());
    // A fatal failure here makes gtest skip the test body, so no test runs with an unopened
    // folder.
    ASSERT_TRUE(opened) << opened.error().message;
    folder = std::move(*opened);
  }
  fs::path root() const { return dir.path() / "root"; }
  fs::path outside() const { return dir.path() / "outside"; }

  // Members are destroyed in reverse order, so `folder` goes before the temporary directory it
  // lies in.
  kiv::testing::TempDir dir;
  Folder folder;
};

TEST_F(Beneath, FoldersAreMadeOnceAndFilesKeepWhatTheyHold) {
  auto sub = folder.make_folder("sub", 0700);
  ASSERT_TRUE(sub) << sub.error().message;
  auto again = folder.make_folder("sub", 0700);
  ASSERT_TRUE(again) << again.error().message;
  auto file = again->open_file("f.bin", Folder::Access::read_write_create);
  ASSERT_TRUE(file) << file.error().message;
  // The second half goes first: the write at 4 leaves a gap that the write at 0 fills, giving 8
  // bytes.
  ASSERT_TRUE(file->write_at(4, "efgh"));
  ASSERT_TRUE(file->write_at(0, "abcd"));
  EXPECT_EQ(file->size().value(), 8u);
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read_file(root() / "sub" / "f.bin"), "abcdefgh");

  // Opened again, nothing is truncated; a gap reads as zero bytes.
  auto reopened = sub->open_file("f.bin", Folder::Access::read_write_create);
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->write_at(10, "z"));
  // The buffer is longer than the file and full of x. The count of 11 shows a read cut short at
  // the end of the file, and the zeros at 8 and 9 must come from the gap, not from the buffer.
  std::string back(16, 'x');
  EXPECT_EQ(reopened->read_at(0, back).value(), 11u);
  EXPECT_EQ(back.substr(0, 11), std::string("abcdefgh\0\0z", 11));
  EXPECT_EQ(sub->file_size("f.bin").value(), std::optional<std::uint64_t>(11));
  // A missing file gives a result that holds no size, not an error.
  EXPECT_EQ(sub->file_size("missing").value(), std::nullopt);

  // A rename within the folder replaces the target; the folder flushes.
  write_file(root() / "sub" / "old.bin", "old");
  ASSERT_TRUE(sub->rename("f.bin", "old.bin"));
  ASSERT_TRUE(sub->sync());
  EXPECT_EQ(read_file(root() / "sub" / "old.bin").size(), 11u);
  EXPECT_FALSE(fs::exists(root() / "sub" / "f.bin"));
  ASSERT_TRUE(sub->remove("old.bin"));
  EXPECT_EQ(sub->remove("old.bin").error().kind, FsErrorKind::not_found);
}

TEST_F(Beneath, SymbolicLinksInsideTheFolderAreRefused) {
  fs::create_directories(outside());
  write_file(outside() / "secret.txt", "secret");
  fs::create_directory_symlink(outside(), root() / "dirlink");
  fs::create_symlink(outside() / "secret.txt", root() / "filelink");
  fs::create_symlink(outside() / "new.txt", root() / "dangling");

  auto into_link = folder.make_folder("dirlink", 0700);
  ASSERT_FALSE(into_link);
  EXPECT_EQ(into_link.error().kind, FsErrorKind::access_denied) << into_link.error().message;
  // One link has a target and one has none: following the first would reach the secret, and
  // following the second with create access would make new.txt outside.
  for (const char* name : {"filelink", "dangling"}) {
    for (auto access : {Folder::Access::read, Folder::Access::read_write_create}) {
      auto opened = folder.open_file(name, access);
      ASSERT_FALSE(opened) << name;
      EXPECT_EQ(opened.error().kind, FsErrorKind::access_denied) << name << ": " << opened.error().message;
    }
    EXPECT_FALSE(folder.file_size(name)) << name;
  }
  EXPECT_EQ(read_file(outside() / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside() / "new.txt"));
}

TEST_F(Beneath, OnlySingleNamesAndRegularFiles) {
  for (const char* name : {"", ".", "..", "../x", "a/b", "/etc"}) {
    auto made = folder.make_folder(name, 0700);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().kind, FsErrorKind::invalid_input) << name;
    EXPECT_FALSE(folder.open_file(name, Folder::Access::read_write_create)) << name;
    EXPECT_FALSE(folder.rename("x", name)) << name;
  }
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  // A blocking read-only open of a FIFO waits for a writer, and none comes here, so such an open
  // would hang the test.
  for (auto access : {Folder::Access::read, Folder::Access::read_write_create}) {
    auto opened = folder.open_file("fifo", access);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, FsErrorKind::invalid_input);
  }
  fs::create_directory(root() / "dir");
  EXPECT_FALSE(folder.open_file("dir", Folder::Access::read_write_create));
  EXPECT_FALSE(folder.file_size("dir"));
  EXPECT_EQ(folder.open_file("missing", Folder::Access::read).error().kind, FsErrorKind::not_found);
}

TEST_F(Beneath, TheFolderItselfIsNoLink) {
  fs::create_directories(outside());
  fs::create_directory_symlink(outside(), dir.path() / "link");
  // The link leads to a real folder, so a failure here means the link itself was refused.
  EXPECT_FALSE(Folder::open(dir.path() / "link"));
  EXPECT_EQ(Folder::open(dir.path() / "none").error().kind, FsErrorKind::not_found);
}

}  // namespace
}  // namespace kiv::platform
