// The launch runtime: runs a manifest's session roles and other command
// templates as child processes, either detached (no standard streams, not
// waited for) or bounded (output captured, an optional standard-input
// payload, killed at a time-out).
//
// Every launch renders its template into an argument list (one value is one
// argument, never seen by a shell), resolves the program against the
// adapter's source folder when there is one, and applies the role's working
// folder and environment changes. Callers may rely on:
// - a bounded run never outlives its time-out by more than a moment and
//   leaves no process of the child's group, zombie, descriptor or thread
//   behind; it runs on the caller's thread and starts none of its own;
// - a child that has ended is never reported as timed out, and its own
//   output and exit code are returned even when something it started still
//   holds its output streams at the time-out (that rest of its group is
//   killed);
// - a non-zero exit is a result (`BoundedOutput::succeeded` is false), not an
//   error;
// - a detached child belongs to the caller: dropping its handle neither
//   waits for nor stops it, and the background reaper reaps it when it ends.
//
// `AdapterRuntime` is read-only once made, so one runtime may serve several
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/platform/process.hpp"
#include "kiv/runtime/error.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/template.hpp"

namespace kiv::runtime {

// The Windows creation flag that starts a child without a console window,
// the one flag every launch sets. POSIX children have no window to hide.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

inline constexpr std::string_view kBoundedOutputCutTag = "BOUNDED_OUTPUT_CUT";

// A process prepared from a role: program, arguments, working folder and
// environment changes in `command`, its standard streams still unset.
struct PreparedCommand {
  platform::Command command;
  std::uint32_t creation_flags = kCreateNoWindow;
};

// What a bounded run that ended by itself wrote, and its exit code. The
// standard output is valid UTF-8 (a run whose output is not fails with
// `InvalidOutput`); the standard error is decoded with U+FFFD in place of
// what is not UTF-8.
// Each stream keeps at most `platform::kOutputKeep` bytes, its first and
// last halves; what was dropped between them is counted here, and a run that
// dropped anything logs one "BOUNDED_OUTPUT_CUT:" line naming the command.
struct BoundedOutput {
  std::string stdout;
  std::string stderr;
  std::optional<std::int32_t> code;  // none when a signal ended the child
  std::uint64_t stdout_cut = 0;      // bytes dropped from the middle
  std::uint64_t stderr_cut = 0;

  bool succeeded() const { return code == 0; }
  friend bool operator==(const BoundedOutput&, const BoundedOutput&) = default;
};

// How the rest of the daemon runs session roles. Holders keep a reference
// to this interface, not to the runtime behind it.
class AdapterLauncher {
 public:
  virtual ~AdapterLauncher() = default;

  // Starts the role detached and gives it up at once: only its pid is kept.
  [[nodiscard]] virtual std::expected<std::uint32_t, RuntimeError> spawn_detached_pid(
      std::string_view role, const Variables& variables) const = 0;
  // Starts the role detached; the handle (which carries the pid) lets its
  // owner end and reap the child, and dropping it leaves the child running.
  [[nodiscard]] virtual std::expected<platform::DetachedChild, RuntimeError> spawn_detached(
      std::string_view role, const Variables& variables) const = 0;
  // Runs the role bounded by `timeout`, with `payload` on its standard input
  // (the null device when there is none).
  [[nodiscard]] virtual std::expected<BoundedOutput, RuntimeError> invoke_role_bounded_with_stdin(
      std::string_view role, const Variables& variables, std::chrono::nanoseconds timeout,
      std::optional<std::string_view> payload) const = 0;
  [[nodiscard]] virtual std::expected<BoundedOutput, RuntimeError> invoke_role_bounded(
      std::string_view role, const Variables& variables, std::chrono::nanoseconds timeout) const = 0;
};

// A manifest with, optionally, the adapter's source folder; never changed
// after it is made.
class AdapterRuntime final : public AdapterLauncher {
 public:
  // Programs are left to the PATH search.
  explicit AdapterRuntime(Manifest manifest) : manifest_(std::move(manifest)) {}
  // Programs resolve against `source_dir` first (see `resolve_program`).
  static AdapterRuntime with_source_dir(Manifest manifest, std::filesystem::path source_dir);

