// The crash-safe replacement of a whole file.
//
// `atomic_write` writes the bytes to `<name>.tmp` beside the target (created
// exclusively, mode 0600, so the new file is private from its first byte and
// the mode survives the rename), flushes it to stable storage, renames it over
// the target and then flushes the folder. A reader sees the old or the new
// content, never a torn file, and after a power cut the target is whole. A
// leftover temporary file of a write that was cut short is replaced by the
// next write to the same target; readers never look at temporary files.
//
// The write neither creates the target's folder nor takes a lock: two
// writers of one target share one temporary name, so callers that may write
// one file from several threads or processes order those writes themselves.
//
// A rename that fails because the target is briefly held by another process
// (access denied, sharing violation) is retried: 10 attempts in all, with
// pauses of min(2 x n, 50) ms after the n-th failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "kiv/platform/fs.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr unsigned kRenameAttempts = 10;
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

using RenameFn = std::function<platform::FsResult<>(const fs::path& from, const fs::path& to)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;

// What the write runs on; the defaults are the real file system and clock.
// Tests put a fake rename and a recording sleep here.
struct AtomicWriteOptions {
  bool sync = true;  // flush the file before the rename and the folder after it
  RenameFn rename;   // empty: platform::rename_file
  SleepFn sleep;     // empty: platform::sleep_for
};

// `<name>.tmp` in the target's folder; "epoch.tmp" when the target has no
// file name or its name is not valid UTF-8.
fs::path temp_path_for(const fs::path& target);

[[nodiscard]] platform::FsResult<> atomic_write(const fs::path& target, std::string_view bytes);
[[nodiscard]] platform::FsResult<> atomic_write(const fs::path& target,
                                                std::span<const std::uint8_t> bytes);
[[nodiscard]] platform::FsResult<> atomic_write(const fs::path& target, std::string_view bytes,
                                                const AtomicWriteOptions& options);

// The rename with the retry rule; success or the last rename error.
[[nodiscard]] platform::FsResult<> rename_with_retry(const fs::path& from, const fs::path& to);
[[nodiscard]] platform::FsResult<> rename_with_retry(const fs::path& from, const fs::path& to,
                                                     const RenameFn& rename, const SleepFn& sleep);

// Access denied and sharing violation are retried; nothing else is.
bool is_retryable_rename_error(const platform::FsError& error);

// min(2 x attempt, 50) ms.
std::chrono::milliseconds rename_backoff(unsigned attempt);

}  // namespace kiv::store
