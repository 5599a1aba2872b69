// Small file fixtures for tests: a file written whole, its folders made.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

namespace kiv::testing {

// Writes `text` as the whole file (bytes as given), creating its folders.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace kiv::testing
