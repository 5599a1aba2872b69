/*
 * Merges the context blocks found in an agent's commune drop and signoff files into the context
 * store. Each file is first renamed to a taken name, so a writer can put down a new drop
 * meanwhile, then read, split into a live and a project block, merged, and removed last. If a step
 * fails, the taken file stays and the next pass handles it before a newer drop, which means a text
 * may be merged twice but is not dropped for an error. Each written block is committed on its own
 * branch under that worktree's lock.
 */
#include "kiv/live/ingest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "agent_file.hpp"
#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/live/echo.hpp"
#include "kiv/live/psyche.hpp"
#include "kiv/proto/endpoint.hpp"
#include "kiv/store/contextstore.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::live {
namespace {

// The result passed in must hold an error; calling error() on a success is undefined.
template <class T>
std::unexpected<store::GitError> fs_failure(const platform::FsResult<T>& result) {
  return std::unexpected(store::git_error_from(result.error()));
}

// A status call that fails for whatever reason counts as "not there", not only a missing file.
bool entry_exists(const fs::path& path) { return platform::file_status(path).has_value(); }

// The suffix is added to the whole file name, replacing no extension, so the taken file lies in
// the drop's own folder and the rename stays within one directory.
fs::path taken_path(const fs::path& drop) {
  fs::path taken = drop;
  taken += kTakenDropSuffix;
  return taken;
}

// Merges the taken drop and removes it; none when it was not UTF-8 and went
// aside instead.
store::GitResult<std::optional<IngestedFile>> fold_taken(const fs::path& taken, const fs::path& drop,
                                                         bool is_signoff, std::string_view agent,
                                                         std::string_view project,
                                                         std::uint64_t now_ms,
                                                         std::uint64_t window_ms) {
  auto bytes = platform::read_file(taken);
  if (!bytes) return fs_failure(bytes);
  if (!text::is_valid_utf8(*bytes)) {
    // Left in place it would fail every tick from now on, and the echo after it.
    auto aside = store::move_aside_corrupt(taken, drop);
    if (!aside) return fs_failure(aside);
    log::line(kIngestBadDropTag, drop.string());
    // A success without a file, not an error: the caller lists nothing and goes on.
    return std::optional<IngestedFile>{};
  }
  auto merges = ingest_file_text(agent, project, *bytes, now_ms, window_ms);
  if (!merges) return std::unexpected(std::move(merges.error()));
  // Removed only after the merges succeeded. Should the removal fail, the error goes up and the
  // next pass merges the same text again.
  if (auto removed = platform::remove_file(taken); !removed) return fs_failure(removed);
  // Reports the name the file was dropped under, not the taken one it was read from.
  return IngestedFile{.is_signoff = is_signoff, .merges = std::move(*merges), .path = drop};
}

}  // namespace

// Consumes the marker: true when it was there, false when it was not or when the agent id is
// invalid. The id is checked first because the marker's path is built from it.
bool take_more_done(std::string_view agent) {
  if (!proto::validate_endpoint_id(agent)) return false;
  const fs::path marker = store::more_done_marker_path(agent);
  if (!entry_exists(marker)) return false;
  (void)platform::remove_file(marker);  // a marker that stays is taken again next tick
  return true;
}

// The first error ends the call. Files merged before it stay merged, but their list is not
// returned.
store::GitResult<std::vector<IngestedFile>> ingest_turn_files(const fs::path& folder,
                                                              std::string_view agent,
                                                              std::string_view project,
                                                              std::uint64_t now_ms,
                                                              std::uint64_t protection_window_ms) {
  struct Kind {
    std::string_view suffix;
    bool is_signoff;
  };
  std::vector<IngestedFile> files;
  // The commune drop goes first, so when both files are there the signoff's blocks are merged
  // after it.
  for (const Kind kind : {Kind{kCommuneDropSuffix, false}, Kind{kSignoffSentinelSuffix, true}}) {
    auto drop = agent_file_in(folder, agent, kind.suffix);
    if (!drop) return fs_failure(drop);
    const fs::path taken = taken_path(*drop);
    // Captures this round's paths by reference, so it must not outlive the loop body. It serves
    // both a leftover taken file and a fresh one.
    const auto fold = [&]() -> store::GitResult<> {
      auto folded = fold_taken(taken, *drop, kind.is_signoff, agent, project, now_ms,
                               protection_window_ms);
      if (!folded) return std::unexpected(std::move(folded.error()));
      // The outer star opens the result, the inner one the optional, which is empty when the file
      // was moved aside.
      if (*folded) files.push_back(std::move(**folded));
      return {};
    };
    // What an earlier tick took but did not finish comes before a newer drop.
    if (entry_exists(taken)) {
      if (auto done = fold(); !done) return std::unexpected(std::move(done.error()));
    }
    if (!entry_exists(*drop)) continue;
    // The taken name is free by now: a leftover was folded above, or its error ended the call.
    // Renaming earlier could replace a text not yet merged.
    if (auto renamed = platform::rename_file(*drop, taken); !renamed) {
      // The drop vanished between the check and the rename, so there is nothing to take.
      if (renamed.error().kind == platform::FsErrorKind::not_found) continue;
      return fs_failure(renamed);
    }
    if (auto done = fold(); !done) return std::unexpected(std::move(done.error()));
  }
  return files;
}

