// What the kernel's lock table (/proc/locks) says about one file, for tests
// that must wait until another thread holds or waits for a file lock. A line
// reads "N: OFDLCK ADVISORY WRITE -1 MAJ:MIN:INODE START END", and a taker
// blocked on a lock has a line of its own with "->" after the number.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace kiv::testing {

struct LockEntry {
  bool waiting = false;  // a taker blocked on the lock, not a holder
  long long start = -1;  // the first byte of the range
};

inline std::vector<LockEntry> locks_on(const std::filesystem::path& path) {
  std::vector<LockEntry> out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream table("/proc/locks");
  for (std::string line; std::getline(table, line);) {
    const auto at = line.find(inode);
    if (at == std::string::npos) continue;
    LockEntry entry;
    entry.waiting = line.find("->") != std::string::npos;
    std::istringstream(line.substr(at + inode.size())) >> entry.start;
    out.push_back(entry);
  }
  return out;
}

}  // namespace kiv::testing
