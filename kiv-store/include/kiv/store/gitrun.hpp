// The git runner: the one way this system starts the `git` executable.
//
// Every run starts "git" (found on this process's PATH) with the given
// arguments as separate arguments (never through a shell), this process's
// environment without the variables that locate a repository, an index or
// an object store (`GIT_DIR`, `GIT_INDEX_FILE`, ...: git works only on what
// the arguments name), plus a fixed commit identity and `GIT_TERMINAL_PROMPT=0`,
// standard output and error on pipes, and standard input from the given
// bytes (then closed) or from the null device. A run is bounded: when git has
// not finished within its time-out, git and everything it started are killed
// and reaped, and the run fails with `timed_out`.
//
// Callers may rely on:
// - `run_git_with_timeout` (the plain run) returns any exit code as a result;
//   only a failure to start and a time-out are errors;
// - `run_git` (the strict run) fails on every exit code but 0, with the full
//   command line, the code and git's trimmed standard error in the text;
// - an exit by signal has no code: `code` is empty and messages print "None".
// Runs keep no state and may happen on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kGitProgram = "git";
inline constexpr std::string_view kGitIdentityName = "kiv-core";
// A local address: commits made by this system never name a real mailbox.
inline constexpr std::string_view kGitIdentityEmail = "kiv-core@localhost";
inline constexpr std::chrono::milliseconds kGitTimeout = std::chrono::seconds(30);

// The failure of a git run or of a store operation built on git runs. The
// kind is what callers decide on; the message is the text to show.
enum class GitErrorKind {
  not_found,       // git, a folder or a file is missing
  access_denied,   // not executable, no permission
  already_exists,  // a file system entry is in the way
  invalid_input,   // a refused argument (a bad name, a path outside its folder)
  timed_out,       // the run did not finish within its time-out
  other,           // anything else, including git exiting with an error
};

struct GitError {
  GitErrorKind kind = GitErrorKind::other;
  std::string message{};

  const std::string& to_string() const { return message; }
};

// The same failure, kind and text kept.
GitError git_error_from(const platform::ProcessError& error);
GitError git_error_from(const platform::FsError& error);

template <class T = void>
using GitResult = std::expected<T, GitError>;

// One completed run.
struct GitOutput {
  std::string stdout{};             // raw bytes
  std::string stderr{};             // UTF-8 text; empty when git wrote invalid UTF-8
  std::optional<std::int32_t> code{};  // none when git was ended by a signal

  bool success() const { return code == 0; }
  // Standard output decoded lossily (U+FFFD), white space removed at both ends.
  std::string stdout_text() const;
};

// The variables added to this process's environment for every run, in order.
std::vector<std::pair<std::string, std::string>> git_environment();
// The variables of this process's environment that no run inherits.
std::vector<std::string> git_environment_removed();

// The plain run. `cwd` is the folder git runs in (else ours); `input`, when
// given (also when empty), is written to git's standard input, which is then
// closed. A failure to start comes back unchanged; a time-out is `timed_out`
// with "git <first argument> timed out after <whole seconds>s".
[[nodiscard]] GitResult<GitOutput> run_git_with_timeout(
    const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
    std::optional<std::string_view> input, std::chrono::milliseconds timeout);

// The strict run with the 30 s time-out: a run that exits with another code
// than 0 is `other` with "git <all arguments> failed (exit Some(<code>)): <stderr>"
// ("None" in place of Some(...) when git was ended by a signal).
[[nodiscard]] GitResult<GitOutput> run_git(const std::vector<std::string>& args,
                                           const std::optional<fs::path>& cwd = std::nullopt,
                                           std::optional<std::string_view> input = std::nullopt);

// A path as one git argument: its bytes unchanged, so git works on exactly
// the folder we name.
std::string git_path_arg(const fs::path& path);

// "Some(<code>)" or "None".
std::string exit_code_text(std::optional<std::int32_t> code);

}  // namespace kiv::store
