// Git for tests: real git isolated from the user's configuration, and a fake
// `git` placed first on PATH.
//
// `IsolatedGit` points HOME and GIT_CONFIG_GLOBAL into a scratch folder and
// sets GIT_CONFIG_NOSYSTEM=1 for its lifetime, so no system, user or XDG
// setting (signing, hooks, default branch, autocrlf) reaches the git the
// test runs. `FakeGit` writes a shell script named `git` into a scratch
// folder and puts that folder first on PATH for its lifetime; the script gets
// the real git's path in $REAL_GIT so it can pass some calls on. Both restore
// every variable they changed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "kiv/platform/env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::testing {

// Sets variables for one scope and restores their previous values after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) platform::set_env(name, *value);
      else platform::unset_env(name);
    }
  }
  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) saved_[name] = platform::get_env(name);
    platform::set_env(name, value);
  }
  void unset(const std::string& name) {
    if (!saved_.contains(name)) saved_[name] = platform::get_env(name);
    platform::unset_env(name);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class IsolatedGit {
 public:
  IsolatedGit() : dir_("kiv-git-env") {
    std::filesystem::create_directories(dir_.path() / "home");
    std::ofstream(dir_.path() / "gitconfig").flush();
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("HOME", (dir_.path() / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "home" / ".config").string());
    env_.set("GIT_CONFIG_GLOBAL", (dir_.path() / "gitconfig").string());
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// The real git on the current PATH (empty when there is none).
inline std::filesystem::path find_real_git() {
  auto path = platform::get_env("PATH").value_or("/usr/bin:/bin");
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / "git";
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

// Fake git bodies: one that refuses every call (an operation that succeeds
// under it ran no git), one that logs each call's arguments to the file
// "calls" beside it and passes the call on to the real git.
inline constexpr const char* kRefusingGit = R"(echo "refused: $*" >&2; exit 97)";
inline constexpr const char* kLoggingGit =
    R"(echo "$*" >> "$(dirname "$0")/calls"; exec "$REAL_GIT" "$@")";

class FakeGit {
 public:
  // `body` is the script after "#!/bin/sh"; $REAL_GIT is the real git.
  explicit FakeGit(std::string_view body) : dir_("kiv-fake-git") {
    const auto real = find_real_git();
    const auto script = dir_.path() / "git";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\nREAL_GIT='" << real.string() << "'\n" << body << "\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    env_.set("PATH", dir_.path().string() + ":" + platform::get_env("PATH").value_or(""));
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace kiv::testing
