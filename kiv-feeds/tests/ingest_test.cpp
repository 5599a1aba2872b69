// The registry host's feed ingest, its two sweeps, and paired-peer
// admission.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kiv/base/json.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/feeds/admission.hpp"
#include "kiv/feeds/registryhost.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"
#include "registryhost_probe.hpp"

namespace kiv::feeds {
namespace {

using kiv::testing::read_file;
using kiv::testing::write_file;
using net::MergeOutcome;
using net::Status;
using std::chrono::milliseconds;

// The three keys are 64 hex digits each and stand in the roster's pubkey_hex; one repeated letter
// per node keeps them apart in failure output.
const std::string kSelf = std::string(64, 'a');   // the receiving node
const std::string kPeer = std::string(64, 'b');   // the sender
const std::string kThird = std::string(64, 'c');  // another member

// Leaves the other fields at their defaults. The tests compare whole rows, so a stored row must
// come back with nothing added.
net::Instance inst(const std::string& node, std::uint64_t epoch, Status status = Status::Active) {
  net::Instance row;
  row.node = node;
  row.status = status;
  row.epoch = epoch;
  return row;
}

// Wraps inst() as one update. The node is the origin the row claims, which may differ from the
// sender given to apply_feed.
RegistryUpdate row(std::string subnet, std::string id, const std::string& node, std::uint64_t epoch,
                   Status status = Status::Active) {
  return {std::move(subnet), std::move(id), inst(node, epoch, status)};
}

store::RosterEntry member(std::string node, std::string subnet) {
  store::RosterEntry entry;
  entry.pubkey_hex = std::move(node);
  entry.subnet = std::move(subnet);
  return entry;
}

// This node is in "home" and "work"; the peer and the third node are members
// of "home", the peer of "work" too, and the connection was admitted for both.
FeedView view() {
  FeedView v;
  v.subnets = {"home", "work"};
  v.roster.members = {member(kSelf, "home"), member(kPeer, "home"), member(kThird, "home"),
                      member(kPeer, "work")};
  v.admitted = {"home", "work"};
  return v;
}

// Runs a RegistryHost on a folder inside a temporary home. The host is given the path but the
// fixture does not make the folder, so its absence later shows that nothing was written.
class Ingest : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.path() / "registry"; }
  fs::path snapshot(const std::string& subnet) const { return dir() / (subnet + ".json"); }
  fs::path heard() const { return RegistryHost::heard_path(dir()); }
  fs::path marker() const { return RegistryHost::repair_evict_path(dir()); }

  std::optional<json::Json> heard_json() const {
    if (!fs::exists(heard())) return std::nullopt;
    return *json::parse(read_file(heard()));
  }

  kiv::testing::TempHome home_;
  RegistryHost host_{kSelf, store::read_node_epoch(), home_.path() / "registry"};
};

// ---- gates ----------------------------------------------------------------------------------

