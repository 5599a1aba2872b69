/*
 * Checks how conflicting versions of a live context file are merged by one agent turn, mostly by
 * calling reconcile_context_conflict on a store's worktree. ConflictHome supplies that worktree: a
 * test writes the local file, records artifacts, then runs a turn whose printed text becomes the
 * merge. The tests then compare what the call leaves behind: the outcome, the file, the artifact
 * count, the branch and the log. Artifacts have to be recorded before the call, because without
 * them no turn starts. The prompt head, clean_merge_output and the outcome names are also checked
 * directly, without a turn.
 */
#include "kiv/live/reconcile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "context_home.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/roles.hpp"

namespace kiv::live {
namespace {

using namespace std::chrono_literals;
using kiv::testing::helper_variables;
using kiv::testing::read_file;
using kiv::testing::role_table;
using kiv::testing::runtime_with;
using kiv::testing::write_file;
using store::MessageSource;
using testing::ContextHome;
using testing::read_context;

// A fixed clock, handed in as now_ms. It comes back as routed_at_ms in the merged marker, and the
// precedence window is measured back from it, so results do not depend on when the tests run.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::string_view kFile = "live-context.md";
// An artifact from a node "bb" that carries its own marker.
constexpr std::string_view kMarkedRemote =
    "<!-- kiv:source=llm kiv:routed_at_ms=999 kiv:node=bb kiv:vector=bb:7 -->\n"
    "likes tea\nworks nights\n";
constexpr std::string_view kPlainRemote = "likes coffee\n\n";

TEST(ReconcilePrompt, HeadIsTheFixedText) {
  // The length pins the middle of the text, which the two checks below do not look at: an edit
  // there that changes the size fails here.
  EXPECT_EQ(kReconcilePromptHead.size(), 330u);
  EXPECT_TRUE(kReconcilePromptHead.starts_with("RECONCILE_CONTEXT_CONFLICT: concurrent versions"));
  EXPECT_TRUE(kReconcilePromptHead.ends_with("no marker line.\n\n"));
}

TEST(CleanMergeOutput, DropsWhiteSpaceAMarkerLineAndACodeFence) {
  struct Case {
    std::string output;
    std::string merged;
  };
  // Marker and fence are handled together: in the sixth row the fence opens the text only once the
  // marker line above it is gone, which leaves "body". The rows that end in "" matter to the
  // reconcile, which treats a merge cleaned to nothing as a failed turn.
  const Case cases[] = {
      {"  merged text \n\n", "merged text"},
      {"```markdown\nmerged text\n```\n", "merged text"},
      {"```\nline one\n\nline two\n```", "line one\n\nline two"},
      {"```merged```", "merged"},  // no line feed: what follows the backticks stays
      {"<!-- kiv:source=llm kiv:routed_at_ms=5 -->\n  body\n", "body"},
      {"<!-- kiv:source=direct kiv:routed_at_ms=5 kiv:vector=a:1 -->\n```md\nbody\n```", "body"},
      {"<!-- kiv:source=llm kiv:routed_at_ms=5 -->", ""},
      {"<!-- kiv:source=llm kiv:routed_at_ms=5 -->\n\n  \n", ""},
      {"```\n```\n", ""},
      {"```", ""},
      // Kept: a comment that is no marker, a fence that does not open the text.
      {"<!-- a note -->\nbody", "<!-- a note -->\nbody"},
      {"see:\n```\ncode\n```", "see:\n```\ncode\n```"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(clean_merge_output(c.output), c.merged);
  }
}

// The agent's worktree with artifacts of live-context.md, and a psyche
// turn run by the helper, which saves the prompt it read.
struct ConflictHome : ContextHome {
  // The order of these members matters, since initialisers run in declaration order:
  // ensure_worktree uses context, and file is built from worktree.
  store::ContextStore context = store();
  fs::path worktree = ensure_worktree();
  fs::path file = worktree / std::string(kFile);
  fs::path prompt = home.path() / "prompt.txt";

  // The store answers with the path of the live context file, and its parent directory is the
  // worktree. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  fs::path ensure_worktree() {
    auto path = context.ensure_live_context("agent-a");
    EXPECT_TRUE(path) << path.error().message;
    return path->parent_path();
  }
  // A failed ASSERT here leaves only this helper, not the calling test, so a test that depends on
  // the number of artifacts should check the count as well.
  void record(std::string_view content) {
    auto recorded = context.record_conflict(worktree, kFile, content);
    ASSERT_TRUE(recorded) << recorded.error().message;
  }
  std::size_t artifacts() const { return store::ContextStore::list_conflicts(worktree, kFile).size(); }
  // The commit the agent's branch points to. Equal values before and after a call show that the
  // call committed nothing there.
  std::string head() const { return testing::git_in_repo(repo(), {"rev-parse", "a-agent-a"}); }

  // A turn that saves its prompt, then runs the helper's `steps`.
  store::GitResult<ReconcileOutcome> reconcile(std::string_view steps, std::uint64_t window = 2000) {
    // The save step comes first in the command, so the prompt is on disk even when the later steps
    // fail, and a missing prompt file means that no turn ran.
    const auto runtime =
        runtime_with(role_table("psyche_resume", "{helper} save {prompt} " + std::string(steps)));
    auto vars = helper_variables();
    // Fills the {prompt} placeholder of the command above; a placeholder without a variable makes
    // the turn fail before the helper can run.
    vars["prompt"] = prompt.string();
    return reconcile_context_conflict(
        runtime, context,
        ReconcileRequest{.worktree = worktree, .file = std::string(kFile), .now_ms = kNow,
                         .precedence_window_ms = window, .vars = vars, .timeout = 20s});
  }
};

TEST(Reconcile, MergesTwoArtifactsThroughOneTurn) {
  ConflictHome at;
  at.record(kMarkedRemote);
  at.record(kPlainRemote);
  ASSERT_EQ(at.artifacts(), 2u);

  // Capturing starts after the artifacts are recorded, so the exact comparison at the end covers
  // the reconcile call alone.
  log::LogCapture log;
  const auto outcome = at.reconcile(R"(print "```markdown\nmerged text\n```\n")");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, ReconcileOutcome{ReconcileOutcome::Reconciled{2}});
  EXPECT_EQ(outcome->to_string(), "Reconciled { cleared: 2 }");

