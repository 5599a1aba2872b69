// The inbound access gate on real stores in a temporary home: who may
// message a local endpoint, what counts as a reply, and what a damaged
// access list does.
#include "kiv/trust/access.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/base/log_testing.hpp"
#include "kiv/base/record.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/access.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::trust {
namespace {

const std::string N1(64, '1');
const std::string N2(64, '2');
const std::string OTHER(64, '9');

std::string_view name_of(GateDecision d) { return record::display_name(d); }
std::string_view name_of(InboundOrigin o) { return record::display_name(o); }

void edit_access(const std::function<void(store::AccessStore&)>& edit) {
  ASSERT_TRUE(store::update_access([&](store::StoreLoad<store::AccessStore>& loaded) {
    edit(loaded.store);
    return true;
  }));
}

std::vector<std::string> damaged_lines(log::LogCapture& log) {
  std::vector<std::string> out;
  for (auto& line : log.lines()) {
    if (line.starts_with(kAccessStoreDamagedTag)) out.push_back(std::move(line));
  }
  return out;
}

// The text forms are the values' printed forms.
TEST(AccessGate, OriginsAndVerdictsPrintAsTheirNames) {
  EXPECT_EQ(json::debug_form(InboundOrigin::Unsolicited), "Unsolicited");
  EXPECT_EQ(json::debug_form(InboundOrigin::Reply), "Reply");
  EXPECT_EQ(json::debug_form(GateDecision::Allow), "Allow");
  EXPECT_EQ(json::debug_form(GateDecision::Deny), "Deny");
}

// The rules in order, on one store that each step changes first (the gate
// reads it afresh on every call). No node key exists: rule 1 is off, and
// the gate must not create the key.
TEST(AccessGate, EntriesListedNodesRepliesAndRemovalsDecideInOrder) {
  testing::TempHome home;
  const auto files = AccessFiles::of_home();
  using S = store::AccessStore;
  struct Step {
    const char* what;
    std::function<void(S&)> edit;
    std::string endpoint, sender;
    InboundOrigin origin;
    GateDecision expected;
  };
  const auto keep = [](S&) {};
  const std::vector<Step> steps = {
      {"no entry: open to anyone", keep, "E", N2, InboundOrigin::Unsolicited, GateDecision::Allow},
      {"{E,[N1]}: N1 listed", [](S& s) { s.whitelist_node("E", N1); }, "E", N1, InboundOrigin::Unsolicited,
       GateDecision::Allow},
      {"{E,[N1]}: N2 unlisted", keep, "E", N2, InboundOrigin::Unsolicited, GateDecision::Deny},
      {"{E,[N1]}: N2 replying", keep, "E", N2, InboundOrigin::Reply, GateDecision::Allow},
      {"{E,[N1]}: E2 has no entry", keep, "E2", N2, InboundOrigin::Unsolicited, GateDecision::Allow},
      {"N1 removed, entry stays empty", [](S& s) { s.unwhitelist_node("E", N1); }, "E", N1,
       InboundOrigin::Unsolicited, GateDecision::Deny},
      {"empty entry: a reply still passes", keep, "E", N1, InboundOrigin::Reply, GateDecision::Allow},
      {"entry removed: open again", [](S& s) { s.remove_whitelist("E"); }, "E", N2, InboundOrigin::Unsolicited,
       GateDecision::Allow},
  };
  for (const auto& step : steps) {
    edit_access(step.edit);
    EXPECT_EQ(name_of(gate_inbound(step.endpoint, step.sender, step.origin)), name_of(step.expected)) << step.what;
  }
  EXPECT_FALSE(fs::exists(files.node_key)) << "the gate created the node key";
  EXPECT_EQ(local_node_hex(), std::nullopt);
}

TEST(AccessGate, TheLocalNodePassesEveryEntryOnceItsKeyExists) {
  testing::TempHome home;
  edit_access([](store::AccessStore& s) { s.whitelist_node("E", OTHER); });
  ASSERT_EQ(gate_inbound("E", N1, InboundOrigin::Unsolicited), GateDecision::Deny);

  const auto identity = store::load_node_identity();
  ASSERT_TRUE(identity);
  const std::string own = proto::public_key_hex(identity->public_key());
  EXPECT_EQ(local_node_hex(), own);
  EXPECT_EQ(name_of(gate_inbound("E", own, InboundOrigin::Unsolicited)), "Allow");
  EXPECT_EQ(name_of(gate_inbound("E", N1, InboundOrigin::Unsolicited)), "Deny");
}

// A reply is a message from a node the endpoint wrote to within the last
// 900,000 ms (inclusive), for that same endpoint.
TEST(AccessGate, ARecordedSendMakesTheAnswerAReplyForFifteenMinutes) {
  testing::TempHome home;
  EXPECT_EQ(name_of(classify_origin("E", N2, 1'000)), "Unsolicited");
  record_outbound("E", N2, 1'000);
  struct Case {
    std::string endpoint;
    std::uint64_t now;
    InboundOrigin expected;
  };
  const Case cases[] = {
      {"E", 2'000, InboundOrigin::Reply},
      {"E", 901'000, InboundOrigin::Reply},  // age exactly the window
      {"E", 902'000, InboundOrigin::Unsolicited},
      {"E", 500, InboundOrigin::Reply},  // a clock that stepped back: age 0
      {"E2", 2'000, InboundOrigin::Unsolicited},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_of(classify_origin(c.endpoint, N2, c.now)), name_of(c.expected))
        << c.endpoint << " at " << c.now;
  }
  EXPECT_EQ(name_of(classify_origin("E", N1, 2'000)), "Unsolicited");
}

TEST(AccessGate, RecordingAgainRefreshesTheRowInPlaceAndDropsExpiredRows) {
  testing::TempHome home;
  const auto files = AccessFiles::of_home();
  record_outbound("E", "old", 0);
  record_outbound("E", N1, 100'000);
  record_outbound("E", N2, 150'000);
  record_outbound("E", N1, 950'000);  // "old" is past the window now, the others are not
  EXPECT_EQ(store::load_recent_outbound_at(files.recent_outbound).rows,
            (std::vector<store::OutboundRow>{{"E", N1, 950'000}, {"E", N2, 150'000}}));
}

// A full store (512 rows in the window) loses its oldest row to the 513th pair.
TEST(AccessGate, The513thPairEvictsTheOldestRow) {
  testing::TempHome home;
  const auto files = AccessFiles::of_home();
  store::RecentOutbound full;
  // Stamps out of order, so the eviction has to find the oldest.
  for (std::uint64_t i = 0; i < store::kOutboundRowCap; ++i) {
    full.rows.push_back({"E", "node-" + std::to_string(i), 10'000 + (i * 7919) % store::kOutboundRowCap});
  }
  const auto oldest = std::ranges::min_element(full.rows, {}, &store::OutboundRow::ts_ms)->node;
  ASSERT_TRUE(store::save_recent_outbound_at(full, files.recent_outbound));
  ASSERT_EQ(name_of(classify_origin("E", oldest, 20'000)), "Reply");

  record_outbound("E", "node-new", 20'000);
  const auto rows = store::load_recent_outbound_at(files.recent_outbound).rows;
  EXPECT_EQ(rows.size(), store::kOutboundRowCap);
  EXPECT_EQ(name_of(classify_origin("E", oldest, 20'000)), "Unsolicited");
  EXPECT_EQ(name_of(classify_origin("E", "node-new", 20'000)), "Reply");
}

// Sends noted at once from several threads all stay: each note is a locked
// read-modify-write of the file, so none overwrites another's row.
TEST(AccessGate, ConcurrentSendsAreAllKept) {
  testing::TempDir dir("kiv-outbound", testing::ScratchMedium::memory);
  const AccessFiles files{dir.path() / "access.json", dir.path() / "recent-outbound.json", dir.path() / "node.key"};
  constexpr int kThreads = 4, kEach = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) record_outbound(files, "E" + std::to_string(t), "node-" + std::to_string(i), 1'000);
      });
    }
  }
  EXPECT_EQ(store::load_recent_outbound_at(files.recent_outbound).rows.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(classify_origin(files, "E3", "node-24", 1'000), InboundOrigin::Reply);
}

// A damaged access list must not open every endpoint: until a good save
// replaces it, every endpoint reads as listed with no nodes.
TEST(AccessGate, ADamagedAccessStoreDeniesUnsolicitedMessagesUntilAGoodSave) {
  testing::TempHome home;
  const auto files = AccessFiles::of_home();
  const auto identity = store::load_node_identity();
  ASSERT_TRUE(identity);
  const std::string own = proto::public_key_hex(identity->public_key());
  store::AccessStore listed;
  listed.whitelist_node("E", N1);
  ASSERT_TRUE(store::save_access_at(listed, files.access));
  ASSERT_EQ(gate_inbound("E", N1, InboundOrigin::Unsolicited), GateDecision::Allow);

  log::LogCapture log;
  testing::write_file(files.access, "{\"entries\": [");
  struct Case {
    std::string endpoint, sender;
    InboundOrigin origin;
    GateDecision expected;
  };
  const Case damaged[] = {
      {"E", N1, InboundOrigin::Unsolicited, GateDecision::Deny},  // the first call
      {"E", N1, InboundOrigin::Unsolicited, GateDecision::Deny},  // and the ones after it
      {"E2", N2, InboundOrigin::Unsolicited, GateDecision::Deny},
      {"E", N1, InboundOrigin::Reply, GateDecision::Allow},
      {"E", own, InboundOrigin::Unsolicited, GateDecision::Allow},
  };
  for (const auto& c : damaged) {
    EXPECT_EQ(name_of(gate_inbound(c.endpoint, c.sender, c.origin)), name_of(c.expected))
        << c.endpoint << " from " << c.sender.substr(0, 4) << " " << name_of(c.origin);
  }
  EXPECT_EQ(damaged_lines(log), std::vector<std::string>{"ACCESS_STORE_DAMAGED: " + files.access.string()});

  ASSERT_TRUE(store::save_access_at(listed, files.access));
  EXPECT_EQ(name_of(gate_inbound("E", N1, InboundOrigin::Unsolicited)), "Allow");
  EXPECT_EQ(name_of(gate_inbound("E", N2, InboundOrigin::Unsolicited)), "Deny");
  EXPECT_EQ(name_of(gate_inbound("E2", N2, InboundOrigin::Unsolicited)), "Allow");
  EXPECT_EQ(damaged_lines(log).size(), 1u);

  // Damaged again: a new change of state, a new line.
  testing::write_file(files.access, "not json");
  EXPECT_EQ(name_of(gate_inbound("E2", N2, InboundOrigin::Unsolicited)), "Deny");
  EXPECT_EQ(damaged_lines(log).size(), 2u);
}

}  // namespace
}  // namespace kiv::trust
