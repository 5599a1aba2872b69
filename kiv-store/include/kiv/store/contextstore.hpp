// The context store: the git-backed home of the documents that carry an
// agent's standing context between sessions and across nodes.
//
// Below its root folder (for the daemon the home folder's `tracked`):
//   .seed.git                                   the bare repository
//   agents/<agent>/{live-context.md,live-role.md}   worktree of branch "a-<agent>"
//   projects/<project>/<agent>/project-context.md   worktree of branch "p-<project>"
//   <worktree>/.conflicts/<safe name>.<tag>.md      a kept conflicting version
//
// Callers may rely on:
// - every agent and project name is checked first (the endpoint id rule: 1 to
//   64 letters, digits, "-", "_" or Japanese characters); a refused name is
//   `invalid_input` with the check's message and nothing on disk is touched,
//   so every path and branch built from a name stays inside its folder;
// - the `ensure_` operations create the branch and worktree on first use and
//   return the file's path without creating the file; once the worktree
//   exists they run no git command;
// - the commit operations commit everything in the worktree and give the new
//   commit id, or none when nothing changed;
// - a conflict version is stored once per content (its name carries the first
//   4 bytes of the content's SHA-256) and committed with its branch;
// - git only ever works on the store's own repository and worktrees: a
//   folder that is not a worktree of the store (see branchstore.hpp) is
//   refused, never handed to git to look upwards from.
// The store holds only its two paths: no cache; commits in one worktree take
// turns under the worktree's lock (see branchstore.hpp); every git run blocks
// the caller's thread for at most 30 s. Nothing done before a failure is undone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/store/branchstore.hpp"
#include "kiv/store/gitrun.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kSeedRepoDirName = ".seed.git";
inline constexpr std::string_view kConflictsDirName = ".conflicts";
inline constexpr std::string_view kLiveContextFile = "live-context.md";
inline constexpr std::string_view kLiveRoleFile = "live-role.md";
inline constexpr std::string_view kProjectContextFile = "project-context.md";

// The endpoint id check applied to agent and project names.
[[nodiscard]] GitResult<> check_context_name(std::string_view name);

std::string agent_branch(std::string_view agent);      // "a-<agent>"
std::string project_branch(std::string_view project);  // "p-<project>"

// The first 4 bytes of the SHA-256 of `content` as 8 lower-case hex digits.
std::string content_tag(std::string_view content);
// `name` with every "/" and "\" replaced by "_".
std::string conflict_safe_name(std::string_view name);

class ContextStore {
 public:
  // Opens (creating when missing) the repository `.seed.git` in `root`.
  [[nodiscard]] static GitResult<ContextStore> open(const fs::path& root);
  // `open` on the home folder's `tracked` folder.
  [[nodiscard]] static GitResult<ContextStore> open_tracked();

  const fs::path& root() const { return root_; }
  const BranchStore& branches() const { return branches_; }
  // The repository's branch names (see BranchStore::list_branches).
  [[nodiscard]] GitResult<std::vector<std::string>> list_branches() const {
    return branches_.list_branches();
  }

  // <root>/agents/<agent>/live-context.md (resp. live-role.md), with the
  // agent's branch and worktree made when missing.
  [[nodiscard]] GitResult<fs::path> ensure_live_context(std::string_view agent) const;
  [[nodiscard]] GitResult<fs::path> ensure_live_role(std::string_view agent) const;
  // <root>/projects/<project>/<agent>/project-context.md, with the project's
  // branch and worktree and the agent's folder in it made when missing.
  [[nodiscard]] GitResult<fs::path> ensure_project_context(std::string_view project,
                                                           std::string_view agent) const;

  // Commits everything in the agent's (project's) worktree; the new commit
  // id, or none when nothing changed. The worktree must exist (`ensure_` first).
  [[nodiscard]] GitResult<std::optional<std::string>> commit_agent_context(
      std::string_view agent, std::string_view message) const;
  [[nodiscard]] GitResult<std::optional<std::string>> commit_project_context(
      std::string_view project, std::string_view message) const;

  // Keeps `content` as a conflicting version of the worktree's file `name`
  // (written once per content, as UTF-8 text) and commits the worktree with
  // "conflict: <name> (<conflict file name>)". The conflict file's path. A
  // folder that is not a worktree of this store is refused before anything
  // is written.
  [[nodiscard]] GitResult<fs::path> record_conflict(const fs::path& worktree,
                                                    std::string_view name,
                                                    std::string_view content) const;
  // The conflict files of `name` (every one when no name is given), sorted;
  // an unreadable or missing folder gives an empty list. A name also matches
  // the conflicts of any name that begins with it followed by a dot.
  static std::vector<fs::path> list_conflicts(const fs::path& worktree,
                                              std::optional<std::string_view> name);
  // Removes the conflict files of `name` and commits "conflict resolved:
  // <name>", both under the worktree's commit lock (so a commit staging the
  // worktree meanwhile never meets a file vanishing); the number removed (0:
  // nothing removed, nothing committed). A folder that is not a worktree of
  // this store is refused before anything is removed.
  [[nodiscard]] GitResult<std::size_t> resolve_conflicts(const fs::path& worktree,
                                                         std::string_view name) const;
  // The same in the worktree of a lock the caller holds.
  [[nodiscard]] GitResult<std::size_t> resolve_conflicts(const WorktreeLock& held,
                                                         std::string_view name) const;

 private:
  ContextStore(BranchStore branches, fs::path root)
      : branches_(std::move(branches)), root_(std::move(root)) {}
  [[nodiscard]] GitResult<fs::path> ensure_agent_file(std::string_view agent,
                                                      std::string_view file) const;

  BranchStore branches_;
  fs::path root_;
};

}  // namespace kiv::store