TEST_F(Ingest, EachGateRefusesInItsOrderAndARefusedBatchStampsNothing) {
  // The views below start from the full one and change one thing each, so a refusal can be traced
  // to one gate.
  FeedView tombstoned = view();
  tombstoned.roster.tombstones.push_back({kPeer, "home", "1"});
  FeedView not_admitted = view();
  not_admitted.admitted = {"work"};
  FeedView off_roster = view();
  off_roster.roster.members = {member(kSelf, "home")};
  FeedView only_home = view();
  only_home.subnets = {"home"};

  struct Case {
    const char* what;
    RegistryUpdate update;
    FeedView view;
    FeedOutcome expected;
  };
  // The first two cases fix the order of the gates: for "work" with only_home the answer is
  // not_member, both with the peer on the roster and with the roster empty, so the node's own
  // membership is judged before trust in the origin.
  const std::vector<Case> cases = {
      {"subnet not this node's, though the roster lists the origin there", row("work", "e", kPeer, 1), only_home,
       FeedOutcome::not_member()},
      {"not a member and off the roster: membership first", row("work", "e", kPeer, 1), [&] {
         FeedView v = only_home;
         v.roster.members = {};
         return v;
       }(),
       FeedOutcome::not_member()},
      {"origin off the roster", row("home", "e", kPeer, 1), off_roster, FeedOutcome::untrusted_origin()},
      {"origin tombstoned in the subnet", row("home", "e", kPeer, 1), tombstoned, FeedOutcome::untrusted_origin()},
      {"origin trusted in another subnet only", row("home", "e", kPeer, 1),
       [] {
         FeedView v = view();
         v.roster.members = {member(kPeer, "work")};
         return v;
       }(),
       FeedOutcome::untrusted_origin()},
      {"connection not admitted for the subnet", row("home", "e", kPeer, 1), not_admitted,
       FeedOutcome::untrusted_origin()},
      {"row in the receiver's name", row("home", "e", kSelf, 1), view(), FeedOutcome::untrusted_origin()},
      {"row in a third member's name", row("home", "e", kThird, 1), view(), FeedOutcome::untrusted_origin()},
  };
  // The sender is kPeer throughout, so the last two cases carry rows in a name other than the
  // sender's.
  for (const auto& c : cases) {
    EXPECT_EQ(host_.apply_feed(kPeer, {c.update}, c.view), std::vector<FeedOutcome>{c.expected}) << c.what;
  }
  // The folder is missing too: persist_snapshots returns before making it while no registry is
  // held, so a refused row must not create an empty registry either.
  EXPECT_TRUE(host_.subnets().empty());
  EXPECT_FALSE(fs::exists(heard()));
  EXPECT_FALSE(fs::exists(dir()));

  // A label in another node's name is refused the same way.
  EXPECT_EQ(host_.apply_node_labels(kPeer, {{"home", kSelf, "MINE", 99}}, view()),
            std::vector<FeedOutcome>{FeedOutcome::untrusted_origin()});
  EXPECT_FALSE(fs::exists(heard()));
}

TEST_F(Ingest, AnAdmittedRowIsStoredAndStampsTheOriginOnly) {
  // The origin was refused before; then one row of its own passes.
  (void)host_.apply_feed(kThird, {row("home", "x", kThird, 1)}, [] {
    FeedView v = view();
    v.admitted = {};
    return v;
  }());
  // Rows in a batch are judged one by one, with one outcome per row in the same order; the refused
  // second row does not undo the first.
  const auto outcomes =
      host_.apply_feed(kPeer, {row("home", "e1", kPeer, 3), row("home", "e2", kThird, 4)}, view());
  EXPECT_EQ(outcomes, (std::vector<FeedOutcome>{FeedOutcome::merged(MergeOutcome::Inserted),
                                                FeedOutcome::untrusted_origin()}));
  EXPECT_EQ(host_.rows("home", "e1"), std::vector<net::Instance>{inst(kPeer, 3)});
  EXPECT_TRUE(host_.rows("home", "e2").empty());
  const auto heard = heard_json();
  ASSERT_TRUE(heard);
  // One entry, for kPeer: neither the earlier refused batch from kThird nor the row naming kThird
  // left a stamp.
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_GT(heard->at(kPeer).get<std::uint64_t>(), 0u);
  // The snapshot is read back straight after the call, so it must be on disk before apply_feed
  // returns.
  auto snap = net::read_registry(read_file(snapshot("home")));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->instances("e1").size(), 1u);
  EXPECT_TRUE(snap->instances("e2").empty());
}

// ---- the epoch rule and flips ---------------------------------------------------------------

