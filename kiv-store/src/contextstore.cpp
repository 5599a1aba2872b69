/*
 * Gives each agent and each project its own git branch, checked out as a worktree below the root,
 * and hands out paths to files inside them. The ensure methods create a worktree on first use; the
 * commit methods do not, and fail if it was never made. Versions that lost a conflict are kept as
 * files in a folder of the worktree and committed along with it, until resolving them removes the
 * files in a further commit.
 */
#include "kiv/store/contextstore.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "gitfs.hpp"
#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/proto/endpoint.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

using gitfs::entry_exists;
using gitfs::make_dirs;

fs::path conflicts_dir(const fs::path& worktree) { return worktree / kConflictsDirName; }

}  // namespace

// Names become both branch names and folder names, so the methods that build a path from an agent
// or project name call this before they touch the disk.
GitResult<> check_context_name(std::string_view name) {
  auto valid = proto::validate_endpoint_id(name);
  if (!valid) return std::unexpected(GitError{GitErrorKind::invalid_input, valid.error().message()});
  return {};
}

std::string agent_branch(std::string_view agent) {
  return fmt::format("{}{}", kAgentBranchPrefix, agent);
}

std::string project_branch(std::string_view project) {
  return fmt::format("{}{}", kProjectBranchPrefix, project);
}

// Only the first 4 of the digest's 32 bytes are used, giving 8 hex digits. For "abc" these are the
// bytes ba 78 16 bf. Equal content has an equal tag, which lets record_conflict recognise a
// version it already kept.
std::string content_tag(std::string_view content) {
  const auto digest = crypto::sha256(crypto::bytes_of(content));
  return text::to_hex(std::span<const std::uint8_t>(digest.data(), 4));
}

// Turns both kinds of separator into underscores, so that "a/b\c" becomes the single file name
// "a_b_c" instead of a path through subfolders.
std::string conflict_safe_name(std::string_view name) {
  std::string safe(name);
  std::replace(safe.begin(), safe.end(), '/', '_');
  std::replace(safe.begin(), safe.end(), '\\', '_');
  return safe;
}

// The bare repository sits in its own folder below the root, beside the folders that hold the
// agent and project worktrees.
GitResult<ContextStore> ContextStore::open(const fs::path& root) {
  auto branches = BranchStore::open(root / kSeedRepoDirName);
  if (!branches) return std::unexpected(branches.error());
  return ContextStore(std::move(*branches), root);
}

GitResult<ContextStore> ContextStore::open_tracked() { return open(tracked_path()); }

// Only the worktree is made here. The returned path may name a file that does not exist yet, so
// callers must be ready for that.
GitResult<fs::path> ContextStore::ensure_agent_file(std::string_view agent,
                                                    std::string_view file) const {
  if (auto ok = check_context_name(agent); !ok) return std::unexpected(ok.error());
  const fs::path worktree = root_ / kAgentsDirName / agent;
  if (auto ok = branches_.ensure_worktree(agent_branch(agent), worktree); !ok) {
    return std::unexpected(ok.error());
  }
  return worktree / file;
}

GitResult<fs::path> ContextStore::ensure_live_context(std::string_view agent) const {
  return ensure_agent_file(agent, kLiveContextFile);
}

GitResult<fs::path> ContextStore::ensure_live_role(std::string_view agent) const {
  return ensure_agent_file(agent, kLiveRoleFile);
}

// A project has one branch and one worktree shared by its agents, with a subfolder for each agent.
// Both names are checked first, so a bad agent name leaves no project worktree behind. The context
// file itself is not created.
GitResult<fs::path> ContextStore::ensure_project_context(std::string_view project,
                                                         std::string_view agent) const {
  if (auto ok = check_context_name(project); !ok) return std::unexpected(ok.error());
  if (auto ok = check_context_name(agent); !ok) return std::unexpected(ok.error());
  const fs::path worktree = root_ / kProjectsDirName / project;
  if (auto ok = branches_.ensure_worktree(project_branch(project), worktree); !ok) {
    return std::unexpected(ok.error());
  }
  const fs::path agent_dir = worktree / agent;
  if (auto ok = make_dirs(agent_dir); !ok) return std::unexpected(ok.error());
  return agent_dir / kProjectContextFile;
}

