/*
 * Checks which shell operations are held for an approval and what such a hold contains. The first
 * test hands act_gate_decide its grants and node id directly and runs through a table. The second
 * calls act_gate, which takes both from the home folder, and changes a temporary home step by step
 * between calls. Both use the shell from usb_shell and build the expected holds with ask.
 */
#include "kiv/shell/actgate.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/proto/identity.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::shell {
namespace {

using runtime::ShellApproval;

// "attach" (one argument, remembered, class "hid"), "list" (no settings),
// "wipe" (always), and "mount" (remembered, no class).
runtime::Shell usb_shell() {
  runtime::Shell shell;
  shell.spawn = "usbd";
  shell.capabilities["attach"] = {{"busid"}, ShellApproval::Remembered, "hid"};
  // The empty initializer leaves the approval at its default, which the "no approval" case expects
  // to pass without a hold.
  shell.capabilities["list"] = {};
  shell.capabilities["wipe"] = {{}, ShellApproval::Always, std::nullopt};
  shell.capabilities["mount"] = {{}, ShellApproval::Remembered, std::nullopt};
  return shell;
}

// The arguments of one add_grant call. A qualifier of nullopt is a grant without a class; it is no
// wildcard and does not cover an op that has one.
struct Grant {
  const char* capability;
  const char* agent;
  const char* node;
  std::optional<std::string> qualifier;
};

store::GrantStore grants_of(const std::vector<Grant>& grants) {
  store::GrantStore store;
  for (const auto& g : grants) store.add_grant(g.capability, g.agent, g.node, g.qualifier);
  return store;
}

// The hold expected for agent "gw". It is returned as an optional so that it compares directly
// with the gate's result. In these tests allow_always is true for remembered ops and false for ops
// that ask every time.
std::optional<ActHold> ask(std::string capability, std::optional<std::string> qualifier,
                           bool allow_always, std::string node = "nodehex") {
  return ActHold{{std::move(capability), "gw", std::move(node), std::move(qualifier)}, allow_always};
}

TEST(ActGate, HoldsOpsByTheirApprovalAndTheGrantsOfTheirClass) {
  const auto shell = usb_shell();
  const auto attach_ask = ask("shell-act:attach", "hid", true);
  struct Case {
    const char* what;
    std::vector<Grant> grants;
    std::string_view op;
    std::optional<ActHold> expected;
  };
  // A grant lifts the hold when capability, agent, node and class all match. A grant for "storage"
  // differs from the op's "hid" in one part, so attach is still held. With "storage" first and
  // "hid" second it passes, so a grant that does not match must not end the search.
  const std::vector<Case> cases = {
      {"no approval", {}, "list", std::nullopt},
      {"undeclared op", {}, "format", std::nullopt},
      {"remembered, no grant", {}, "attach", attach_ask},
      {"remembered, grant of another class",
       {{"shell-act:attach", "gw", "nodehex", "storage"}}, "attach", attach_ask},
      {"remembered, grant without a class", {{"shell-act:attach", "gw", "nodehex", std::nullopt}},
       "attach", attach_ask},
      {"remembered, grant of its class",
       {{"shell-act:attach", "gw", "nodehex", "storage"}, {"shell-act:attach", "gw", "nodehex", "hid"}},
       "attach", std::nullopt},
      {"remembered, grant for another agent", {{"shell-act:attach", "gx", "nodehex", "hid"}}, "attach",
       attach_ask},
      {"remembered, grant for another node", {{"shell-act:attach", "gw", "nodeabc", "hid"}}, "attach",
       attach_ask},
      {"remembered, grant of another op", {{"shell-act:wipe", "gw", "nodehex", "hid"}}, "attach",
       attach_ask},
      {"remembered without a class, grant with one", {{"shell-act:mount", "gw", "nodehex", "hid"}},
       "mount", ask("shell-act:mount", std::nullopt, true)},
      {"remembered without a class, grant without one",
       {{"shell-act:mount", "gw", "nodehex", std::nullopt}}, "mount", std::nullopt},
      {"always, no grant", {}, "wipe", ask("shell-act:wipe", std::nullopt, false)},
      {"always, matching grant", {{"shell-act:wipe", "gw", "nodehex", std::nullopt}}, "wipe",
       ask("shell-act:wipe", std::nullopt, false)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(act_gate_decide(grants_of(c.grants), shell, c.op, "gw", "nodehex"), c.expected)
        << c.what;
  }
}

TEST(ActGate, ReadsThisNodesIdAndGrantStore) {
  kiv::testing::TempHome home;
  const auto shell = usb_shell();
  // No node key yet: the node id is empty.
  EXPECT_EQ(act_gate(shell, "attach", "gw"), ask("shell-act:attach", "hid", true, ""));
  // An op that needs no approval passes even while the node id is empty.
  EXPECT_EQ(act_gate(shell, "list", "gw"), std::nullopt);

  // After this call the home has a node key, so the next gate call reports its hex id where the
  // first one reported an empty string.
  auto identity = store::load_node_identity();
  ASSERT_TRUE(identity.has_value());
  const auto node = proto::public_key_hex(identity->public_key());
  EXPECT_EQ(act_gate(shell, "attach", "gw"), ask("shell-act:attach", "hid", true, node));

  store::GrantStore grants;
  grants.add_grant("shell-act:attach", "gw", node, "hid");
  grants.add_grant("shell-act:wipe", "gw", node, std::nullopt);
  // The gate reads the saved grants on its next call, with no reload step in between.
  ASSERT_TRUE(store::save_grants(grants).has_value());
  EXPECT_EQ(act_gate(shell, "attach", "gw"), std::nullopt);
  // The saved wipe grant matches in every part, yet the op is held, because its approval is
  // Always.
  EXPECT_EQ(act_gate(shell, "wipe", "gw"), ask("shell-act:wipe", std::nullopt, false, node));

  // A damaged grant file grants nothing: the remembered op asks again.
  std::ofstream(store::grants_json_path(), std::ios::trunc) << "{ not json";
  // The temporary stream closes at the end of its statement, so the damaged text is on disk before
  // the gate reads it.
  EXPECT_EQ(act_gate(shell, "attach", "gw"), ask("shell-act:attach", "hid", true, node));
}

}  // namespace
}  // namespace kiv::shell
