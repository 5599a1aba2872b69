#include "kiv/store/atomic.hpp"

#include <algorithm>

#include "kiv/base/text.hpp"
#include "kiv/platform/time.hpp"

namespace kiv::store {
namespace {

// How often a leftover temporary file is cleared away before giving up; more
// than one only matters when another writer keeps recreating it.
constexpr int kCreateAttempts = 3;

platform::FsResult<platform::File> create_temp(const fs::path& temp) {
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

}  // namespace

fs::path temp_path_for(const fs::path& target) {
  const auto name = target.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return target.parent_path() / "epoch.tmp";
  return target.parent_path() / (name + ".tmp");
}

platform::FsResult<> atomic_write(const fs::path& target, std::string_view bytes) {
  return atomic_write(target, bytes, AtomicWriteOptions{});
}

platform::FsResult<> atomic_write(const fs::path& target, std::span<const std::uint8_t> bytes) {
  return atomic_write(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      AtomicWriteOptions{});
}

platform::FsResult<> atomic_write(const fs::path& target, std::string_view bytes,
                                  const AtomicWriteOptions& options) {
  const fs::path temp = temp_path_for(target);
  {
    // A failure here leaves the target untouched; a partly written temporary
    // file stays until the next write to the same target replaces it.
    auto file = create_temp(temp);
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
    // The new name is only durable once the folder is flushed; until then a
    // power cut may bring back the old content, so a failure is reported.
    if (auto r = platform::sync_dir(target.parent_path()); !r) return r;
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
