// Consent routing on real perch folders: the live perch touched last gets
// the question, and `decide` skips it when updates are fully automatic.
#include "kiv/trust/consent.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiv/base/json.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/info.hpp"
#include "kiv/testing/child.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::trust {
namespace {

// One perch: its `info.json` text.
struct Perch {
  // The folder name under the base; in every case below it is also the id that the scan is
  // expected to report.
  std::string name;
  // Written to disk exactly as given, so a case can hold a cut-off record as well as one made by
  // `record`.
  std::string info;
};

// A typed perch record with a status ("" for none) and a last-active time.
std::string record(std::string_view id, std::string_view status, std::optional<std::uint64_t> last,
                   std::uint32_t pid = 0) {
  // Id, pid, status and time are what the cases vary; the remaining arguments stay fixed so that
  // they cannot explain a difference between two perches.
  auto info = store::InfoJson::make(std::string(id), "0", pid, "s", "live_agent");
  // An empty status leaves the field as `make` built it, so the two pid cases are decided by the
  // process and not by a status word.
  if (!status.empty()) info.status = std::string(status);
  info.last_active_ms = last;
  return json::to_compact(info.to_json());
}

// Comparing texts lets a missing target and a found one go through the same check, and a failure
// prints both sides readably.
std::string target_text(const std::optional<ConsentTarget>& target) {
  return target ? debug_text(*target) : std::string("none");
}

// Each case becomes a real folder tree that is scanned once. A perch has to be live first; only
// then does the greatest last-active time win, and a live perch without a time counts as 0.
TEST(ConsentRouting, TheLivePerchTouchedLastGetsTheQuestion) {
  testing::TempDir dir("kiv-consent");
  // This child has to be still running when the scan looks up its pid; it is what makes perch P
  // live without any status.
  auto live_child = testing::spawn_child(testing::helper_program(), {"sleep", "60000"});
  ASSERT_TRUE(live_child);
  auto exited = testing::spawn_child(testing::helper_program(), {"exit", "0"});
  ASSERT_TRUE(exited);
  // Waiting for the exit comes before the scan, since otherwise the pid could still belong to a
  // running process and Q would not win over P.
  ASSERT_EQ(testing::wait_code(*exited), 0);
  const std::uint32_t live_pid = live_child->pid(), dead_pid = exited->pid();

  const EndpointFilter all = [](std::string_view) { return true; };
  struct Case {
    const char* what;
    std::optional<std::vector<Perch>> perches;  // none: no perches folder at all
    EndpointFilter filter;
    std::optional<std::pair<std::string, std::uint64_t>> expected;  // (id, last_active_ms)
  };
  // C has the greatest time, 9000, but is offline, and D is online without a time. That leaves A
  // at 100 and B at 500, so B wins; once the filter rejects B, A does.
  const std::vector<Perch> abcd = {
      {"A", record("A", "online", 100)},
      {"B", record("B", "online", 500)},
      {"C", record("C", "offline", 9'000)},
      {"D", record("D", "online", std::nullopt)},
  };
  // The position of a case is also its folder name. "A to D" stands at index 3 and the check after
  // the loop reads folder "3", so a case inserted before it would break that check.
  const std::vector<Case> cases = {
      {"missing folder", std::nullopt, all, std::nullopt},
      {"empty folder", std::vector<Perch>{}, all, std::nullopt},
      {"offline perch", std::vector<Perch>{{"A", record("A", "offline", 100)}}, all, std::nullopt},
      {"A to D", abcd, all, std::pair{"B", 500}},
      {"A to D without B", abcd, [](std::string_view id) { return id != "B"; }, std::pair{"A", 100}},
      {"reject-all filter", abcd, [](std::string_view) { return false; }, std::nullopt},
      {"no status, no pid: live at 0",
       std::vector<Perch>{{"X", R"({"id":"X"})"}, {"C", record("C", "offline", 9'000)}}, all, std::pair{"X", 0}},
      {"a running pid is live",
       std::vector<Perch>{{"P", record("P", "", 800, live_pid)}, {"Q", record("Q", "online", 400)}}, all,
       std::pair{"P", 800}},
      {"an exited pid is not",
       std::vector<Perch>{{"P", record("P", "", 800, dead_pid)}, {"Q", record("Q", "online", 400)}}, all,
       std::pair{"Q", 400}},
      {"unreadable record: live at 0",
       std::vector<Perch>{{"R", "{\"status\": \"online\""}, {"C", record("C", "offline", 9'000)}}, all,
       std::pair{"R", 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets its own base, so no perch of an earlier case can take part in a later scan.
    const fs::path base = dir.path() / std::to_string(n++) / "zezava";
    // Without perches the base is not even created, which keeps the missing folder apart from the
    // empty one; both must give no target instead of an error.
    if (c.perches) {
      fs::create_directories(base);
      for (const auto& p : *c.perches) testing::write_file(base / p.name / "info.json", p.info);
    }
    std::optional<ConsentTarget> expected;
    // The expected path is the perch's own folder below the base, not the path of its `info.json`.
    if (c.expected) expected = ConsentTarget{c.expected->first, base / c.expected->first, c.expected->second};
    EXPECT_EQ(target_text(most_recently_active_scan(base, c.filter)), target_text(expected)) << c.what;
  }
  // The unfiltered scan is the same scan with every id accepted.
  const fs::path abcd_base = dir.path() / "3" / "zezava";
  EXPECT_EQ(most_recently_active(abcd_base), (ConsentTarget{"B", abcd_base / "B", 500}));
}

TEST(ConsentRouting, FullAutoUpdateApprovesAndOtherwiseTheTargetIsAskedAsGiven) {
  const ConsentTarget a{"agent-a", "/x", 9};
  struct Case {
    bool full_auto;
    std::optional<ConsentTarget> target;
    ConsentDecision expected;
  };
  // Full automatic wins whether or not a target is known. Without it the answer is NeedsConsent
  // even when nobody can be asked, so a missing target never turns into an approval.
  const Case cases[] = {
      {true, a, AutoApproved{}},
      {true, std::nullopt, AutoApproved{}},
      {false, a, NeedsConsent{a}},
      {false, std::nullopt, NeedsConsent{std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.full_auto, c.target), c.expected) << debug_text(c.expected);
  }
  // The path is printed in quotes like the id, while the time is a bare number; the nested form
  // below repeats this text unchanged inside `NeedsConsent(Some(...))`.
  EXPECT_EQ(debug_text(a), R"(ConsentTarget { id: "agent-a", perch_path: "/x", last_active_ms: 9 })");
  EXPECT_EQ(debug_text(decide(false, a)),
            R"(NeedsConsent(Some(ConsentTarget { id: "agent-a", perch_path: "/x", last_active_ms: 9 })))");
  EXPECT_EQ(debug_text(decide(false, std::nullopt)), "NeedsConsent(none)");
  EXPECT_EQ(debug_text(decide(true, a)), "AutoApproved");
}

}  // namespace
}  // namespace kiv::trust
