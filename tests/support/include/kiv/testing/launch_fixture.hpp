// A home folder for tests that start daemons away from the test process:
// stub programs go into a folder put first on PATH, and every process of the
// home folder (all carry its KIV_HOME) is ended when the test is done,
// however it ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/base/log_testing.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::testing {

namespace fs = std::filesystem;

inline const fs::path kKiv = KIV_BINARY;

class LaunchHome {
 public:
  LaunchHome() {
    fs::create_directories(bin());
    env_.set("PATH", bin().string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin"));
    env_.set("KIV_FORCE_LAUNCH_RUNG", "");
    env_.set("KIV_LAUNCH_RUNG_MARKER", marker().string());
  }
  LaunchHome(const LaunchHome&) = delete;
  LaunchHome& operator=(const LaunchHome&) = delete;
  ~LaunchHome() {
    for (long pid : processes()) (void)platform::kill_process_tree(static_cast<std::uint32_t>(pid));
  }

  const fs::path& path() const { return home_.path(); }
  fs::path bin() const { return scratch_.path() / "bin"; }
  fs::path marker() const { return scratch_.path() / "rung"; }
  const fs::path& scratch() const { return scratch_.path(); }
  kiv::testing::ScopedEnv& env() { return env_; }

  // A shell script `name` first on PATH; $STUBS (exported) is the scratch folder.
  fs::path stub(const std::string& name, const std::string& body) const {
    const auto file = bin() / name;
    std::ofstream(file) << "#!/bin/sh\nSTUBS='" << scratch_.path().string() << "'\nexport STUBS\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return file;
  }

  std::string read(const std::string& file) const {
    return platform::read_file(scratch_.path() / file).value_or("");
  }

  // The live processes of this home folder.
  std::vector<long> processes() const {
    return kiv::testing::processes_with_env("KIV_HOME=" + home_.path().string());
  }

 private:
  kiv::testing::TempHome home_;
  kiv::testing::TempDir scratch_{"kiv-launch"};
  kiv::testing::ScopedEnv env_;
};

// The log lines written while it exists.
class LogLines {
 public:
  LogLines() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard guard(lock_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::set_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  // The lines that begin with `prefix`.
  std::vector<std::string> starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// A process of the job that `marker` ("<variable>=<job id>") names, started
// as nobody's child here: it lives until the job ends it (or the test does).
// Its pid, read from `pid_file`.
inline std::uint32_t start_job_member(const std::string& marker, const fs::path& pid_file) {
  const auto eq = marker.find('=');
  platform::Command command{.program = helper_program().string(),
                            .args = {"pidfile", pid_file.string(), "sleep", "60000"}};
  command.env.emplace_back(marker.substr(0, eq), marker.substr(eq + 1));
  auto child = platform::DetachedChild::spawn(command);
  EXPECT_TRUE(child.has_value());
  if (!child) return 0;
  (void)std::move(*child).release();
  return read_pid_file(pid_file);
}

}  // namespace kiv::testing
