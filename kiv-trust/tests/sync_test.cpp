/*
 * Checks which context branches a sync policy offers to a peer, how the policy and conflict
 * records read and write as JSON, and how the reconcile driver treats files left in conflict. The
 * first tests build a SyncPolicy in memory; those on SyncHome use a real git store in a temporary
 * home, set up afresh for each test. They go through select_refs, which filters the store's
 * branches by the policy, or through drive, which runs a helper program as the psyche. The prompt
 * file that the helper saves shows whether a turn ran, and the conflict files left in the worktree
 * show whether anything was merged.
 */
#include "kiv/trust/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/store/gitrun.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/record_golden.hpp"
#include "kiv/testing/roles.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::trust {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = live::ReconcileOutcome;

store::RosterEntry member(std::string node, std::string subnet) {
  store::RosterEntry entry;
  // The node name goes into pubkey_hex as it stands, so the peer a test passes to `allows` must be
  // spelled exactly as it is here.
  entry.pubkey_hex = std::move(node);
  entry.subnet = std::move(subnet);
  return entry;
}

// One subnet "home" that does not hide new endpoints; "peer1" a live member,
// "gone" a member with a tombstone.
SyncPolicy home_policy() {
  SyncPolicy policy;
  policy.subnets = {SyncSubnet{"home", false}};
  policy.roster.members = {member("peer1", "home"), member("gone", "home")};
  // "gone" stays in the members as well, so a refusal for it comes from the tombstone and not from
  // a missing roster entry.
  policy.roster.tombstones = {store::Tombstone{"gone", "home", "t"}};
  return policy;
}

TEST(SyncPolicy, OffersAgentsToSubnetsTheySyncToAndProjectsToAnyLiveMember) {
  // One policy is changed step by step, so each expectation depends on the changes above it.
  auto policy = home_policy();
  EXPECT_FALSE(policy.allows("a-agent-a", "peer1")) << "no sync_subnets: syncs nowhere";

  // The visibility store knows the agent by its bare name "agent-a", while `allows` takes the
  // branch name with the "a-" prefix.
  policy.visibility.set_sync_subnets("agent-a", {"home"});
  EXPECT_TRUE(policy.allows("a-agent-a", "peer1"));
  EXPECT_FALSE(policy.allows("a-agent-a", "stranger"));
  EXPECT_FALSE(policy.allows("a-agent-a", "gone")) << "tombstoned";

  // The flag of the override means hidden: true hides the agent although it syncs to home, false
  // shows it, and nullopt removes the override so that the subnet's own default decides again.
  policy.visibility.set_visibility_override("agent-a", "home", true);
  EXPECT_FALSE(policy.allows("a-agent-a", "peer1"));
  policy.visibility.set_visibility_override("agent-a", "home", std::nullopt);
  EXPECT_TRUE(policy.allows("a-agent-a", "peer1"));

  // A subnet that hides new endpoints hides the agent unless an override shows it.
  policy.subnets[0].hide_new_endpoints = true;
  EXPECT_FALSE(policy.allows("a-agent-a", "peer1"));
  policy.visibility.set_visibility_override("agent-a", "home", false);
  EXPECT_TRUE(policy.allows("a-agent-a", "peer1"));
  policy.subnets[0].hide_new_endpoints = false;

  policy.visibility.set_sync_subnets("agent-b", {"work"});
  EXPECT_FALSE(policy.allows("a-agent-b", "peer1")) << "work is no subnet of the policy";

  // Nothing was entered in the visibility store for "core": a "p-" branch needs no more than a
  // live member as the peer.
  EXPECT_TRUE(policy.allows("p-core", "peer1"));
  EXPECT_FALSE(policy.allows("p-core", "stranger"));
  EXPECT_FALSE(policy.allows("p-core", "gone"));
  // Near misses of the two prefixes: "a" and "p" lack the dash, "x-agent-a" has another letter,
  // and the empty name has no prefix to look at.
  for (auto ref : {"main", "kiv/journal", "x-agent-a", "", "a", "p"}) {
    EXPECT_FALSE(policy.allows(ref, "peer1")) << ref;
  }

  // A damaged visibility store offers no agent; projects follow the roster only.
  policy.visibility_damaged = true;
  // The sync entry and the showing override of agent-a are both still set, so the refusal comes
  // from the damage flag alone.
  EXPECT_FALSE(policy.allows("a-agent-a", "peer1"));
  EXPECT_TRUE(policy.allows("p-core", "peer1"));
}

