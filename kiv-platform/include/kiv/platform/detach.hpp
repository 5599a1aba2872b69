// Detached starts: a program that runs on by itself, never waited for, not
// a child of ours.
//
// The start is a double fork: an intermediate child starts the program and
// exits at once, so the program is handed to init (or to the nearest
// subreaper) and never becomes our zombie. The intermediate child reports the
// program's id on a pipe; the program reports a failure to start on the same
// pipe (the pipe closes without a word when the program is running), so a
// missing program or a refused identity is an error of the start, not a child
// that exits with 127. The program's standard streams are the null device,
// its working folder is ours, and every descriptor but the three is closed.
//
// Two ways out (the stand-ins of a job's breakaway):
//   - `breakaway`: the program leads nothing but runs in a session of its own
//     made by the intermediate child (no terminal can become its controlling
//     terminal, no signal to our group or session reaches it) and leaves the
//     kill-on-close job it would inherit (kiv/platform/job.hpp);
//   - in the caller's job: it keeps the job marker and stays in our session
//     and process group (a terminal's hang-up reaches it), or, with
//     `own_session`, runs in a session of its own while still in the job.
//
// With `as_user`, the program runs under that user's identity (its group, its
// supplementary groups, then its user id, dropped in that order before the
// start); only a privileged process can do that.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/identity.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::platform {

// The step of a detached start that failed.
enum class DetachStep {
  prepare,    // the command itself (a NUL in an argument) or the pipe
  fork,       // no process could be made
  breakaway,  // no session of its own could be made
  identity,   // the identity could not be taken on
  exec,       // the program could not be started
};

struct DetachError {
  DetachStep step = DetachStep::exec;
  ProcessError error{};

  const std::string& to_string() const { return error.message; }
};

struct DetachOptions {
  bool breakaway = false;
  // Without breakaway: a session of its own, still in the job.
  bool own_session = false;
  // Run under this identity; none: ours.
  std::optional<UserIdentity> as_user{};
  // The whole environment of the program ("NAME=value" entries); none: the
  // one the command describes (ours without `env_remove`, plus `env`).
  std::optional<std::vector<std::string>> environment{};
  // An existing file that the program's standard error appends to (opened
  // before the identity is taken on); none: the null device. A file that
  // cannot be opened leaves the null device.
  std::optional<std::filesystem::path> stderr_file{};
};

// Starts `command` detached; returns the program's process id. The command's
// standard stream modes are not used.
[[nodiscard]] std::expected<std::uint32_t, DetachError> spawn_detached_with_flags(const Command& command,
                                                                                 const DetachOptions& options);

}  // namespace kiv::platform