  // The prompt: the fixed head, the missing local version as an empty one,
  // the artifacts in name order, the marked one with its time as a hint.
  EXPECT_EQ(read_file(at.prompt),
            read_file(kiv::testing::source_dir() / "kiv-live/tests/golden/reconcile_prompt.txt"));

  const auto merged = read_context(at.file);
  ASSERT_TRUE(merged.marker);
  EXPECT_EQ(merged.marker->source, MessageSource::Llm);
  EXPECT_EQ(merged.marker->routed_at_ms, kNow);
  // The marked artifact carries bb:7, so the merged vector must not fall below 7 for that node, or
  // the merge would look older than a version it contains.
  EXPECT_GE(merged.marker->vector.at("bb"), 7u);
  EXPECT_EQ(merged.body, "merged text");
  EXPECT_EQ(at.artifacts(), 0u);
  const auto subjects = at.subjects("a-agent-a");
  ASSERT_FALSE(subjects.empty());
  EXPECT_EQ(subjects.front(), "conflict resolved: live-context.md");
  // The merge went into that commit: nothing was left for a second one.
  EXPECT_EQ(testing::git_in_repo(at.repo(), {"show", "a-agent-a:live-context.md"}),
            read_file(at.file));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"RECONCILE_MERGED:live-context.md (cleared 2 artifact(s))"});
}

TEST(Reconcile, TheLocalVersionAndEveryVectorGoIntoTheMerge) {
  ConflictHome at;
  write_file(at.file, "<!-- kiv:source=llm kiv:routed_at_ms=500 kiv:vector=aa:4,bb:2 -->\nlocal facts\n");
  at.record(kMarkedRemote);
  const auto outcome = at.reconcile(R"(print "<!-- kiv:source=llm kiv:routed_at_ms=1 -->\nall facts\n")");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->is<ReconcileOutcome::Reconciled>()) << outcome->to_string();
  // Marker lines do not appear in the prompt. Only their times do, as the hints 500 and 999, and
  // the local version stands ahead of the remote one.
  EXPECT_TRUE(read_file(at.prompt).contains(
      "=== LOCAL VERSION (written ~epoch-ms 500, hint only) ===\nlocal facts\n\n"
      "=== REMOTE VERSION 1 (written ~epoch-ms 999, hint only) ===\nlikes tea\nworks nights\n\n"))
      << read_file(at.prompt);
  const auto merged = read_context(at.file);
  ASSERT_TRUE(merged.marker);
  EXPECT_EQ(merged.marker->routed_at_ms, kNow);  // the turn's own marker line went
  // The vectors join by the higher count for each node: aa:4 is known only locally, and bb is the
  // larger of 2 and 7.
  EXPECT_EQ(merged.marker->vector, (store::VersionVector{{"aa", 4}, {"bb", 7}}));
  EXPECT_EQ(merged.body, "all facts");
}

