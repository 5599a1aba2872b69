// The branch store: one bare repository with one branch per context owner
// and one worktree folder per branch.
//
// A context branch is "a-<agent>" (worktree `agents/<agent>` under the
// context root) or "p-<project>" (worktree `projects/<project>`). Every
// branch starts from its own parentless commit "seed <branch>" of the empty
// tree, so branches share no history. Branches and worktrees are created on
// first use and never removed; the store keeps only the repository path.
//
// Callers may rely on:
// - git never looks for a repository of its own: every run names the store's
//   repository (`--git-dir`), and a worktree run names the worktree's own git
//   folder and the folder (`--work-tree`), so nothing done here reaches a
//   repository the store's folders happen to sit in;
// - `open` runs nothing when the repository folder already has a `HEAD`;
//   otherwise it creates the folder, `git init --bare` and sets
//   `core.autocrlf=false` (so committed bytes are the bytes on disk). Either
//   way the repository's `info/exclude` keeps lock and temporary files
//   (`*.lock`, `*.tmp*`) out of every commit;
// - a folder is a worktree of the store when its `.git` file names one of the
//   repository's worktrees, which names the folder back, and which is not
//   half-made (still locked by an add that never finished);
// - `ensure_worktree` runs nothing for a worktree of the store. Otherwise it
//   makes one, repairing what a deleted folder, a moved home or a cut-short
//   add left behind (a folder in the way is kept beside it as
//   `<name>.orphan-<n>`), under a lock in the repository so that concurrent
//   first uses, in threads or processes, all succeed;
// - `commit_worktree` refuses a folder that is not a worktree of the store,
//   stages the given paths (everything when none are given) and commits only
//   when something is staged; commits in one worktree take turns (the
//   worktree's lock, a file in its git folder), so two at once, in threads or
//   processes, both succeed instead of one failing on git's index lock.
//   git also fails a staging run that meets a file vanishing or being
//   replaced under it: whoever removes or replaces files in a worktree that
//   others may commit holds that lock meanwhile (`lock_worktree`) and
//   commits under it;
// - every git run is bounded by 30 s and every failure comes back as a
//   `GitError` (git's own text for a failing command). Nothing done before a
//   failure is undone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/platform/filelock.hpp"
#include "kiv/store/gitrun.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kAgentBranchPrefix = "a-";
inline constexpr std::string_view kProjectBranchPrefix = "p-";
inline constexpr std::string_view kAgentsDirName = "agents";
inline constexpr std::string_view kProjectsDirName = "projects";
// Held inside the repository while a worktree is made or repaired.
inline constexpr std::string_view kWorktreeLockName = "kiv-worktrees.lock";
// Held in a worktree's own git folder while something is committed there.
inline constexpr std::string_view kCommitLockName = "kiv-commit.lock";
// The lines the repository's info/exclude must hold.
inline constexpr std::string_view kExcludedPatterns[] = {"*.lock", "*.tmp*"};
// Kept in front of a folder moved out of a worktree's way: "<name>.orphan-<n>".
inline constexpr std::string_view kOrphanInfix = ".orphan-";

// The right to commit in one worktree of the store, held while the object
// lives (across threads and processes).
class WorktreeLock {
 public:
  const fs::path& worktree() const { return worktree_; }

 private:
  friend class BranchStore;
  WorktreeLock(fs::path worktree, fs::path git_dir, platform::FileLock lock)
      : worktree_(std::move(worktree)), git_dir_(std::move(git_dir)), lock_(std::move(lock)) {}

  fs::path worktree_;
  fs::path git_dir_;  // the worktree's own git folder, absolute
  platform::FileLock lock_;
};

class BranchStore {
 public:
  // Opens the bare repository at `repo`, creating and initialising it when
  // it has no `HEAD`, and makes sure its info/exclude holds the patterns.
  [[nodiscard]] static GitResult<BranchStore> open(const fs::path& repo);

  const fs::path& repo() const { return repo_; }

  // Whether refs/heads/<branch> exists; only a failure to run git is an error.
  [[nodiscard]] GitResult<bool> branch_exists(std::string_view branch) const;
  // Creates the branch on a fresh root commit "seed <branch>" of the empty
  // tree, unless it exists. A branch that someone else created meanwhile
  // (our `git branch` then fails) counts as made.
  [[nodiscard]] GitResult<> ensure_branch(std::string_view branch) const;
  // Makes sure `worktree` is a worktree of the store (of `branch`, created
  // when missing), repairing a deleted or half-made one.
  [[nodiscard]] GitResult<> ensure_worktree(std::string_view branch, const fs::path& worktree) const;
  // The worktree's own git folder inside the repository, when `worktree` is
  // a worktree of the store; else `invalid_input` with
  // "not a worktree of the context store: <folder>".
  [[nodiscard]] GitResult<fs::path> worktree_git_dir(const fs::path& worktree) const;
  // Stages `paths` (or "." when empty) in the worktree and commits with
  // `message` when anything is staged. The full id of the new commit, or none
  // when nothing was staged. Refuses a folder that is not a worktree of the
  // store before git runs.
  [[nodiscard]] GitResult<std::optional<std::string>> commit_worktree(
      const fs::path& worktree, const std::vector<std::string>& paths, std::string_view message) const;
  // The same in the worktree of a lock the caller holds.
  [[nodiscard]] GitResult<std::optional<std::string>> commit_worktree(
      const WorktreeLock& held, const std::vector<std::string>& paths, std::string_view message) const;
  // Waits (at most 4 minutes) for the worktree's commit lock. Refuses a
  // folder that is not a worktree of the store, like `commit_worktree`.
  [[nodiscard]] GitResult<WorktreeLock> lock_worktree(const fs::path& worktree) const;
  // Branch names in the order git lists them.
  [[nodiscard]] GitResult<std::vector<std::string>> list_branches() const;

 private:
  explicit BranchStore(fs::path repo) : repo_(std::move(repo)) {}
  // "--git-dir=<repo>", the first argument of every repository command.
  std::string git_dir_arg() const;
  [[nodiscard]] GitResult<> attach_worktree(std::string_view branch, const fs::path& worktree) const;
  [[nodiscard]] GitResult<> repair_worktree(std::string_view branch, const fs::path& worktree) const;

  fs::path repo_;
};

// The worktree folder of a context branch under the context root:
// "a-<x>" -> <root>/agents/<x>, "p-<x>" -> <root>/projects/<x>. Any other
// name, a prefix with nothing after it, and a rest that would lead out of its
// folder (an absolute path, "." or ".."), is `invalid_input` with
// "not a context branch: <name>".
[[nodiscard]] GitResult<fs::path> branch_dir(const fs::path& root, std::string_view branch);

}  // namespace kiv::store
