// The load of the perch record's concurrency test, run by the test process
// ("parent") and by a helper process ("child") on one perch at once.
//
// Each role runs four threads, each calling its own setter over and over with
// changing values; the parent also runs a whole-record writer that changes
// only `home_subnet`. When the writer is done it creates the marker file;
// every setter thread, once it has done its rounds and seen the marker, sets
// its field one last time to a known final value. The final file must hold
// all eight final values and the writer's last `home_subnet`.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/platform/fs.hpp"
#include "kiv/store/info.hpp"

namespace kiv::store::hammer {

inline constexpr int kRounds = 15;
inline constexpr int kWholeWrites = 15;
inline constexpr auto kMarkerWait = std::chrono::seconds(30);

inline std::string final_text(const std::string& role) { return role + "-final"; }
inline std::string role_value(const std::string& role, int round) {
  return role + "-" + std::to_string(round);
}
inline std::string last_home_subnet() { return "home-" + std::to_string(kWholeWrites - 1); }

using Step = std::function<platform::FsResult<>(const std::filesystem::path&, int round)>;

// round -1 is the final call.
inline std::vector<Step> steps(const std::string& role) {
  const std::string fin = final_text(role);
  if (role == "parent") {
    return {
        [fin](auto& p, int i) {
          return set_info_status(p, i < 0 ? fin : role_value("parent", i));
        },
        [](auto& p, int i) { return set_info_last_active(p, i < 0 ? 1'000'001 : std::uint64_t(i)); },
        [](auto& p, int i) { return set_info_viewer_count(p, i < 0 ? 111 : std::uint32_t(i)); },
        [fin](auto& p, int i) {
          return set_info_rest_state(p, i < 0 ? fin : role_value("parent", i),
                                     i < 0 ? std::optional<std::uint64_t>(222) : std::nullopt);
        },
    };
  }
  return {
      [fin](auto& p, int i) {
        return set_info_driven_by(p, i < 0 ? fin : role_value("child", i));
      },
      [fin](auto& p, int i) {
        return set_info_resources(p, i < 0 ? fin : role_value("child", i));
      },
      [fin](auto& p, int i) {
        return set_info_psyche_host_error(p, i < 0 ? fin : role_value("child", i));
      },
      [](auto& p, int i) { return set_info_input_backpressure(p, i < 0 || i % 2 == 0); },
  };
}

inline bool holds_final_values(const InfoJson& r, const std::string& role) {
  const std::string fin = final_text(role);
  if (role == "parent") {
    return r.status == fin && r.last_active_ms == 1'000'001u && r.viewer_count == 111u &&
           r.rest_state == fin && r.dormant_since_ms == 222u &&
           r.home_subnet == last_home_subnet();
  }
  return r.driven_by == fin && r.resources == fin && r.psyche_host_error &&
         r.psyche_host_error->reason == fin && r.input_backpressure == true;
}

// Runs the role's threads; gives the number of calls that failed.
inline int run(const std::filesystem::path& perch, const std::filesystem::path& marker,
               const std::string& role) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (auto& step : steps(role)) {
    threads.emplace_back([&, step] {
      for (int i = 0; i < kRounds; ++i) {
        if (!step(perch, i)) ++failures;
      }
      const auto until = std::chrono::steady_clock::now() + kMarkerWait;
      while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!step(perch, -1)) ++failures;
    });
  }
  if (role == "parent") {
    threads.emplace_back([&] {
      for (int i = 0; i < kWholeWrites; ++i) {
        auto record = read_info(perch);
        if (!record) {
          ++failures;
          continue;
        }
        record->home_subnet = "home-" + std::to_string(i);
        if (!write_info(perch, *record)) ++failures;
      }
      if (!platform::append_file(marker, "done\n", 0600)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  return failures.load();
}

}  // namespace kiv::store::hammer
