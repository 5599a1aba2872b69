/*
 * Checks the subnet registry: how rows merge by epoch, when an id held by another node is refused,
 * how hidden ids are kept out, what eviction removes, and which JSON and debug text comes out.
 * Tests build rows with row(), feed them through the upsert calls and read them back as whole rows
 * or as node lists. Most expected vectors are ordered, so they check position as well as content.
 * Each test makes its own registries, so no state passes from one test to another, but within a
 * test the calls build on each other and their order matters.
 */
#include "kiv/net/registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace kiv::net {
namespace {

// Sets just the three fields given and leaves the others at Instance's defaults. Tests that
// compare whole rows depend on this: a row from here stands for one with no label and no shell
// adapters.
Instance row(std::string node, std::uint64_t epoch, Status status = Status::Active) {
  Instance r;
  r.node = std::move(node);
  r.epoch = epoch;
  r.status = status;
  return r;
}

// Keeps the registry's order instead of sorting, so comparing the result also checks each node's
// position in the list.
std::vector<std::string> nodes_of(const SubnetRegistry& reg, std::string_view id) {
  std::vector<std::string> out;
  for (const auto& r : reg.instances(id)) out.push_back(r.node);
  return out;
}

// Hides the listed (id, subnet) pairs; remembers what it was asked.
struct FakeVisibility {
  std::set<std::pair<std::string, std::string>> hidden;
  // Mutable because is_hidden is const but must still record its calls, in the order they come.
  mutable std::vector<std::tuple<std::string, std::string, bool>> asked;
  // Records the question before answering, so calls settled by hide_new alone are logged too. With
  // hide_new true every id is hidden, whatever the set holds.
  bool is_hidden(std::string_view id, std::string_view subnet, bool hide_new) const {
    asked.emplace_back(id, subnet, hide_new);
    return hide_new || hidden.contains({std::string(id), std::string(subnet)});
  }
};

// A row gets in only with an epoch above the stored one for the same node; an equal epoch is as
// stale as a lower one. Epochs are compared per node: B enters at 1 although A already stands at
// 6.
TEST(RegistryMerge, EpochRule) {
  struct Step {
    std::string node;
    std::uint64_t epoch;
    MergeOutcome want;
  };
  // The steps run in order on one registry, so each expected outcome depends on the rows before
  // it. A goes 5, 6, 7 and B stays at 1.
  const std::vector<Step> steps = {
      {"A", 5, MergeOutcome::Inserted}, {"A", 5, MergeOutcome::Stale},
      {"A", 4, MergeOutcome::Stale},    {"A", 6, MergeOutcome::Updated},
      {"B", 1, MergeOutcome::Inserted}, {"A", 7, MergeOutcome::Updated},
      {"B", 1, MergeOutcome::Stale},
  };
  SubnetRegistry reg;
  for (const auto& s : steps) {
    EXPECT_EQ(reg.upsert("ep", row(s.node, s.epoch)), s.want) << s.node << " " << s.epoch;
  }
  // A keeps the first position through its updates; one row per node.
  ASSERT_EQ(nodes_of(reg, "ep"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(reg.instances("ep")[0].epoch, 7u);
  EXPECT_EQ(reg.instances("ep")[1].epoch, 1u);
}

TEST(RegistryMerge, NewerRowReplacesWholeAndStaleKeepsStored) {
  SubnetRegistry reg;
  Instance first = row("A", 1);
  first.node_label = "laptop";
  first.shell_adapters = {"term"};
  ASSERT_EQ(reg.upsert("ep", first), MergeOutcome::Inserted);

  // Same epoch but a different status: the epoch alone decides, so differing content doesn't make
  // the row newer. Comparing with the whole first row shows that label and adapters survived too.
  Instance same_epoch = row("A", 1, Status::Offline);
  EXPECT_EQ(reg.upsert("ep", same_epoch), MergeOutcome::Stale);
  EXPECT_EQ(reg.instances("ep")[0], first);

  ASSERT_EQ(reg.upsert("ep", row("A", 2, Status::Dormant)), MergeOutcome::Updated);
  // The epoch 2 row has no label or adapters, and the values from epoch 1 must not be carried
  // over. An update replaces the row, it doesn't merge fields.
  EXPECT_EQ(reg.instances("ep")[0], row("A", 2, Status::Dormant));
  EXPECT_EQ(reg.instances("ep")[0].node_label, std::nullopt);
  EXPECT_TRUE(reg.instances("ep")[0].shell_adapters.empty());
}

// Labels follow the same rule as rows: "two" loses at epoch 3 (equal) and at 2 (lower), and only
// epoch 4 replaces "one".
TEST(RegistryMerge, NodeLabels) {
  SubnetRegistry reg;
  EXPECT_EQ(reg.upsert_node_label("A", "one", 3), MergeOutcome::Inserted);
  EXPECT_EQ(reg.upsert_node_label("A", "two", 3), MergeOutcome::Stale);
  EXPECT_EQ(reg.upsert_node_label("A", "two", 2), MergeOutcome::Stale);
  EXPECT_EQ(reg.upsert_node_label("A", "three", 4), MergeOutcome::Updated);
  // Inserted after "A" but expected before it, which shows that labels() is ordered by node and
  // not by arrival.
  EXPECT_EQ(reg.upsert_node_label("0", "zero", 1), MergeOutcome::Inserted);
  using L = std::pair<std::string, NodeLabel>;
  EXPECT_EQ(reg.labels(), (std::vector<L>{{"0", {"zero", 1}}, {"A", {"three", 4}}}));
}

TEST(RegistryUnique, CollisionsNameOtherNodesInListOrder) {
  SubnetRegistry reg;
  ASSERT_EQ(reg.upsert("ep", row("A", 1)), MergeOutcome::Inserted);

  // B's epoch 9 is far above A's 1 and still doesn't help: a collision depends on which nodes hold
  // the id, not on epochs.
  auto one = reg.upsert_unique("ep", row("B", 9));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), (IdCollision{"ep", {"A"}}));
  EXPECT_EQ(one.error().to_string(), "endpoint id 'ep' already exists in this subnet on node(s): A");
  // The refused row left no trace; A is still the only holder.
  EXPECT_EQ(nodes_of(reg, "ep"), std::vector<std::string>{"A"});

  ASSERT_EQ(reg.upsert("ep", row("C", 1)), MergeOutcome::Inserted);
  auto two = reg.upsert_unique("ep", row("B", 9));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().to_string(),
            "endpoint id 'ep' already exists in this subnet on node(s): A, C");

