// A home folder with one hosted perch, for the rest cycle's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/lifecycle/presence.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::lifecycle::testing {

namespace fs = std::filesystem;

// Writes a fresh record for `agent` (no rest state) and returns its perch.
inline fs::path make_perch(std::string_view agent, std::optional<std::uint32_t> parent_pid = std::nullopt) {
  const fs::path perch = store::perch_dir(agent);
  fs::create_directories(perch);
  auto record = store::InfoJson::make(std::string(agent), "epoch-ms:0", 1, "sess-1", "Agent");
  record.parent_pid = parent_pid;
  EXPECT_TRUE(store::write_info(perch, record));
  return perch;
}

inline std::optional<std::string> stored_rest_state(const fs::path& perch) {
  auto info = store::read_info(perch);
  return info ? info->rest_state : std::nullopt;
}

// A snapshot knowing the named subnets, nothing hidden.
inline VisibilitySnapshot visibility_of(std::initializer_list<const char*> names) {
  VisibilitySnapshot v;
  for (const char* name : names) {
    store::SubnetRecord record;
    record.name = name;
    record.seed_hex = std::string(40, '0');
    v.subnets.subnets.push_back(std::move(record));
  }
  return v;
}

// Shell cascade stand-in: records each call as "close" or "relaunch".
struct CascadeLog {
  std::vector<std::string> calls;
  std::vector<std::string> warnings;

  RestEffects effects() {
    return RestEffects{[this](std::string_view agent, bool close, bool relaunch) {
                         calls.push_back(std::string(agent) + (close ? ":close" : "") +
                                         (relaunch ? ":relaunch" : ""));
                         return warnings;
                       },
                       {}};
  }
};

}  // namespace kiv::lifecycle::testing
