// The home lock: one daemon per home folder, whichever shell started it.
//
// The daemon takes `<home>/daemon.lock` (0600) before it reads anything and
// holds it for its whole life; it shares the lock with its reap guardians, so
// the lock comes free only once the daemon has ended and no member of its
// jobs runs. The file names the holder (`HomeHolder`): its process id and
// identity, and the folder of its sockets, so a launcher whose own socket
// folder differs (another `XDG_RUNTIME_DIR`) still finds it.
//
// The daemon's log lives beside it: the detached daemon and its brain write
// their standard error to `<home>/daemon.log` (0600); a log that reached
// 8 MiB becomes `daemon.log.1` (replacing the older one) when the daemon
// opens it or finds it that large.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/json.hpp"
#include "kiv/platform/holder_lock.hpp"
#include "kiv/platform/probes.hpp"

namespace kiv::lifecycle {

namespace fs = std::filesystem;

inline constexpr std::string_view kHomeLockFile = "daemon.lock";
inline constexpr std::string_view kDaemonLogFile = "daemon.log";
inline constexpr std::string_view kDaemonLogOldFile = "daemon.log.1";
inline constexpr std::uint64_t kDaemonLogMaxBytes = 8ull * 1024 * 1024;
// How long `stop` waits for the home to come free.
inline constexpr std::chrono::milliseconds kHomeReleaseWait{30'000};

// {"pid": u32, "boot_id": text, "start_time": u64, "socket_folder": text}
struct HomeHolder {
  std::uint32_t pid = 0;
  std::string boot_id{};
  std::uint64_t start_time = 0;
  std::string socket_folder{};

  platform::ProcessIdentity identity() const { return {boot_id, start_time}; }
  [[nodiscard]] static json::Result<HomeHolder> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const HomeHolder&, const HomeHolder&) = default;
};

fs::path home_lock_path(const fs::path& home);

// This process as a holder, its sockets in `socket_folder`.
std::optional<HomeHolder> this_process_holder(const fs::path& socket_folder);

// The holder the lock file names, when its process still runs (same pid and
// identity); none otherwise. Reads without taking the lock.
std::optional<HomeHolder> live_home_holder(const fs::path& home);

// What a refused or waiting caller says of a holder: "pid N, sockets in F".
std::string describe_holder(const HomeHolder& holder);

// Waits up to `wait` until the lock of `home` can be taken (and lets it go at
// once): true when it came free.
[[nodiscard]] std::expected<bool, platform::FsError> wait_home_released(const fs::path& home,
                                                                       std::chrono::milliseconds wait);

// The last `count` lines of the daemon log of `home` (fewer when it holds
// fewer); empty when there is none.
std::string daemon_log_tail(const fs::path& home, std::size_t count);
// The last `count` lines of the file at `path`, read without waiting (at most
// its last 64 KiB).
std::string file_tail(const fs::path& path, std::size_t count);

}  // namespace kiv::lifecycle