TEST_F(Ingest, TheSameEpochIsStaleButMovesTheHeardTime) {
  ASSERT_EQ(host_.apply_feed(kPeer, {row("home", "e", kPeer, 5)}, view())[0],
            FeedOutcome::merged(MergeOutcome::Inserted));
  // Sets the stamp back to 1, so that a new one taken from the clock shows as a larger number.
  RegistryHostProbe::hear(host_, kPeer, 1);
  // Epoch 5 against a stored 5 is stale, and the Dormant status is dropped with it. The row still
  // came from an admitted peer, so the heard time moves.
  EXPECT_EQ(host_.apply_feed(kPeer, {row("home", "e", kPeer, 5, Status::Dormant)}, view())[0],
            FeedOutcome::merged(MergeOutcome::Stale));
  EXPECT_EQ(host_.rows("home", "e"), std::vector<net::Instance>{inst(kPeer, 5)});
  EXPECT_GT(heard_json()->at(kPeer).get<std::uint64_t>(), 1u);
  // An older epoch after a newer one changes nothing either.
  EXPECT_EQ(host_.apply_feed(kPeer, {row("home", "e", kPeer, 4, Status::Suspended)}, view())[0],
            FeedOutcome::merged(MergeOutcome::Stale));
  EXPECT_EQ(host_.rows("home", "e")[0].epoch, 5u);
  EXPECT_EQ(host_.rows("home", "e")[0].status, Status::Active);
}

TEST_F(Ingest, AnEndpointFlipsOnlyWhenANewerRowTurnsItActive) {
  struct Step {
    std::uint64_t epoch;
    Status status;
    FeedOutcome outcome;
    bool flips;
  };
  // The steps run on one host and build on each other. A first Active row (epoch 1) and Active
  // after Active (2) do not flip; Dormant at 3 followed by Active at 4 does. The last step also
  // brings Active after Dormant, but its epoch 4 is behind the stored 5, so it changes nothing.
  const std::vector<Step> steps = {
      {1, Status::Active, FeedOutcome::merged(MergeOutcome::Inserted), false},
      {2, Status::Active, FeedOutcome::merged(MergeOutcome::Updated), false},
      {3, Status::Dormant, FeedOutcome::merged(MergeOutcome::Updated), false},
      {4, Status::Active, FeedOutcome::merged(MergeOutcome::Updated), true},
      {5, Status::Dormant, FeedOutcome::merged(MergeOutcome::Updated), false},
      {4, Status::Active, FeedOutcome::merged(MergeOutcome::Stale), false},
  };
  for (const auto& step : steps) {
    const auto got = host_.apply_feed_observed(kPeer, {row("home", "e", kPeer, step.epoch, step.status)}, view());
    EXPECT_EQ(got.outcomes, std::vector<FeedOutcome>{step.outcome}) << step.epoch;
    EXPECT_EQ(got.flips, step.flips ? std::vector<std::string>{"e"} : std::vector<std::string>{}) << step.epoch;
  }
  // One flip per endpoint id in a batch, in the order seen.
  const auto batch = host_.apply_feed_observed(
      kPeer,
      {row("home", "f", kPeer, 1, Status::Dormant), row("home", "e", kPeer, 6, Status::Active),
       row("home", "f", kPeer, 2, Status::Active), row("home", "e", kPeer, 7, Status::Active)},
      view());
  // "e" enters the batch as Dormant at epoch 5 from the steps above. Row by row: "f" 1 is inserted
  // Dormant, "e" 6 flips, "f" 2 flips, and "e" 7 finds the row Active already. The order is that
  // of the flips, not of the first rows.
  EXPECT_EQ(batch.flips, (std::vector<std::string>{"e", "f"}));
}

