#include "kiv/store/branchstore.hpp"

#include <fmt/format.h>

#include "gitfs.hpp"
#include "kiv/base/text.hpp"

namespace kiv::store {
namespace {

using gitfs::entry_exists;
using gitfs::make_dirs;

// The rest of a branch name as a folder below its parent: nothing that could
// lead elsewhere (a root, ".", "..") is accepted.
bool stays_inside(const fs::path& rest) {
  if (rest.has_root_path()) return false;
  for (const auto& part : rest) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

GitResult<BranchStore> BranchStore::open(const fs::path& repo) {
  if (!entry_exists(repo / "HEAD")) {
    if (auto made = make_dirs(repo); !made) return std::unexpected(made.error());
    const auto r = git_path_arg(repo);
    if (auto ran = run_git({"init", "--bare", r}); !ran) return std::unexpected(ran.error());
    if (auto ran = run_git({"-C", r, "config", "core.autocrlf", "false"}); !ran) {
      return std::unexpected(ran.error());
    }
    // Older git versions do not know this setting; the repository works either way.
    (void)run_git_with_timeout({"-C", r, "config", "worktree.useRelativePaths", "true"},
                               std::nullopt, std::nullopt, kGitTimeout);
  }
  return BranchStore(repo);
}

GitResult<bool> BranchStore::branch_exists(std::string_view branch) const {
  auto ran = run_git_with_timeout({"-C", git_path_arg(repo_), "show-ref", "--verify", "--quiet",
                                   fmt::format("refs/heads/{}", branch)},
                                  std::nullopt, std::nullopt, kGitTimeout);
  if (!ran) return std::unexpected(ran.error());
  return ran->success();
}

GitResult<> BranchStore::ensure_branch(std::string_view branch) const {
  auto exists = branch_exists(branch);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  const auto r = git_path_arg(repo_);
  auto tree = run_git({"-C", r, "mktree"}, std::nullopt, std::string_view{});
  if (!tree) return std::unexpected(tree.error());
  auto commit = run_git(
      {"-C", r, "commit-tree", tree->stdout_text(), "-m", fmt::format("seed {}", branch)});
  if (!commit) return std::unexpected(commit.error());
  auto made = run_git({"-C", r, "branch", std::string(branch), commit->stdout_text()});
  if (!made) return std::unexpected(made.error());
  return {};
}

GitResult<> BranchStore::ensure_worktree(std::string_view branch, const fs::path& worktree) const {
  if (entry_exists(worktree / ".git")) return {};
  if (auto made = ensure_branch(branch); !made) return made;
  if (auto made = make_dirs(worktree.parent_path()); !made) return made;
  // git resolves a relative worktree path against the repository (it runs
  // with -C there), not against our folder: hand it the full path.
  std::error_code ec;
  fs::path full = fs::absolute(worktree, ec);
  if (ec) full = worktree;
  auto added = run_git({"-C", git_path_arg(repo_), "worktree", "add", git_path_arg(full),
                        std::string(branch)});
  if (!added) return std::unexpected(added.error());
  return {};
}

GitResult<std::vector<std::string>> BranchStore::list_branches() const {
  auto ran = run_git(
      {"-C", git_path_arg(repo_), "for-each-ref", "--format=%(refname:short)", "refs/heads/"});
  if (!ran) return std::unexpected(ran.error());
  std::vector<std::string> names;
  const std::string text = text::utf8_lossy(ran->stdout);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = gitfs::trim(rest.substr(0, nl));
    if (!line.empty()) names.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return names;
}

GitResult<std::optional<std::string>> commit_worktree(const fs::path& worktree,
                                                      const std::vector<std::string>& paths,
                                                      std::string_view message) {
  std::vector<std::string> add{"add", "--"};
  if (paths.empty()) {
    add.emplace_back(".");
  } else {
    add.insert(add.end(), paths.begin(), paths.end());
  }
  if (auto ran = run_git(add, worktree); !ran) return std::unexpected(ran.error());
  auto staged = run_git_with_timeout({"diff", "--cached", "--quiet"}, worktree, std::nullopt,
                                     kGitTimeout);
  if (!staged) return std::unexpected(staged.error());
  if (staged->success()) return std::optional<std::string>{};
  // Any other outcome (1, or an odd code) counts as "changes staged"; if it
  // was not, the commit reports git's own error.
  if (auto ran = run_git({"commit", "-m", std::string(message)}, worktree); !ran) {
    return std::unexpected(ran.error());
  }
  auto head = run_git({"rev-parse", "HEAD"}, worktree);
  if (!head) return std::unexpected(head.error());
  return std::optional<std::string>(head->stdout_text());
}

GitResult<fs::path> branch_dir(const fs::path& root, std::string_view branch) {
  auto under = [&](std::string_view folder, std::string_view rest) -> GitResult<fs::path> {
    const fs::path base = root / folder;
    if (rest.empty()) return base;
    const fs::path sub(rest);
    if (!stays_inside(sub)) {
      return std::unexpected(GitError{GitErrorKind::invalid_input,
                                      fmt::format("not a context branch: {}", branch)});
    }
    return base / sub;
  };
  if (branch.starts_with(kAgentBranchPrefix)) {
    return under(kAgentsDirName, branch.substr(kAgentBranchPrefix.size()));
  }
  if (branch.starts_with(kProjectBranchPrefix)) {
    return under(kProjectsDirName, branch.substr(kProjectBranchPrefix.size()));
  }
  return std::unexpected(
      GitError{GitErrorKind::invalid_input, fmt::format("not a context branch: {}", branch)});
}

}  // namespace kiv::store
