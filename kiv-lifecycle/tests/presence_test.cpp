/*
 * Checks how the most recently active agent is picked from two sources: perches on this machine
 * and registry snapshots of other nodes, keyed by subnet. The queries drop rows that may not
 * compete, compare last-active times in milliseconds, and return the winner with its node and, for
 * a local one, its perch path. Later tests cover what feeds those queries: snapshot files, the
 * node id, the visibility store and the check whether a perch is online. Each test takes its own
 * temporary home before touching the store paths.
 */
#include "kiv/lifecycle/presence.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "kiv/platform/probes.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/project.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/testing/rest_fixture.hpp"

namespace kiv::lifecycle {
namespace {

using kiv::testing::TempHome;
// Parentheses matter here: with braces, 64 would be taken as a character and the string would be
// "@a".
const std::string kOwn(64, 'a');
const std::string kPeer(64, 'b');

// A live local perch with its last-active time.
fs::path live_perch(std::string_view id, std::uint64_t last_active_ms) {
  const fs::path perch = store::perch_dir(id);
  // Does nothing if the directory exists, so a second call for the same id only updates its
  // record.
  fs::create_directories(perch);
  auto record = store::InfoJson::make(std::string(id), "epoch-ms:0", 0, "", "Agent");
  record.status = "online";
  record.last_active_ms = last_active_ms;
  EXPECT_TRUE(store::write_info(perch, record));
  return perch;
}

net::Instance row(std::string node, net::Status status, std::optional<std::uint64_t> last_active_ms) {
  net::Instance out;
  out.node = std::move(node);
  out.status = status;
  out.last_active_ms = last_active_ms;
  return out;
}

TEST(Presence, NothingToChooseFromIsNothing) {
  TempHome home;
  EXPECT_EQ(mra_all_subnets(store::zezava_dir(), {}, kOwn, testing::visibility_of({"home"})), std::nullopt);
}

TEST(Presence, TheLocalLegWinsTiesAndNoiseButLosesToANewerRow) {
  TempHome home;
  const auto perch = live_perch("agent-a", 1000);
  const auto vis = testing::visibility_of({"home"});
  RegistrySnapshots snaps{{"home", {}}};
  // At 99000 this row would beat the local 1000 if rows carrying our own node id counted.
  snaps["home"].upsert("agent-a", row(kOwn, net::Status::Active, 99000));          // this node itself
  snaps["home"].upsert("agent-b", row(kPeer, net::Status::Offline, 98000));        // offline
  snaps["home"].upsert("agent-c", row(kPeer, net::Status::Dormant, std::nullopt));  // no time
  snaps["home"].upsert("agent-d", row(kPeer, net::Status::Suspended, 1000));       // a tie
  const PresenceWinner local{"agent-a", kOwn, perch, 1000};
  // Of the four rows only agent-d can compete, and its 1000 equals the local time, so the local
  // perch stays the winner.
  EXPECT_EQ(mra_all_subnets(store::zezava_dir(), snaps, kOwn, vis), local);

  snaps["home"].upsert("agent-a", row(kPeer, net::Status::Active, 5000));
  // 5000 beats the local 1000 although the id is the same. A remote winner has no perch path.
  EXPECT_EQ(mra_all_subnets(store::zezava_dir(), snaps, kOwn, vis),
            (PresenceWinner{"agent-a", kPeer, std::nullopt, 5000}));
  // Raising the local time to 9000, above the peer's 5000, turns the result back.
  live_perch("agent-a", 9000);
  EXPECT_EQ(mra_all_subnets(store::zezava_dir(), snaps, kOwn, vis), (PresenceWinner{"agent-a", kOwn, perch, 9000}));
}

TEST(Presence, ASubnetQueryKeepsToThatSubnetOnBothLegs) {
  TempHome home;
  live_perch("hidden", 9000);
  live_perch("shown", 1000);
  auto vis = testing::visibility_of({"home", "work"});
  // Passing true hides the agent in that subnet; otherwise its 9000 would win the query below.
  vis.visibility.set_visibility_override("hidden", "home", true);
  RegistrySnapshots snaps{{"home", {}}, {"work", {}}};
  snaps["home"].upsert("third", row(kPeer, net::Status::Active, 2000));
  snaps["work"].upsert("third", row(kPeer, net::Status::Active, 99000));
  // With "hidden" at 9000 and the "work" row at 99000 both left out, 2000 from "home" beats the
  // local 1000 of "shown".
  EXPECT_EQ(mra_in_subnet(store::zezava_dir(), snaps, kOwn, vis, "home"),
            (PresenceWinner{"third", kPeer, std::nullopt, 2000}));

  // Visibility fails closed: a damaged store or an unknown subnet shows nothing.
  vis.visibility_damaged = true;
  EXPECT_FALSE(vis.endpoint_visible_in("shown", "home"));
  // Damage closes the remote leg too: "third" won a moment ago and is now dropped.
  EXPECT_EQ(mra_in_subnet(store::zezava_dir(), snaps, kOwn, vis, "home"), std::nullopt);
  EXPECT_FALSE(testing::visibility_of({"home"}).endpoint_visible_in("shown", "elsewhere"));
}

TEST(Presence, SnapshotsLoadOnlyParsableJsonFiles) {
  TempHome home;
  EXPECT_TRUE(load_registry_snapshots(registry_snapshot_dir()).empty());
  fs::create_directories(registry_snapshot_dir());
  std::ofstream(registry_snapshot_dir() / "broken.json") << "{ nope";
  std::ofstream(registry_snapshot_dir() / "notes.txt") << "{}";
  std::ofstream(registry_snapshot_dir() / "home.json") << "{}";
  // One broken file is skipped without losing the rest, and the key is the file name without its
  // extension.
  const auto loaded = load_registry_snapshots(registry_snapshot_dir());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded.contains("home"));
}

TEST(Presence, StoresOnDiskAndLiveness) {
  TempHome home;
  // Asking for the node id must not create a key as a side effect, which the next check confirms.
  EXPECT_EQ(own_node_id_if_present(), "");
  EXPECT_FALSE(fs::exists(store::node_key_path()));
  fs::create_directories(store::identity_dir());
  std::ofstream(store::visibility_json_path()) << "{ torn";
  EXPECT_TRUE(visibility_snapshot().visibility_damaged);

  const fs::path perch = home.path() / "p";
  fs::create_directories(perch);
  // One table for presence and the store: status over pid, a negative pid
  // or one beyond 32 bits read as the store reads them, no file is live.
  const std::string me = std::to_string(platform::current_pid());
  // The last numeric case keeps our pid in its low 32 bits: pid 1234 would be written as
  // 4294968530. A missing pid, unreadable text or no file all count as online; only an offline
  // status or a pid that is not running gives false.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {R"({"status":"online","pid":2000000000})", true},
      {R"({"status":"offline","pid":)" + me + "}", false},
      {R"({"pid":2000000000})", false},
      {R"({"pid":)" + me + "}", true},
      {R"({"pid":-1})", true},
      {R"({"pid":)" + std::to_string((std::uint64_t{1} << 32) + platform::current_pid()) + "}", true},
      {R"({})", true},
      {"not json", true},
      {std::nullopt, true},
  };
  for (const auto& [text, want] : cases) {
    // Removing the file first gives the last case a truly missing file, not the text left by the
    // case before.
    fs::remove(perch / "info.json");
    if (text) std::ofstream(perch / "info.json", std::ios::trunc) << *text;
    const std::string shown = text.value_or("(no file)");
    EXPECT_EQ(perch_online(perch), want) << shown;
    EXPECT_EQ(perch_online(perch), store::perch_online(perch)) << shown;
  }
}

}  // namespace
}  // namespace kiv::lifecycle