TEST_F(Ingest, ThisNodesOwnRowsNeverFlip) {
  // From a peer it is refused outright; on the node's own connection it
  // merges without a flip.
  const auto from_peer = host_.apply_feed_observed(kPeer, {row("home", "e", kSelf, 9)}, view());
  EXPECT_EQ(from_peer.outcomes, std::vector<FeedOutcome>{FeedOutcome::untrusted_origin()});
  // Dormant at 1 and then Active at 2 would be a flip for a peer's row, so the empty list below
  // comes from the row being the host's own.
  ASSERT_EQ(host_.apply_feed(kSelf, {row("home", "e", kSelf, 1, Status::Dormant)}, view())[0],
            FeedOutcome::merged(MergeOutcome::Inserted));
  const auto own = host_.apply_feed_observed(kSelf, {row("home", "e", kSelf, 2)}, view());
  EXPECT_EQ(own.outcomes, std::vector<FeedOutcome>{FeedOutcome::merged(MergeOutcome::Updated)});
  EXPECT_TRUE(own.flips.empty());
}

TEST_F(Ingest, TwoNodesUnderOneEndpointIdKeepTwoRows) {
  (void)host_.apply_feed(kPeer, {row("home", "e", kPeer, 1)}, view());
  (void)host_.apply_feed(kThird, {row("home", "e", kThird, 1)}, view());
  // Both rows have epoch 1 and neither is stale: epochs are compared per node within an endpoint
  // id, not per id.
  EXPECT_EQ(host_.rows("home", "e"), (std::vector<net::Instance>{inst(kPeer, 1), inst(kThird, 1)}));
}

// ---- labels and empty batches ---------------------------------------------------------------

TEST_F(Ingest, LabelsFollowTheGatesAndTheEpochRule) {
  FeedView only_home = view();
  only_home.subnets = {"home"};
  FeedView off_roster = view();
  off_roster.roster.members = {};
  // stored is the label "home" should hold after the update; empty means that no registry for it
  // exists yet.
  struct Case {
    NodeLabelUpdate update;
    FeedView view;
    FeedOutcome outcome;
    std::string stored;
  };
  // Order matters: the two refused updates come first, while no registry exists. Then epoch 3
  // inserts, 5 replaces it, and 4 is behind 5, so "BOX-2" stays.
  const std::vector<Case> cases = {
      {{"work", kPeer, "BOX", 1}, only_home, FeedOutcome::not_member(), ""},
      {{"home", kPeer, "BOX", 1}, off_roster, FeedOutcome::untrusted_origin(), ""},
      {{"home", kPeer, "BOX", 3}, view(), FeedOutcome::merged(MergeOutcome::Inserted), "BOX"},
      {{"home", kPeer, "BOX-2", 5}, view(), FeedOutcome::merged(MergeOutcome::Updated), "BOX-2"},
      {{"home", kPeer, "OLD", 4}, view(), FeedOutcome::merged(MergeOutcome::Stale), "BOX-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_.apply_node_labels(kPeer, {c.update}, c.view), std::vector<FeedOutcome>{c.outcome})
        << c.update.label;
    const auto registry = host_.registry("home");
    if (c.stored.empty()) {
      EXPECT_FALSE(registry) << c.update.label;
      continue;
    }
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->node_labels().at(kPeer).label, c.stored);
  }
  auto snap = net::read_registry(read_file(snapshot("home")));
  ASSERT_TRUE(snap);
  // A registry may hold labels without a single row, and it is saved all the same.
  EXPECT_TRUE(snap->by_id().empty());
  EXPECT_EQ(snap->node_labels().at(kPeer), (net::NodeLabel{"BOX-2", 5}));
  EXPECT_TRUE(heard_json()->contains(kPeer));
}

TEST_F(Ingest, AnEmptyBatchStampsNothingAndRewritesTheSnapshots) {
  (void)host_.apply_node_labels(kPeer, {{"home", kPeer, "BOX", 1}}, view());
  // Puts the map at a known value, so an added kThird entry or a changed time would show in the
  // comparison below.
  RegistryHostProbe::hear(host_, kPeer, 7);
  // Removed so that its return proves a rewrite by the empty batches.
  ASSERT_TRUE(platform::remove_file(snapshot("home")));
  EXPECT_TRUE(host_.apply_feed(kThird, {}, view()).empty());
  EXPECT_TRUE(host_.apply_node_labels(kThird, {}, view()).empty());
  EXPECT_TRUE(fs::exists(snapshot("home")));
  EXPECT_EQ(*heard_json(), json::Json::parse(R"({")" + kPeer + R"(":7})"));
}

