/*
 * Runs git as a child process with a fixed identity and without the inherited variables that could
 * redirect it. run_git_with_timeout reports an error when the process cannot be run or takes too
 * long, but returns a non-zero exit as ordinary output. run_git builds on it with the standard
 * timeout and turns an unsuccessful exit into an error too. Process and file system errors are
 * both mapped to GitError, so callers handle one type.
 */
#include "kiv/store/gitrun.hpp"

#include <fmt/format.h>

#include "gitfs.hpp"
#include "kiv/base/text.hpp"

namespace kiv::store {
namespace {

// For messages only: nothing is quoted, so {"commit", "-m", "a b"} reads "commit -m a b" and
// cannot be split back into its arguments.
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

GitError git_error_from(const platform::ProcessError& error) {
  using K = platform::ProcessErrorKind;
  GitErrorKind kind = GitErrorKind::other;
  switch (error.kind) {
    case K::not_found: kind = GitErrorKind::not_found; break;
    case K::access_denied: kind = GitErrorKind::access_denied; break;
    case K::invalid_input: kind = GitErrorKind::invalid_input; break;
    case K::timed_out: kind = GitErrorKind::timed_out; break;
    case K::other: kind = GitErrorKind::other; break;
  }
  return GitError{kind, error.message};
}

GitError git_error_from(const platform::FsError& error) {
  using K = platform::FsErrorKind;
  GitErrorKind kind = GitErrorKind::other;
  switch (error.kind) {
    case K::not_found: kind = GitErrorKind::not_found; break;
    // A sharing violation has no kind of its own in GitErrorKind and is reported as denied access.
    // Kinds not named here become other, with the message kept.
    case K::access_denied:
    case K::sharing_violation: kind = GitErrorKind::access_denied; break;
    case K::already_exists: kind = GitErrorKind::already_exists; break;
    case K::invalid_input: kind = GitErrorKind::invalid_input; break;
    default: kind = GitErrorKind::other; break;
  }
  return GitError{kind, error.message};
}

// For output that is read as text, such as a single name: "main\n" gives "main". Bytes that are
// not UTF-8 are altered, so callers that need exact output use stdout itself. The trimmed view is
// copied within the same expression, while the decoded text still exists.
std::string GitOutput::stdout_text() const {
  return std::string(gitfs::trim(text::utf8_lossy(stdout)));
}

// Git prefers these names and addresses to its configuration, so commits work where no user is
// configured. With GIT_TERMINAL_PROMPT at 0 git fails when it lacks credentials, where it would
// otherwise wait at a terminal for an answer.
std::vector<std::pair<std::string, std::string>> git_environment() {
  return {
      {"GIT_AUTHOR_NAME", std::string(kGitIdentityName)},
      {"GIT_AUTHOR_EMAIL", std::string(kGitIdentityEmail)},
      {"GIT_COMMITTER_NAME", std::string(kGitIdentityName)},
      {"GIT_COMMITTER_EMAIL", std::string(kGitIdentityEmail)},
      {"GIT_TERMINAL_PROMPT", "0"},
  };
}

std::vector<std::string> git_environment_removed() {
  // What an inherited environment could use to point git at another
  // repository, index or object store (a daemon started from a git hook
  // carries GIT_DIR and GIT_INDEX_FILE of the user's repository): every run
  // names its repository itself, and nothing of the caller's may redirect it.
  return {"GIT_DIR",           "GIT_WORK_TREE",
          "GIT_COMMON_DIR",    "GIT_INDEX_FILE",
          "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
          "GIT_IMPLICIT_WORK_TREE", "GIT_PREFIX",
          "GIT_NAMESPACE",     "GIT_SHALLOW_FILE",
          "GIT_GRAFT_FILE",    "GIT_REPLACE_REF_BASE",
          "GIT_NO_REPLACE_OBJECTS"};
}

std::string git_path_arg(const fs::path& path) { return path.native(); }

// An exit code of 128 gives "Some(128)"; a process without an exit code gives "None".
std::string exit_code_text(std::optional<std::int32_t> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Callers must look at the exit code themselves, which suits commands where a non-zero exit is an
// answer and not a failure.
GitResult<GitOutput> run_git_with_timeout(const std::vector<std::string>& args,
                                          const std::optional<fs::path>& cwd,
                                          std::optional<std::string_view> input,
                                          std::chrono::milliseconds timeout) {
  platform::Command command{
      .program = std::string(kGitProgram),
      .args = args,
      .cwd = cwd,
      .env = git_environment(),
      .env_remove = git_environment_removed(),
  };
  auto ran = platform::run(command, input, timeout);
  if (!ran) {
    if (ran.error().kind == platform::ProcessErrorKind::timed_out) {
      // Whole seconds, rounded down: a timeout of 1500 ms is reported as 1s. The message names
      // just the first argument, the git subcommand in a usual call.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      return std::unexpected(GitError{
          GitErrorKind::timed_out,
          fmt::format("git {} timed out after {}s", args.empty() ? std::string() : args.front(),
                      secs)});
    }
    return std::unexpected(git_error_from(ran.error()));
  }
  GitOutput out;
  // Kept as raw bytes without a UTF-8 check, since git can print file contents and paths in any
  // encoding.
  out.stdout = std::move(ran->out);
  // Git's messages are text; bytes that are not UTF-8 give no text at all.
  if (text::is_valid_utf8(ran->err)) out.stderr = std::move(ran->err);
  out.code = ran->status.code;
  return out;
}

GitResult<GitOutput> run_git(const std::vector<std::string>& args,
                             const std::optional<fs::path>& cwd,
                             std::optional<std::string_view> input) {
  auto out = run_git_with_timeout(args, cwd, input, kGitTimeout);
  if (!out) return out;
  if (out->success()) return out;
  // The message carries the full argument list, the exit code and git's own trimmed error text.
  // That last part is empty when the error output was not UTF-8.
  return std::unexpected(GitError{GitErrorKind::other,
                                  fmt::format("git {} failed (exit {}): {}", join(args),
                                              exit_code_text(out->code), gitfs::trim(out->stderr))});
}

}  // namespace kiv::store
