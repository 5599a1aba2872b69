#include "kiv/live/reconcile.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"

namespace kiv::live {
namespace {

constexpr std::string_view kFence = "```";

// A file name that stays inside the worktree: relative, not empty, and
// without "." or ".." parts.
store::GitResult<> check_file_name(std::string_view file) {
  const fs::path path(file);
  bool inside = !file.empty() && !path.has_root_path();
  for (const auto& part : path) {
    if (part == "." || part == "..") inside = false;
  }
  if (inside) return {};
  return std::unexpected(store::GitError{
      store::GitErrorKind::invalid_input,
      fmt::format("not a file inside the worktree: \"{}\"", file)});
}

// The local version's text: empty when it cannot be read, lossy when it is
// not UTF-8 (its content still reaches the merge that will replace it).
std::string read_local(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return {};
  if (text::is_valid_utf8(*bytes)) return std::move(*bytes);
  return text::utf8_lossy(*bytes);
}

void append_version(std::string& prompt, std::string_view title, const PromptVersion& version) {
  const std::string label =
      version.routed_at_ms
          ? fmt::format(" (written ~epoch-ms {}, hint only)", *version.routed_at_ms)
          : std::string();
  prompt += fmt::format("=== {}{} ===\n{}\n\n", title, label,
                        text::trim_unicode_whitespace_end(version.body));
}

std::optional<std::uint64_t> routed_at(const std::optional<store::Provenance>& marker) {
  if (!marker) return std::nullopt;
  return marker->routed_at_ms;
}

}  // namespace

std::string ReconcileOutcome::to_string() const {
  struct Show {
    std::string operator()(const NoConflict&) const { return "NoConflict"; }
    std::string operator()(const Reconciled& r) const {
      return fmt::format("Reconciled {{ cleared: {} }}", r.cleared);
    }
    std::string operator()(const TurnFailed& f) const {
      return fmt::format("TurnFailed({})", f.error.message());
    }
    std::string operator()(const WriteSuppressed&) const { return "WriteSuppressed"; }
    std::string operator()(const RoleExcluded&) const { return "RoleExcluded"; }
  };
  return std::visit(Show{}, outcome);
}

std::string reconcile_prompt(std::string_view file, const PromptVersion& local,
                             std::span<const PromptVersion> remotes) {
  std::string prompt(kReconcilePromptHead);
  prompt += fmt::format("FILE: {}\n\n", file);
  append_version(prompt, "LOCAL VERSION", local);
  for (std::size_t i = 0; i < remotes.size(); ++i) {
    append_version(prompt, fmt::format("REMOTE VERSION {}", i + 1), remotes[i]);
  }
  return prompt;
}

std::string clean_merge_output(std::string_view output) {
  std::string_view text = text::trim_unicode_whitespace(output);
  if (store::parse_provenance(text)) {
    const auto end = text.find('\n');
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    text = text::trim_unicode_whitespace(text);
  }
  if (text.starts_with(kFence)) {
    text.remove_prefix(kFence.size());
    // The fence's info string ("markdown") goes with its line.
    if (const auto end = text.find('\n'); end != std::string_view::npos) text.remove_prefix(end + 1);
    if (text.ends_with(kFence)) text.remove_suffix(kFence.size());
    text = text::trim_unicode_whitespace(text);
  }
  return std::string(text);
}

store::GitResult<ReconcileOutcome> reconcile_context_conflict(const runtime::AdapterLauncher& launcher,
                                                              const store::ContextStore& store,
                                                              const ReconcileRequest& request) {
  if (auto checked = check_file_name(request.file); !checked) return std::unexpected(checked.error());
  const auto artifacts = store::ContextStore::list_conflicts(request.worktree, request.file);
  if (artifacts.empty()) return ReconcileOutcome{ReconcileOutcome::NoConflict{}};

  const fs::path path = request.worktree / request.file;
  const std::string local_text = read_local(path);
  const ContextText local = split_context_text(local_text);
  store::VersionVector vector = local.marker ? local.marker->vector : store::VersionVector{};

  std::vector<std::string> remote_texts;
  remote_texts.reserve(artifacts.size());
  for (const auto& artifact : artifacts) {
    auto bytes = platform::read_file(artifact);
    if (!bytes) return std::unexpected(store::git_error_from(bytes.error()));
    if (!text::is_valid_utf8(*bytes)) {
      return std::unexpected(store::GitError{
          store::GitErrorKind::other,
          fmt::format("conflict file is not valid UTF-8: {}", artifact.string())});
    }
    remote_texts.push_back(std::move(*bytes));
  }
  std::vector<PromptVersion> remotes;
  remotes.reserve(remote_texts.size());
  for (const auto& remote_text : remote_texts) {
    const ContextText remote = split_context_text(remote_text);
    if (remote.marker) vector = store::merge_vector(vector, remote.marker->vector);
    remotes.push_back({remote.body, routed_at(remote.marker)});
  }

  const std::string prompt =
      reconcile_prompt(request.file, PromptVersion{local.body, routed_at(local.marker)}, remotes);
  auto turn = run_turn(launcher, request.vars, prompt, request.timeout);
  if (!turn) {
    log::raw(fmt::format("{}:{}: {} (artifacts preserved)", kReconcileTurnFailedTag, request.file,
                         turn.error().message()));
    return ReconcileOutcome{ReconcileOutcome::TurnFailed{std::move(turn.error())}};
  }
  const std::string merged = clean_merge_output(*turn);
  if (merged.empty()) {
    return ReconcileOutcome{ReconcileOutcome::TurnFailed{TurnError{TurnError::EmptyOutput{}}}};
  }

  // The write, the removal and the commits hold the worktree's lock: a commit
  // running meanwhile (an ingest's, the sync's) would fail on the file
  // replaced or removed while it stages it.
  auto held = store.branches().lock_worktree(request.worktree);
  if (!held) return std::unexpected(held.error());
  // The turn ran without the lock: a write that landed meanwhile (an
  // ingest's) is not in the merge and must not be overwritten by it. The
  // merge is dropped; the artifacts stay for the next pass, which merges
  // the new local version.
  if (read_local(path) != local_text) {
    log::raw(fmt::format("{}:{} (changed during the turn; artifacts preserved)", kReconcileStaleTag, request.file));
    return ReconcileOutcome{ReconcileOutcome::WriteSuppressed{}};
  }
  auto written = write_context_with_vector(path, merged, store::MessageSource::Llm, request.now_ms,
                                           request.precedence_window_ms, vector);
  if (!written) return std::unexpected(store::git_error_from(written.error()));
  if (!written->written()) return ReconcileOutcome{ReconcileOutcome::WriteSuppressed{}};

  // Removes the artifacts and commits the whole worktree, the merge included.
  auto cleared = store.resolve_conflicts(*held, request.file);
  if (!cleared) return std::unexpected(cleared.error());
  auto committed = store.branches().commit_worktree(
      *held, {}, fmt::format("reconcile: {} (cleared {})", request.file, *cleared));
  if (!committed) return std::unexpected(committed.error());
  log::raw(fmt::format("{}:{} (cleared {} artifact(s))", kReconcileMergedTag, request.file, *cleared));
  return ReconcileOutcome{ReconcileOutcome::Reconciled{*cleared}};
}

}  // namespace kiv::live