// ---- the silent sweep -----------------------------------------------------------------------

TEST_F(Ingest, ASilentPeersRowsGoOnceTheWindowHasPassed) {
  // A fixed time in milliseconds. The sweep takes its current time as an argument, so the test
  // need not wait for a window to pass.
  const std::uint64_t t = 1'700'000'000'000;
  RegistryHostProbe::merge(host_, "home", "e", inst(kPeer, 1));
  RegistryHostProbe::hear(host_, kPeer, t);
  struct Sweep {
    std::uint64_t now;
    std::size_t dropped;
  };
  // With a window of 60,000 ms the row stays at an age of exactly 60,000 and goes at 90,000: the
  // age must exceed the window. The repeated last time finds nothing left to drop.
  const std::vector<Sweep> sweeps = {{t, 0}, {t + 59'000, 0}, {t + 60'000, 0}, {t + 90'000, 1}, {t + 90'000, 0}};
  for (const auto& sweep : sweeps) {
    // A fresh capture per sweep keeps lines of an earlier one out of the comparison.
    log::LogCapture log;
    EXPECT_EQ(host_.evict_silent_peers_at(milliseconds(60'000), sweep.now), sweep.dropped) << sweep.now - t;
    EXPECT_EQ(log.lines(), sweep.dropped == 0
                               ? std::vector<std::string>{}
                               : std::vector<std::string>{"REGISTRY_EVICT:home: 1 row(s) from silent node(s)"});
  }
  EXPECT_TRUE(host_.rows("home", "e").empty());
  auto snap = net::read_registry(read_file(snapshot("home")));
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->by_id().contains("e"));
}

TEST_F(Ingest, TheSilentSweepJudgesEachRowByItsOwnNodesStamp) {
  const std::uint64_t t = 1'700'000'000'000;
  // The host's own row has no heard stamp and still survives a one-second window, because the
  // sweep leaves own rows alone.
  RegistryHostProbe::merge(host_, "home", "own", inst(kSelf, 1));
  EXPECT_EQ(host_.evict_silent_peers_at(milliseconds(1'000), t + 86'400'000), 0u);
  EXPECT_EQ(host_.rows("home", "own").size(), 1u);
  // A sweep that drops nothing writes nothing.
  EXPECT_FALSE(fs::exists(dir()));

  // Heard in the future (a clock stepped back): just heard. Never heard:
  // gone at once, whatever the window.
  RegistryHostProbe::merge(host_, "home", "ahead", inst(kPeer, 1));
  // The stamp is 10 s ahead of the sweep's time. Plain unsigned subtraction would wrap to a huge
  // age and drop the row; treating the age as zero keeps it.
  RegistryHostProbe::hear(host_, kPeer, t + 10'000);
  RegistryHostProbe::merge(host_, "home", "unheard", inst(kThird, 1));
  // The one dropped row is kThird's. It has no stamp to measure from, so even a window of a year
  // does not cover it.
  EXPECT_EQ(host_.evict_silent_peers_at(std::chrono::hours(24 * 365), t), 1u);
  EXPECT_EQ(host_.rows("home", "ahead").size(), 1u);
  EXPECT_TRUE(host_.rows("home", "unheard").empty());
}

// ---- the repair sweep -----------------------------------------------------------------------

TEST_F(Ingest, RepairDropsTheListedKeysRowsAndHeardEntriesOnce) {
  RegistryHostProbe::merge(host_, "home", "e", inst(kPeer, 1));
  RegistryHostProbe::merge(host_, "home", "f", inst(kThird, 1));
  RegistryHostProbe::hear(host_, kPeer, 5);
  RegistryHostProbe::hear(host_, kThird, 6);
  // Writes the heard file with both keys first, so the later comparison shows that the sweep
  // rewrote it.
  host_.persist_snapshots();
  ASSERT_TRUE(heard_json()->contains(kPeer));
  // A key listed twice still counts its row once, in the result and in the log line.
  write_file(marker(), "[\n  \"" + kPeer + "\",\n  \"" + kPeer + "\"\n]");
  {
    log::LogCapture log;
    EXPECT_EQ(host_.repair_evict(), 1u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"REPAIR_EVICT:home: 1 superseded row(s)"});
  }
  EXPECT_TRUE(host_.rows("home", "e").empty());
  EXPECT_EQ(host_.rows("home", "f").size(), 1u);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(*heard_json(), json::Json::parse(R"({")" + kThird + R"(":6})"));
  // The marker went with the first sweep, so a second one has nothing to do.
  EXPECT_EQ(host_.repair_evict(), 0u);
  // Nothing of the sweep is left in the folder.
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_EQ(entry.path().string().find("repair-evict"), std::string::npos) << entry.path();
  }
}

TEST_F(Ingest, AHeardMapEmptiedByRepairLeavesNoHeardFile) {
  RegistryHostProbe::merge(host_, "home", "e", inst(kPeer, 1));
  RegistryHostProbe::hear(host_, kPeer, 5);
  host_.persist_snapshots();
  write_file(marker(), "[\"" + kPeer + "\"]");
  EXPECT_EQ(host_.repair_evict(), 1u);
  // persist_snapshots reaches the removal of this file only if some registry is held, even one
  // without rows.
  EXPECT_FALSE(fs::exists(heard()));
}

TEST_F(Ingest, AMarkerThatListsNoKeysIsConsumedAndChangesNothing) {
  RegistryHostProbe::merge(host_, "home", "e", inst(kPeer, 1));
  RegistryHostProbe::hear(host_, kPeer, 5);
  // Text that is not JSON, an array of numbers, an object and an empty array: none yields a key.
  // The marker is deleted even so, or the same unusable file would be met again at the next sweep.
  for (const std::string text : {"not json", "[1, 2]", "{\"a\": \"b\"}", "[]"}) {
    write_file(marker(), text);
    EXPECT_EQ(host_.repair_evict(), 0u) << text;
    EXPECT_FALSE(fs::exists(marker())) << text;
    EXPECT_EQ(host_.rows("home", "e").size(), 1u) << text;
  }
  EXPECT_EQ(host_.repair_evict(), 0u);  // no marker at all
  // Writes the heard map out from memory, to show that the unusable markers left kPeer's entry
  // there.
  host_.persist_snapshots();
  EXPECT_TRUE(heard_json()->contains(kPeer));
}

// ---- paired-peer admission ------------------------------------------------------------------

class Admission : public ::testing::Test {
 protected:
  // "home" holds rows of the given nodes with the given label and machine id.
  void snapshot(const std::vector<std::tuple<std::string, std::string, std::string, std::string>>& rows) {
    // Builds the file by hand without a RegistryHost, since admit_paired_peer is given the folder
    // and works from the snapshot in it.
    net::SubnetRegistry registry;
    for (const auto& [id, node, label, mid] : rows) {
      net::Instance row = inst(node, 1);
      row.node_label = label;
      row.machine_id = mid;
      registry.upsert(id, row);
    }
    write_file(dir() / "home.json", json::to_pretty(registry.to_json()));
  }
  fs::path dir() const { return temp_.path() / "registry"; }

  // Returns a new store per call, so a test can pass one to admit_paired_peer and compare it with
  // an untouched one. The old key sits in two subnets, so the comparison covers both memberships.
  store::RosterStore roster() const {
    store::RosterStore r;
    r.members = {member(old_key, "home"), member(old_key, "worknet")};
    return r;
  }

  // Eight distinct characters and 56 fillers make 64; the log line shows just the first eight and
  // an ellipsis.
  const std::string old_key = "5d0c3e1f" + std::string(56, '0');
  const std::string new_key = "9a7b6c5d" + std::string(56, '1');
  kiv::testing::TempDir temp_;
};

TEST_F(Admission, AMachineSeenUnderAnotherKeyIsOnlyReported) {
  // Two rows under the old key and one under the new. One report is expected for the old key, and
  // the new key's own row is not a match.
  snapshot({{"e1", old_key, "BOX", "mid-1"}, {"e2", old_key, "BOX", "mid-1"}, {"e3", new_key, "BOX", "mid-1"}});
  const std::string before = read_file(dir() / "home.json");
  store::RosterStore r = roster();
  log::LogCapture log;
  EXPECT_TRUE(admit_paired_peer(r, "home", new_key, {"BOX", "mid-1"}, dir()).empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "MACHINE_REKEYED:home machine 'BOX' (id mid-1\u2026): last seen as 5d0c3e1f\u2026, "
                             "now presents 9a7b6c5d\u2026 (no proof from the old key \u2014 roster unchanged, "
                             "awareness only)"});
  // The same label and machine id prove nothing about who holds the key, so the roster, the
  // snapshot and the repair marker must stay as they were.
  EXPECT_EQ(r, roster());
  EXPECT_TRUE(store::is_member(r, "home", old_key));
  EXPECT_EQ(read_file(dir() / "home.json"), before);
  EXPECT_FALSE(fs::exists(RegistryHost::repair_evict_path(dir())));
}

TEST_F(Admission, OnlyARowWithBothTheLabelAndTheMachineIdMatches) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> rows;
    PairingIntro intro;
  };
  // Label and machine id must both be equal and the key must differ. In the case of the empty
  // machine id, row "f" equals the intro in both fields, yet an empty id identifies no machine and
  // does not match.
  const std::vector<Case> cases = {
      {"label only", {{"e", old_key, "BOX", "mid-9"}}, {"BOX", "mid-1"}},
      {"machine id only", {{"e", old_key, "OTHER", "mid-1"}}, {"BOX", "mid-1"}},
      {"the new key's own row", {{"e", new_key, "BOX", "mid-1"}}, {"BOX", "mid-1"}},
      {"no row at all matches", {{"e", old_key, "BOX", "mid-1"}}, {"ELSEWHERE", "mid-x"}},
      {"empty machine id", {{"e", old_key, "BOX", "mid-1"}, {"f", old_key, "BOX", ""}}, {"BOX", ""}},
      {"no snapshot", {}, {"BOX", "mid-1"}},
  };
  for (const auto& c : cases) {
    // Clears the previous case's snapshot. A case without rows writes none, which is what "no
    // snapshot" stands on.
    fs::remove_all(dir());
    if (!c.rows.empty()) snapshot(c.rows);
    store::RosterStore r = roster();
    log::LogCapture log;
    EXPECT_TRUE(admit_paired_peer(r, "home", new_key, c.intro, dir()).empty()) << c.what;
    EXPECT_TRUE(log.lines().empty()) << c.what;
    EXPECT_EQ(r, roster()) << c.what;
    EXPECT_FALSE(fs::exists(RegistryHost::repair_evict_path(dir()))) << c.what;
  }
  net::SubnetRegistry registry;
  net::Instance match = inst(old_key, 1);
  match.node_label = "BOX";
  match.machine_id = "mid-1";
  registry.upsert("a", match);
  registry.upsert("b", match);
  net::Instance label_only = inst(kThird, 1);
  label_only.node_label = "BOX";
  registry.upsert("b", label_only);
  // The old key appears under "a" and "b" but is returned once. kThird's row shares the id "b" and
  // the label, but has no machine id.
  EXPECT_EQ(superseded_keys(registry, {"BOX", "mid-1"}, new_key), std::vector<std::string>{old_key});
}

}  // namespace
}  // namespace kiv::feeds
