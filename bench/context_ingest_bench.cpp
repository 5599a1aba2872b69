// The cost of folding one context block into the git-backed context store:
// a commune drop file with one live block, ingested end to end (taken,
// read, written with its marker under the file's and the worktree's locks,
// committed: git add, diff --cached, commit, rev-parse), next to a bare
// `git add` + `git commit` of the same change in a plain repository. Both
// run in the same loop; the ratio is what the ingest costs over the commit
// itself. Git is isolated from the user's configuration. The files go to
// KIV_BENCH_DIR when set, else to the system's temporary folder.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "kiv/live/ingest.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/store/contextstore.hpp"
#include "kiv/store/gitrun.hpp"
#include "scratch.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;

void write_whole(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string block_text(std::int64_t round) {
  return "likes tea, round " + std::to_string(round) + "\nworks nights\n";
}

void BM_IngestOneBlockVsBareCommit(benchmark::State& state) {
  kiv::bench::ScratchDir scratch("kiv-context-ingest-bench");
  const fs::path home = scratch.path() / "home";
  const fs::path commune = scratch.path() / "commune";
  const fs::path bare = scratch.path() / "bare";
  fs::create_directories(commune);
  fs::create_directories(bare);
  write_whole(scratch.path() / "gitconfig", "");
  kiv::platform::set_env("KIV_HOME", home.string());
  kiv::platform::set_env("GIT_CONFIG_NOSYSTEM", "1");
  kiv::platform::set_env("GIT_CONFIG_GLOBAL", (scratch.path() / "gitconfig").string());

  // The store and the agent's worktree exist before the loop, as they do
  // after an agent's first pulse.
  auto store = kiv::store::ContextStore::open_tracked();
  if (!store || !store->ensure_live_context("agent-a") ||
      !kiv::store::run_git({"init", "--quiet", bare.string()})) {
    state.SkipWithError("setting up git failed");
    return;
  }

  std::int64_t round = 0;
  kiv::bench::side_by_side(
      state, "ingest_us",
      [&] {
        write_whole(commune / "agent-a-commune.md",
                    "<live-context>" + block_text(round) + "</live-context>");
        auto files = kiv::live::ingest_turn_files(commune, "agent-a", "proj", 1'000'000 + round, 0);
        return files && files->size() == 1 && files->front().merges.front().written();
      },
      "git_add_commit_us",
      [&] {
        write_whole(bare / "live-context.md", block_text(round++));
        return kiv::store::run_git({"add", "live-context.md"}, bare) &&
               kiv::store::run_git({"commit", "--quiet", "-m", "commune: live (agent-a)"}, bare);
      });

  kiv::platform::unset_env("KIV_HOME");
  kiv::platform::unset_env("GIT_CONFIG_NOSYSTEM");
  kiv::platform::unset_env("GIT_CONFIG_GLOBAL");
}
BENCHMARK(BM_IngestOneBlockVsBareCommit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
