// Small helpers shared by the membership store tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/platform/fs.hpp"
#include "kiv/testing/child.hpp"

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

// Starts two member children (member_child_main.cpp) working on `target` in
// `mode` with `count`, lets them go at the same moment and waits for both.
// Their outputs are `scratch`/a.out and `scratch`/b.out; true when both
// children ran and ended well.
inline bool race_two_children(const std::string& mode, const fs::path& target, int count,
                              const fs::path& scratch) {
  const auto go = scratch / "go";
  const auto n = std::to_string(count);
  auto a = kiv::testing::spawn_child(
      KIV_MEMBER_CHILD, {mode, target.string(), n, go.string(), (scratch / "a.out").string()});
  auto b = kiv::testing::spawn_child(
      KIV_MEMBER_CHILD, {mode, target.string(), n, go.string(), (scratch / "b.out").string()});
  if (!a || !b) return false;
  put(go, "go");
  const int code_a = kiv::testing::wait_code(*a);
  const int code_b = kiv::testing::wait_code(*b);
  return code_a == 0 && code_b == 0;
}

}  // namespace kiv::store::member_test
