// Probes of other processes by id, and of this machine's name.
//
// A process id alone may name another process tomorrow: ids are reused once
// a process is gone, and every boot starts counting anew. `ProcessIdentity`
// adds what no later process shares, so an id written to a file can be
// checked before anything acts on it.
//
// The probes read /proc and keep no state; they may run on any thread at the
// same time. None reports an error: a failure gives false or none. Names and
// command lines are the bytes the kernel holds (normally UTF-8); decode them
// lossily for display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform {

// This process's id. Kept after the first call (a child made by fork asks
// the kernel again), so callers may ask on every call of a hot path.
std::uint32_t current_pid();

// True while `pid` names a running process that we may signal. Id 0, a
// thread id that is not a process id, a zombie (ended, not yet reaped) and a
// process we may not signal all give false.
bool pid_alive(std::uint32_t pid);

// A value fixed for the life of a process and different for a later process
// that is given the same id (its start time in clock ticks since boot, the
// stand-in of the process creation time), or none when no process has that
// id. A record that names a process by id keeps this beside it, so that a
// reused id is not taken for the process it named.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The identity of the network stack this process uses (its network
// namespace): processes with the same value share their addresses, loopback
// included. None when it cannot be read.
std::optional<std::uint64_t> network_namespace_id();

// The file name of the process's executable (no folder), or none. An
// executable deleted since the start keeps its name (the kernel's
// " (deleted)" mark is dropped).
std::optional<std::string> process_image_name(std::uint32_t pid);

// The process's arguments as the kernel holds them (the program name first),
// each one whole, or none (no such process, a zombie, a kernel thread).
std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid);

// The ids of the processes that run now (the stand-in of a process
// snapshot), in no order; empty when they cannot be listed.
std::vector<std::uint32_t> list_processes();

// The value of the environment variable `name` as the process started with
// it, or none (no such variable, no such process, or one we may not read).
std::optional<std::string> process_environment_variable(std::uint32_t pid, std::string_view name);

// The process's command line as one text: its arguments joined by single
// spaces, an argument that is empty or holds a blank put in double quotes
// (the usual Windows quoting), or none (no such process, a zombie, a kernel
// thread).
std::optional<std::string> process_command_line(std::uint32_t pid);

// Joins arguments the way `process_command_line` does.
std::string join_command_line(const std::vector<std::string>& args);

// What tells a process apart from every other that had or will have its id:
// the boot it runs in and the moment it started within that boot. It is
// meaningful only beside the id it was read at: a process is the pair (pid,
// identity), and two processes started within one clock tick of each other
// have equal identities. Every comparison is of identities read at one id.
struct ProcessIdentity {
  std::string boot_id;           // the kernel's boot id, a UUID text
  std::uint64_t start_time = 0;  // clock ticks from the boot to the start
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The identity of the process with this id, also while it is a zombie (it
// still holds the id), or none: no such process, id 0 or above 2^31 - 1, or
// a /proc that cannot be read.
std::optional<ProcessIdentity> process_identity(std::uint32_t pid);

// The machine's name: COMPUTERNAME with white space trimmed when it is set,
// not blank and valid UTF-8; else the host name; none when that is empty too.
std::optional<std::string> machine_name();

// The installation's machine GUID as the system keeps it (the registry's
// MachineGuid): the bytes of /etc/machine-id, unchanged. None when the file
// cannot be read or holds more than `kMachineGuidMaxBytes` (the value buffer
// the id is read into).
inline constexpr std::size_t kMachineGuidMaxBytes = 256;
std::optional<std::string> machine_guid();
// The same read of another file, for tests.
std::optional<std::string> machine_guid_at(const std::filesystem::path& file);

}  // namespace kiv::platform
