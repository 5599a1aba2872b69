// Writers of one context file at the same time, with a direct write landing
// among them: an ingest and a reconcile of an agent's live-context.md through
// real git, and bare llm writers of one file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "context_home.hpp"
#include "kiv/live/context.hpp"
#include "kiv/live/ingest.hpp"
#include "kiv/live/reconcile.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/roles.hpp"

namespace kiv::live {
namespace {

using namespace std::chrono_literals;
using kiv::testing::role_table;
using kiv::testing::runtime_with;
using kiv::testing::write_file;
using testing::ContextHome;

constexpr int kRounds = 200;
// Long enough that every llm write after the direct one falls inside it.
constexpr std::uint64_t kWindow = 10 * 60 * 1000;
// Rounds of both writers before the direct write.
constexpr int kDirectAfter = 25;
const std::string kFiller(3000, '.');
const std::string kDirect = "typed by hand";

std::string ingest_text(int i) { return "ingest " + std::to_string(i) + kFiller; }
std::string merge_text(int i) { return "merge-" + std::to_string(i) + kFiller; }

// Whether a context text is a marker line and one writer's whole text.
bool whole(std::string_view text) {
  const auto split = split_context_text(text);
  if (!split.marker) return false;
  if (split.body == kDirect) return split.marker->source == store::MessageSource::Direct;
  for (const auto& [prefix, make] : {std::pair{"ingest ", &ingest_text}, std::pair{"merge-", &merge_text}}) {
    if (!split.body.starts_with(prefix)) continue;
    const auto number = split.body.substr(std::string_view(prefix).size());
    const int i = std::atoi(std::string(number.substr(0, number.find('.'))).c_str());
    return split.body == make(i);
  }
  return false;
}

TEST(ContextRace, IngestAndReconcileOfOneFileNeverMixOrOverrideADirectWrite) {
  ContextHome at;
  const auto context = at.store();
  const auto live = context.ensure_live_context("agent-a");
  ASSERT_TRUE(live) << live.error().message;
  const fs::path worktree = live->parent_path();
  const fs::path commune = at.home.path() / "commune";
  // The turn is a shell that reads the prompt and prints the round's merge:
  // two hundred turns of a sanitized helper would take half a minute.
  const auto runtime = runtime_with(
      role_table("psyche_resume", R"(/bin/sh -c "cat >/dev/null; printf %s $0" {merged})"));

  std::atomic<int> ingested{0}, reconciled{0}, torn{0};
  std::atomic<bool> direct_done{false}, stop{false};
  std::vector<std::string> failures[2];

  std::thread ingest([&] {
    for (int i = 0; i < kRounds; ++i) {
      write_file(commune / "agent-a-commune.md", "<live-context>" + ingest_text(i) + "</live-context>");
      const bool after_direct = direct_done;
      auto files = ingest_turn_files(commune, "agent-a", "proj", platform::now_ms(), kWindow);
      if (!files || files->size() != 1) {
        failures[0].push_back(files ? "not one file" : files.error().message);
        continue;
      }
      // After the direct write, no llm write may land.
      if (after_direct && (*files)[0].merges.at(0).written()) failures[0].push_back("written after direct");
      ++ingested;
    }
  });
  std::thread reconcile([&] {
    for (int i = 0; i < kRounds; ++i) {
      write_file(worktree / ".conflicts" / ("live-context.md.r" + std::to_string(i) + ".md"),
                 "remote " + std::to_string(i));
      const runtime::Variables vars{{"merged", merge_text(i)}};
      const bool after_direct = direct_done;
      auto outcome = reconcile_context_conflict(
          runtime, context,
          ReconcileRequest{.worktree = worktree, .file = "live-context.md",
                           .now_ms = platform::now_ms(), .precedence_window_ms = kWindow,
                           .vars = vars, .timeout = 30s});
      if (!outcome) {
        failures[1].push_back(outcome.error().message);
        continue;
      }
      if (after_direct && !outcome->is<ReconcileOutcome::WriteSuppressed>()) {
        failures[1].push_back("after direct: " + outcome->to_string());
      } else if (!outcome->is<ReconcileOutcome::Reconciled>() &&
                 !outcome->is<ReconcileOutcome::WriteSuppressed>()) {
        failures[1].push_back(outcome->to_string());
      }
      ++reconciled;
    }
  });
  // Reads the file all along: it is always one writer's whole text.
  std::thread reader([&] {
    while (!stop) {
      const std::string text = kiv::testing::read_file(*live);
      if (!text.empty() && !whole(text)) ++torn;
      std::this_thread::sleep_for(200us);
    }
  });

  // The direct write lands once both writers are under way; from then on
  // every llm write must yield (and the rounds no longer commit, which keeps
  // the test short).
  EXPECT_TRUE(kiv::testing::eventually(
      [&] { return ingested >= kDirectAfter && reconciled >= kDirectAfter; }, 120s));
  const auto direct = [&]() -> platform::FsResult<ContextWrite> {
    // As every writer in a worktree that others commit: under its lock.
    auto held = context.branches().lock_worktree(worktree);
    if (!held) return std::unexpected(platform::fs_error(platform::FsErrorKind::other, held.error().message));
    return write_context(*live, kDirect, store::MessageSource::Direct, platform::now_ms(), 0);
  }();
  direct_done = true;
  ingest.join();
  reconcile.join();
  stop = true;
  reader.join();

  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(failures[0], std::vector<std::string>{});
  EXPECT_EQ(failures[1], std::vector<std::string>{});
  EXPECT_EQ(torn, 0);
  const std::string last = kiv::testing::read_file(*live);
  EXPECT_TRUE(split_context_text(last).body == kDirect) << "an llm write landed after it: " << last.substr(0, 60);

  // No temporary or lock file was ever committed, and every committed
  // version of the file is one writer's whole text.
  const auto names = testing::git_in_repo(at.repo(), {"log", "a-agent-a", "--name-only", "--format="});
  EXPECT_FALSE(names.contains(".tmp")) << names;
  EXPECT_FALSE(names.contains(".lock")) << names;
  const auto revs = testing::git_in_repo(
      at.repo(), {"log", "a-agent-a", "--format=%H:live-context.md", "--", "live-context.md"});
  const auto blobs = store::run_git({"--git-dir=" + at.repo().string(), "cat-file", "--batch"},
                                    std::nullopt, revs + "\n");
  ASSERT_TRUE(blobs) << blobs.error().message;
  std::string_view rest = blobs->stdout;
  int versions = 0;
  while (!rest.empty()) {
    const auto header_end = rest.find('\n');
    const auto header = rest.substr(0, header_end);
    ASSERT_TRUE(header.contains(" blob ")) << header;
    const auto size = std::stoul(std::string(header.substr(header.rfind(' ') + 1)));
    const auto content = rest.substr(header_end + 1, size);
    EXPECT_TRUE(whole(content)) << content.substr(0, 200);
    rest.remove_prefix(header_end + 1 + size + 1);
    ++versions;
  }
  EXPECT_GE(versions, kDirectAfter);
}

// Writers of one file that hold no worktree lock: the file's own lock keeps
// each write whole and lets no llm write land after a direct write it did
// not see. Each episode starts four llm writers on a fresh file, lands a
// direct write among them and lets them go on: the file must end direct.
TEST(ContextRace, LlmWritersNeverLandAfterADirectWriteTheyDidNotSee) {
  kiv::testing::TempHome home;
  // With a node key every write also bumps the epoch: the check and the
  // write lie further apart.
  ASSERT_TRUE(store::load_node_identity());
  constexpr int kEpisodes = 8;
  constexpr int kWriters = 4;
  for (int episode = 0; episode < kEpisodes; ++episode) {
    SCOPED_TRACE(episode);
    const fs::path file = home.path() / ("live-context-" + std::to_string(episode) + ".md");
    std::atomic<int> writes{0}, torn{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; !stop; ++i) {
          const auto result = write_context(file, ingest_text(w * 100000 + i), store::MessageSource::Llm,
                                            platform::now_ms(), kWindow);
          if (!result) ++failed;
          ++writes;
          const std::string text = kiv::testing::read_file(file);
          if (!whole(text)) ++torn;
        }
      });
    }
    EXPECT_TRUE(kiv::testing::eventually([&] { return writes >= 40; }));
    const auto direct =
        write_context(file, kDirect, store::MessageSource::Direct, platform::now_ms(), 0);
    const int at_direct = writes;
    EXPECT_TRUE(kiv::testing::eventually([&] { return writes >= at_direct + 4 * kWriters; }));
    stop = true;
    writers.clear();
    ASSERT_TRUE(direct) << direct.error().message;
    const std::string last = kiv::testing::read_file(file);
    EXPECT_TRUE(split_context_text(last).body == kDirect) << "an llm write landed after it: " << last.substr(0, 60);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(failed, 0);
  }
}

}  // namespace
}  // namespace kiv::live