TEST(Reconcile, WithoutArtifactsNothingRuns) {
  ConflictHome at;
  write_file(at.file, "untouched");
  const auto before = at.head();
  const auto outcome = at.reconcile("print merged");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, ReconcileOutcome{ReconcileOutcome::NoConflict{}});
  // The steps given would have succeeded and saved a prompt, so the missing file shows that the
  // artifact check comes before the turn.
  EXPECT_FALSE(fs::exists(at.prompt)) << "a turn ran";
  EXPECT_EQ(read_file(at.file), "untouched");
  EXPECT_EQ(at.head(), before);
}

// A turn that fails, or whose output cleans to nothing, changes nothing.
TEST(Reconcile, AnUnusableTurnKeepsTheFileAndTheArtifacts) {
  struct Case {
    std::string name;
    std::string steps;
    std::string error;          // the turn error's text
    std::vector<std::string> log;
  };
  const std::string empty = "psyche turn produced no stdout (null-stdout shape \u2014 hazard 7.3)";
  // The first two rows fail in the turn itself and log a line. In the last two the turn does print
  // something, and only the cleaning leaves nothing: the error is the same empty-output one, but
  // no line is logged.
  const Case cases[] = {
      {"exit 3", R"(eprint "  it broke\n" exit 3)", "psyche turn exited Some(3): it broke",
       {"RECONCILE_TURN_FAILED:live-context.md: psyche turn exited Some(3): it broke "
        "(artifacts preserved)"}},
      {"white space only", R"(print "\n  \n")", empty,
       {"RECONCILE_TURN_FAILED:live-context.md: " + empty + " (artifacts preserved)"}},
      {"a marker line only", R"(print "<!-- kiv:source=llm kiv:routed_at_ms=1 -->\n")", empty, {}},
      {"an empty code fence", R"(print "```\n```\n")", empty, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row, so that artifacts and commits of one row cannot reach the counts of
    // the next.
    ConflictHome at;
    write_file(at.file, "<!-- kiv:source=llm kiv:routed_at_ms=5 -->\nlocal");
    at.record(kPlainRemote);
    const auto before = at.head();
    log::LogCapture log;
    const auto outcome = at.reconcile(c.steps);
    ASSERT_TRUE(outcome) << outcome.error().message;
    // A failed turn is an outcome, not a GitResult error, which is why the result above tests
    // true. This check has to be fatal, because std::get below throws on another variant.
    ASSERT_TRUE(outcome->is<ReconcileOutcome::TurnFailed>()) << outcome->to_string();
    EXPECT_EQ(std::get<ReconcileOutcome::TurnFailed>(outcome->outcome).error.message(), c.error);
    EXPECT_EQ(log.lines(), c.log);
    EXPECT_EQ(read_file(at.file), "<!-- kiv:source=llm kiv:routed_at_ms=5 -->\nlocal");
    EXPECT_EQ(at.artifacts(), 1u);
    EXPECT_EQ(at.head(), before);
  }
}

TEST(Reconcile, ARecentDirectWriteTakesPrecedenceOverTheMerge) {
  // Written directly 1000 ms before kNow. The two blocks below differ only in the window that this
  // age is held against.
  const std::string local =
      "<!-- kiv:source=direct kiv:routed_at_ms=" + std::to_string(kNow - 1000) + " -->\ntyped by hand";
  {
    ConflictHome at;
    write_file(at.file, local);
    at.record(kPlainRemote);
    const auto before = at.head();
    // An age of 1000 ms lies inside the window of 5000 ms, so the direct write wins and the
    // artifact stays.
    const auto outcome = at.reconcile("print merged", 5000);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, ReconcileOutcome{ReconcileOutcome::WriteSuppressed{}});
    EXPECT_EQ(read_file(at.file), local);
    EXPECT_EQ(at.artifacts(), 1u);
    EXPECT_EQ(at.head(), before);
  }
  {
    ConflictHome at;
    write_file(at.file, local);
    at.record(kPlainRemote);
    // Here the age equals the window. The bound is exclusive: 1000 is not less than 1000, so the
    // write no longer counts as recent and the merge goes in.
    const auto outcome = at.reconcile("print merged", 1000);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, ReconcileOutcome{ReconcileOutcome::Reconciled{1}});
    EXPECT_EQ(read_context(at.file).body, "merged");
  }
}