  // A's own row with C present still collides on C; alone it behaves as upsert.
  EXPECT_EQ(reg.upsert_unique("ep", row("A", 2)).error().nodes, std::vector<std::string>{"C"});
  // A fresh registry where no other node holds the id, so the epoch rule decides again: 1 is
  // inserted, a second 1 is stale, 2 updates.
  SubnetRegistry own;
  EXPECT_EQ(own.upsert_unique("x", row("A", 1)), MergeOutcome::Inserted);
  EXPECT_EQ(own.upsert_unique("x", row("A", 1)), MergeOutcome::Stale);
  EXPECT_EQ(own.upsert_unique("x", row("A", 2)), MergeOutcome::Updated);
}

// The result has two layers: an empty optional means the id was hidden, and a filled one holds
// either the merge outcome or the collision.
TEST(RegistryVisible, HiddenFirstThenUnique) {
  FakeVisibility vis;
  vis.hidden.insert({"secret", "home"});
  SubnetRegistry reg;
  ASSERT_EQ(reg.upsert("secret", row("B", 1)), MergeOutcome::Inserted);

  // Hidden: nothing stored, and no collision even though B holds the id.
  EXPECT_FALSE(reg.upsert_visible(vis, "home", false, "secret", row("A", 1)).has_value());
  EXPECT_EQ(nodes_of(reg, "secret"), std::vector<std::string>{"B"});
  // The subnet's hide-new setting reaches the store.
  EXPECT_FALSE(reg.upsert_visible(vis, "home", true, "open", row("A", 1)).has_value());
  EXPECT_TRUE(reg.instances("open").empty());

  auto stored = reg.upsert_visible(vis, "home", false, "open", row("A", 1));
  // Checks both layers, the optional and the expected inside it, before the double dereference
  // below reaches the outcome.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, MergeOutcome::Inserted);
  // "secret" is hidden in "home" only. Asked for "work" it passes the visibility check and then
  // runs into B's row, so the inner layer holds the error.
  auto collides = reg.upsert_visible(vis, "work", false, "secret", row("A", 1));
  ASSERT_TRUE(collides);
  ASSERT_FALSE(*collides);
  EXPECT_EQ(collides->error().nodes, std::vector<std::string>{"B"});

  using Q = std::tuple<std::string, std::string, bool>;
  // One question for each upsert_visible call, none for the plain upsert above, with the id first,
  // then the subnet, then the hide-new flag passed through unchanged.
  EXPECT_EQ(vis.asked, (std::vector<Q>{{"secret", "home", false},
                                       {"open", "home", true},
                                       {"open", "home", false},
                                       {"secret", "work", false}}));
}

