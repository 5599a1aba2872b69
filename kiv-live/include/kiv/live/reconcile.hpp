// The merge of concurrent versions of one context file.
//
// When two nodes change one context file at once, the sync keeps the
// incoming versions as conflict artifacts in the worktree's `.conflicts`
// folder (kiv/store/contextstore.hpp). `reconcile_context_conflict` shows the
// local version and every artifact to the agent's psyche in one turn (the
// prompt starting "RECONCILE_CONTEXT_CONFLICT:"), takes the turn's output,
// cleaned of white space, a marker line and a code fence, as the merged body,
// writes it as an llm write with the version vectors of every version folded
// into its marker, removes the artifacts and commits ("conflict resolved:
// <file>").
//
// Callers may rely on:
// - a turn that fails, or whose output cleans to nothing, changes nothing:
//   the file and the artifacts stay for the next pass (`TurnFailed`; a turn
//   failure prints "RECONCILE_TURN_FAILED:<file>: <error> (artifacts
//   preserved)");
// - a merge that a recent direct write takes precedence over is not written
//   and the artifacts stay (`WriteSuppressed`); so is one whose file changed
//   while the turn ran (one "RECONCILE_STALE:" line), since the merge never
//   saw that change;
// - the file name stays inside the worktree: an absolute name, an empty one
//   or one with "." or ".." parts is refused (`invalid_input`) before
//   anything is read;
// - a local file that is missing or cannot be read counts as empty; one that
//   is not UTF-8 is shown with U+FFFD in place of the bad bytes, so its text
//   still reaches the merge;
// - the write, the removal of the artifacts and the commits hold the
//   worktree's lock, so a commit running meanwhile (an ingest's, the sync's)
//   never fails on a file replaced or removed under it; a folder that is no
//   worktree of the store is refused before anything is written;
// - I/O and store errors are returned: reading an artifact, the write, the
//   removal and the commits. A failure after the write leaves the merged
//   file written; the next pass merges the artifacts still there again.
// Everything runs on the caller's thread; the turn blocks it for at most the
// request's time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/live/context.hpp"
#include "kiv/live/turn.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/store/contextstore.hpp"

namespace kiv::live {

inline constexpr std::string_view kReconcileTurnFailedTag = "RECONCILE_TURN_FAILED";
inline constexpr std::string_view kReconcileMergedTag = "RECONCILE_MERGED";
// A merge dropped because the file changed while the turn ran.
inline constexpr std::string_view kReconcileStaleTag = "RECONCILE_STALE";

// The fixed head of every reconcile prompt (330 bytes).
inline constexpr std::string_view kReconcilePromptHead =
    "RECONCILE_CONTEXT_CONFLICT: concurrent versions of one of your context files follow. Merge "
    "them into a single coherent file that preserves every fact and intention worth keeping from "
    "BOTH; prefer specifics over summaries; drop exact duplicates. Output ONLY the merged file body "
    "\u2014 no commentary, no code fences, no marker line.\n\n";

struct ReconcileRequest {
  fs::path worktree;                  // the conflicted branch's worktree
  std::string file;                   // the file inside it, and its artifacts' name prefix
  std::uint64_t now_ms = 0;           // stamped into the merged file's marker
  std::uint64_t precedence_window_ms = 0;
  runtime::Variables vars;            // the turn's template variables
  std::chrono::nanoseconds timeout{};  // the turn's bound
};

struct ReconcileOutcome {
  // The file had no artifacts: no turn ran, nothing changed.
  struct NoConflict {
    friend bool operator==(const NoConflict&, const NoConflict&) = default;
  };
  // The merge was written and committed; `cleared` artifacts were removed.
  struct Reconciled {
    std::size_t cleared = 0;
    friend bool operator==(const Reconciled&, const Reconciled&) = default;
  };
  // The turn failed or its output cleaned to nothing; nothing changed.
  struct TurnFailed {
    TurnError error;
    friend bool operator==(const TurnFailed&, const TurnFailed&) = default;
  };
  // A recent direct write took precedence; nothing changed.
  struct WriteSuppressed {
    friend bool operator==(const WriteSuppressed&, const WriteSuppressed&) = default;
  };
  // Made by the sync for a live role's conflicts, never by the reconcile.
  struct RoleExcluded {
    friend bool operator==(const RoleExcluded&, const RoleExcluded&) = default;
  };

  std::variant<NoConflict, Reconciled, TurnFailed, WriteSuppressed, RoleExcluded> outcome;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(outcome);
  }
  // "NoConflict", "Reconciled { cleared: 2 }", "TurnFailed(<error's text>)",
  // "WriteSuppressed", "RoleExcluded".
  std::string to_string() const;
  friend bool operator==(const ReconcileOutcome&, const ReconcileOutcome&) = default;
};

// One version shown to the psyche: its body and, when it had a marker, the
// time in it (shown as a hint).
struct PromptVersion {
  std::string_view body;
  std::optional<std::uint64_t> routed_at_ms;
};

// The head, "FILE: <file>", the local version, then the remote versions
// numbered from 1, each body without its trailing white space.
std::string reconcile_prompt(std::string_view file, const PromptVersion& local,
                             std::span<const PromptVersion> remotes);

// The merged body in a turn's output: trimmed, a first marker line dropped,
// an opening fence line and a closing fence dropped, trimmed again. Empty
// when nothing is left.
std::string clean_merge_output(std::string_view output);

[[nodiscard]] store::GitResult<ReconcileOutcome> reconcile_context_conflict(
    const runtime::AdapterLauncher& launcher, const store::ContextStore& store,
    const ReconcileRequest& request);

}  // namespace kiv::live
