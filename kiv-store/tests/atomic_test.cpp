#include "kiv/store/atomic.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <vector>

#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

using platform::FsError;
using platform::FsErrorKind;
using std::chrono::milliseconds;

std::string read(const fs::path& p) { return *platform::read_file(p); }
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(AtomicWrite, ReplacesTheTargetPrivatelyAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const auto target = dir.path() / "subnet.json";
  ASSERT_TRUE(atomic_write(target, std::string_view("first")));
  EXPECT_EQ(read(target), "first");
  EXPECT_EQ(*platform::file_mode(target), 0600u);
  // An existing, world-readable target takes the new file's private mode.
  fs::permissions(target, fs::perms(0644));
  const std::vector<std::uint8_t> bytes{'s', 0, 'x'};
  ASSERT_TRUE(atomic_write(target, bytes));
  EXPECT_EQ(read(target), std::string("s\0x", 3));
  EXPECT_EQ(*platform::file_mode(target), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "subnet.json.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Without the flushes the result is the same.
  AtomicWriteOptions unsynced;
  unsynced.sync = false;
  ASSERT_TRUE(atomic_write(target, std::string_view("unsynced"), unsynced));
  EXPECT_EQ(read(target), "unsynced");
}

TEST(AtomicWrite, TemporaryNames) {
  const std::pair<fs::path, fs::path> cases[] = {
      {"/h/identity/subnet.json", "/h/identity/subnet.json.tmp"},
      {"/h/identity/epoch", "/h/identity/epoch.tmp"},
      {"/h/identity/", "/h/identity/epoch.tmp"},  // no file name
      {"/h/bad\xff", "/h/epoch.tmp"},             // a name that is not UTF-8
      {"plain", "plain.tmp"},
  };
  for (const auto& [target, temp] : cases) EXPECT_EQ(temp_path_for(target), temp) << target;
}

TEST(AtomicWrite, WritesThroughTheTemporaryNameBesideTheTarget) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "identity");
  const auto target = dir.path() / "identity" / "epoch";
  std::vector<std::pair<fs::path, std::string>> seen;
  AtomicWriteOptions options;
  options.rename = [&](const fs::path& from, const fs::path& to) {
    seen.emplace_back(from, read(from));
    return platform::rename_file(from, to);
  };
  ASSERT_TRUE(atomic_write(target, std::string_view("7"), options));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, dir.path() / "identity" / "epoch.tmp");
  EXPECT_EQ(seen[0].second, "7");
  EXPECT_EQ(read(target), "7");
  EXPECT_FALSE(fs::exists(seen[0].first));
}