store::GitResult<std::vector<IngestedFile>> ingest_drop_folders(
    const std::optional<fs::path>& commune_dir, const std::optional<fs::path>& signoff_dir,
    std::string_view agent, std::string_view project, std::uint64_t now_ms,
    std::uint64_t protection_window_ms) {
  std::vector<fs::path> folders;
  for (const auto* folder : {&commune_dir, &signoff_dir}) {
    if (!*folder) continue;
    const fs::path normal = (*folder)->lexically_normal();
    // Both settings may name one folder, which should be scanned once: "/a/./b" and "/a/b" both
    // become "/a/b". The comparison is textual, so a symbolic link to the same folder counts as
    // another one.
    if (std::find(folders.begin(), folders.end(), normal) == folders.end()) folders.push_back(normal);
  }
  std::vector<IngestedFile> files;
  for (const auto& folder : folders) {
    auto found = ingest_turn_files(folder, agent, project, now_ms, protection_window_ms);
    if (!found) return std::unexpected(std::move(found.error()));
    std::move(found->begin(), found->end(), std::back_inserter(files));
  }
  return files;
}

store::GitResult<std::vector<ContextWrite>> ingest_file_text(std::string_view agent,
                                                             std::string_view project,
                                                             std::string_view text,
                                                             std::uint64_t now_ms,
                                                             std::uint64_t protection_window_ms) {
  auto blocks = proto::extract_context_blocks(text);
  return merge_turn_blocks(agent, project, blocks.live, blocks.project, now_ms,
                           protection_window_ms);
}

// Returns one entry for each block present, live before project, and an empty list when there is
// neither. Each block has its own commit, so a failing project block leaves the live one
// committed.
store::GitResult<std::vector<ContextWrite>> merge_turn_blocks(
    std::string_view agent, std::string_view project, const std::optional<std::string>& live,
    const std::optional<std::string>& project_block, std::uint64_t now_ms,
    std::uint64_t protection_window_ms) {
  auto store = store::ContextStore::open_tracked();
  if (!store) return std::unexpected(std::move(store.error()));
  std::vector<ContextWrite> results;

  // Writes one block and commits it when it was written, holding the
  // worktree's lock throughout: a commit running meanwhile (the sync's, a
  // reconcile's) would fail on the file replaced while it stages it.
  const auto merge = [&](const store::GitResult<fs::path>& path, std::string_view branch,
                         const std::string& block, const std::string& message) -> store::GitResult<> {
    // The path comes from an ensure call evaluated as an argument, before the lock below is taken;
    // its error surfaces here.
    if (!path) return std::unexpected(path.error());
    auto worktree = store::branch_dir(store->root(), branch);
    if (!worktree) return std::unexpected(worktree.error());
    // The lock lives until the lambda returns, covering write and commit, and is released before
    // the next block takes its own.
    auto held = store->branches().lock_worktree(*worktree);
    if (!held) return std::unexpected(held.error());
    auto written = write_context(*path, block, store::MessageSource::Llm, now_ms,
                                 protection_window_ms);
    if (!written) return fs_failure(written);
    // A write that was held back changes nothing to commit, yet its result is still listed so the
    // caller can tell.
    if (written->written()) {
      auto committed = store->branches().commit_worktree(*held, {}, message);
      if (!committed) return std::unexpected(committed.error());
    }
    results.push_back(*written);
    return {};
  };
  if (live) {
    auto merged = merge(store->ensure_live_context(agent), store::agent_branch(agent), *live,
                        fmt::format("commune: live ({})", agent));
    if (!merged) return std::unexpected(std::move(merged.error()));
  }
  if (project_block) {
    auto merged = merge(store->ensure_project_context(project, agent), store::project_branch(project),
                        *project_block, fmt::format("commune: project ({})", agent));
    if (!merged) return std::unexpected(std::move(merged.error()));
  }
  return results;
}

}  // namespace kiv::live
