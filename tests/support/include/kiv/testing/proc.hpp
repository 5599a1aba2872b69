// This process's descriptors and children as /proc shows them, for tests
// that check that nothing is left behind, and a bounded wait for a
// condition that another process brings about.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kiv::testing {

// Generous: the machine may be loaded by several builds.
inline constexpr std::chrono::seconds kPatience{20};

// Polls `done` until it holds or `limit` has passed.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Our open descriptors and what they name (the listing's own left out).
inline std::map<int, std::string> open_fds() {
  std::map<int, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string().starts_with("/proc/")) continue;
    out[std::stoi(entry.path().filename().string())] = target.string();
  }
  return out;
}

// The fields of /proc/<pid>/stat that tests look at.
struct ProcEntry {
  long pid = 0;
  char state = '?';
  long ppid = 0;
  long pgrp = 0;
  long session = 0;
  long tty_nr = 0;  // 0: no controlling terminal
  long tpgid = 0;   // the foreground group of that terminal
};

inline std::optional<ProcEntry> proc_entry(long pid) {
  // One line, read through the stream: a process that ends while it is
  // read fails the read (ESRCH), which the stream turns into a failed state
  // where reading the buffer directly would throw.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');  // the name may hold blanks and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcEntry p{.pid = pid};
  if (!(rest >> p.state >> p.ppid >> p.pgrp >> p.session >> p.tty_nr >> p.tpgid)) return std::nullopt;
  return p;
}

inline std::vector<ProcEntry> processes() {
  std::vector<ProcEntry> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = proc_entry(std::stol(name))) out.push_back(*p);
  }
  return out;
}

// Our children, zombies included.
inline std::vector<long> our_children() {
  std::vector<long> out;
  for (const auto& p : processes()) {
    if (p.ppid == ::getpid()) out.push_back(p.pid);
  }
  return out;
}

// Live (not zombie) members of session `sid`.
inline std::vector<long> live_session_members(long sid) {
  std::vector<long> out;
  for (const auto& p : processes()) {
    if (p.session == sid && p.state != 'Z' && p.state != 'X') out.push_back(p.pid);
  }
  return out;
}

// Live (not zombie) processes whose environment holds `entry` ("NAME=value")
// as one whole variable: the processes of one home folder or one job.
inline std::vector<long> processes_with_env(const std::string& entry) {
  std::vector<long> out;
  for (const auto& p : processes()) {
    if (p.state == 'Z' || p.state == 'X') continue;
    std::ifstream environ("/proc/" + std::to_string(p.pid) + "/environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      if (variable == entry) {
        out.push_back(p.pid);
        break;
      }
    }
  }
  return out;
}

// The pid a helper's "pidfile" step wrote, once it is there; 0 when it did
// not come within the patience.
inline std::uint32_t read_pid_file(const std::filesystem::path& file) {
  std::uint32_t pid = 0;
  eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

// Checks at the end of a scope that every descriptor and child of ours made
// within it is gone (waiting a little: a reader thread lets go of its
// descriptor just after its end, a killed process takes a moment to die).
class NothingLeftBehind {
 public:
  NothingLeftBehind() : fds_(open_fds()) {}
  NothingLeftBehind(const NothingLeftBehind&) = delete;
  NothingLeftBehind& operator=(const NothingLeftBehind&) = delete;
  ~NothingLeftBehind() {
    EXPECT_TRUE(eventually([&] { return open_fds() == fds_; })) << "a descriptor was left open: " << describe(open_fds());
    EXPECT_TRUE(eventually([] { return our_children().empty(); })) << "a child or zombie was left";
  }

 private:
  std::string describe(const std::map<int, std::string>& now) const {
    std::string out;
    for (const auto& [fd, name] : now) {
      if (!fds_.contains(fd)) out += std::to_string(fd) + " -> " + name + "; ";
    }
    return out.empty() ? "(one was closed)" : out;
  }
  std::map<int, std::string> fds_;
};

}  // namespace kiv::testing
