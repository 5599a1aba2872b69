// Probes of other processes by id, and of this machine's name.
//
// The probes read /proc and keep no state; they may run on any thread at the
// same time. None reports an error: a failure gives false or none. Names and
// command lines are the bytes the kernel holds (normally UTF-8); decode them
// lossily for display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform {

// This process's id. Kept after the first call (a child made by fork asks
// the kernel again), so callers may ask on every call of a hot path.
std::uint32_t current_pid();

// True while `pid` names a running process that we may signal. Id 0, a
// thread id that is not a process id, a zombie (ended, not yet reaped) and a
// process we may not signal all give false.
bool pid_alive(std::uint32_t pid);

// The file name of the process's executable (no folder), or none. An
// executable deleted since the start keeps its name (the kernel's
// " (deleted)" mark is dropped).
std::optional<std::string> process_image_name(std::uint32_t pid);

// The process's command line as one text: its arguments joined by single
// spaces, an argument that is empty or holds a blank put in double quotes
// (the usual Windows quoting), or none (no such process, a zombie, a kernel
// thread).
std::optional<std::string> process_command_line(std::uint32_t pid);

// Joins arguments the way `process_command_line` does.
std::string join_command_line(const std::vector<std::string>& args);

// The machine's name: COMPUTERNAME with white space trimmed when it is set,
// not blank and valid UTF-8; else the host name; none when that is empty too.
std::optional<std::string> machine_name();

}  // namespace kiv::platform
