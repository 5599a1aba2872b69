// The psyche of a live agent: a detached process started from the adapter's
// "psyche_init" role that runs as the endpoint "<agent>-psyche", whose perch
// lies inside the agent's own (`zezava/<agent>/nested/<agent>-psyche`).
//
// `spawn_psyche` gives the psyche its perch folder, a revival prompt (the
// time and the event it was woken for) and a perch record marking it a
// psyche. `sweep_signoff_sentinel` removes the file a psyche leaves when it
// signs off, so that a leftover of an earlier run is not taken for a fresh
// signoff.
//
// Callers may rely on:
// - the agent id passes the endpoint id check before it names any folder or
//   file, so no id reaches outside the perches or the signoff folder;
// - a start that fails leaves no psyche process behind: when the perch
//   record cannot be written the started process is killed and reaped
//   before the error returns, so the next start cannot run a second psyche
//   beside an untracked one;
// - a started psyche belongs to the caller through `PsycheProcess::child`:
//   dropping it leaves the psyche running (the background reaper reaps it
//   when it ends).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::live {

namespace fs = std::filesystem;

// The role that starts a psyche.
inline constexpr std::string_view kPsycheInitRole = "psyche_init";
// A psyche's endpoint id is its agent's id with this suffix.
inline constexpr std::string_view kPsycheSuffix = "-psyche";
// The template variables `spawn_psyche` sets for the role.
inline constexpr std::string_view kIdVar = "id";
inline constexpr std::string_view kSessionIdVar = "session_id";
inline constexpr std::string_view kPsycheDirVar = "psyche_dir";
inline constexpr std::string_view kPsychePromptVar = "psyche_prompt";
// The sentinel a psyche leaves in the signoff folder: "<agent>-signoff.md".
inline constexpr std::string_view kSignoffSentinelSuffix = "-signoff.md";

struct PsycheProcess {
  std::string id;         // "<agent>-psyche"
  fs::path psyche_dir;    // its perch folder
  std::uint32_t pid = 0;  // the started process
  platform::DetachedChild child;
};

struct PsycheError {
  // The launcher could not start the role (undeclared, a missing template
  // key, a failed start).
  struct Spawn {
    runtime::RuntimeError error;
  };
  // The perch folder or record could not be made, or the agent id is no
  // endpoint id (`invalid_input`).
  struct Perch {
    platform::FsError error;
  };

  std::variant<Spawn, Perch> reason;

  // "psyche spawn failed: <the launcher's message>",
  // "binding the psyche perch failed: <the error's text>".
  std::string message() const;
};

// The revival prompt, each line ended by a line feed: "PSYCHE REVIVAL",
// "time: <time>", then "incoming event: (none)" when there is no event or
// it is only white space, else "incoming event:" and the event with the
// white space at its end removed.
std::string revival_prompt(std::string_view time, std::optional<std::string_view> event);

// Starts the psyche of `agent`: creates its perch folder, runs "psyche_init"
// detached with a copy of `variables` in which "id" is the psyche's id,
// "psyche_dir" its perch folder and "psyche_prompt" the revival prompt for
// `time` and `event`, then writes its perch record (state "psyche", started
// `time`, the process id, the caller's "session_id" or an empty one). A
// `Spawn` failure comes after the perch folder was made.
// Called once the psyche runs and before its pid is written anywhere, with
// its perch folder and pid: what must be on disk before a later brain can
// find the process by its record (its identity) goes here.
using PsycheStarted = std::function<void(const fs::path& psyche_dir, std::uint32_t pid)>;

[[nodiscard]] std::expected<PsycheProcess, PsycheError> spawn_psyche(
    const runtime::AdapterLauncher& launcher, std::string_view agent,
    const runtime::Variables& variables, std::optional<std::string_view> event,
    std::string_view time, const PsycheStarted& started = {});

// "<agent>-signoff.md" in `signoff_dir`, or `invalid_input` for an agent id
// that is no endpoint id.
[[nodiscard]] platform::FsResult<fs::path> signoff_sentinel_path(const fs::path& signoff_dir,
                                                                 std::string_view agent);

// Removes the agent's signoff sentinel: true (and the SIGNOFF_SWEEP line on
// standard error) when one was removed, false when there was none, else the
// error of the removal (the file stays).
[[nodiscard]] platform::FsResult<bool> sweep_signoff_sentinel(const fs::path& signoff_dir,
                                                              std::string_view agent);

}  // namespace kiv::live
