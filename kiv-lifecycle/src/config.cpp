#include "kiv/lifecycle/config.hpp"

#include <fmt/format.h>

#include "kiv/base/json.hpp"
#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::lifecycle {
namespace {

using json::Json;

constexpr std::string_view kRelayN0 = "n0";
constexpr std::string_view kRelayDisabled = "disabled";

// Milliseconds from the file as a duration. Beyond about 292 years the count
// does not fit the duration type and is kept as the longest duration, which
// reads the same to every component (practically never).
Duration from_ms(std::uint64_t ms) {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(Duration::max().count() / 1'000'000);
  if (ms > kMaxMs) return Duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

std::uint64_t whole_ms(Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string_view to_string(RelayChoice relay) { return relay == RelayChoice::Disabled ? kRelayDisabled : kRelayN0; }

// ---- the file's shape ----------------------------------------------------------------------

std::expected<DaemonConfigFile, std::string> parse_daemon_config(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected("not valid UTF-8");
  auto document = json::parse(text, json::Duplicates::refuse);
  if (!document) return std::unexpected(document.error().message);
  auto parsed = json::decode<DaemonConfigFile>(*document);
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

DaemonConfigFile DaemonConfigFile::from_config(const DaemonConfig& c) {
  return DaemonConfigFile{
      .pulse_period_ms = whole_ms(c.pulse_period),
      .protection_window_ms = c.protection_window_ms,
      .crash_grace_ms = whole_ms(c.crash_grace),
      .full_auto_update = c.full_auto_update,
      .relay = std::string(to_string(c.relay)),
      .peer_pump = c.peer_pump,
      .registry_pump_period_ms = whole_ms(c.registry_pump_period),
      .registry_evict_after_ms = whole_ms(c.registry_evict_after),
      .notif_pump_period_ms = whole_ms(c.notif_pump_period),
      .sync_pull_period_ms = whole_ms(c.sync_pull_period),
      .update_check_period_ms = whole_ms(c.update_check_period),
      .auto_suspend_after_ms = c.auto_suspend_after_ms,
      .resources_blurb = c.resources_blurb,
      .detached_subnets = c.detached_subnets,
  };
}

// ---- the settings value ----------------------------------------------------------------------

DaemonConfig DaemonConfig::from_file(const DaemonConfigFile& file) {
  DaemonConfig c;
  auto duration = [](Duration& field, const std::optional<std::uint64_t>& ms) {
    if (ms) field = from_ms(*ms);
  };
  // Zero would make the pulse loop fire without pause.
  if (file.pulse_period_ms.value_or(0) != 0) c.pulse_period = from_ms(*file.pulse_period_ms);
  if (file.protection_window_ms) c.protection_window_ms = *file.protection_window_ms;
  duration(c.crash_grace, file.crash_grace_ms);
  if (file.full_auto_update) c.full_auto_update = *file.full_auto_update;
  if (file.relay == kRelayDisabled) c.relay = RelayChoice::Disabled;
  if (file.peer_pump) c.peer_pump = *file.peer_pump;
  duration(c.registry_pump_period, file.registry_pump_period_ms);
  duration(c.registry_evict_after, file.registry_evict_after_ms);
  duration(c.notif_pump_period, file.notif_pump_period_ms);
  duration(c.sync_pull_period, file.sync_pull_period_ms);
  duration(c.update_check_period, file.update_check_period_ms);
  c.auto_suspend_after_ms = file.auto_suspend_after_ms;
  c.resources_blurb = file.resources_blurb;
  if (file.detached_subnets) c.detached_subnets = *file.detached_subnets;
  return c;
}

ConfigLoad read_daemon_config(const fs::path& path) {
  // Read before the daemon serves anyone: a FIFO, a device or a huge file at
  // the path must not hold the start.
  auto bytes = platform::read_regular_file(path, kDaemonConfigMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == platform::FsErrorKind::not_found) return {};
    return {DaemonConfig{}, "cannot be read: " + bytes.error().message};
  }
  auto file = parse_daemon_config(*bytes);
  if (!file) return {DaemonConfig{}, std::move(file.error())};
  return {DaemonConfig::from_file(*file), std::nullopt};
}

std::string config_invalid_text(const fs::path& path, std::string_view problem) {
  return fmt::format("{}: {} \u2014 every setting takes its default", path.string(), problem);
}

DaemonConfig DaemonConfig::load_from(const fs::path& path) {
  auto loaded = read_daemon_config(path);
  if (loaded.problem) log::line(kConfigInvalidTag, config_invalid_text(path, *loaded.problem));
  return std::move(loaded.config);
}

fs::path daemon_config_path() { return store::home_dir() / kDaemonConfigFile; }

DaemonConfig load_daemon_config() { return DaemonConfig::load_from(daemon_config_path()); }

// ---- saving ---------------------------------------------------------------------------------------

std::expected<std::string, platform::FsError> render_daemon_config(const DaemonConfig& config) {
  const auto file = DaemonConfigFile::from_config(config);
  auto refuse = [](std::string_view what) {
    return std::unexpected(platform::fs_error(platform::FsErrorKind::other, fmt::format("{} is not valid UTF-8", what)));
  };
  if (file.resources_blurb && !text::is_valid_utf8(*file.resources_blurb)) return refuse("resources_blurb");
  for (const auto& subnet : *file.detached_subnets) {
    if (!text::is_valid_utf8(subnet)) return refuse("a detached subnet");
  }
  // Every key is set but the two optional settings, written only when set.
  return json::to_pretty(json::encode(file));
}

platform::FsResult<> save_daemon_config(const DaemonConfig& config, const fs::path& path) {
  auto text = render_daemon_config(config);
  if (!text) return std::unexpected(std::move(text.error()));
  // The lock file lives beside the settings, so a missing folder fails here
  // with the error of creating a file in it, and nothing is created.
  auto lock = store::WriteLock::acquire(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return store::atomic_write(*lock, *text);
}

}  // namespace kiv::lifecycle
