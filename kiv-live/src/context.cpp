/*
 * Writes context files that open with a provenance marker line, and reads that marker back. A
 * write takes this process's turn for the path, then a lock file shared with other processes, and
 * holds both while it reads the old marker, decides on precedence, builds the new marker and
 * replaces the file. An llm write that comes too soon after a direct one is reported as suppressed
 * and leaves the file as it was. Version vectors carry over from the old marker, so each write
 * extends the history it replaces.
 */
#include "kiv/live/context.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "kiv/base/crypto.hpp"
#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/filelock.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::live {
namespace {

// Bytes of the path's SHA-256 in a lock file's name: collisions are out of reach.
constexpr std::size_t kLockNameDigestBytes = 16;

// The writers of one file inside this process, by absolute path. A slot lives
// while anyone holds or waits for it.
class PathTurns {
 public:
  // Waits until `key` is free or `deadline` passes; false on the deadline.
  bool enter(const std::string& key, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    Slot& slot = slots_[key];
    // Counted before the wait, so that a holder leaving meanwhile does not erase the slot this
    // thread still refers to.
    ++slot.users;
    // The predicate is tested once more at the deadline, so a turn freed at the last moment is
    // still taken.
    if (!free_.wait_until(guard, deadline, [&] { return !slot.held; })) {
      drop(key, slot);
      return false;
    }
    slot.held = true;
    return true;
  }

  void leave(const std::string& key) {
    {
      std::lock_guard guard(lock_);
      auto it = slots_.find(key);
      // Leaving a key that has no slot does nothing.
      if (it == slots_.end()) return;
      it->second.held = false;
      drop(key, it->second);
    }
    // One condition variable serves the waiters of all keys: waking a single thread could pick one
    // waiting for another path and leave the right one asleep until its deadline.
    free_.notify_all();
  }

 private:
  struct Slot {
    bool held = false;
    std::size_t users = 0;  // holder and waiters
  };
  // Needs `lock_` held. `slot` may be gone afterwards, so callers must not touch it again.
  void drop(const std::string& key, Slot& slot) {
    if (--slot.users == 0) slots_.erase(key);
  }

  std::mutex lock_;
  std::condition_variable free_;
  std::map<std::string, Slot> slots_;  // nodes stay put while others come and go
};

PathTurns& path_turns() {
  static PathTurns turns;
  return turns;
}

// The one writer of a context file: its turn in this process, then the lock
// file in `<home>/locks/` that other processes take too. Let go in reverse.
class ContextFileLock {
 public:
  // Fails with `sharing_violation` when either wait runs out, or with the error of making the
  // folder or taking the lock file.
  static platform::FsResult<ContextFileLock> acquire(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    if (ec) full = path;
    // Normalised so that spellings such as "a/./b" and "a/b" share one turn and one lock file.
    std::string key = full.lexically_normal().string();

    // One deadline covers both waits: time spent on the turn in this process is taken off what is
    // left for the lock file.
    const auto deadline = std::chrono::steady_clock::now() + store::kWriteLockWait;
    if (!path_turns().enter(key, deadline)) return timed_out(path);
    ContextFileLock held(std::move(key));  // leaves the turn on every way out

    const fs::path folder = store::locks_dir();
    if (auto made = platform::create_dir_all(folder, store::kPrivateDirMode); !made) {
      return std::unexpected(std::move(made.error()));
    }
    // Hashing gives a flat name of fixed length whatever the path holds: 16 bytes become 32 hex
    // digits. It reads `held.key_` because `key` has been moved from.
    const auto digest = crypto::sha256(crypto::bytes_of(held.key_));
    const fs::path lock_path =
        folder / fmt::format("context-{}.lock",
                             text::to_hex(std::span(digest.data(), kLockNameDigestBytes)));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left may already be negative, so it is raised to zero. The result has three cases:
    // an error, no lock within the time, or the lock.
    auto lock = platform::FileLock::acquire_for(lock_path, std::max(left, std::chrono::milliseconds(0)),
                                                store::kPrivateFileMode, platform::LockFile::remove);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!*lock) return timed_out(path);
    held.write_.emplace(store::WriteLock::adopt(path, std::move(**lock)));
    return held;
  }

  // Empties the source's key and lock, so that one destructor alone gives the turn back.
  ContextFileLock(ContextFileLock&& other) noexcept
      : key_(std::exchange(other.key_, {})), write_(std::move(other.write_)) {
    other.write_.reset();
  }
  ContextFileLock& operator=(ContextFileLock&&) = delete;
  ContextFileLock(const ContextFileLock&) = delete;
  ContextFileLock& operator=(const ContextFileLock&) = delete;
  ~ContextFileLock() {
    write_.reset();  // the lock file first, then this process's turn
    if (!key_.empty()) path_turns().leave(key_);
  }