  const Manifest& manifest() const { return manifest_; }
  const std::optional<std::filesystem::path>& source_dir() const { return source_dir_; }

  // The declared role of that name ("self", "resume", "psyche_init",
  // "psyche_resume", "echo_commune", "signoff" or "notif"), or
  // `UnknownRole`. The pointer is never null and lives as long as the
  // runtime.
  [[nodiscard]] std::expected<const SessionRole*, RuntimeError> role(std::string_view name) const;

  // The role's command rendered and resolved, its `cwd` rendered, the
  // variables of `env_remove` taken out of the inherited environment and
  // `recursion_guard_env` set to "1" after them. `MissingKey` names the
  // command template, or the `cwd` template when only that fails;
  // `EmptyCommand` when the command yields no argument.
  [[nodiscard]] std::expected<PreparedCommand, RuntimeError> build_command(
      const SessionRole& role, const Variables& variables) const;

  std::expected<std::uint32_t, RuntimeError> spawn_detached_pid(
      std::string_view role, const Variables& variables) const override;
  std::expected<platform::DetachedChild, RuntimeError> spawn_detached(
      std::string_view role, const Variables& variables) const override;
  std::expected<BoundedOutput, RuntimeError> invoke_role_bounded_with_stdin(
      std::string_view role, const Variables& variables, std::chrono::nanoseconds timeout,
      std::optional<std::string_view> payload) const override;
  std::expected<BoundedOutput, RuntimeError> invoke_role_bounded(
      std::string_view role, const Variables& variables,
      std::chrono::nanoseconds timeout) const override;

 private:
  Manifest manifest_;
  std::optional<std::filesystem::path> source_dir_;
};

// The program to start for `program` with an adapter source folder: the
// folder's file of that name (an absolute program stays itself), else, for
// a name without an extension, the folder's file of that name plus ".exe",
// else `program` unchanged for the PATH search. Only regular files count;
// whether they may be executed is found at the start.
std::string resolve_program(std::string_view program, const std::filesystem::path& folder);

// Runs a command template (not a role) bounded by `timeout`: rendered with
// `render_argv` (`EmptyCommand` when it yields nothing), the program
// resolved against `source_dir` when given, in the daemon's own folder and
// environment. A `Timeout` names the arguments joined by single spaces.
[[nodiscard]] std::expected<BoundedOutput, RuntimeError> run_bounded(
    std::string_view tmpl, const Variables& variables, std::chrono::nanoseconds timeout,
    std::optional<std::string_view> payload, const std::optional<std::filesystem::path>& source_dir);

// `run_bounded` with no source folder.
[[nodiscard]] std::expected<BoundedOutput, RuntimeError> run_bounded_on_path(
    std::string_view tmpl, const Variables& variables, std::chrono::nanoseconds timeout,
    std::optional<std::string_view> payload);

// Waits for a started child whose standard output and error are pipes (and
// whose standard input is one when `payload` is given), feeding it the
// payload and reading its output on this thread, for at most `timeout`:
// `Timeout` naming `command` when it is still running then (its tree is
// killed and reaped); `Spawn` when its exit cannot be queried (likewise);
// `InvalidOutput` naming `command` when its standard output is not UTF-8.
// Once the child has ended, what it started has until the time-out to let
// go of the streams; the rest of its group is killed when the run ends.
[[nodiscard]] std::expected<BoundedOutput, RuntimeError> wait_bounded(
    platform::Child child, std::chrono::nanoseconds timeout, std::string_view command,
    std::optional<std::string_view> payload = std::nullopt);

}  // namespace kiv::runtime
