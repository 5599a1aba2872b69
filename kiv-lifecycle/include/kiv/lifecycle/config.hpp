// The daemon's settings: the file `daemon.json` in the home folder and the
// value `DaemonConfig` that components are handed.
//
// Every key of the file is optional: a key that is present replaces that
// setting, the others keep their defaults. Reading never fails. A missing
// file gives the defaults quietly; a file that is there but cannot be read or
// is not a valid settings document (not UTF-8, not one JSON object, a
// repeated key, a known key of the wrong type) gives the complete defaults
// and one "DAEMON_CONFIG_INVALID: ..." line on standard error, so a torn or
// mistyped file never turns settings back to their defaults unnoticed.
//
// Types in the file: the nine `_ms` keys are non-negative JSON integers
// within 64 bits (no fraction, no exponent); `full_auto_update` and
// `peer_pump` are booleans; `relay` and `resources_blurb` are strings;
// `detached_subnets` is an array of strings. A known key whose value is null
// counts as absent; unknown keys are skipped. `relay` is `Disabled` only for
// the exact text "disabled"; any other text keeps `N0`, the transport's
// default relays: those of the node's `relays.json` (none without it). A pulse period of
// 0 reads as the default: a zero period would make the pulse loop spin.
//
// Saving writes the whole document, indented by two spaces, keys in the
// order of the fields below, with the atomic write (readers see the old or
// the new file, never a torn one) under the writers' lock `daemon.json.lock`
// beside it. Saving neither creates the folder nor reports more than the I/O
// error. Durations are written as whole milliseconds (a remainder below one
// millisecond is dropped).
//
// Nothing is cached: every load reads the file anew, and a value, once
// built, never changes. Values are plain data and may be copied to any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/platform/fs.hpp"

namespace kiv::lifecycle {

// The tag of the daemon process's own log lines.
inline constexpr std::string_view kDaemonTag = "DAEMON";

namespace fs = std::filesystem;
using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kDaemonConfigFile = "daemon.json";
inline constexpr std::string_view kConfigInvalidTag = "DAEMON_CONFIG_INVALID";
// The largest settings file read; anything but a regular file of at most
// this size is invalid (it is opened without waiting).
inline constexpr std::size_t kDaemonConfigMaxBytes = 1024 * 1024;

// The relay use of the mesh transport, written "n0" or "disabled".
enum class RelayChoice { N0, Disabled };

std::string_view to_string(RelayChoice relay);

// Whole milliseconds of a setting, the remainder dropped; a negative
// duration counts as 0.
std::uint64_t whole_ms(Duration d);

struct DaemonConfigFile;

struct DaemonConfig {
  Duration pulse_period = std::chrono::seconds(5);
  std::uint64_t protection_window_ms = 2000;
  Duration crash_grace = std::chrono::seconds(2);
  bool full_auto_update = false;
  RelayChoice relay = RelayChoice::N0;
  bool peer_pump = true;
  Duration registry_pump_period = std::chrono::seconds(30);
  Duration registry_evict_after = std::chrono::seconds(300);
  Duration notif_pump_period = std::chrono::seconds(15);
  Duration sync_pull_period = std::chrono::seconds(60);
  Duration update_check_period = std::chrono::seconds(3600);
  std::optional<std::uint64_t> auto_suspend_after_ms{};
  std::optional<std::string> resources_blurb{};
  std::vector<std::string> detached_subnets{};

  // The defaults of every setting (the same as a default-built value).
  static DaemonConfig defaults() { return DaemonConfig{}; }
  // Reads the file at `path`; never fails (see the top of this file), and
  // logs the invalid-file line when that applies.
  static DaemonConfig load_from(const fs::path& path);
  // The settings a parsed file describes: the defaults with each present key
  // applied.
  static DaemonConfig from_file(const DaemonConfigFile& file);

  friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

// The file's shape: every key optional. `relay` keeps its text as written.
struct DaemonConfigFile {
  std::optional<std::uint64_t> pulse_period_ms{};
  std::optional<std::uint64_t> protection_window_ms{};
  std::optional<std::uint64_t> crash_grace_ms{};
  std::optional<bool> full_auto_update{};
  std::optional<std::string> relay{};
  std::optional<bool> peer_pump{};
  std::optional<std::uint64_t> registry_pump_period_ms{};
  std::optional<std::uint64_t> registry_evict_after_ms{};
  std::optional<std::uint64_t> notif_pump_period_ms{};
  std::optional<std::uint64_t> sync_pull_period_ms{};
  std::optional<std::uint64_t> update_check_period_ms{};
  std::optional<std::uint64_t> auto_suspend_after_ms{};
  std::optional<std::string> resources_blurb{};
  std::optional<std::vector<std::string>> detached_subnets{};

  // What saving writes for `config`: every key but the two optional ones,
  // which are written only when set.
  static DaemonConfigFile from_config(const DaemonConfig& config);

  friend bool operator==(const DaemonConfigFile&, const DaemonConfigFile&) = default;
};

// Parses the text of a settings file, or says what is wrong with it.
[[nodiscard]] std::expected<DaemonConfigFile, std::string> parse_daemon_config(std::string_view text);

// The outcome of reading a settings file: the settings, and what was wrong
// with a file that was there but gave the defaults (none when the file was
// missing or valid).
struct ConfigLoad {
  DaemonConfig config{};
  std::optional<std::string> problem{};
};

// Reads the file at `path` without logging anything.
ConfigLoad read_daemon_config(const fs::path& path);

// "DAEMON_CONFIG_INVALID: <path>: <problem> — every setting takes its default"
// without the tag, as `load_from` logs it.
std::string config_invalid_text(const fs::path& path, std::string_view problem);

// The document saving writes for `config`, exactly.
[[nodiscard]] std::expected<std::string, platform::FsError> render_daemon_config(const DaemonConfig& config);

// `<home>/daemon.json`; touches no file.
fs::path daemon_config_path();

// The settings of the current home folder (`DaemonConfig::load_from` of
// `daemon_config_path`): what a running component calls.
DaemonConfig load_daemon_config();

// Writes `config` to `path` (see the top of this file). A text that is not
// UTF-8 is refused as an error of kind other rather than written mangled.
[[nodiscard]] platform::FsResult<> save_daemon_config(const DaemonConfig& config, const fs::path& path);

}  // namespace kiv::lifecycle

// Every key optional: missing or null reads as not set, and writing leaves
// out what is not set.
namespace kiv::record {

template <>
struct Record<lifecycle::DaemonConfigFile> {
  using F = lifecycle::DaemonConfigFile;
  static constexpr std::string_view name = "DaemonConfigFile";
  static constexpr auto fields = std::tuple{
      optional("pulse_period_ms", &F::pulse_period_ms),
      optional("protection_window_ms", &F::protection_window_ms),
      optional("crash_grace_ms", &F::crash_grace_ms),
      optional("full_auto_update", &F::full_auto_update),
      optional("relay", &F::relay),
      optional("peer_pump", &F::peer_pump),
      optional("registry_pump_period_ms", &F::registry_pump_period_ms),
      optional("registry_evict_after_ms", &F::registry_evict_after_ms),
      optional("notif_pump_period_ms", &F::notif_pump_period_ms),
      optional("sync_pull_period_ms", &F::sync_pull_period_ms),
      optional("update_check_period_ms", &F::update_check_period_ms),
      optional("auto_suspend_after_ms", &F::auto_suspend_after_ms),
      optional("resources_blurb", &F::resources_blurb),
      optional("detached_subnets", &F::detached_subnets),
  };
};

}  // namespace kiv::record
