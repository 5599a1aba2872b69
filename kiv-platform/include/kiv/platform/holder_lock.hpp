// A lock file that names its holder: the lock of one process on a resource
// for as long as it runs (a daemon on its home folder), with a few words in
// the file saying who holds it, so that a refused taker can say where the
// holder is.
//
// The lock is a `flock` on a descriptor of its own (it conflicts within one
// process too, and the kernel drops it when the last descriptor of the open
// file goes, so a crash never leaves it held). A holder may share it with a
// process it starts (`share_with`): the lock is then free only once every
// one of them has let go or ended. The file is opened without following a
// link and without waiting (a FIFO at the path cannot hold the open), and
// anything but a regular file is refused; it is created 0600 and kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::platform {

// The most of a holder's description that is written or read.
inline constexpr std::size_t kHolderTextMax = 4096;

class HolderLock {
 public:
  HolderLock() = default;
  ~HolderLock();
  HolderLock(HolderLock&& other) noexcept;
  HolderLock& operator=(HolderLock&& other) noexcept;
  HolderLock(const HolderLock&) = delete;
  HolderLock& operator=(const HolderLock&) = delete;

  // Takes the lock if it is free: the lock, or none while another holds it.
  // A path that is no regular file is `invalid_input`.
  [[nodiscard]] static FsResult<std::optional<HolderLock>> try_acquire(const std::filesystem::path& path);
  // Tries until `timeout` has passed (every few milliseconds).
  [[nodiscard]] static FsResult<std::optional<HolderLock>> acquire_for(const std::filesystem::path& path,
                                                                       std::chrono::milliseconds timeout);

  // Replaces the file's content with `text` (cut at `kHolderTextMax`).
  [[nodiscard]] FsResult<> write_holder(std::string_view text);

  // The process `command` starts holds the lock too (as its descriptor 3):
  // the lock is free only once this holder and that process have both let
  // go. The command must not outlive this lock object before it is started.
  void share_with(Command& command) const;

  // Lets go now (what this process holds; shares given away stay).
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  explicit HolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What the holder of the lock file at `path` wrote, read without taking the
// lock and without waiting; `not_found` when there is no file.
[[nodiscard]] FsResult<std::string> read_lock_holder(const std::filesystem::path& path);

}  // namespace kiv::platform
