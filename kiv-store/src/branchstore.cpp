#include "kiv/store/branchstore.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "gitfs.hpp"
#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/filelock.hpp"
#include "kiv/store/atomic.hpp"

namespace kiv::store {
namespace {

using gitfs::entry_exists;
using gitfs::make_dirs;

constexpr std::string_view kContextStoreTag = "CONTEXT_STORE";
constexpr std::string_view kGitdirPrefix = "gitdir: ";
// Whoever makes a worktree or commits in one holds its lock for a handful of
// git runs at most.
constexpr auto kRepoLockWait = kGitTimeout * 8;
// git's pointer files are one line; anything longer is not git's.
constexpr std::uintmax_t kMaxPointerFileSize = 4096;
// Folders kept aside per worktree before the store gives up on the name.
constexpr int kMaxOrphans = 1000;

// The rest of a branch name as a folder below its parent: nothing that could
// lead elsewhere (a root, ".", "..") is accepted.
bool stays_inside(const fs::path& rest) {
  if (rest.has_root_path()) return false;
  for (const auto& part : rest) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

fs::path absolute_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path full = fs::absolute(path, ec);
  return ec ? path : full;
}

// The text of a small regular file (not a link), or nothing.
std::optional<std::string> read_pointer_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxPointerFileSize) return std::nullopt;
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A path written in a pointer file, read against `base` when relative.
fs::path named_path(const fs::path& base, std::string_view text) {
  fs::path path(gitfs::trim(text));
  if (path.is_relative()) path = base / path;
  if (!path.has_filename()) path = path.parent_path();  // a trailing separator
  return path;
}

// The git folder a worktree's `.git` file names, or nothing.
std::optional<fs::path> gitdir_named_by(const fs::path& worktree) {
  auto pointer = read_pointer_file(worktree / ".git");
  if (!pointer) return std::nullopt;
  const std::string_view line = gitfs::trim(*pointer);
  if (!line.starts_with(kGitdirPrefix)) return std::nullopt;
  return named_path(worktree, line.substr(kGitdirPrefix.size()));
}

// Both paths name one existing entry (links, "." and ".." resolved).
bool same_entry(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// A lock file of the repository, waited for at most kRepoLockWait.
GitResult<platform::FileLock> take_repo_lock(const fs::path& lock_path) {
  auto lock = platform::FileLock::acquire_for(lock_path, kRepoLockWait, kPrivateFileMode);
  if (!lock) return std::unexpected(git_error_from(lock.error()));
  if (!*lock) {
    return std::unexpected(GitError{
        GitErrorKind::timed_out,
        fmt::format("{} stayed locked for {}s", lock_path.string(),
                    std::chrono::duration_cast<std::chrono::seconds>(kRepoLockWait).count())});
  }
  return std::move(**lock);
}

enum class Attachment {
  attached,   // a worktree of the store
  half_made,  // registered, but the add that made it never finished
  none,       // anything else: no `.git`, a foreign one, a stale one
};

struct Registration {
  Attachment state = Attachment::none;
  fs::path git_dir{};
};

// Whether `worktree` is one of `repo`'s worktrees: its `.git` file names a
// folder of the repository's `worktrees`, whose `gitdir` names the folder's
// `.git` back. git leaves `locked` in that folder while an add is under way
// and removes it when the add is done.
Registration registration_of(const fs::path& repo, const fs::path& worktree) {
  auto git_dir = gitdir_named_by(worktree);
  if (!git_dir || !same_entry(git_dir->parent_path(), repo / "worktrees")) return {};
  auto back = read_pointer_file(*git_dir / "gitdir");
  if (!back || !same_entry(named_path(*git_dir, *back), worktree / ".git")) return {};
  const auto state = entry_exists(*git_dir / "locked") ? Attachment::half_made : Attachment::attached;
  return {state, std::move(*git_dir)};
}

// A home folder that moved: the folder's `.git` names a place that is gone,
// and the repository still has the worktree of that name, for this branch,
// registered at a place that is gone as well. `git worktree repair` then
// points the two at each other again, with the folder's content in place.
bool moved_here(const fs::path& repo, const fs::path& worktree, std::string_view branch) {
  auto named = gitdir_named_by(worktree);
  if (!named || entry_exists(*named) || named->filename().empty()) return false;
  const fs::path ours = repo / "worktrees" / named->filename();
  auto head = read_pointer_file(ours / "HEAD");
  if (!head || gitfs::trim(*head) != fmt::format("ref: refs/heads/{}", branch)) return false;
  auto back = read_pointer_file(ours / "gitdir");
  return back && !entry_exists(named_path(ours, *back));
}

// git adds a worktree into a missing or an empty folder only.
bool absent_or_empty(const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (ec) return status.type() == fs::file_type::not_found;
  if (!fs::is_directory(status)) return false;
  return fs::is_empty(folder, ec) && !ec;
}

// Moves whatever is in a worktree's way to a free sibling name, so nothing
// in it is lost: "<name>.orphan-<n>".
GitResult<> move_aside(const fs::path& folder) {
  const std::string name = text::utf8_lossy(folder.filename().native());
  for (int n = 1; n <= kMaxOrphans; ++n) {
    const fs::path aside = folder.parent_path() / fmt::format("{}{}{}", name, kOrphanInfix, n);
    if (entry_exists(aside)) continue;
    if (auto moved = platform::rename_file(folder, aside); !moved) {
      return std::unexpected(git_error_from(moved.error()));
    }
    log::linef(kContextStoreTag, "{} was no worktree of the store; kept it as {}", folder.string(),
               aside.string());
    return {};
  }
  return std::unexpected(GitError{GitErrorKind::already_exists,
                                  fmt::format("no free name to keep {} aside", folder.string())});
}

// The lines of info/exclude that keep lock and temporary files (ours and
// every atomic writer's) out of the worktrees' commits.
GitResult<> exclude_scratch_files(const fs::path& repo) {
  const fs::path path = repo / "info" / "exclude";
  std::string content;
  if (entry_exists(path)) {
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(git_error_from(text.error()));
    content = std::move(*text);
  }
  std::vector<std::string_view> lines;
  for (std::string_view rest = content; !rest.empty();) {
    const auto nl = rest.find('\n');
    lines.push_back(gitfs::trim(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string wanted = content;
  for (const auto pattern : kExcludedPatterns) {
    if (std::find(lines.begin(), lines.end(), pattern) != lines.end()) continue;
    if (!wanted.empty() && wanted.back() != '\n') wanted += '\n';
    wanted += fmt::format("{}\n", pattern);
  }
  if (wanted == content) return {};
  if (auto made = make_dirs(path.parent_path()); !made) return made;
  if (auto written = atomic_write(path, wanted); !written) {
    return std::unexpected(git_error_from(written.error()));
  }
  return {};
}

}  // namespace

std::string BranchStore::git_dir_arg() const { return "--git-dir=" + git_path_arg(repo_); }

GitResult<BranchStore> BranchStore::open(const fs::path& repo) {
  BranchStore store(repo);
  if (!entry_exists(repo / "HEAD")) {
    if (auto made = make_dirs(repo); !made) return std::unexpected(made.error());
    if (auto ran = run_git({"init", "--bare", git_path_arg(repo)}); !ran) {
      return std::unexpected(ran.error());
    }
    if (auto ran = run_git({store.git_dir_arg(), "config", "core.autocrlf", "false"}); !ran) {
      return std::unexpected(ran.error());
    }
    // Older git versions do not know this setting; the repository works either way.
    (void)run_git_with_timeout({store.git_dir_arg(), "config", "worktree.useRelativePaths", "true"},
                               std::nullopt, std::nullopt, kGitTimeout);
  }
  if (auto excluded = exclude_scratch_files(repo); !excluded) {
    return std::unexpected(excluded.error());
  }
  return store;
}

GitResult<bool> BranchStore::branch_exists(std::string_view branch) const {
  auto ran = run_git_with_timeout(
      {git_dir_arg(), "show-ref", "--verify", "--quiet", fmt::format("refs/heads/{}", branch)},
      std::nullopt, std::nullopt, kGitTimeout);
  if (!ran) return std::unexpected(ran.error());
  return ran->success();
}

GitResult<> BranchStore::ensure_branch(std::string_view branch) const {
  auto exists = branch_exists(branch);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  auto tree = run_git({git_dir_arg(), "mktree"}, std::nullopt, std::string_view{});
  if (!tree) return std::unexpected(tree.error());
  auto commit = run_git(
      {git_dir_arg(), "commit-tree", tree->stdout_text(), "-m", fmt::format("seed {}", branch)});
  if (!commit) return std::unexpected(commit.error());
  auto made = run_git({git_dir_arg(), "branch", std::string(branch), commit->stdout_text()});
  if (!made) {
    // Made by someone else since our check: their seed serves as well.
    auto now = branch_exists(branch);
    if (now && *now) return {};
    return std::unexpected(made.error());
  }
  return {};
}

GitResult<fs::path> BranchStore::worktree_git_dir(const fs::path& worktree) const {
  auto found = registration_of(repo_, worktree);
  if (found.state != Attachment::attached) {
    return std::unexpected(GitError{
        GitErrorKind::invalid_input,
        fmt::format("not a worktree of the context store: {}", worktree.string())});
  }
  return absolute_or_same(found.git_dir);
}

GitResult<> BranchStore::ensure_worktree(std::string_view branch, const fs::path& worktree) const {
  if (registration_of(repo_, worktree).state == Attachment::attached) return {};
  // Makers of worktrees take turns, across threads and processes: two first
  // uses of one agent must not both add its worktree.
  auto lock = take_repo_lock(repo_ / kWorktreeLockName);
  if (!lock) return std::unexpected(lock.error());
  const auto found = registration_of(repo_, worktree);
  if (found.state == Attachment::attached) return {};  // made while we waited
  if (auto made = ensure_branch(branch); !made) return made;
  if (auto made = make_dirs(worktree.parent_path()); !made) return made;
  if (found.state == Attachment::none && absent_or_empty(worktree)) {
    // The first use. When this fails, a registration left by a folder that
    // was deleted is the usual cause, and the repair clears it.
    if (attach_worktree(branch, worktree)) return {};
  }
  return repair_worktree(branch, worktree);
}

GitResult<> BranchStore::attach_worktree(std::string_view branch, const fs::path& worktree) const {
  // git would read a relative path against the repository: hand it the full one.
  auto added = run_git({git_dir_arg(), "worktree", "add", git_path_arg(absolute_or_same(worktree)),
                        std::string(branch)});
  if (!added) return std::unexpected(added.error());
  return {};
}

GitResult<> BranchStore::repair_worktree(std::string_view branch, const fs::path& worktree) const {
  const std::string full = git_path_arg(absolute_or_same(worktree));
  if (moved_here(repo_, worktree, branch)) {
    (void)run_git_with_timeout({git_dir_arg(), "worktree", "repair", full}, std::nullopt,
                               std::nullopt, kGitTimeout);
    if (registration_of(repo_, worktree).state == Attachment::attached) return {};
  }
  // An add that was cut short leaves its registration locked, and prune
  // keeps locked ones; a folder that is not registered makes this fail.
  (void)run_git_with_timeout({git_dir_arg(), "worktree", "unlock", full}, std::nullopt,
                             std::nullopt, kGitTimeout);
  // What is in the way (a half checkout, a folder without its `.git`, a
  // foreign repository) is kept, beside the worktree.
  if (!absent_or_empty(worktree)) {
    if (auto moved = move_aside(worktree); !moved) return moved;
  }
  // Registrations whose folders are gone, this one's included.
  if (auto pruned = run_git({git_dir_arg(), "worktree", "prune"}); !pruned) {
    return std::unexpected(pruned.error());
  }
  return attach_worktree(branch, worktree);
}

GitResult<std::vector<std::string>> BranchStore::list_branches() const {
  auto ran = run_git({git_dir_arg(), "for-each-ref", "--format=%(refname:short)", "refs/heads/"});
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

GitResult<std::optional<std::string>> BranchStore::commit_worktree(
    const fs::path& worktree, const std::vector<std::string>& paths, std::string_view message) const {
  auto held = lock_worktree(worktree);
  if (!held) return std::unexpected(held.error());
  return commit_worktree(*held, paths, message);
}

GitResult<WorktreeLock> BranchStore::lock_worktree(const fs::path& worktree) const {
  // Without a worktree of ours git would look upwards for a repository, and
  // commit into whichever one holds the folder.
  auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return std::unexpected(git_dir.error());
  // Committers of one worktree take turns, across threads and processes: git
  // refuses a second add or commit while the first holds the index.
  auto lock = take_repo_lock(*git_dir / kCommitLockName);
  if (!lock) return std::unexpected(lock.error());
  return WorktreeLock(worktree, std::move(*git_dir), std::move(*lock));
}

GitResult<std::optional<std::string>> BranchStore::commit_worktree(
    const WorktreeLock& held, const std::vector<std::string>& paths, std::string_view message) const {
  const fs::path& worktree = held.worktree();
  const std::vector<std::string> named{"--git-dir=" + git_path_arg(held.git_dir_),
                                       "--work-tree=" + git_path_arg(absolute_or_same(worktree))};
  const auto git_args = [&](std::initializer_list<std::string> args) {
    std::vector<std::string> out = named;
    out.insert(out.end(), args);
    return out;
  };
  auto add = git_args({"add", "--"});
  if (paths.empty()) {
    add.emplace_back(".");
  } else {
    add.insert(add.end(), paths.begin(), paths.end());
  }
  if (auto ran = run_git(add, worktree); !ran) return std::unexpected(ran.error());
  auto staged = run_git_with_timeout(git_args({"diff", "--cached", "--quiet"}), worktree,
                                     std::nullopt, kGitTimeout);
  if (!staged) return std::unexpected(staged.error());
  if (staged->success()) return std::optional<std::string>{};
  // Any other outcome (1, or an odd code) counts as "changes staged"; if it
  // was not, the commit reports git's own error.
  if (auto ran = run_git(git_args({"commit", "-m", std::string(message)}), worktree); !ran) {
    return std::unexpected(ran.error());
  }
  auto head = run_git(git_args({"rev-parse", "HEAD"}), worktree);
  if (!head) return std::unexpected(head.error());
  return std::optional<std::string>(head->stdout_text());
}

GitResult<fs::path> branch_dir(const fs::path& root, std::string_view branch) {
  const auto refused = [&] {
    return std::unexpected(
        GitError{GitErrorKind::invalid_input, fmt::format("not a context branch: {}", branch)});
  };
  auto under = [&](std::string_view folder, std::string_view rest) -> GitResult<fs::path> {
    // "a-" alone would name the agents folder itself, which holds every
    // agent's worktree.
    if (rest.empty()) return refused();
    const fs::path sub(rest);
    if (!stays_inside(sub)) return refused();
    return root / folder / sub;
  };
  if (branch.starts_with(kAgentBranchPrefix)) {
    return under(kAgentsDirName, branch.substr(kAgentBranchPrefix.size()));
  }
  if (branch.starts_with(kProjectBranchPrefix)) {
    return under(kProjectsDirName, branch.substr(kProjectBranchPrefix.size()));
  }
  return refused();
}

}  // namespace kiv::store