// The turn runs for up to its time-out: a write of the file that lands
// meanwhile (a turn file's ingest) is not overwritten by a merge that never
// saw it. The merge is dropped, the artifacts stay for the next pass.
TEST(Reconcile, AWriteDuringTheTurnIsNotOverwritten) {
  ConflictHome at;
  write_file(at.file, "before the turn");
  at.record(kPlainRemote);
  // The turn reads its prompt, an ingest lands, the turn answers.
  const fs::path turn = at.home.path() / "turn.sh";
  // Reading standard input to its end first puts the write after the prompt was handed over. $1 is
  // the live file, and the last printf is the turn's answer.
  write_file(turn, "cat >/dev/null\nprintf 'landed during the turn' >\"$1\"\nprintf merged\n");
  const auto runtime = runtime_with(role_table("psyche_resume", "/bin/sh " + turn.string() + " " + at.file.string()));
  log::LogCapture log;
  const auto outcome = reconcile_context_conflict(
      runtime, at.context,
      ReconcileRequest{.worktree = at.worktree, .file = std::string(kFile), .now_ms = kNow,
                       .precedence_window_ms = 2000, .vars = helper_variables(), .timeout = 20s});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, ReconcileOutcome{ReconcileOutcome::WriteSuppressed{}});
  EXPECT_EQ(read_file(at.file), "landed during the turn");
  EXPECT_EQ(at.artifacts(), 1u);
  // A recent direct write gives the same WriteSuppressed outcome, so this log line is what shows
  // that the change during the turn was the cause.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "RECONCILE_STALE:live-context.md (changed during the turn; artifacts preserved)"});
}

TEST(Reconcile, AFileNameThatLeavesTheWorktreeIsRefused) {
  ConflictHome at;
  at.record(kPlainRemote);
  // An empty name, an absolute path, a leading "..", one hidden further in ("a/../../x" comes to
  // "../x") and the worktree directory itself.
  for (const std::string name : {"", "/etc/passwd", "../agent-b/live-context.md", "a/../../x", "."}) {
    SCOPED_TRACE(name);
    auto request = ReconcileRequest{.worktree = at.worktree, .file = name, .now_ms = kNow,
                                    .precedence_window_ms = 0, .vars = {}, .timeout = 1s};
    // If the command "false" ran, its non-zero exit would come back as a TurnFailed outcome, so an
    // error result here means the name was refused before any turn.
    const auto outcome =
        reconcile_context_conflict(runtime_with(role_table("psyche_resume", "false")), at.context, request);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, store::GitErrorKind::invalid_input);
  }
  EXPECT_EQ(at.artifacts(), 1u);
}

TEST(ReconcileOutcome, ShowsItsVariantsByName) {
  EXPECT_EQ(ReconcileOutcome{ReconcileOutcome::NoConflict{}}.to_string(), "NoConflict");
  EXPECT_EQ(ReconcileOutcome{ReconcileOutcome::WriteSuppressed{}}.to_string(), "WriteSuppressed");
  EXPECT_EQ(ReconcileOutcome{ReconcileOutcome::RoleExcluded{}}.to_string(), "RoleExcluded");
  // The nested error is shown through its own message, so a change to that text changes this
  // string too.
  EXPECT_EQ(ReconcileOutcome{ReconcileOutcome::TurnFailed{TurnError{TurnError::EmptyOutput{}}}}
                .to_string(),
            "TurnFailed(psyche turn produced no stdout (null-stdout shape \u2014 hazard 7.3))");
}

}  // namespace
}  // namespace kiv::live
