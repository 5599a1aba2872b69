// The turn-file ingest: what a live agent's turns leave on disk becomes its
// durable context.
//
// Two drop files are named after the agent: "<agent>-commune.md" (the echo's
// answer, or the psyche's own) and "<agent>-signoff.md" (left by a psyche
// that signs off). On each pulse tick the ingest takes each one found in the
// commune and signoff folders, cuts its context blocks out
// ("<live-context>...</live-context>", "<project-context>...</project-context>";
// a text with neither is live context whole), writes them as llm writes into
// the agent's `live-context.md` and its `project-context.md` in the project
// (kiv/live/context.hpp), commits each written file ("commune: live
// (<agent>)", "commune: project (<agent>)") and removes the drop. A block that
// a recent direct write takes precedence over is not written and not
// committed; the drop still goes.
//
// Callers may rely on:
// - a drop is taken before it is read: it is renamed to "<drop>.ingest",
//   that file is merged and then removed. So a drop the psyche or the echo
//   writes while a merge runs is never removed unread; it is taken on the
//   next tick. A ".ingest" file left by a tick that failed or was cut short
//   is taken first on the next one;
// - a drop that is not UTF-8 cannot stop the ingest for good: it is moved
//   aside as "<drop>.corrupt-<unix ms>" with one "INGEST_BAD_DROP: <drop>"
//   line, and the ingest goes on;
// - a drop whose merge fails stays (as "<drop>.ingest") and is retried on
//   every tick; the error ends the ingest of the folder. Drops handled before
//   the error stay merged, committed and removed;
// - each block is written and committed under its worktree's lock, so a
//   commit running meanwhile (a reconcile's, the sync's) never fails on the
//   file replaced under it;
// - the agent id is checked (endpoint id rule) before it names a file.
// Nothing here starts a thread; git runs block the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/live/context.hpp"
#include "kiv/store/gitrun.hpp"

namespace kiv::live {

inline constexpr std::string_view kIngestBadDropTag = "INGEST_BAD_DROP";
// A drop being merged: "<drop>.ingest".
inline constexpr std::string_view kTakenDropSuffix = ".ingest";

// One drop file folded in.
struct IngestedFile {
  bool is_signoff = false;            // "<agent>-signoff.md" rather than "<agent>-commune.md"
  std::vector<ContextWrite> merges;   // the live block's result, then the project block's
  fs::path path;                      // the drop file
};

// Takes the agent's one-shot `.more-done` marker: true when it was there (it
// is removed, a failed removal ignored). False also for an invalid agent id.
bool take_more_done(std::string_view agent);

// The drops of `folder`: the commune file's entries before the signoff
// file's (for each, a leftover ".ingest" before a fresh drop). A missing
// folder or file is no error.
[[nodiscard]] store::GitResult<std::vector<IngestedFile>> ingest_turn_files(
    const fs::path& folder, std::string_view agent, std::string_view project, std::uint64_t now_ms,
    std::uint64_t protection_window_ms);

// `ingest_turn_files` of the commune folder, then of the signoff folder (an
// absent one skipped, the same folder scanned once), all entries in order.
// The first error ends it.
[[nodiscard]] store::GitResult<std::vector<IngestedFile>> ingest_drop_folders(
    const std::optional<fs::path>& commune_dir, const std::optional<fs::path>& signoff_dir,
    std::string_view agent, std::string_view project, std::uint64_t now_ms,
    std::uint64_t protection_window_ms);

// The context blocks of one drop's text, merged.
[[nodiscard]] store::GitResult<std::vector<ContextWrite>> ingest_file_text(
    std::string_view agent, std::string_view project, std::string_view text, std::uint64_t now_ms,
    std::uint64_t protection_window_ms);

// Opens the home's tracked context store (also when no block is given) and
// writes and commits the blocks present, live first.
[[nodiscard]] store::GitResult<std::vector<ContextWrite>> merge_turn_blocks(
    std::string_view agent, std::string_view project, const std::optional<std::string>& live,
    const std::optional<std::string>& project_block, std::uint64_t now_ms,
    std::uint64_t protection_window_ms);

}  // namespace kiv::live
