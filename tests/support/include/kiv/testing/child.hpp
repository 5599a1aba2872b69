// Child processes for tests that race a second process against this one or
// kill a writer at a random moment. A thin layer over the platform's process
// facility: the child shares our standard streams, and it is killed and
// reaped when the object goes, so a failing test never leaves it behind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/platform/process.hpp"

namespace kiv::testing {

inline std::expected<platform::Child, platform::ProcessError> spawn_child(
    const std::filesystem::path& program, std::vector<std::string> args) {
  platform::Command command;
  command.program = program.string();
  command.args = std::move(args);
  command.stdout_mode = platform::Stdio::inherit;
  command.stderr_mode = platform::Stdio::inherit;
  return platform::Child::spawn(command);
}

// Waits for the child: its exit code, or -N when signal N ended it.
inline int wait_code(platform::Child& child) {
  auto status = child.wait();
  if (!status) return -1000;
  if (status->code) return *status->code;
  return -status->signal.value_or(0);
}

}  // namespace kiv::testing
