// A home folder with the tracked context store on real git, isolated from
// the user's git configuration, and probes of what the store committed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/live/context.hpp"
#include "kiv/store/contextstore.hpp"
#include "kiv/store/gitrun.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::live::testing {

namespace fs = std::filesystem;

// git run on the store's bare repository; its trimmed output ("" on failure,
// which the test is told about).
inline std::string git_in_repo(const fs::path& repo, const std::vector<std::string>& args,
                               std::optional<std::string_view> input = std::nullopt) {
  std::vector<std::string> all{"--git-dir=" + repo.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto out = store::run_git(all, std::nullopt, input);
  EXPECT_TRUE(out) << out.error().message;
  return out ? out->stdout_text() : std::string();
}

struct ContextHome {
  kiv::testing::IsolatedGit git;
  kiv::testing::TempHome home;

  fs::path repo() const { return home.path() / "tracked" / ".seed.git"; }
  fs::path agent_worktree(std::string_view agent) const {
    return home.path() / "tracked" / "agents" / std::string(agent);
  }
  fs::path live_context(std::string_view agent) const {
    return agent_worktree(agent) / "live-context.md";
  }

  // The store, opened on the home's tracked folder.
  store::ContextStore store() const {
    auto opened = store::ContextStore::open_tracked();
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(opened).value();
  }

  // Commit subjects of a branch, newest first; none when it does not exist.
  std::vector<std::string> subjects(std::string_view branch) const {
    std::vector<std::string> out;
    auto run = store::run_git_with_timeout(
        {"--git-dir=" + repo().string(), "log", "--format=%s", std::string(branch), "--"},
        std::nullopt, std::nullopt, store::kGitTimeout);
    if (!run || !run->success()) return out;
    std::string_view rest = run->stdout;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      out.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return out;
  }
};

// The names in a folder, sorted; none when it cannot be read.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The marker and body of a context file.
struct ContextFile {
  std::optional<store::Provenance> marker;
  std::string body;
};
inline ContextFile read_context(const fs::path& path) {
  const std::string text = kiv::testing::read_file(path);
  const auto split = split_context_text(text);
  return {split.marker, std::string(split.body)};
}

}  // namespace kiv::live::testing
