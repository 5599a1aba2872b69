/*
 * Creates uniquely named folders for tests and deletes them with their contents when the owning
 * object goes. Both classes get their folder from one shared helper, which throws after 100 failed
 * attempts. The home variant also swaps a process-wide environment variable, so overlapping
 * instances must end in reverse order.
 */
#include "kiv/testing/temp_home.hpp"

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>

#include "kiv/platform/env.hpp"

namespace kiv::testing {
namespace {

std::filesystem::path base_dir(ScratchMedium medium) {
  if (medium == ScratchMedium::memory) {
    const std::filesystem::path shm = "/dev/shm";
    std::error_code ec;
    // The error code keeps a failed lookup from throwing; it falls through to the temporary folder
    // instead.
    if (std::filesystem::is_directory(shm, ec)) return shm;
  }
  return std::filesystem::temp_directory_path();
}

std::filesystem::path make_unique_dir(std::string_view prefix,
                                      ScratchMedium medium = ScratchMedium::temp) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const auto base = base_dir(medium);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = std::string(prefix) + "-" + std::to_string(rd()) + "-" +
                std::to_string(counter.fetch_add(1));
    auto dir = base / name;
    std::error_code ec;
    // True only if this call made the folder, so an existing one is never adopted.
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  throw std::runtime_error("could not create a temporary folder");
}

}  // namespace

TempHome::TempHome()
    : path_(make_unique_dir("kiv-home")), previous_(platform::get_env("KIV_HOME")) {
  platform::set_env("KIV_HOME", path_.string());
}

TempHome::~TempHome() {
  if (previous_) {
    platform::set_env("KIV_HOME", *previous_);
  } else {
    platform::unset_env("KIV_HOME");
  }
  std::error_code ec;
  // Without owner rights on the top folder, its entries could not be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir(std::string_view prefix, ScratchMedium medium)
    : path_(make_unique_dir(prefix, medium)) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kiv::testing
