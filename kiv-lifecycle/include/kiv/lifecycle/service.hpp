// Service control: whether the daemon is started and stopped through the
// platform's service manager or by the launcher itself (a detached start,
// the seed channel's "stop").
//
// `plan_start` and `plan_stop` are the two pure decisions. `ServiceManager`
// is the platform's service controller; here it is systemd's per-user
// manager, asked about the unit "kiv-core-daemon.service" with
// `systemctl --user`. Nothing installs that unit: where it is not installed,
// or where no user manager runs (no `systemctl`, no session bus), the
// manager reports nothing installed and nothing running, and every start goes
// the manual way. Each `systemctl` run is bounded by a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "kiv/base/enumeration.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::lifecycle {

using platform::IoError;

enum class StartPlan : std::uint8_t { AlreadyRunning = 0, ServiceStart = 1, ManualSpawn = 2 };
enum class StopPlan : std::uint8_t { NotRunning = 0, ServiceStop = 1, IpcStop = 2 };

std::string_view to_string(StartPlan plan);
std::string_view to_string(StopPlan plan);
std::ostream& operator<<(std::ostream& out, StartPlan plan);
std::ostream& operator<<(std::ostream& out, StopPlan plan);

// AlreadyRunning when running; else ServiceStart when installed; else
// ManualSpawn.
StartPlan plan_start(bool running, bool installed);
// ServiceStop when installed and the service runs; else IpcStop when the
// daemon answers; else NotRunning.
StopPlan plan_stop(bool running, bool installed, bool service_running);
// True only when both hold.
bool run_refused_when_vanishing(bool on_windows, bool vanishing);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual bool is_installed() = 0;
  virtual bool service_is_running() = 0;
  [[nodiscard]] virtual std::expected<void, IoError> start_service() = 0;
  [[nodiscard]] virtual std::expected<void, IoError> stop_service() = 0;
  virtual std::string mode_name() = 0;
  virtual std::optional<std::string> logon_note() = 0;
};

using ServiceManagerFactory = std::function<std::unique_ptr<ServiceManager>()>;

inline constexpr std::string_view kServiceUnit = "kiv-core-daemon.service";
inline constexpr std::string_view kManualMode = "manual";
inline constexpr std::string_view kUserUnitMode = "systemd-user";
// How long one `systemctl` run may take.
inline constexpr std::chrono::milliseconds kServiceCallTimeout{10'000};

// The manager over `systemctl --user` (found on the search path).
// - is_installed: "show --property=LoadState --value <unit>" prints "loaded";
// - service_is_running: "is-active --quiet <unit>" succeeds;
// - start_service / stop_service: "start <unit>" / "stop <unit>"; a failure is
//   "systemctl --user start <unit> failed: " + its trimmed error output;
// - mode_name: "systemd-user" when installed, else "manual";
// - logon_note: "at-logon unit 'kiv-core-daemon.service' enabled (auto-starts
//   at logon)" when "is-enabled --quiet <unit>" succeeds, else none.
class UserUnitServiceManager final : public ServiceManager {
 public:
  explicit UserUnitServiceManager(std::chrono::milliseconds timeout = kServiceCallTimeout) : timeout_(timeout) {}

  bool is_installed() override;
  bool service_is_running() override;
  [[nodiscard]] std::expected<void, IoError> start_service() override;
  [[nodiscard]] std::expected<void, IoError> stop_service() override;
  std::string mode_name() override;
  std::optional<std::string> logon_note() override;

 private:
  std::chrono::milliseconds timeout_;
};

// The platform's manager.
std::unique_ptr<ServiceManager> platform_service_manager();

}  // namespace kiv::lifecycle

namespace kiv::record {

template <>
struct EnumNames<lifecycle::StartPlan> {
  static constexpr std::array<std::string_view, 3> text{"AlreadyRunning", "ServiceStart", "ManualSpawn"};
  static constexpr std::array<std::string_view, 3> display = text;
};

template <>
struct EnumNames<lifecycle::StopPlan> {
  static constexpr std::array<std::string_view, 3> text{"NotRunning", "ServiceStop", "IpcStop"};
  static constexpr std::array<std::string_view, 3> display = text;
};

}  // namespace kiv::record
