// Environment variables and process-wide set-up.
//
// The rest of the code reads and changes the environment only through these
// functions, so the operating-system calls stay inside kiv-platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform {

// The value of `name`, or nothing when it is not set.
std::optional<std::string> get_env(std::string_view name);

// Sets `name` to `value`, replacing any previous value.
void set_env(std::string_view name, std::string_view value);

// Removes `name` from the environment (no effect when it is not set).
void unset_env(std::string_view name);

// Every variable of the environment as "NAME=value", in the order the
// environment lists them.
std::vector<std::string> environment_entries();

// Process-wide set-up every entry point calls first: a write to a closed
// pipe or socket must come back as an error, never end the process.
void init_process();

}  // namespace kiv::platform
