// Small file helpers shared by the store tests: read a file whole, put text
// into a file (creating its folders), list the copies that a damaged store
// file was set aside as, and check one damaged file's whole path.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/platform/fs.hpp"

namespace kiv::store::testing_files {

namespace fs = std::filesystem;

inline std::string read(const fs::path& p) { return *platform::read_file(p); }

inline void put(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The `<name>.corrupt-<unix ms>` files in a folder.
inline std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// Puts `text` at `path` (in a folder of its own) and loads it with `load`,
// which gives a StoreLoad: the load must report the damage, give the empty
// record, and leave the text whole in exactly one copy set aside beside it.
template <class Load>
void expect_set_aside(const fs::path& path, const std::string& text, Load&& load) {
  put(path, text);
  auto loaded = load();
  EXPECT_TRUE(loaded.damaged()) << text;
  EXPECT_EQ(loaded.store, decltype(loaded.store){}) << text;
  EXPECT_FALSE(fs::exists(path)) << text;
  auto aside = corrupt_copies(path.parent_path());
  ASSERT_EQ(aside.size(), 1u) << text;
  EXPECT_TRUE(aside[0].filename().string().starts_with(path.filename().string() + ".corrupt-"));
  EXPECT_EQ(read(aside[0]), text);
}

}  // namespace kiv::store::testing_files
