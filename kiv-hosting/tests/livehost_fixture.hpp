// A home folder with one registered adapter whose psyche is the test helper,
// and live agent perches, for the live host's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/hosting/livehost.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::hosting::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A psyche that names its id as an argument of its own and runs a minute.
inline std::string long_psyche() {
  return kiv::testing::helper_program().string() + " print {id} sleep 60000";
}

struct PerchSpec {
  std::string state = "live_agent";
  std::optional<std::string> status = "online";
  std::optional<std::string> adapter = "h";
  std::optional<bool> controllable{};
  std::optional<std::string> driven_by{};
  std::string session_id = "s1";
};

// Counts the processes that run as the psyche of `psyche_id` for the home
// folder `home`: alive, with an argument equal to the id and KIV_HOME set to
// the home (tests in other processes run psyches of the same names).
inline std::vector<std::uint32_t> psyches_of(const fs::path& home, std::string_view psyche_id) {
  std::vector<std::uint32_t> found;
  const std::string marker = "KIV_HOME=" + home.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (!platform::pid_alive(pid)) continue;
    const auto args = platform::process_arguments(pid);
    if (!args || std::find(args->begin(), args->end(), psyche_id) == args->end()) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string var;
    bool ours = false;
    while (std::getline(environ, var, '\0')) ours = ours || var == marker;
    if (ours) found.push_back(pid);
  }
  return found;
}

class LiveHostHome {
 public:
  explicit LiveHostHome(std::string_view psyche_command = {}) {
    register_adapter(psyche_command.empty() ? long_psyche() : std::string(psyche_command));
    config.pulse_period = 15ms;
  }

  // (Re-)registers adapter "h" whose psyche runs `command`, with `extra`
  // manifest text after it.
  void register_adapter(const std::string& command, const std::string& extra = {}) {
    const fs::path source = home.path() / "adapter-src";
    fs::create_directories(source);
    std::ofstream(source / "manifest.toml")
        << "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
           "[session.psyche_init]\ncommand = '"
        << command << "'\n"
        << extra;
    auto registered = runtime::register_adapter(adapters, source, 1);
    ASSERT_TRUE(registered) << registered.error().to_string();
    registry = runtime::list_active(adapters);
    ASSERT_EQ(registry.size(), 1u);
  }

  fs::path make_perch(const std::string& id, const PerchSpec& shape = {}) const {
    const fs::path perch = store::endpoint_dir(zezava, id);
    fs::create_directories(perch);
    auto record = store::InfoJson::make(id, "epoch-ms:0", 1, shape.session_id, shape.state);
    record.status = shape.status;
    record.adapter = shape.adapter;
    record.controllable = shape.controllable;
    record.driven_by = shape.driven_by;
    EXPECT_TRUE(store::write_info(perch, record));
    return perch;
  }

  fs::path perch(std::string_view id) const { return store::endpoint_dir(zezava, id); }
  fs::path psyche_perch(std::string_view id) const {
    return store::endpoint_dir(zezava, std::string(id) + "-psyche", id);
  }
  std::optional<store::InfoJson> info(std::string_view id) const { return store::read_info(perch(id)); }

  void pass(LiveHost& host, AnchorStart start = AnchorStart::Update) {
    reconcile(zezava, registry, adapters, host, config, start);
  }

  std::vector<std::uint32_t> psyches(std::string_view id) const {
    return psyches_of(home.path(), std::string(id) + "-psyche");
  }

  kiv::testing::TempHome home;
  fs::path zezava = store::zezava_dir();
  fs::path adapters = store::adapters_dir();
  std::vector<runtime::RegisteredAdapter> registry;
  lifecycle::DaemonConfig config;
};

}  // namespace kiv::hosting::testing
