#include "kiv/store/atomic.hpp"

#include <algorithm>
#include <optional>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/time.hpp"

namespace kiv::store {
namespace {

// How often a leftover temporary file is cleared away before giving up; more
// than one only matters when a writer that ignores the lock keeps recreating it.
constexpr int kCreateAttempts = 3;

// `<name><suffix>` beside the target, or "epoch<suffix>" when the target's
// name is missing or not UTF-8.
fs::path sibling_path(const fs::path& target, std::string_view suffix) {
  const auto name = target.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) {
    return target.parent_path() / ("epoch" + std::string(suffix));
  }
  return target.parent_path() / (name + std::string(suffix));
}

}  // namespace

fs::path temp_path_for(const fs::path& target) { return sibling_path(target, ".tmp"); }
fs::path lock_path_for(const fs::path& target) { return sibling_path(target, ".lock"); }

platform::FsResult<WriteLock> WriteLock::acquire(const fs::path& target,
                                                 std::chrono::milliseconds wait) {
  const fs::path lock_path = lock_path_for(target);
  auto lock =
      platform::FileLock::acquire_for(lock_path, wait, kPrivateFileMode, platform::LockFile::remove);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) {
    return std::unexpected(platform::fs_error(
        platform::FsErrorKind::sharing_violation,
        "timed out waiting for the lock " + lock_path.string()));
  }
  return WriteLock(target, std::move(**lock));
}

platform::FsResult<platform::File> create_temp_file(const fs::path& temp) {
  for (int attempt = 1;; ++attempt) {
    auto file = platform::File::create_exclusive(temp, kPrivateFileMode);
    if (file || file.error().kind != platform::FsErrorKind::already_exists ||
        attempt == kCreateAttempts) {
      return file;
    }
    // The leftover of a write that was cut short: replace it with a new file
    // rather than write through whatever is there (possibly a link).
    if (auto removed = platform::remove_file(temp);
        !removed && removed.error().kind != platform::FsErrorKind::not_found) {
      return std::unexpected(removed.error());
    }
  }
}

platform::FsResult<> atomic_write(const fs::path& target, std::string_view bytes) {
  return atomic_write(target, bytes, AtomicWriteOptions{});
}

platform::FsResult<> atomic_write(const fs::path& target, std::span<const std::uint8_t> bytes) {
  return atomic_write(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      AtomicWriteOptions{});
}

platform::FsResult<> atomic_write(const WriteLock& held, std::string_view bytes) {
  AtomicWriteOptions options;
  options.held = &held;
  return atomic_write(held.target(), bytes, options);
}

platform::FsResult<> atomic_write(const fs::path& target, std::string_view bytes,
                                  const AtomicWriteOptions& options) {
  std::optional<WriteLock> own;
  if (options.held == nullptr) {
    auto lock = WriteLock::acquire(target);
    if (!lock) return std::unexpected(lock.error());
    own.emplace(std::move(*lock));
  } else if (options.held->target() != target) {
    return std::unexpected(platform::fs_error(
        platform::FsErrorKind::invalid_input,
        "the lock held is " + lock_path_for(options.held->target()).string() + ", not the lock of " +
            target.string()));
  }
  const fs::path temp = temp_path_for(target);
  {
    // A failure here leaves the target untouched; a partly written temporary
    // file stays until the next write to the same target replaces it.
    auto file = create_temp_file(temp);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->write_all(bytes); !r) return r;
    if (options.sync) {
      if (auto r = file->sync(); !r) return r;
    }
    if (auto r = file->close(); !r) return r;
  }
  const RenameFn rename = options.rename ? options.rename : RenameFn(platform::rename_file);
  const SleepFn sleep = options.sleep ? options.sleep : SleepFn(platform::sleep_for);
  if (auto r = rename_with_retry(temp, target, rename, sleep); !r) {
    (void)platform::remove_file(temp);
    return r;
  }
  if (options.sync) {
    // The new content is in place and every reader sees it; only its
    // survival of a power cut is in doubt when the folder cannot be flushed.
    // That is worth a log line, not a failed save that left its content.
    const SyncDirFn sync_dir = options.sync_dir ? options.sync_dir : SyncDirFn(platform::sync_dir);
    if (auto r = sync_dir(target.parent_path()); !r) {
      log::linef(kStoreSyncTag, "{}: {}", target.parent_path().string(), r.error().message);
    }
  }
  return {};
}

platform::FsResult<> rename_with_retry(const fs::path& from, const fs::path& to) {
  return rename_with_retry(from, to, platform::rename_file, platform::sleep_for);
}

platform::FsResult<> rename_with_retry(const fs::path& from, const fs::path& to,
                                       const RenameFn& rename, const SleepFn& sleep) {
  for (unsigned attempt = 1;; ++attempt) {
    auto r = rename(from, to);
    if (r) return r;
    if (attempt >= kRenameAttempts || !is_retryable_rename_error(r.error())) return r;
    sleep(rename_backoff(attempt));
  }
}

bool is_retryable_rename_error(const platform::FsError& error) {
  return error.kind == platform::FsErrorKind::access_denied ||
         error.kind == platform::FsErrorKind::sharing_violation;
}

std::chrono::milliseconds rename_backoff(unsigned attempt) {
  return std::chrono::milliseconds(std::min<unsigned long long>(2ull * attempt, 50));
}

}  // namespace kiv::store