TEST(AtomicWrite, LeftoverTemporaryFileIsReplacedNotWrittenThrough) {
  testing::TempDir dir;
  const auto target = dir.path() / "t.json";
  // A cut-short write left junk behind; a link planted at the temporary name
  // must not redirect the write to another file.
  put(dir.path() / "t.json.tmp", "junk that is longer than the new content");
  ASSERT_TRUE(atomic_write(target, std::string_view("new")));
  EXPECT_EQ(read(target), "new");
  const auto outside = dir.path() / "outside";
  put(outside, "keep");
  fs::create_symlink(outside, dir.path() / "t.json.tmp");
  ASSERT_TRUE(atomic_write(target, std::string_view("newer")));
  EXPECT_EQ(read(target), "newer");
  EXPECT_EQ(read(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(AtomicWrite, MissingFolderFailsBeforeTheRenameAndIsNotCreated) {
  testing::TempDir dir;
  const auto target = dir.path() / "missing" / "f.json";
  int renames = 0;
  AtomicWriteOptions options;
  options.rename = [&](const fs::path&, const fs::path&) -> platform::FsResult<> {
    ++renames;
    return {};
  };
  auto r = atomic_write(target, std::string_view("x"), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FsErrorKind::not_found);
  EXPECT_EQ(renames, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// The rename retry rule, run through atomic_write against a fake rename that
// fails with the given kinds first and then succeeds (or never does).
TEST(AtomicWrite, RenameRetryTable) {
  struct Case {
    const char* name;
    std::vector<FsErrorKind> failures;
    bool fails_forever;
    bool ok;
    int attempts;
    std::vector<milliseconds> pauses;
  };
  const auto sv = FsErrorKind::sharing_violation;
  const auto ad = FsErrorKind::access_denied;
  const Case cases[] = {
      {"sharing violation three times, then success", {sv, sv, sv}, false, true, 4,
       {milliseconds(2), milliseconds(4), milliseconds(6)}},
      {"access denied forever", {ad}, true, false, 10,
       {milliseconds(2), milliseconds(4), milliseconds(6), milliseconds(8), milliseconds(10),
        milliseconds(12), milliseconds(14), milliseconds(16), milliseconds(18)}},
      {"mixed retryable kinds, success on the last attempt", {ad, sv, ad, sv, ad, sv, ad, sv, ad},
       false, true, 10,
       {milliseconds(2), milliseconds(4), milliseconds(6), milliseconds(8), milliseconds(10),
        milliseconds(12), milliseconds(14), milliseconds(16), milliseconds(18)}},
      {"path not found is not retried", {FsErrorKind::not_found}, true, false, 1, {}},
      {"no space is not retried", {FsErrorKind::no_space}, true, false, 1, {}},
      {"a retryable error, then one that is not", {sv, FsErrorKind::is_a_directory}, true, false,
       2, {milliseconds(2)}},
      {"first attempt succeeds", {}, false, true, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto target = dir.path() / "t.json";
    put(target, "old");
    int attempts = 0;
    std::vector<milliseconds> pauses;
    AtomicWriteOptions options;
    options.rename = [&](const fs::path& from, const fs::path& to) -> platform::FsResult<> {
      const auto n = static_cast<std::size_t>(attempts++);
      if (n < c.failures.size() || c.fails_forever) {
        const auto kind = c.failures[std::min(n, c.failures.size() - 1)];
        return std::unexpected(platform::fs_error(kind, "fake " + std::to_string(n)));
      }
      return platform::rename_file(from, to);
    };
    options.sleep = [&](milliseconds d) { pauses.push_back(d); };
    auto r = atomic_write(target, std::string_view("new"), options);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(read(target), c.ok ? "new" : "old");
    EXPECT_FALSE(fs::exists(dir.path() / "t.json.tmp")) << "the temporary file is removed";
    if (!c.ok) {
      // The last error is the one returned.
      EXPECT_EQ(r.error().message, "fake " + std::to_string(c.attempts - 1));
    }
  }
}

TEST(RenameRetry, RetryableKindsAndBackoff) {
  for (auto kind : {FsErrorKind::access_denied, FsErrorKind::sharing_violation}) {
    EXPECT_TRUE(is_retryable_rename_error(platform::fs_error(kind, "")));
  }
  for (auto kind : {FsErrorKind::not_found, FsErrorKind::already_exists, FsErrorKind::no_space,
                    FsErrorKind::cross_device, FsErrorKind::is_a_directory, FsErrorKind::other}) {
    EXPECT_FALSE(is_retryable_rename_error(platform::fs_error(kind, "")));
  }
  const std::pair<unsigned, int> backoff[] = {{1, 2}, {2, 4}, {9, 18}, {25, 50}, {26, 50},
                                              {1000, 50}};
  for (auto [attempt, ms] : backoff) EXPECT_EQ(rename_backoff(attempt), milliseconds(ms));
}

TEST(RenameRetry, RealRenameReplacesTheTarget) {
  testing::TempDir dir;
  put(dir.path() / "a", "A");
  put(dir.path() / "b", "B");
  ASSERT_TRUE(rename_with_retry(dir.path() / "a", dir.path() / "b"));
  EXPECT_EQ(read(dir.path() / "b"), "A");
  auto r = rename_with_retry(dir.path() / "a", dir.path() / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FsErrorKind::not_found);
}

}  // namespace
}  // namespace kiv::store
