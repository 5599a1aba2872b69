/*
 * Turns command templates into child processes and gathers what they print. A role name is looked
 * up in the manifest and its template rendered into a command, which is either started detached or
 * run to its end under a deadline. Free templates take the bounded way too, without a manifest.
 * Both bounded ways meet in start_bounded, which sets up the streams, spawns the child and hands
 * it to wait_bounded for the exchange of data. Each step passes its failure up as a RuntimeError
 * value, and the first one ends the call.
 */
#include "kiv/runtime/runtime.hpp"

#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"

namespace kiv::runtime {
namespace {

using Clock = std::chrono::steady_clock;

RuntimeError spawn_error(platform::ProcessError error) {
  return RuntimeError{RuntimeError::Spawn{std::move(error)}};
}

// Where the run must be over: `timeout` from now, saturating for a time-out
// too long to add.
Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  // The clock is read once, so the room left and the final sum are measured from the same instant.
  const auto now = Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  // Comparing with the room left avoids the overflow that adding first could cause. With 10 ns of
  // room, a time-out of 10 ns or more gives max(), and one of 9 ns is added as usual.
  const auto room = Clock::time_point::max() - now;
  if (timeout >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Starts a prepared bounded run: output and error piped, input piped only
// for a payload.
std::expected<BoundedOutput, RuntimeError> start_bounded(platform::Command command,
                                                         std::chrono::nanoseconds timeout,
                                                         std::string_view command_text,
                                                         std::optional<std::string_view> payload) {
  // The test is whether a payload is present, not whether it has bytes: an empty string still gets
  // a pipe, while nullopt gets the null device.
  command.stdin_mode = payload ? platform::Stdio::pipe : platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(command);
  if (!child) return std::unexpected(spawn_error(std::move(child.error())));
  return wait_bounded(std::move(*child), timeout, command_text, payload);
}

// Whether `path` names a regular file (links followed).
bool names_file(const std::filesystem::path& path) {
  // With the error_code overload a path that is missing or cannot be examined counts as "no file"
  // instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The process of a rendered argument list: its first argument is the
// program, resolved against the source folder when there is one.
platform::Command command_of(std::vector<std::string> argv,
                            const std::optional<std::filesystem::path>& source_dir) {
  // The list must not be empty, since front() and begin() + 1 need a first element. The callers
  // check this before they call.
  platform::Command command;
  command.program = source_dir ? resolve_program(argv.front(), *source_dir) : argv.front();
  // The program stays out of the arguments: {"tool", "-v", "x"} gives the arguments {"-v", "x"},
  // and a list of one gives none.
  command.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  return command;
}

}  // namespace

AdapterRuntime AdapterRuntime::with_source_dir(Manifest manifest, std::filesystem::path source_dir) {
  AdapterRuntime runtime(std::move(manifest));
  runtime.source_dir_ = std::move(source_dir);
  return runtime;
}

std::expected<const SessionRole*, RuntimeError> AdapterRuntime::role(std::string_view name) const {
  for (const auto& declared : manifest_.session.roles()) {
    // The first role with this name wins. The pointer refers to the declared role itself, so it
    // must not outlive the storage that roles() walks.
    if (declared.name == name) return &declared.role;
  }
  return std::unexpected(RuntimeError{RuntimeError::UnknownRole{std::string(name)}});
}

std::expected<PreparedCommand, RuntimeError> AdapterRuntime::build_command(
    const SessionRole& role, const Variables& variables) const {
  auto argv = render_argv(role.command, variables);
  if (!argv) return std::unexpected(std::move(argv.error()));
  // A template that is empty or holds only whitespace renders to no arguments, so there is no
  // program to start.
  if (argv->empty()) return std::unexpected(RuntimeError{RuntimeError::EmptyCommand{}});

  PreparedCommand prepared{command_of(std::move(*argv), source_dir_)};
  auto& command = prepared.command;
  if (role.cwd) {
    // The folder is rendered as one string and not split, so spaces in it need no quotes.
    auto cwd = render_template(*role.cwd, variables);
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    command.cwd = std::move(*cwd);
  }
  // The removals come first, so the guard is set even when it is also
  // listed for removal: a child that would start the adapter again sees it.
  command.env_remove = role.env_remove;
  if (role.recursion_guard_env) command.env.emplace_back(*role.recursion_guard_env, "1");
  return prepared;
}

std::expected<std::uint32_t, RuntimeError> AdapterRuntime::spawn_detached_pid(
    std::string_view role, const Variables& variables) const {
  auto child = spawn_detached(role, variables);
  if (!child) return std::unexpected(std::move(child.error()));
  // The caller gets only the number; the handle is given up through release().
  return std::move(*child).release();
}

std::expected<platform::DetachedChild, RuntimeError> AdapterRuntime::spawn_detached(
    std::string_view role, const Variables& variables) const {
  auto found = this->role(role);
  if (!found) return std::unexpected(std::move(found.error()));
  auto prepared = build_command(**found, variables);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto child = platform::DetachedChild::spawn(prepared->command);
  if (!child) return std::unexpected(spawn_error(std::move(child.error())));
  return std::move(*child);
}

std::expected<BoundedOutput, RuntimeError> AdapterRuntime::invoke_role_bounded_with_stdin(
    std::string_view role, const Variables& variables, std::chrono::nanoseconds timeout,
    std::optional<std::string_view> payload) const {
  auto found = this->role(role);
  if (!found) return std::unexpected(std::move(found.error()));
  auto prepared = build_command(**found, variables);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // A time-out names the template as written, quotes and all.
  auto command_text = render_template((*found)->command, variables);
  if (!command_text) return std::unexpected(std::move(command_text.error()));
  // The text is passed as a view of a local string. That holds because start_bounded returns only
  // once the run is over, and errors take their own copy.
  return start_bounded(std::move(prepared->command), timeout, *command_text, payload);
}

std::expected<BoundedOutput, RuntimeError> AdapterRuntime::invoke_role_bounded(
    std::string_view role, const Variables& variables, std::chrono::nanoseconds timeout) const {
  return invoke_role_bounded_with_stdin(role, variables, timeout, std::nullopt);
}

std::string resolve_program(std::string_view program, const std::filesystem::path& folder) {
  const std::filesystem::path name(program);
  // Joining an absolute `program` to the folder yields `program` itself, so an absolute path is
  // tested where it points.
  if (const auto joined = folder / name; names_file(joined)) return joined.string();
  // An extension is a dot in the last component other than a leading one.
  const auto last = name.filename().string();
  // The search starts at index 1: "run.sh" has its dot at 3 and is not tried with ".exe", while
  // "run" and ".run" are.
  if (last.find('.', 1) == std::string::npos) {
    auto with_exe = folder / name;
    with_exe += ".exe";
    if (names_file(with_exe)) return with_exe.string();
  }
  // Nothing in the folder matched, so the name goes back as given and finding it is left to the
  // spawn.
  return std::string(program);
}

std::expected<BoundedOutput, RuntimeError> run_bounded(
    std::string_view tmpl, const Variables& variables, std::chrono::nanoseconds timeout,
    std::optional<std::string_view> payload, const std::optional<std::filesystem::path>& source_dir) {
  auto argv = render_argv(tmpl, variables);
  if (!argv) return std::unexpected(std::move(argv.error()));
  if (argv->empty()) return std::unexpected(RuntimeError{RuntimeError::EmptyCommand{}});
  // The text must be built before command_of moves the strings out of argv. It joins the rendered
  // arguments with single spaces, so the template's quotes are gone: `tool "a b"` is reported as
  // `tool a b`.
  std::string command_text = argv->front();
  for (std::size_t i = 1; i < argv->size(); ++i) {
    command_text += ' ';
    command_text += (*argv)[i];
  }
  return start_bounded(command_of(std::move(*argv), source_dir), timeout, command_text, payload);
}

std::expected<BoundedOutput, RuntimeError> run_bounded_on_path(std::string_view tmpl,
                                                              const Variables& variables,
                                                              std::chrono::nanoseconds timeout,
                                                              std::optional<std::string_view> payload) {
  // Without a source folder the rendered program name is used unchanged.
  return run_bounded(tmpl, variables, timeout, payload, std::nullopt);
}

std::expected<BoundedOutput, RuntimeError> wait_bounded(platform::Child child,
                                                        std::chrono::nanoseconds timeout,
                                                        std::string_view command,
                                                        std::optional<std::string_view> payload) {
  // The deadline is taken here, after the spawn, so the time needed to start the child does not
  // count against the time-out.
  auto ran = child.communicate(payload, deadline_after(timeout));
  if (!ran) {
    // Only running out of time gets its own error, with the command and the limit. Other failures
    // of the exchange are reported as Spawn, although the child had already started.
    if (ran.error().kind == platform::ProcessErrorKind::timed_out) {
      return std::unexpected(RuntimeError{RuntimeError::Timeout{std::string(command), timeout}});
    }
    return std::unexpected(spawn_error(std::move(ran.error())));
  }
  // One stray byte must not pass for an answer: the whole run fails.
  if (!text::is_valid_utf8(ran->out)) {
    return std::unexpected(RuntimeError{RuntimeError::InvalidOutput{std::string(command)}});
  }
  BoundedOutput output;
  output.stdout = std::move(ran->out);
  // Error output is held to a looser rule than standard output: invalid bytes are converted
  // lossily and do not fail the run.
  output.stderr = text::utf8_lossy(ran->err);
  // A non-zero exit code is still a successful result here; callers must look at `code`
  // themselves.
  output.code = ran->status.code;
  output.stdout_cut = ran->out_cut;
  output.stderr_cut = ran->err_cut;
  if (output.stdout_cut > 0 || output.stderr_cut > 0) {
    log::linef(kBoundedOutputCutTag, "{}: kept the first and last of its output, cut {} bytes of stdout, {} of stderr",
               command, output.stdout_cut, output.stderr_cut);
  }
  return output;
}

}  // namespace kiv::runtime