// The empty path list stages everything in the worktree, deletions included. The result is the new
// commit's id, or an empty optional when nothing had changed.
GitResult<std::optional<std::string>> ContextStore::commit_agent_context(
    std::string_view agent, std::string_view message) const {
  if (auto ok = check_context_name(agent); !ok) return std::unexpected(ok.error());
  return branches_.commit_worktree(root_ / kAgentsDirName / agent, {}, message);
}

GitResult<std::optional<std::string>> ContextStore::commit_project_context(
    std::string_view project, std::string_view message) const {
  if (auto ok = check_context_name(project); !ok) return std::unexpected(ok.error());
  return branches_.commit_worktree(root_ / kProjectsDirName / project, {}, message);
}

GitResult<fs::path> ContextStore::record_conflict(const fs::path& worktree, std::string_view name,
                                                  std::string_view content) const {
  // Refused before anything is written: a folder of no worktree of ours
  // would get a `.conflicts` folder that no commit of the store holds.
  if (auto ok = branches_.worktree_git_dir(worktree); !ok) return std::unexpected(ok.error());
  const fs::path folder = conflicts_dir(worktree);
  if (auto ok = make_dirs(folder); !ok) return std::unexpected(ok.error());
  // A name "notes/a.md" gives "notes_a.md.", the 8 digits of the tag, then ".md". The tag is taken
  // from the bytes as received, before the write below replaces invalid UTF-8.
  const std::string file_name =
      fmt::format("{}.{}.md", conflict_safe_name(name), content_tag(content));
  const fs::path path = folder / file_name;
  // One file per content: a version already kept is left as it is.
  if (!entry_exists(path)) {
    if (auto written = atomic_write(path, text::utf8_lossy(content)); !written) {
      return std::unexpected(git_error_from(written.error()));
    }
  }
  // Runs even when the file was already there, so a version whose earlier commit failed is
  // committed now. With nothing to stage this still succeeds. Other pending edits in the worktree
  // go into the same commit.
  auto committed =
      branches_.commit_worktree(worktree, {}, fmt::format("conflict: {} ({})", name, file_name));
  if (!committed) return std::unexpected(committed.error());
  return path;
}

std::vector<fs::path> ContextStore::list_conflicts(const fs::path& worktree,
                                                   std::optional<std::string_view> name) {
  std::vector<fs::path> found;
  // The dot ends the name, so "notes" does not match files kept for "notes2". Without a name the
  // prefix is empty and matches every entry.
  const std::string prefix = name ? conflict_safe_name(*name) + "." : std::string();
  std::error_code ec;
  fs::directory_iterator it(conflicts_dir(worktree), ec);
  // A worktree without a conflicts folder has no conflicts; this is not reported as an error.
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto file_name = text::utf8_lossy(it->path().filename().native());
    if (file_name.starts_with(prefix)) found.push_back(it->path());
  }
  // Directory order is unspecified. Sorting makes the result repeatable, but by name and tag, not
  // by age.
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return found;
}

GitResult<std::size_t> ContextStore::resolve_conflicts(const fs::path& worktree,
                                                       std::string_view name) const {
  // With nothing to resolve, the call returns 0 without taking the lock, and without checking that
  // the folder is a worktree of the store.
  if (list_conflicts(worktree, name).empty()) return std::size_t{0};
  // A commit staging the worktree meanwhile would fail on a file vanishing
  // under it: the removal takes the worktree's lock, and commits under it.
  auto held = branches_.lock_worktree(worktree);
  if (!held) return std::unexpected(held.error());
  return resolve_conflicts(*held, name);
}

GitResult<std::size_t> ContextStore::resolve_conflicts(const WorktreeLock& held,
                                                       std::string_view name) const {
  // Listed under the lock, because another caller may have resolved the same files while this one
  // waited for it.
  const auto files = list_conflicts(held.worktree(), name);
  if (files.empty()) return std::size_t{0};
  for (const auto& file : files) {
    // The first failure ends the call. Files removed before it stay removed, and their deletion is
    // picked up by the next commit that stages the whole worktree.
    if (auto removed = platform::remove_file(file); !removed) {
      return std::unexpected(git_error_from(removed.error()));
    }
  }
  // Passes the held lock on; the overload that takes a path would try to acquire the same lock
  // again.
  auto committed =
      branches_.commit_worktree(held, {}, fmt::format("conflict resolved: {}", name));
  if (!committed) return std::unexpected(committed.error());
  return files.size();
}

}  // namespace kiv::store
