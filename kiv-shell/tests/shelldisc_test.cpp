/*
 * Checks what an owner is told about shells: its own instances, the adapters it can start on this
 * node, and those that other nodes advertise. Adapters are registered from small manifests in a
 * temporary home, while the registries of other nodes are filled by hand. Discovery joins these
 * sources into three lists, and render_shell_context turns the lists into a text block or into
 * nothing. The tests compare both the lists and the block, because names and node ids in it come
 * from other machines and must not be able to shape it.
 */
#include "kiv/shell/shelldisc.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kiv/testing/temp_home.hpp"
#include "shell_fixture.hpp"

namespace kiv::shell {
namespace {

using namespace kiv::shell::testing;
using runtime::Broadcast;

// Fills just the node, its status and its adapters, and leaves the other members at their
// defaults.
net::Instance row(std::string node, net::Status status, std::vector<std::string> adapters) {
  net::Instance instance;
  instance.node = std::move(node);
  instance.status = status;
  instance.shell_adapters = std::move(adapters);
  return instance;
}

// A node id: 64 hex digits, all `digit`.
std::string node(char digit) { return std::string(64, digit); }

// Keeps the order in which discovery lists the instances, so the comparisons cover that order as
// well.
std::vector<std::string> own_names(const ShellDiscovery& found) {
  std::vector<std::string> names;
  for (const auto& instance : found.own) names.push_back(instance.name);
  return names;
}

class ShellDiscoveryTest : public ::testing::Test {
 protected:
  // The broadcast line is placed after spawn in the [shell] table and must bring its own newline.
  // An empty string leaves the key out altogether.
  void shell_adapter(const std::string& name, const std::string& broadcast_line) {
    register_manifest(root_, sources_, name,
                      shell_manifest(name, "spawn = \"prog\"\n" + broadcast_line));
  }
  // A harness has a [session.self] table in place of [shell]. It has to register properly, so that
  // discovery is seen to skip it for its kind.
  void harness_adapter(const std::string& name) {
    register_manifest(root_, sources_, name,
                      "[adapter]\nname = \"" + name +
                          "\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
                          "[session.self]\ncommand = \"prog\"\n");
  }
  // Reads the registry anew at each call, so a deactivation shows in the next discovery.
  std::vector<runtime::RegisteredAdapter> active() const { return runtime::list_active(root_); }

