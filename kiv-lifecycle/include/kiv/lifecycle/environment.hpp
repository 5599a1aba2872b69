// What the daemon's environment carries when the launcher starts it away
// from its own process: the `KIV_` variables it forwards, and the home folder
// and runtime folder that let the daemon serve the home folder the launcher
// looks at.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::lifecycle {

// Pairs forced into an environment, in order.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// True for a plain identifier: letters, digits and "_", not starting with a
// digit.
bool is_env_identifier(std::string_view name);

// This process's `KIV_` variables in the environment's order, without the
// shell link token, the kill-on-close job marker and any whose name is not a
// plain identifier (letters, digits, "_"; not starting with a digit).
EnvOverrides forwarded_environment();

// `forwarded_environment`, then `KIV_HOME` set to `home` and this process's
// `XDG_RUNTIME_DIR` when it has one (each replacing a forwarded entry).
EnvOverrides indirect_environment(const std::filesystem::path& home);

}  // namespace kiv::lifecycle
