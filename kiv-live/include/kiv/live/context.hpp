// Context files of a live agent: the git-backed texts that carry its standing
// knowledge (`live-context.md` in its worktree, `project-context.md` in a
// project's).
//
// A context text is an optional first line that is a provenance marker
// ("<!-- kiv:source=... kiv:routed_at_ms=... -->", see kiv/store/registry.hpp)
// followed by the body. Every write stamps a fresh marker: the source, the
// time, this node (when it has an identity) and a version vector that keeps
// the counters of the file's previous marker, folds in a given vector and
// raises this node's counter to a freshly bumped node epoch.
//
// A model-made ("llm") write yields to a recent direct write: when the file's
// marker says "direct" and was stamped less than the precedence window before
// `now_ms` (a marker in the future counts as just now), nothing is written,
// "PRECEDENCE_SUPPRESS:..." goes to standard error and the result is
// `Suppressed`. A direct write always proceeds; a window of 0 never
// suppresses.
//
// Callers may rely on:
// - one writer at a time per file: a write holds the file's lock from its
//   precedence check through the rename, across threads (a mutex per
//   absolute path) and processes (a lock file under `<home>/locks/`, outside
//   every worktree, so no commit ever takes it), waiting at most 10 s. So no
//   llm write lands just after a direct write it did not see, and the file
//   always holds one writer's whole text;
// - the file is replaced by the atomic write: a reader sees the old or the
//   new text, never a mix;
// - a failed write (the lock, the epoch bump, the atomic write) leaves the
//   file as it was; a suppressed write touches neither the file nor the epoch.
// A file in a worktree of the context store is replaced under the file's lock
// only; a caller whose write may meet a commit of that worktree (every one
// in the daemon) holds the worktree's lock around the write and its commit
// (`BranchStore::lock_worktree`), as the ingest and the reconcile do, since
// git fails a commit that sees a file replaced while it stages it. Lock
// order: the worktree's, then the file's.
// Nothing here starts a thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/platform/fs.hpp"
#include "kiv/store/registry.hpp"

namespace kiv::live {

namespace fs = std::filesystem;

inline constexpr std::string_view kPrecedenceSuppressTag = "PRECEDENCE_SUPPRESS";

// The result of a context write.
struct ContextWrite {
  // The file was replaced; the time stamped into its new marker.
  struct Written {
    std::uint64_t routed_at_ms = 0;
    friend bool operator==(const Written&, const Written&) = default;
  };
  // Nothing was written: a direct write stamped at `direct_at_ms` took
  // precedence.
  struct Suppressed {
    std::uint64_t direct_at_ms = 0;
    friend bool operator==(const Suppressed&, const Suppressed&) = default;
  };

  std::variant<Written, Suppressed> outcome;

  bool written() const { return std::holds_alternative<Written>(outcome); }
  // "Written { routed_at_ms: N }" or "Suppressed { direct_at_ms: N }".
  std::string to_string() const;
  friend bool operator==(const ContextWrite&, const ContextWrite&) = default;
};

// A context text cut into its marker (when its first line is one) and body:
// the text after the marker line's line feed (empty without one), or the
// whole text when there is no marker.
struct ContextText {
  std::optional<store::Provenance> marker;
  std::string_view body;
};
ContextText split_context_text(std::string_view text);

// The marker of the file at `path`; none when the file cannot be read, is not
// UTF-8 or does not start with a marker line.
std::optional<store::Provenance> read_provenance(const fs::path& path);

// Replaces the file with a fresh marker line, a line feed and `body`
// (unchanged; no line feed added), unless the precedence rule suppresses an
// llm write. The file's folder must exist. I/O errors: the lock (or its
// folder), the epoch bump, the write.
[[nodiscard]] platform::FsResult<ContextWrite> write_context(const fs::path& path,
                                                             std::string_view body,
                                                             store::MessageSource source,
                                                             std::uint64_t now_ms,
                                                             std::uint64_t precedence_window_ms);
// The same, folding `vector` into the new marker's version vector.
[[nodiscard]] platform::FsResult<ContextWrite> write_context_with_vector(
    const fs::path& path, std::string_view body, store::MessageSource source, std::uint64_t now_ms,
    std::uint64_t precedence_window_ms, const store::VersionVector& vector);

}  // namespace kiv::live
