/*
 * Checks that a file is replaced as a whole or not at all: under a write lock, the content goes to
 * a temporary name beside the target and is then renamed over it. Several tests steer a write
 * through its options, swapping in a fake rename, sleep or folder flush and noting what was
 * called. Others use real threads to show that writers queue for the lock while an unlocked reader
 * still sees one whole document. Whoever holds the lock has to hand it to the write, because a
 * plain write to the same target waits for its release.
 */
#include "kiv/store/atomic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <thread>
#include <vector>

#include "kiv/platform/time.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

using platform::FsError;
using platform::FsErrorKind;
using std::chrono::milliseconds;

// The file must exist and be readable, since the result is dereferenced unchecked. Use
// platform::read_file directly where a read may fail.
std::string read(const fs::path& p) { return *platform::read_file(p); }
// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line can already read the file.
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
  // The explicit length keeps the zero byte and the x after it; built from the literal alone, the
  // expected string would end at "s".
  EXPECT_EQ(read(target), std::string("s\0x", 3));
  EXPECT_EQ(*platform::file_mode(target), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "subnet.json.tmp"));
  // Neither the temporary file nor the lock file stays beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Without the flushes the result is the same.
  AtomicWriteOptions unsynced;
  unsynced.sync = false;
  ASSERT_TRUE(atomic_write(target, std::string_view("unsynced"), unsynced));
  EXPECT_EQ(read(target), "unsynced");
}

TEST(AtomicWrite, TemporaryAndLockNames) {
  struct Case {
    fs::path target, temp, lock;
  };
  const Case cases[] = {
      {"/h/identity/subnet.json", "/h/identity/subnet.json.tmp", "/h/identity/subnet.json.lock"},
      {"/h/identity/epoch", "/h/identity/epoch.tmp", "/h/identity/epoch.lock"},
      {"/h/identity/", "/h/identity/epoch.tmp", "/h/identity/epoch.lock"},  // no file name
      {"/h/bad\xff", "/h/epoch.tmp", "/h/epoch.lock"},  // a name that is not UTF-8
      {"plain", "plain.tmp", "plain.lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temp_path_for(c.target), c.temp) << c.target;
    EXPECT_EQ(lock_path_for(c.target), c.lock) << c.target;
  }
}

TEST(AtomicWrite, WritesThroughTheTemporaryNameBesideTheTarget) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "identity");
  const auto target = dir.path() / "identity" / "epoch";
  std::vector<std::pair<fs::path, std::string>> seen;
  AtomicWriteOptions options;
  // The rename is the moment when the temporary file is complete and the target not yet replaced,
  // so the fake looks at the content here and then does the real rename.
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
  // A rename moves a link itself, not the file it points to. Had the planted link been kept and
  // renamed, the target would now be a link to the outside file.
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(AtomicWrite, MissingFolderFailsBeforeTheRenameAndIsNotCreated) {
  testing::TempDir dir;
  const auto target = dir.path() / "missing" / "f.json";
  int renames = 0;
  AtomicWriteOptions options;
  // This fake reports success, so the not_found below can only come from a step before the rename.
  // Callers that need the folder have to create it first.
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
  // The kinds in failures are returned in order. After that the real rename runs, or the last kind
  // repeats if fails_forever is set. Pauses lie between attempts, so each row lists one fewer
  // pause than attempts.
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
  // The pause after failed attempt n is 2n ms, and there are at most ten attempts. Endless
  // access_denied therefore gives nine pauses, 2 to 18 ms, and none after the tenth failure. The
  // kind is judged anew each time: sharing_violation followed by is_a_directory stops after two
  // attempts and one pause of 2 ms.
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
        // The clamp repeats the last kind once the list is used up. A row with fails_forever needs
        // at least one kind, because size() - 1 would wrap around on an empty list. The row with
        // no failures does not get here.
        const auto kind = c.failures[std::min(n, c.failures.size() - 1)];
        return std::unexpected(platform::fs_error(kind, "fake " + std::to_string(n)));
      }
      return platform::rename_file(from, to);
    };
    // Pauses are recorded instead of slept, which makes them exact to compare and costs no time.
    options.sleep = [&](milliseconds d) { pauses.push_back(d); };
    auto r = atomic_write(target, std::string_view("new"), options);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(read(target), c.ok ? "new" : "old");
    EXPECT_FALSE(fs::exists(dir.path() / "t.json.tmp")) << "the temporary file is removed";
    // Fake messages are numbered from 0, so after ten attempts the error to expect is "fake 9".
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
  // Attempts count from 1, and the pause grows by 2 ms each time up to a cap of 50 ms: attempt 25
  // reaches it exactly, and attempt 26 would give 52 but stays at 50.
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
  // The first rename moved "a" away, so the same call now has no source. not_found is not
  // retryable, so it comes back without any pause.
  auto r = rename_with_retry(dir.path() / "a", dir.path() / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FsErrorKind::not_found);
}

