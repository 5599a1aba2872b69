// Reading a repository back with real git, for the assertions of the branch
// and context store tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/store/gitrun.hpp"

namespace kiv::store::probe {

// The empty tree's id, the same in every repository.
inline constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Trimmed output of a git command that must succeed.
inline std::string git_text(const std::vector<std::string>& args) {
  auto out = run_git(args);
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out ? out->stdout_text() : std::string();
}

inline std::string in_repo(const std::filesystem::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", repo.string()});
  return git_text(args);
}

// "<subject>|<tree>|<parents>" of every commit of `rev`, newest first, one a line.
inline std::string history(const std::filesystem::path& repo, const std::string& rev) {
  return in_repo(repo, {"log", "--format=%s|%T|%P", rev});
}

inline bool is_commit_id(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kiv::store::probe