  // Valid on a lock that `acquire` returned, not on one moved from, whose `write_` is empty.
  const store::WriteLock& write() const { return *write_; }

 private:
  explicit ContextFileLock(std::string key) : key_(std::move(key)) {}

  static std::unexpected<platform::FsError> timed_out(const fs::path& path) {
    return std::unexpected(platform::fs_error(
        platform::FsErrorKind::sharing_violation,
        fmt::format("timed out waiting for the write lock of {}", path.string())));
  }

  std::string key_;  // empty once moved from
  std::optional<store::WriteLock> write_;
};

// With a window of 5000 ms, a direct write at 10000 holds off llm writes up to 14999; at 15000 the
// age equals the window and the write goes through. A marker time ahead of `now_ms` counts as age
// 0 rather than wrapping around to a huge age. A window of 0 suppresses nothing.
bool suppressed_by(const std::optional<store::Provenance>& marker, std::uint64_t now_ms,
                   std::uint64_t window_ms) {
  if (!marker || marker->source != store::MessageSource::Direct) return false;
  const std::uint64_t age = now_ms >= marker->routed_at_ms ? now_ms - marker->routed_at_ms : 0;
  return age < window_ms;
}

platform::FsResult<ContextWrite> write_locked(const fs::path& path, std::string_view body,
                                              store::MessageSource source, std::uint64_t now_ms,
                                              std::uint64_t window_ms,
                                              const store::VersionVector* vector) {
  auto lock = ContextFileLock::acquire(path);
  if (!lock) return std::unexpected(std::move(lock.error()));

  // Read under the lock, so no other holder of it can change the marker between this check and the
  // write below.
  const auto current = read_provenance(path);
  if (source == store::MessageSource::Llm && suppressed_by(current, now_ms, window_ms)) {
    log::raw(fmt::format("{}:{} (llm write within {}ms of direct write @ {})",
                         kPrecedenceSuppressTag, path.string(), window_ms, current->routed_at_ms));
    return ContextWrite{ContextWrite::Suppressed{current->routed_at_ms}};
  }

  store::Provenance marker;
  marker.source = source;
  marker.routed_at_ms = now_ms;
  if (current) marker.vector = current->vector;
  // Merged before the bump below, so that this node's new entry goes on top of the folded
  // versions.
  if (vector != nullptr) marker.vector = store::merge_vector(marker.vector, *vector);
  // Without an identity no node is stamped and the epoch is left alone.
  if (const auto identity = store::read_node_identity()) {
    auto epoch = store::read_node_epoch();
    auto bumped = store::bump_epoch(epoch);
    // A failed bump returns before the file is touched. A suppressed write has returned earlier
    // and so uses up no epoch.
    if (!bumped) return std::unexpected(std::move(bumped.error()));
    marker.node = proto::public_key_hex(identity->public_key());
    store::bump_vector(marker.vector, *marker.node, *bumped);
  }

  std::string text = store::render_provenance(marker);
  text += '\n';
  text += body;
  if (auto written = store::atomic_write(lock->write(), text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return ContextWrite{ContextWrite::Written{now_ms}};
}

}  // namespace

std::string ContextWrite::to_string() const {
  if (const auto* w = std::get_if<Written>(&outcome)) {
    return fmt::format("Written {{ routed_at_ms: {} }}", w->routed_at_ms);
  }
  return fmt::format("Suppressed {{ direct_at_ms: {} }}", std::get<Suppressed>(outcome).direct_at_ms);
}

// The body is a view into `text`, which must outlive the result. Without a marker the whole text
// is body; a marker line with no line feed after it leaves an empty body.
ContextText split_context_text(std::string_view text) {
  auto marker = store::parse_provenance(text);
  if (!marker) return {std::nullopt, text};
  const auto end = text.find('\n');
  return {std::move(marker), end == std::string_view::npos ? std::string_view() : text.substr(end + 1)};
}

// A missing or unreadable file, one that is not UTF-8 and one without a marker look the same here.
// For a write this means no suppression and a vector started afresh.
std::optional<store::Provenance> read_provenance(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return store::parse_provenance(*bytes);
}

platform::FsResult<ContextWrite> write_context(const fs::path& path, std::string_view body,
                                               store::MessageSource source, std::uint64_t now_ms,
                                               std::uint64_t precedence_window_ms) {
  return write_locked(path, body, source, now_ms, precedence_window_ms, nullptr);
}

platform::FsResult<ContextWrite> write_context_with_vector(const fs::path& path, std::string_view body,
                                                           store::MessageSource source,
                                                           std::uint64_t now_ms,
                                                           std::uint64_t precedence_window_ms,
                                                           const store::VersionVector& vector) {
  return write_locked(path, body, source, now_ms, precedence_window_ms, &vector);
}

}  // namespace kiv::live
