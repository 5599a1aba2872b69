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
// - `open` runs nothing when the repository folder already has a `HEAD`;
//   otherwise it creates the folder, `git init --bare` and sets
//   `core.autocrlf=false` (so committed bytes are the bytes on disk);
// - `ensure_worktree` runs nothing when the worktree folder already holds a
//   `.git` entry;
// - `commit_worktree` stages the given paths (everything when none are given)
//   and commits only when something is staged;
// - every git run is bounded by 30 s and every failure comes back as a
//   `GitError` (git's own text for a failing command). Nothing is retried and
//   nothing done before a failure is undone. No lock is taken.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/store/gitrun.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kAgentBranchPrefix = "a-";
inline constexpr std::string_view kProjectBranchPrefix = "p-";
inline constexpr std::string_view kAgentsDirName = "agents";
inline constexpr std::string_view kProjectsDirName = "projects";

class BranchStore {
 public:
  // Opens the bare repository at `repo`, creating and initialising it when
  // it has no `HEAD`.
  [[nodiscard]] static GitResult<BranchStore> open(const fs::path& repo);

  const fs::path& repo() const { return repo_; }

  // Whether refs/heads/<branch> exists; only a failure to run git is an error.
  [[nodiscard]] GitResult<bool> branch_exists(std::string_view branch) const;
  // Creates the branch on a fresh root commit "seed <branch>" of the empty
  // tree, unless it exists.
  [[nodiscard]] GitResult<> ensure_branch(std::string_view branch) const;
  // Makes sure `worktree` is a worktree (of `branch`, created when missing).
  [[nodiscard]] GitResult<> ensure_worktree(std::string_view branch, const fs::path& worktree) const;
  // Branch names in the order git lists them.
  [[nodiscard]] GitResult<std::vector<std::string>> list_branches() const;

 private:
  explicit BranchStore(fs::path repo) : repo_(std::move(repo)) {}
  fs::path repo_;
};

// Stages `paths` (or "." when empty) in the worktree and commits with
// `message` when anything is staged. The full id of the new commit, or none
// when nothing was staged. Runs entirely inside `worktree`.
[[nodiscard]] GitResult<std::optional<std::string>> commit_worktree(
    const fs::path& worktree, const std::vector<std::string>& paths, std::string_view message);

// The worktree folder of a context branch under the context root:
// "a-<x>" -> <root>/agents/<x>, "p-<x>" -> <root>/projects/<x> ("a-" alone is
// the agents folder itself). Any other name, and a rest that would lead out
// of its folder (an absolute path, "." or ".."), is `invalid_input` with
// "not a context branch: <name>".
[[nodiscard]] GitResult<fs::path> branch_dir(const fs::path& root, std::string_view branch);

}  // namespace kiv::store
