// Small helpers shared by the membership store tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/platform/fs.hpp"

namespace kiv::store::member_test {

namespace fs = std::filesystem;

inline std::string read(const fs::path& p) {
  auto text = platform::read_file(p);
  return text ? *text : std::string("<unreadable: ") + text.error().message + ">";
}

inline void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Files in `dir` whose name contains `part`.
inline std::vector<fs::path> files_with(const fs::path& dir, const std::string& part) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path());
  }
  return out;
}

}  // namespace kiv::store::member_test
