// A scratch folder for benchmarks that write files: under KIV_BENCH_DIR when
// set (use a folder on a real disk: a tmpfs makes every flush free), else
// under the system's temporary folder. It starts empty and is removed when
// the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "kiv/platform/env.hpp"

namespace kiv::bench {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    auto base = kiv::platform::get_env("KIV_BENCH_DIR");
    path_ = (base ? std::filesystem::path(*base) : std::filesystem::temp_directory_path()) / name;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kiv::bench
