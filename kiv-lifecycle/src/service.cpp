/*
 * Chooses how the daemon is started or stopped and drives its systemd user unit through systemctl.
 * The plan functions are pure choices over flags that the caller has gathered, while
 * UserUnitServiceManager queries the unit and carries out the start or stop. A query whose
 * systemctl run fails counts as a no; a start or stop that fails becomes an error with the reason.
 */
#include "kiv/lifecycle/service.hpp"

#include <fmt/format.h>

#include "kiv/base/text.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::lifecycle {
namespace {

// `systemctl --user <args...> <unit>`, bounded.
std::expected<platform::RunOutput, platform::ProcessError> systemctl(std::initializer_list<std::string_view> args,
                                                                     std::chrono::milliseconds timeout) {
  platform::Command command{.program = "systemctl", .args = {"--user"}};
  for (auto a : args) command.args.emplace_back(a);
  command.args.emplace_back(kServiceUnit);
  return platform::run(command, std::nullopt, timeout);
}

// A systemctl that cannot be run or times out gives false, just like a non-zero exit.
bool succeeds(std::initializer_list<std::string_view> args, std::chrono::milliseconds timeout) {
  auto out = systemctl(args, timeout);
  return out && out->status.success();
}

std::expected<void, IoError> control(std::string_view verb, std::chrono::milliseconds timeout) {
  auto out = systemctl({verb}, timeout);
  const auto what = fmt::format("systemctl --user {} {} failed", verb, kServiceUnit);
  // Two failures are told apart: the command could not be run, or it ran and exited with an error.
  // The second carries what systemctl wrote to stderr, trimmed of its closing newline.
  if (!out) return std::unexpected(IoError::make(platform::IoErrorKind::other, what + ": " + out.error().message));
  if (!out->status.success()) {
    return std::unexpected(IoError::make(platform::IoErrorKind::other, what + ": " + std::string(text::trim_unicode_whitespace(out->err))));
  }
  return {};
}

}  // namespace

std::string_view to_string(StartPlan plan) { return record::display_name(plan); }

std::string_view to_string(StopPlan plan) { return record::display_name(plan); }

std::ostream& operator<<(std::ostream& out, StartPlan plan) { return out << to_string(plan); }
std::ostream& operator<<(std::ostream& out, StopPlan plan) { return out << to_string(plan); }

// A running daemon wins over an installed unit, so a second one is not started beside it.
StartPlan plan_start(bool running, bool installed) {
  if (running) return StartPlan::AlreadyRunning;
  if (installed) return StartPlan::ServiceStart;
  return StartPlan::ManualSpawn;
}

StopPlan plan_stop(bool running, bool installed, bool service_running) {
  // An installed unit is not enough. When the unit is inactive but a daemon runs, started by hand
  // for example, the stop goes over IPC, since stopping the unit would not reach that process.
  if (installed && service_running) return StopPlan::ServiceStop;
  if (running) return StopPlan::IpcStop;
  return StopPlan::NotRunning;
}

bool run_refused_when_vanishing(bool on_windows, bool vanishing) { return on_windows && vanishing; }

bool UserUnitServiceManager::is_installed() {
  auto out = systemctl({"show", "--property=LoadState", "--value"}, timeout_);
  // The text has to be compared because systemctl show also exits with success for a unit it does
  // not know, and then prints "not-found".
  return out && out->status.success() && text::trim_unicode_whitespace(out->out) == "loaded";
}

bool UserUnitServiceManager::service_is_running() { return succeeds({"is-active", "--quiet"}, timeout_); }

std::expected<void, IoError> UserUnitServiceManager::start_service() { return control("start", timeout_); }

std::expected<void, IoError> UserUnitServiceManager::stop_service() { return control("stop", timeout_); }

std::string UserUnitServiceManager::mode_name() {
  return std::string(is_installed() ? kUserUnitMode : kManualMode);
}

std::optional<std::string> UserUnitServiceManager::logon_note() {
  // A unit that is not enabled, or cannot be queried, gives no note.
  if (!succeeds({"is-enabled", "--quiet"}, timeout_)) return std::nullopt;
  return fmt::format("at-logon unit '{}' enabled (auto-starts at logon)", kServiceUnit);
}

std::unique_ptr<ServiceManager> platform_service_manager() {
  return std::make_unique<UserUnitServiceManager>();
}

}  // namespace kiv::lifecycle
