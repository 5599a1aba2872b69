// The writers' lock of a lifecycle file: `<file>.lock` beside it, held from
// the temporary file of an atomic write to its rename, so two writers in
// different threads or processes never share the temporary file.
#pragma once

#include <chrono>
#include <filesystem>

#include "kiv/platform/filelock.hpp"
#include "kiv/platform/fs.hpp"

namespace kiv::daemon::lifecycle {

// A writer holds the lock for one small write; waiting longer means a stuck
// process, which is reported (sharing violation) instead of waited on.
inline constexpr std::chrono::milliseconds kWriterLockWait{10'000};

// Takes the lock; the folder is not created, so a missing one fails with the
// error of creating the lock file in it.
[[nodiscard]] platform::FsResult<platform::FileLock> lock_for_write(const std::filesystem::path& file);

}  // namespace kiv::daemon::lifecycle