TEST(SyncPolicy, AMemberOfALaterSubnetIsFoundToo) {
  SyncPolicy policy;
  policy.subnets = {SyncSubnet{"home", false}, SyncSubnet{"work", false}};
  // peer2 is no member of "home", the first subnet, so the search has to go on to "work" rather
  // than give up there.
  policy.roster.members = {member("peer2", "work")};
  policy.visibility.set_sync_subnets("agent-a", {"home", "work"});
  EXPECT_TRUE(policy.allows("a-agent-a", "peer2"));
  // Now the agent syncs only to home while peer2 belongs only to work. Both subnets are in the
  // policy, but agent and peer must meet in the same one.
  policy.visibility.set_sync_subnets("agent-a", {"home"});
  EXPECT_FALSE(policy.allows("a-agent-a", "peer2"));
  EXPECT_TRUE(policy.allows("p-x", "peer2"));
}

TEST(SyncPolicy, TheRecordsReadAndWriteByFieldName) {
  // The whole text is compared, so the order of the fields is fixed along with their names.
  EXPECT_EQ(testing::written(SyncSubnet{"home", true}), R"({"name":"home","hide_new_endpoints":true})");
  EXPECT_EQ(testing::written(RefConflict{"a-agent-a", {"live-context.md", "notes/x.md"}}),
            R"({"ref_name":"a-agent-a","files":["live-context.md","notes/x.md"]})");
  // `hide_new_endpoints` may be left out and `name` may not; a value of the wrong type is an error
  // and is not converted.
  testing::expect_outcomes<SyncSubnet>({
      {R"({"name":"home"})", "ok"},
      {R"({"hide_new_endpoints":false})", "missing field `name`"},
      {R"({"name":"home","hide_new_endpoints":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  });
  testing::expect_outcomes<RefConflict>({
      {R"({"ref_name":"p-core"})", "ok"},
      {R"({"files":[]})", "missing field `ref_name`"},
      {R"({"ref_name":"p-core","files":[1]})", "invalid type: integer `1`, expected a string"},
  });
}

// A home with the tracked context store on real git and the branches
// a-agent-a, a-ghost, p-core, main and kiv/journal.
struct SyncHome : ::testing::Test {
  // Members are initialised in the order they are declared, and each step here builds on the ones
  // before: `open` takes no path, so the git environment and the home come first, `role` needs the
  // open store, and `worktree` and `prompt` are derived from `role` and `home`.
  kiv::testing::IsolatedGit git;
  kiv::testing::TempHome home;
  store::ContextStore context = open();
  fs::path role = ensure(context.ensure_live_role("agent-a"));
  fs::path worktree = role.parent_path();
  fs::path prompt = home.path() / "prompt.txt";

  static store::ContextStore open() {
    auto opened = store::ContextStore::open_tracked();
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(opened).value();
  }
  // ASSERT_ macros return without a value and cannot be used in a function that returns one. A
  // failure is therefore recorded with EXPECT_ and an empty path handed back.
  static fs::path ensure(store::GitResult<fs::path> path) {
    EXPECT_TRUE(path) << path.error().message;
    return path ? *path : fs::path();
  }

  void SetUp() override {
    // No test gives "ghost" a sync entry, so its branch is the agent branch that a policy has to
    // leave out.
    ensure(context.ensure_live_context("ghost"));
    ensure(context.ensure_project_context("core", "agent-a"));
    kiv::testing::write_file(worktree / "live-context.md", "mine\n");
    // The two branches made below start at a-agent-a, so it must have a commit by then.
    ASSERT_TRUE(context.commit_agent_context("agent-a", "seed"));
    for (auto branch : {"main", "kiv/journal"}) {
      auto made = store::run_git({"--git-dir=" + (context.root() / ".seed.git").string(), "branch", branch,
                                  "a-agent-a"},
                                 std::nullopt, std::nullopt);
      ASSERT_TRUE(made) << made.error().message;
    }
  }

  // The driver with the test helper as the psyche: it saves its prompt, then
  // runs `steps`.
  store::GitResult<std::vector<Outcome>> drive(std::vector<RefConflict> conflicts,
                                               std::vector<net::Instance> rows = {},
                                               std::string_view steps = "exit 3") {
    // With the default steps the helper saves its prompt and then exits with 3. A test that keeps
    // the default and still expects success thereby shows that no turn was needed.
    const auto runtime = kiv::testing::runtime_with(kiv::testing::role_table(
        "psyche_resume", "{helper} save {prompt} " + std::string(steps)));
    auto vars = kiv::testing::helper_variables();
    vars["prompt"] = prompt.string();
    // This node is "bb"; the test of the losing node relies on an active row of node "aa" taking
    // precedence over it.
    const ReconcileContext settings{.rows = std::move(rows), .me = "bb", .now_ms = 1'700'000'000'000,
                                    .suppress_window_ms = 2000, .vars = vars, .turn_timeout = 20s};
    return reconcile_driver(runtime, context, conflicts, settings);
  }
};

TEST_F(SyncHome, SelectRefsKeepsTheStoresOrderOfWhatThePolicyAllows) {
  auto listed = context.list_branches();
  ASSERT_TRUE(listed) << listed.error().message;
  for (auto branch : {"a-agent-a", "a-ghost", "p-core", "main", "kiv/journal"}) {
    EXPECT_NE(std::ranges::find(*listed, branch), listed->end()) << branch;
  }

  auto policy = home_policy();
  policy.visibility.set_sync_subnets("agent-a", {"home"});
  auto offered = select_refs(policy, context, "peer1");
  ASSERT_TRUE(offered) << offered.error().message;
  std::vector<std::string> expected;
  // Filtering the store's own list yields the expected order without assuming one, such as sorting
  // by name.
  for (const auto& branch : *listed) {
    if (branch == "a-agent-a" || branch == "p-core") expected.push_back(branch);
  }
  EXPECT_EQ(*offered, expected);
  // The fallback {"error"} keeps a failed call from passing for the empty list that a stranger
  // must get.
  EXPECT_EQ(select_refs(policy, context, "stranger").value_or(std::vector<std::string>{"error"}),
            std::vector<std::string>{});
}

TEST_F(SyncHome, ThisHomesPolicyFailsClosedOnADamagedVisibilityStore) {
  store::SubnetStore subnets;
  store::SubnetRecord record;
  record.name = "home";
  record.seed_hex = std::string(40, 'a');
  record.created = "1";
  subnets.subnets.push_back(record);
  ASSERT_TRUE(store::save_subnets(subnets));
  store::RosterStore roster;
  roster.members = {member("peer1", "home")};
  ASSERT_TRUE(store::save_roster(roster));
  store::VisibilityStore visibility;
  visibility.set_sync_subnets("agent-a", {"home"});
  ASSERT_TRUE(store::save_visibility(visibility));

  auto policy = load_sync_policy();
  EXPECT_EQ(policy.subnets, (std::vector<SyncSubnet>{SyncSubnet{"home", false}}));
  // The two are a-agent-a and p-core; a failed call would fall back to an empty list and count 0.
  EXPECT_EQ(select_refs(policy, context, "peer1").value_or(std::vector<std::string>{}).size(), 2u);

  std::ofstream(store::visibility_json_path(), std::ios::trunc) << "{ not json";
  for (int load = 0; load < 2; ++load) {  // also after the damaged file was set aside
    policy = load_sync_policy();
    // The second load no longer finds the damaged file in its place and must still report the
    // damage, not take the store for a new, empty one.
    EXPECT_TRUE(policy.visibility_damaged);
    auto offered = select_refs(policy, context, "peer1");
    ASSERT_TRUE(offered) << offered.error().message;
    EXPECT_EQ(*offered, std::vector<std::string>{"p-core"});
  }
}

TEST_F(SyncHome, TheRoleFileIsNeverMergedAndOtherFilesGoThroughATurn) {
  auto artifact = context.record_conflict(worktree, "live-role.md", "their role\n");
  ASSERT_TRUE(artifact) << artifact.error().message;
  // Once its conflict is recorded the role file is gone, and it must stay gone to the end of the
  // test: the driver neither merges nor restores it.
  ASSERT_FALSE(fs::exists(role));

  // A turn would fail: the role file is excluded before any turn runs.
  auto outcomes = drive({RefConflict{"a-agent-a", {"live-role.md"}}});
  ASSERT_TRUE(outcomes) << outcomes.error().message;
  EXPECT_EQ(*outcomes, std::vector<Outcome>{Outcome{Outcome::RoleExcluded{}}});
  EXPECT_EQ(store::ContextStore::list_conflicts(worktree, "live-role.md"), (std::vector<fs::path>{*artifact}));
  EXPECT_FALSE(fs::exists(role));
  EXPECT_FALSE(fs::exists(prompt));

  ASSERT_TRUE(context.record_conflict(worktree, "live-context.md", "theirs\n"));
  // One entry now holds a file of each kind. The role file comes first and is excluded without
  // stopping live-context.md, which the helper's output settles, so the outcomes are RoleExcluded
  // and then Reconciled with a count of 1.
  outcomes = drive({RefConflict{"a-agent-a", {"live-role.md", "live-context.md"}}}, {},
                   R"(print "merged\n")");
  ASSERT_TRUE(outcomes) << outcomes.error().message;
  EXPECT_EQ(*outcomes, (std::vector<Outcome>{Outcome{Outcome::RoleExcluded{}}, Outcome{Outcome::Reconciled{1}}}));
  EXPECT_TRUE(fs::exists(prompt));
  EXPECT_NE(kiv::testing::read_file(worktree / "live-context.md").find("merged"), std::string::npos);
  EXPECT_TRUE(store::ContextStore::list_conflicts(worktree, "live-context.md").size() == 0u);
  // This is the conflict recorded at the start, still on disk after both runs, while that of
  // live-context.md was cleared by its merge.
  EXPECT_EQ(store::ContextStore::list_conflicts(worktree, "live-role.md").size(), 1u);
  EXPECT_FALSE(fs::exists(role));
}

TEST_F(SyncHome, ALosingNodeReturnsNothingAndRunsNoTurn) {
  ASSERT_TRUE(context.record_conflict(worktree, "live-context.md", "theirs\n"));
  net::Instance winner;
  winner.node = "aa";
  winner.status = net::Status::Active;
  winner.epoch = 1;
  // "main" would be refused with an error on a node that goes ahead, so an empty success also
  // shows that losing is settled before the branches are checked.
  auto outcomes = drive({RefConflict{"a-agent-a", {"live-context.md"}}, RefConflict{"main", {"x"}}}, {winner},
                        R"(print "merged\n")");
  ASSERT_TRUE(outcomes) << outcomes.error().message;
  EXPECT_TRUE(outcomes->empty());
  EXPECT_FALSE(fs::exists(prompt));
  EXPECT_EQ(store::ContextStore::list_conflicts(worktree, "live-context.md").size(), 1u);
}

TEST_F(SyncHome, RefusedBranchesAndFilesStopTheDriverWithNoOutcomes) {
  ASSERT_TRUE(context.record_conflict(worktree, "live-context.md", "theirs\n"));
  struct Case {
    std::vector<RefConflict> conflicts;
    std::string_view error;
  };
  // The first case puts an acceptable entry before the bad branch, and the fourth a good file
  // before "../x". The entire request must be checked before any outcome is produced, or the role
  // file would already have given RoleExcluded.
  const Case cases[] = {
      {{{"a-agent-a", {"live-role.md"}}, {"main", {"live-context.md"}}}, "not a context branch: main"},
      {{{"a-", {"live-context.md"}}}, "not a context branch: a-"},
      {{{"kiv/journal", {"notes.md"}}}, "not a context branch: kiv/journal"},
      {{{"a-agent-a", {"live-role.md", "../x"}}}, "not a context file: ../x"},
      {{{"a-agent-a", {"../live-role.md"}}}, "not a context file: ../live-role.md"},
      {{{"a-agent-a", {"/etc/passwd"}}}, "not a context file: /etc/passwd"},
      {{{"a-agent-a", {"a/./b.md"}}}, "not a context file: a/./b.md"},
      {{{"a-agent-a", {"a//b.md"}}}, "not a context file: a//b.md"},
      {{{"a-agent-a", {"..\\x"}}}, "not a context file: ..\\x"},
      {{{"a-agent-a", {""}}}, "not a context file: "},
  };
  for (const auto& c : cases) {
    // These steps lead to a successful merge in the role file test, so a missing prompt afterwards
    // is due to the refusal and not to a failing helper.
    auto outcomes = drive(c.conflicts, {}, R"(print "merged\n")");
    ASSERT_FALSE(outcomes) << c.error;
    EXPECT_EQ(outcomes.error().kind, store::GitErrorKind::invalid_input) << c.error;
    EXPECT_EQ(outcomes.error().message, c.error);
  }
  // Nothing ran and nothing was merged.
  EXPECT_FALSE(fs::exists(prompt));
  EXPECT_EQ(store::ContextStore::list_conflicts(worktree, "live-context.md").size(), 1u);
}

}  // namespace
}  // namespace kiv::trust