TEST(RegistryEvict, CountsRowsDropsEmptyIdsKeepsLabels) {
  SubnetRegistry reg;
  reg.upsert("a", row("N1", 1));
  reg.upsert("a", row("N2", 1));
  reg.upsert("a", row("N3", 1));
  reg.upsert("b", row("N2", 1));
  reg.upsert("c", row("N1", 1));
  // A label for the very node that is evicted, to show that eviction touches rows and not the
  // label table.
  reg.upsert_node_label("N2", "gone", 1);

  std::vector<std::string> asked;
  // The predicate sees a node once per row, not once per node: ids in order, then rows in list
  // order. N1 and N2 are therefore each asked about twice.
  auto removed = reg.evict_rows_where([&](std::string_view node) {
    asked.emplace_back(node);
    return node == "N2";
  });
  // Counts rows, not nodes or ids: N2 had one row under "a" and one under "b".
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(asked, (std::vector<std::string>{"N1", "N2", "N3", "N2", "N1"}));
  // "b" lost its only row and its id went with it, while "a" keeps its other two rows in their old
  // order.
  EXPECT_EQ(reg.ids(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(nodes_of(reg, "a"), (std::vector<std::string>{"N1", "N3"}));
  EXPECT_TRUE(reg.instances("b").empty());
  EXPECT_EQ(reg.node_labels().size(), 1u);

  // Three rows are left by now: N1 and N3 under "a", N1 under "c". Repeating the call on the
  // emptied registry returns 0.
  EXPECT_EQ(reg.evict_rows_where([](std::string_view) { return true; }), 3u);
  EXPECT_TRUE(reg.ids().empty());
  EXPECT_EQ(reg.evict_rows_where([](std::string_view) { return true; }), 0u);
}

TEST(RegistryLive, SkipsOfflineAndPredicateAndPicksLabels) {
  SubnetRegistry reg;
  Instance own_label = row("N1", 1);
  own_label.node_label = "mine";
  own_label.resources = "gpu";
  reg.upsert("a", own_label);
  // Status belongs to the row, not the node: N2 is left out under "a" as Offline, yet listed under
  // "b" as Dormant.
  reg.upsert("a", row("N2", 1, Status::Offline));
  reg.upsert("a", row("N3", 1, Status::Suspended));
  reg.upsert("b", row("N2", 1, Status::Dormant));
  // This row is Active, so only the predicate can keep it out of the result.
  reg.upsert("skip", row("N1", 2));
  // N1 has a label in its row and another in the table, and the row's "mine" wins. N2's row has
  // none, so the table's "n2" is used. N3 has neither and gets no label.
  reg.upsert_node_label("N1", "table", 1);
  reg.upsert_node_label("N2", "n2", 1);

  // The predicate works on ids and returning true leaves an id out.
  auto got = reg.live_resources([](std::string_view id) { return id == "skip"; });
  const std::vector<LiveResource> want = {
      {"a", "N1", Status::Active, "gpu", "mine"},
      {"a", "N3", Status::Suspended, std::nullopt, std::nullopt},
      {"b", "N2", Status::Dormant, std::nullopt, "n2"},
  };
  EXPECT_EQ(got, want);
  for (const auto& r : got) SCOPED_TRACE(debug_string(r));
  EXPECT_TRUE(is_live(Status::Active) && is_live(Status::Dormant) && is_live(Status::Suspended));
  EXPECT_FALSE(is_live(Status::Offline));
}

TEST(RegistryJson, EmptyDocumentAndFullRoundTrip) {
  auto empty = read_registry("{}");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, SubnetRegistry());
  // Both keys are written even when their maps are empty, although reading accepts a document
  // without them.
  EXPECT_EQ(json::to_compact(empty->to_json()), R"({"by_id":{},"node_labels":{}})");

  SubnetRegistry reg;
  // Fills every optional field, so that each key appears in the text once; the other rows leave
  // them unset and show that unset fields are omitted.
  Instance full = row("N1", 3, Status::Dormant);
  full.resources = "r";
  full.last_active_ms = 1765000000000;
  full.shell_adapters = {"term", "files"};
  full.node_label = "lab";
  full.machine_id = "m";
  full.endpoint_type = "shell:term";
  // Added before "a" but written after it, since ids are sorted. Rows inside an id aren't: N1
  // stays ahead of N0, in order of arrival.
  reg.upsert("z", row("N2", 1));
  reg.upsert("a", full);
  reg.upsert("a", row("N0", 2, Status::Offline));
  reg.upsert_node_label("N1", "lab", 4);
  const std::string text = json::to_compact(reg.to_json());
  EXPECT_EQ(text,
            R"({"by_id":{"a":[{"node":"N1","status":"Dormant","epoch":3,"resources":"r",)"
            R"("last_active_ms":1765000000000,"shell_adapters":["term","files"],"node_label":"lab",)"
            R"("machine_id":"m","endpoint_type":"shell:term"},)"
            R"({"node":"N0","status":"Offline","epoch":2}],)"
            R"("z":[{"node":"N2","status":"Active","epoch":1}]},"node_labels":{"N1":{"label":"lab","epoch":4}}})");
  auto back = read_registry(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, reg);
}

TEST(RegistryJson, DocumentReadRules) {
  // Wraps row texts into a document with the single id "e"; several rows are passed as one
  // comma-separated string.
  auto doc = [](std::string rows) { return R"({"by_id":{"e":[)" + rows + "]}}"; };
  struct Case {
    std::string name, text;
    std::optional<std::string> error;  // none: readable
  };
  // One bad row fails the whole document instead of being dropped. Null counts as absent for
  // last_active_ms and resources, but shell_adapters must be a list if its key is there.
  const std::vector<Case> cases = {
      {"no keys", "{}", std::nullopt},
      {"only labels", R"({"node_labels":{"N":{"label":"l","epoch":1}}})", std::nullopt},
      {"empty list kept", R"({"by_id":{"e":[]}})", std::nullopt},
      {"unknown keys ignored", R"({"v":2,"by_id":{"e":[{"node":"N","status":"Active","epoch":1,"new":[1]}]}})",
       std::nullopt},
      {"null optionals", doc(R"({"node":"N","status":"Active","epoch":1,"last_active_ms":null,"resources":null})"),
       std::nullopt},
      {"no epoch", doc(R"({"node":"N","status":"Active"})"), "missing field `epoch`"},
      {"no node", doc(R"({"status":"Active","epoch":1})"), "missing field `node`"},
      {"lower-case status", doc(R"({"node":"N","status":"active","epoch":1})"),
       "unknown variant `active`, expected one of `Active`, `Dormant`, `Suspended`, `Offline`"},
      {"negative epoch", doc(R"({"node":"N","status":"Active","epoch":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {"repeated key", doc(R"({"node":"N","node":"M","status":"Active","epoch":1})"),
       "duplicate field `node`"},
      {"null list", doc(R"({"node":"N","status":"Active","epoch":1,"shell_adapters":null})"),
       "invalid type: null, expected a sequence"},
      {"one bad among good",
       doc(R"({"node":"N","status":"Active","epoch":1},{"node":"M","status":"Active"})"),
       "missing field `epoch`"},
      {"label without epoch", R"({"node_labels":{"N":{"label":"l"}}})", "missing field `epoch`"},
      {"by_id not a map", R"({"by_id":[]})", "invalid type: sequence, expected a map"},
      {"rows not a list", R"({"by_id":{"e":{}}})", "invalid type: map, expected a sequence"},
      {"not an object", "[]", "invalid type: sequence, expected struct SubnetRegistry"},
  };
  for (const auto& c : cases) {
    auto got = read_registry(c.text);
    if (!c.error) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, *c.error) << c.name;
    }
  }
  // Reading keeps an id whose list is empty, unlike eviction, which drops an id once its last row
  // is gone.
  auto kept = read_registry(R"({"by_id":{"e":[]}})");
  EXPECT_EQ(kept->ids(), std::vector<std::string>{"e"});
  auto nulls = read_registry(doc(R"({"node":"N","status":"Active","epoch":1,"last_active_ms":null,"shell_adapters":[]})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->instances("e")[0].last_active_ms, std::nullopt);
  // What was read as null or as an empty list is left out on writing, so the text can come back
  // shorter than it went in.
  EXPECT_EQ(json::to_compact(nulls->instances("e")[0].to_json()),
            R"({"node":"N","status":"Active","epoch":1})");
}

TEST(RegistryText, ShortFormAndDebugForms) {
  // The limit is eight characters, not bytes: the Japanese text keeps eight characters, which take
  // 24 bytes in UTF-8, and none is cut in half. Shorter input comes back unchanged.
  EXPECT_EQ(short_form("abcde"), "abcde");
  EXPECT_EQ(short_form("0123456789"), "01234567");
  EXPECT_EQ(short_form("日本語のテキストです"), "日本語のテキスト");
  EXPECT_EQ(short_form("ééééééééé"), "éééééééé");
  EXPECT_EQ(short_form(""), "");

  EXPECT_EQ(to_string(Status::Suspended), "Suspended");
  EXPECT_EQ(to_string(MergeOutcome::Updated), "Updated");
  // Strings are quoted and escaped, so a quote inside a label can't end it early.
  EXPECT_EQ(debug_string(NodeLabel{"a\"b", 3}), R"(NodeLabel { label: "a\"b", epoch: 3 })");
  Instance r = row("N", 2, Status::Offline);
  r.last_active_ms = 9;
  r.shell_adapters = {"t"};
  // Debug text names unset fields as None and wraps set ones in Some, where the JSON form simply
  // omits them.
  EXPECT_EQ(debug_string(r),
            R"(Instance { node: "N", status: Offline, epoch: 2, resources: None, )"
            R"(last_active_ms: Some(9), shell_adapters: ["t"], node_label: None, )"
            R"(machine_id: None, endpoint_type: None })");
  EXPECT_EQ(debug_string(IdCollision{"e", {"A", "B"}}), R"(IdCollision { id: "e", nodes: ["A", "B"] })");
  EXPECT_EQ(debug_string(LiveResource{"e", "N", Status::Active, "r", std::nullopt}),
            R"(LiveResource { id: "e", node: "N", status: Active, resources: Some("r"), label: None })");
  SubnetRegistry reg;
  reg.upsert("e", row("N", 1));
  reg.upsert_node_label("N", "l", 1);
  EXPECT_EQ(debug_string(reg),
            R"(SubnetRegistry { by_id: {"e": [Instance { node: "N", status: Active, epoch: 1, )"
            R"(resources: None, last_active_ms: None, shell_adapters: [], node_label: None, )"
            R"(machine_id: None, endpoint_type: None }]}, node_labels: {"N": NodeLabel { label: "l", epoch: 1 }} })");
}

}  // namespace
}  // namespace kiv::net