// Two writers used to share the temporary file: one deleted the other's, and
// the other then renamed a half-written file over the target. With the write
// lock every read sees one writer's whole document.
TEST(AtomicWrite, ConcurrentWritersNeverLeaveATornFile) {
  constexpr int kWrites = 200;
  testing::TempDir dir("kiv-atomic-race", testing::ScratchMedium::memory);
  const auto target = dir.path() / "peer-addrs.json";
  // Large enough that a write takes several system calls' worth of time.
  const std::string doc_a(64 * 1024, 'a'), doc_b(48 * 1024, 'b');
  // The target has to exist before the reader starts, because the loop below counts a failed read
  // as torn.
  ASSERT_TRUE(atomic_write(target, doc_a));
  std::atomic<int> running{2};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& doc) {
    for (int i = 0; i < kWrites; ++i) {
      if (!atomic_write(target, doc)) ++failures;
    }
    --running;
  };
  // The threads use the documents and counters by reference. These are declared earlier and so
  // destroyed later, after the jthread destructors have joined.
  std::jthread a(writer, std::cref(doc_a)), b(writer, std::cref(doc_b));
  int reads = 0, torn = 0;
  // The second condition forces at least one read even if both writers finish first; with no
  // reads, the torn check would pass without testing anything.
  while (running.load() > 0 || reads == 0) {
    auto text = platform::read_file(target);
    ++reads;
    // The documents differ in both letter and length, so a cut-off file, a mixture of the two or a
    // missing file all fail to match.
    if (!text || (*text != doc_a && *text != doc_b)) ++torn;
  }
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  const auto last = read(target);
  EXPECT_TRUE(last == doc_a || last == doc_b);
  EXPECT_FALSE(fs::exists(dir.path() / "peer-addrs.json.tmp"));
}

TEST(WriteLock, WritersWaitForTheHolderAndGiveUpAfterTheirBound) {
  testing::TempDir dir;
  const auto target = dir.path() / "grants.json";
  auto acquired = WriteLock::acquire(target);
  // The message is streamed only when the check fails. On success the result holds no error, and
  // calling error() would be undefined.
  ASSERT_TRUE(acquired) << acquired.error().message;
  // The optional lets the test release the lock midway with reset(), while the threads and paths
  // around it live on.
  std::optional<WriteLock> held(std::move(*acquired));
  EXPECT_EQ(held->target(), target);
  EXPECT_EQ(*platform::file_mode(dir.path() / "grants.json.lock"), 0600u);

  // The lock is not re-entrant: a second acquire fails even on the thread that holds it, here
  // after waiting up to 50 ms. The error names the lock file, not only the target.
  auto waited = WriteLock::acquire(target, milliseconds(50));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, platform::FsErrorKind::sharing_violation);
  EXPECT_NE(waited.error().message.find("grants.json.lock"), std::string::npos)
      << waited.error().message;

  // A plain write waits while the lock is held and goes ahead once it is free.
  std::atomic<bool> written{false};
  std::jthread writer([&] {
    EXPECT_TRUE(atomic_write(target, std::string_view("after")));
    written = true;
  });
  // This gives the thread time to start and reach the lock. With too short a pause, the two checks
  // below could pass before the write was even tried.
  platform::sleep_for(milliseconds(100));
  EXPECT_FALSE(written.load()) << "the write did not wait for the lock";
  EXPECT_FALSE(fs::exists(target));
  // The holder's own write goes through its lock.
  ASSERT_TRUE(atomic_write(*held, "holder"));
  EXPECT_EQ(read(target), "holder");
  // The release has to come before the join, otherwise this thread would wait for a writer that is
  // itself waiting for the lock. The waiting write then lands on top of "holder", which is why
  // "after" is read at the end.
  held.reset();
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(read(target), "after");
  EXPECT_FALSE(fs::exists(dir.path() / "grants.json.lock"));
}

TEST(WriteLock, AHeldLockOnlyWritesItsOwnTarget) {
  testing::TempDir dir;
  auto held = WriteLock::acquire(dir.path() / "a.json");
  ASSERT_TRUE(held);
  AtomicWriteOptions options;
  // The options keep only a pointer, so the lock has to outlive the write.
  options.held = &*held;
  auto r = atomic_write(dir.path() / "b.json", std::string_view("x"), options);
  ASSERT_FALSE(r);
  // Without this refusal, b.json would be written under the lock of a.json, and other writers of
  // b.json would not be kept out.
  EXPECT_EQ(r.error().kind, platform::FsErrorKind::invalid_input);
  EXPECT_FALSE(fs::exists(dir.path() / "b.json"));
}

// The content is in place after the rename; a folder that cannot be flushed
// is worth a log line, not a failed save.
TEST(AtomicWrite, AFolderFlushFailureAfterTheRenameIsLoggedNotFailed) {
  testing::TempDir dir;
  const auto target = dir.path() / "roster.json";
  put(target, "old");
  AtomicWriteOptions options;
  // Only the folder flush is faked; the write and the rename are real, so the new content is
  // already in place when this error comes back.
  options.sync_dir = [](const fs::path&) -> platform::FsResult<> {
    return std::unexpected(platform::fs_error(platform::FsErrorKind::other, "flush refused"));
  };
  ::testing::internal::CaptureStderr();
  auto r = atomic_write(target, std::string_view("new"), options);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(read(target), "new");
  // All captured output is compared, so the flush failure must give exactly this one line, with
  // the folder and not the target as its path.
  EXPECT_EQ(err, "STORE_SYNC: " + dir.path().string() + ": flush refused\n");
}

}  // namespace
}  // namespace kiv::store
