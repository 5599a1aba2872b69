// The shell instance folder's process files, and ending the processes they
// name.
//
// Launch, close, the wake watcher and the wake sweep all meet in an
// instance's folder `<zezava>/<owner>/shells/<instance>`: `shell.pid` names
// the running shell program, `waker.pid` the running wake child, and the
// empty `waker.gaveup` is the wake watcher's give-up latch (`link.token` is
// in linktoken.hpp, `info.json` and `spool.db` belong to the stores).
//
// A pid file holds the decimal process id, no line end. A bare id is not
// trusted: once its process is gone the id may be given to any other
// process, and after a restart of the daemon or a reboot a file left behind
// would name a stranger. So beside each pid file, `<name>.ident` holds the
// identity of the process it was written for ("<boot id> <start time>"), and
// a pid counts as known only while that identity matches the process that
// has the id now. The ids 0, 1, this process's own and anything above
// 2^31 - 1 never count as known.
//
// The kill operations report nothing: a missing or unreadable file, a pid
// that names no known process, and a kill that fails all end quietly. A tree
// kill returns once every process of the tree has ended or 2 s have passed.
// The operations keep no state and take no lock; two callers racing on one
// folder at worst end a process twice or find a file already gone.
//
// The instance lock orders what changes an instance's link state: launch,
// close, the rest cascade's decision, a wake's relaunch check and bind. The
// daemon binds and the brain launches and closes, so the lock is a file
// lock (one open-file-description lock, which also orders the threads of
// one process): `<zezava>/<owner>/shells/<instance>.lock`, beside the
// instance folder, never inside it, so a tear-down that removes the folder
// leaves it and a waiter keeps waiting on the same file; being a file, the
// shells listing passes over it. One holder may not take it a second time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/platform/filelock.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"

namespace kiv::shell {

namespace fs = std::filesystem;

inline constexpr std::string_view kShellPidFile = "shell.pid";
inline constexpr std::string_view kWakerPidFile = "waker.pid";
inline constexpr std::string_view kWakerGaveUpFile = "waker.gaveup";
// Appended to a pid file's name for the file holding its process identity.
inline constexpr std::string_view kIdentSuffix = ".ident";
// Appended to an instance's folder name for the instance lock beside it.
inline constexpr std::string_view kInstanceLockSuffix = ".lock";

// How long launch, close, the cascade and a wake wait for the instance lock
// (a close holds it for its grace, a launch for the broker's answer), and
// how long a bind waits before it answers that nothing was bound.
inline constexpr std::chrono::milliseconds kInstanceLockWait{60'000};
inline constexpr std::chrono::milliseconds kBindLockWait{5'000};

// The instance lock's file for an instance folder.
fs::path instance_lock_path(const fs::path& instance_folder);

// The instance lock, held while the object lives (see the top).
class InstanceLock {
 public:
  // Waits at most `wait`. Errors: "instance lock: {e}" when the file cannot
  // be opened, "instance lock: held by another operation for {n} ms".
  [[nodiscard]] static std::expected<InstanceLock, std::string> take(
      const fs::path& instance_folder, std::chrono::milliseconds wait = kInstanceLockWait);

 private:
  explicit InstanceLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// The folder `<zezava>/<owner>/shells/<instance>`, or the text refusing a
// reference that could name a folder elsewhere (an owner that is no endpoint
// id, an instance that is no plain folder name): "{owner}/shells/{instance}
// names no shell instance folder", both quoted. Creates nothing.
[[nodiscard]] std::expected<fs::path, std::string> instance_folder(const fs::path& zezava,
                                                                   std::string_view owner,
                                                                   std::string_view instance);

// The id a pid file's text names: white space trimmed at both ends, an
// unsigned 32-bit decimal number. Nothing for any other text and for ids
// that may name no process of ours: 0, 1, this process, and values above
// 2^31 - 1 (which the kernel would read as a process group or as every
// process).
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

// Records a started process in `<folder>/<name>`: the decimal id, then its
// identity in `<name>.ident`, both written in place and private. For id 0
// (no process known) or a process already gone, a stale identity file is
// removed instead, so the pid file names no process.
[[nodiscard]] platform::FsResult<> write_pid_file(const fs::path& folder, std::string_view name,
                                                  std::uint32_t pid);

// Removes a pid file and its identity file; a file already missing, or a
// removal that fails, is ignored.
void remove_pid_file(const fs::path& folder, std::string_view name);

// A process named by a pid file and checked against its identity.
struct KnownProcess {
  std::uint32_t pid = 0;
  platform::ProcessIdentity identity;
};

// The process `<folder>/<name>` names, when its id parses (see
// `parse_pid_text`), its identity file reads and the process that has the id
// now has that identity; nothing otherwise.
std::optional<KnownProcess> known_process(const fs::path& folder, std::string_view name);

// Ends the process and all its descendants, and waits for them (at most
// 2 s). An id `parse_pid_text` would refuse (0 above all) does nothing.
void kill_tree(std::uint32_t pid);

// Ends the process tree named in `shell.pid`. The file stays (close removes
// it afterwards).
void kill_shell_pid(const fs::path& instance_folder);

// Ends the wake child named in `waker.pid` when it runs, with its tree, and
// retires `waker.pid` in every case.
void kill_waker(const fs::path& instance_folder);

// Clears the wake watcher's give-up latch `waker.gaveup`.
void rearm_waker(const fs::path& instance_folder);

}  // namespace kiv::shell