  // Comes first because the three paths below are built from it while the fixture is constructed.
  kiv::testing::TempHome home_;
  const fs::path zezava_ = home_.path() / "zezava";
  const fs::path root_ = home_.path() / "adapters";
  const fs::path sources_ = home_.path() / "sources";
};

TEST_F(ShellDiscoveryTest,
       OnlyShellAdaptersThatMayBeSeenHereAreInstantiableWhileInstancesOutliveThem) {
  // The four shells cover every case of the setting used here: subnet and same-node are offered,
  // while none and a missing key are not.
  shell_adapter("SubShell", "broadcast = \"subnet\"\n");
  shell_adapter("NodeShell", "broadcast = \"same-node\"\n");
  shell_adapter("QuietShell", "broadcast = \"none\"\n");
  shell_adapter("AbsentShell", "");
  harness_adapter("Harness");
  // This instance belongs to an adapter that is not offered, yet its owner must still see it.
  make_instance(zezava_, "a1", "QuietShell-0", "QuietShell");

  // Listed by name, so NodeShell comes first although it was registered second.
  const std::vector<InstantiableShell> both{{"NodeShell", Broadcast::SameNode},
                                            {"SubShell", Broadcast::Subnet}};
  const auto mine = discover(zezava_, "a1", active());
  EXPECT_EQ(mine.instantiable, both);
  EXPECT_EQ(own_names(mine), std::vector<std::string>{"QuietShell-0"});
  EXPECT_TRUE(mine.other.empty());
  // a2 has no instances but gets the same adapters, because what can be started depends on the
  // node and not on the owner.
  const auto theirs = discover(zezava_, "a2", active());
  EXPECT_EQ(theirs.instantiable, both);
  EXPECT_TRUE(theirs.own.empty());

  ASSERT_TRUE(runtime::deactivate(root_, "SubShell"));
  ASSERT_TRUE(runtime::deactivate(root_, "QuietShell"));
  // SubShell has left the list of adapters, but QuietShell-0 stays with its owner although its
  // adapter is no longer active either.
  const auto after = discover(zezava_, "a1", active());
  EXPECT_EQ(after.instantiable,
            (std::vector<InstantiableShell>{{"NodeShell", Broadcast::SameNode}}));
  EXPECT_EQ(own_names(after), std::vector<std::string>{"QuietShell-0"});
}

TEST_F(ShellDiscoveryTest, OtherNodesOfferWhatTheyAdvertiseLiveAndIsNotHere) {
  shell_adapter("LocalBot", "broadcast = \"subnet\"\n");
  const std::string self = "self-node";
  VisibleRegistries registries;
  // LocalBot is registered on this node too, so it is not offered again as a remote shell.
  // GameRobot is kept.
  registries["home"].upsert("ep-a",
                            row(node('1'), net::Status::Active, {"LocalBot", "GameRobot"}));
  // Node 1 advertises GameRobot through a second endpoint, and the pair must still be listed once.
  registries["home"].upsert("ep-b", row(node('1'), net::Status::Dormant, {"GameRobot"}));
  // An offline endpoint offers nothing, so GhostBot does not appear.
  registries["home"].upsert("ep-c", row(node('2'), net::Status::Offline, {"GhostBot"}));
  // This row carries our own node id, and SelfBot must not be shown as a shell on another node.
  registries["home"].upsert("ep-d", row(self, net::Status::Active, {"SelfBot"}));
  // A suspended endpoint still counts, so both its adapters are listed for node 3.
  registries["work"].upsert("ep-e",
                            row(node('3'), net::Status::Suspended, {"Atlas", "GameRobot"}));
  registries["work"].upsert("ep-f", row(node('0'), net::Status::Active, {"GameRobot"}));
  registries["empty"];

  const auto found = discover_across(zezava_, "a1", active(), registries, self);
  // Rows from both registries are merged and ordered by adapter and then by node, so GameRobot is
  // listed for nodes 0, 1 and 3 in turn, whichever registry held it.
  EXPECT_EQ(found.other, (std::vector<RemoteShell>{{"Atlas", node('3')},
                                                   {"GameRobot", node('0')},
                                                   {"GameRobot", node('1')},
                                                   {"GameRobot", node('3')}}));
  const auto block = render_shell_context("a1", found);
  ASSERT_TRUE(block);
  EXPECT_NE(block->find("\n  GameRobot (on node 11111111\u2026)"), std::string::npos) << *block;
  EXPECT_NE(block->find("cross-node spawn is deferred"), std::string::npos);

  // A node id is shown by its first eight characters.
  const std::string long_id(64, 'f');
  VisibleRegistries one;
  one["home"].upsert("ep-a",
                     row("0123456789abcdef" + long_id.substr(16), net::Status::Active, {"Far"}));
  // The heading takes its name from the first argument, so it says a1 although discovery was asked
  // for a9.
  const auto far = render_shell_context("a1", discover_across(zezava_, "a9", {}, one, self));
  EXPECT_EQ(far,
            "shell context for a1:\nshell adapters on other subnet nodes (discovery only \u2014 "
            "cross-node "
            "spawn is deferred):\n  Far (on node 01234567\u2026)");
}

TEST_F(ShellDiscoveryTest, GossipThatCouldAddLinesToTheBlockIsLeftOut) {
  // Each row a peer might gossip; only the first is a node and a name.
  VisibleRegistries registries;
  // The second row has a good node with names that hold a newline, a slash, an escape sequence, a
  // parent folder or nothing. The others have a good name on a node id that is too short, too long
  // or, at the right length, not hexadecimal.
  const std::vector<net::Instance> rows = {
      row(node('a'), net::Status::Active, {"Good"}),
      row(node('b'), net::Status::Active, {"Evil\nshell context for a1:", "a/b", "x\x1b[2J", "..", ""}),
      row("short", net::Status::Active, {"ShortNode"}),
      row(node('c') + "\n  Injected (on node", net::Status::Active, {"LongNode"}),
      row(std::string(63, 'd') + "g", net::Status::Active, {"NotHex"}),
  };
  // Every row gets an endpoint key of its own, so none can replace another.
  for (std::size_t i = 0; i < rows.size(); ++i) registries["home"].upsert(fmt::format("ep-{}", i), rows[i]);

  const auto found = discover_across(zezava_, "a1", {}, registries, "self");
  EXPECT_EQ(found.other, (std::vector<RemoteShell>{{"Good", node('a')}}));
  EXPECT_EQ(render_shell_context("a1", found),
            "shell context for a1:\nshell adapters on other subnet nodes (discovery only \u2014 "
            "cross-node spawn is deferred):\n  Good (on node aaaaaaaa\u2026)");
}

TEST_F(ShellDiscoveryTest, TheShellContextBlockNamesEachNonEmptyList) {
  shell_adapter("SubShell", "broadcast = \"subnet\"\n");
  // The alias comes first in the block, followed by the folder name, which stays the instance's
  // real id.
  make_instance(zezava_, "a1", "SubShell-0", "SubShell", store::kShellOffline, "Scout");
  VisibleRegistries registries;
  registries["home"].upsert("ep-a", row(node('1'), net::Status::Active, {"GameRobot"}));

  EXPECT_EQ(
      render_shell_context("a1", discover_across(zezava_, "a1", active(), registries, "self")),
      "shell context for a1:\n"
      "your shell instances (drive: kiv shell cmd <ref> <op> \u2026):\n"
      "  Scout \u2192 SubShell-0 (SubShell), offline\n"
      "instantiable shell adapters on this node (kiv shell spawn <adapter>):\n"
      "  SubShell (broadcast=subnet)\n"
      "shell adapters on other subnet nodes (discovery only \u2014 cross-node spawn is deferred):\n"
      "  GameRobot (on node 11111111\u2026)");

  // Nothing at all when every list is empty.
  EXPECT_EQ(shell_context(zezava_, "a2", {}), std::nullopt);
  // Nothing to tell gives no block at all, not a heading without a list.
  EXPECT_EQ(render_shell_context("a2", ShellDiscovery{}), std::nullopt);

  // The instance outlives its adapter's registration.
  ASSERT_TRUE(runtime::deactivate(root_, "SubShell"));
  // No adapter called Other was ever registered. The instance is shown all the same, from its own
  // record.
  make_instance(zezava_, "a1", "Other-0", "Other", store::kShellOnline);
  // Other-0 is listed first although it was made later, so the order is not that of creation. The
  // heading for instantiable adapters is gone along with the last of them.
  EXPECT_EQ(shell_context(zezava_, "a1", active()),
            "shell context for a1:\n"
            "your shell instances (drive: kiv shell cmd <ref> <op> \u2026):\n"
            "  Other-0 (Other), online\n"
            "  Scout \u2192 SubShell-0 (SubShell), offline");
}

}  // namespace
}  // namespace kiv::shell
