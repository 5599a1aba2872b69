// The exact bytes the registry records write and the exact texts their
// refusals give: snapshot files and peers depend on both.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kiv/base/json.hpp"
#include "kiv/net/attach.hpp"
#include "kiv/net/registry.hpp"

namespace kiv::net {
namespace {

// Both views point at string literals, so they stay valid for as long as the tests run.
struct Case {
  std::string_view text;
  std::string_view expected;  // the error text, or "ok"
};

// Parses `text` strictly (a repeated key refuses) and reads it as T.
template <class T>
std::string read_outcome(std::string_view text) {
  auto value = json::parse(text, json::Duplicates::refuse);
  // A text can fail at two stages, and whichever fails first supplies the message: the parser for
  // broken JSON or a repeated key, then the decoder for a wrong shape, type or value.
  if (!value) return value.error().message;
  auto record = json::decode<T>(*value);
  return record ? std::string("ok") : record.error().message;
}

// T is named by the caller and picks the record to decode. The input text is printed on a
// mismatch, since the rows have no names.
template <class T>
void expect_outcomes(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_outcome<T>(c.text), c.expected) << c.text;
}

// Writes `value` compactly, and checks that the bytes read back to it.
template <class T>
std::string written(const T& value) {
  std::string text = json::to_compact(value.to_json());
  auto again = json::parse(text);
  EXPECT_TRUE(again.has_value()) << text;
  // The nested checks avoid reading a failed result, so a bad round trip is reported as a test
  // failure and the remaining checks still run.
  if (again) {
    auto back = T::from_json(*again);
    EXPECT_TRUE(back.has_value()) << text;
    if (back) {
      EXPECT_EQ(*back, value) << text;
    }
  }
  // Handing the text back lets the caller compare the exact bytes, which the round trip alone
  // would not pin: a change of member order would still read back equal.
  return text;
}

// Gives each member that an Instance writes a value other than its default, so a member missing
// from the output or read back wrongly shows up.
Instance full_instance() {
  Instance row;
  row.node = "ab12";
  row.status = Status::Dormant;
  row.epoch = 7;
  row.resources = "4 cpu";
  row.last_active_ms = 1700;
  row.shell_adapters = {"bash", "zsh"};
  row.node_label = "lab";
  row.machine_id = "m1";
  row.endpoint_type = "agent";
  return row;
}

TEST(RecordGolden, InstanceWritesItsMembersInOrderAndLeavesOutWhatIsAbsent) {
  EXPECT_EQ(written(full_instance()),
            R"({"node":"ab12","status":"Dormant","epoch":7,"resources":"4 cpu","last_active_ms":1700,)"
            R"("shell_adapters":["bash","zsh"],"node_label":"lab","machine_id":"m1","endpoint_type":"agent"})");
  // With just the node set, status and epoch are still written with their defaults, Active and 0.
  // The other members disappear, including the empty adapter list, and are not written as null or
  // [].
  Instance sparse;
  sparse.node = "ab12";
  EXPECT_EQ(written(sparse), R"({"node":"ab12","status":"Active","epoch":0})");
  // Covers the four states, and ties the JSON spelling to to_string, so that the two cannot drift
  // apart.
  for (auto status : {Status::Active, Status::Dormant, Status::Suspended, Status::Offline}) {
    sparse.status = status;
    EXPECT_EQ(json::to_compact(sparse.to_json()),
              R"({"node":"ab12","status":")" + std::string(to_string(status)) + R"(","epoch":0})");
  }
}

TEST(RecordGolden, InstanceReading) {
  // Keys may come in any order and unknown ones are ignored. For the optional texts and
  // last_active_ms a null counts as absent, but shell_adapters refuses null and may just be left
  // out. The row with node 1 has three faults, a wrong type, no status and a negative epoch, and
  // the one reported is node's. An epoch of -1 is an invalid value while 1.5 is an invalid type.
  // An array is refused even when it lists the three required values in order.
  expect_outcomes<Instance>({
      {R"({"node":"a","status":"Offline","epoch":1})", "ok"},
      {R"({"epoch":1,"status":"Active","node":"a"})", "ok"},
      {R"({"node":"a","status":"Active","epoch":1,"resources":null,"last_active_ms":null,"node_label":null,)"
       R"("machine_id":null,"endpoint_type":null,"unknown":[1]})",
       "ok"},
      {R"({"status":"Active","epoch":1})", "missing field `node`"},
      {R"({"node":"a","epoch":1})", "missing field `status`"},
      {R"({"node":"a","status":"Active"})", "missing field `epoch`"},
      {R"({"node":1,"epoch":-1})", "invalid type: integer `1`, expected a string"},
      {R"({"node":"a","status":"active","epoch":1})",
       "unknown variant `active`, expected one of `Active`, `Dormant`, `Suspended`, `Offline`"},
      {R"({"node":"a","status":0,"epoch":1})", "invalid type: integer `0`, expected a string"},
      {R"({"node":"a","status":"Active","epoch":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"node":"a","status":"Active","epoch":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"node":"a","status":"Active","epoch":"1"})", R"(invalid type: string "1", expected u64)"},
      {R"({"node":"a","status":"Active","epoch":1,"resources":2})", "invalid type: integer `2`, expected a string"},
      {R"({"node":"a","status":"Active","epoch":1,"last_active_ms":-5})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"node":"a","status":"Active","epoch":1,"shell_adapters":null})",
       "invalid type: null, expected a sequence"},
      {R"({"node":"a","status":"Active","epoch":1,"shell_adapters":["x",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"node":"a","status":"Active","epoch":1,"node_label":true})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"node":"a","status":"Active","epoch":1,"machine_id":{}})", "invalid type: map, expected a string"},
      {R"({"node":"a","status":"Active","epoch":1,"endpoint_type":[]})",
       "invalid type: sequence, expected a string"},
      {R"(["a","Active",1])", "invalid type: sequence, expected struct Instance"},
      {R"("a")", R"(invalid type: string "a", expected struct Instance)"},
      {R"(null)", "invalid type: null, expected struct Instance"},
      {R"({"node":"a","node":"b","status":"Active","epoch":1})", "duplicate field `node`"},
  });
}

TEST(RecordGolden, NodeLabel) {
  EXPECT_EQ(written(NodeLabel{"kitchen", 3}), R"({"label":"kitchen","epoch":3})");
  // Unlike the optional members of an Instance, both members here are written even when they are
  // empty or zero.
  EXPECT_EQ(written(NodeLabel{}), R"({"label":"","epoch":0})");
  // Both members are required, and a null label is refused, not taken as absent. The large epoch
  // is 2^64, one more than a u64 can hold; the parser turns it into a floating point number, which
  // is why the message speaks of a type and not of a range.
  expect_outcomes<NodeLabel>({
      {R"({"epoch":3,"label":"x","more":1})", "ok"},
      {R"({"epoch":3})", "missing field `label`"},
      {R"({"label":"x"})", "missing field `epoch`"},
      {R"({"label":null,"epoch":3})", "invalid type: null, expected a string"},
      {R"({"label":"x","epoch":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"(["x",3])", "invalid type: sequence, expected struct NodeLabel"},
      {R"({"label":"x","epoch":3,"epoch":4})", "duplicate field `epoch`"},
  });
}

TEST(RecordGolden, SubnetRegistry) {
  SubnetRegistry reg;
  EXPECT_EQ(written(reg), R"({"by_id":{},"node_labels":{}})");
  Instance sparse;
  sparse.node = "cd";
  // The keys are added in reverse, e2 before e1 and n2 before n1, so that sorted output cannot
  // come from insertion order. Entry e1 gets two rows with different nodes, and both are kept.
  reg.upsert("e2", full_instance());
  reg.upsert("e1", sparse);
  reg.upsert("e1", full_instance());
  reg.upsert_node_label("n2", "two", 2);
  reg.upsert_node_label("n1", "one", 1);
  // Ids and label keys come out sorted, but the rows under e1 stay in the order they were added:
  // "cd" stands before "ab12". Sorting the rows would change these bytes.
  EXPECT_EQ(written(reg),
            R"({"by_id":{"e1":[{"node":"cd","status":"Active","epoch":0},)"
            R"({"node":"ab12","status":"Dormant","epoch":7,"resources":"4 cpu","last_active_ms":1700,)"
            R"("shell_adapters":["bash","zsh"],"node_label":"lab","machine_id":"m1","endpoint_type":"agent"}],)"
            R"("e2":[{"node":"ab12","status":"Dormant","epoch":7,"resources":"4 cpu","last_active_ms":1700,)"
            R"("shell_adapters":["bash","zsh"],"node_label":"lab","machine_id":"m1","endpoint_type":"agent"}]},)"
            R"("node_labels":{"n1":{"label":"one","epoch":1},"n2":{"label":"two","epoch":2}}})");

  // Both maps may be missing, so {} is a valid registry, but a null in place of by_id is refused.
  // Faults deep inside give the message of the inner record, with no path to the entry: an empty
  // row reports the missing `node`. When both maps are wrong, the error from by_id is the one
  // given. A repeated key is refused inside a nested map as well.
  expect_outcomes<SubnetRegistry>({
      {R"({})", "ok"},
      {R"({"node_labels":{},"by_id":{"e":[]},"x":1})", "ok"},
      {R"({"by_id":null})", "invalid type: null, expected a map"},
      {R"({"by_id":[]})", "invalid type: sequence, expected a map"},
      {R"({"by_id":{"e":{}}})", "invalid type: map, expected a sequence"},
      {R"({"by_id":{"e":[{}]}})", "missing field `node`"},
      {R"({"by_id":{"e":[]},"node_labels":{"n":{"label":"x"}}})", "missing field `epoch`"},
      {R"({"node_labels":1})", "invalid type: integer `1`, expected a map"},
      {R"({"by_id":{"e":[1]},"node_labels":1})", "invalid type: integer `1`, expected struct Instance"},
      {R"([])", "invalid type: sequence, expected struct SubnetRegistry"},
      {R"({"by_id":{"e":[],"e":[]}})", "duplicate field `e`"},
  });
  // A read keeps the map's entries whatever order the file gave them in.
  auto read = read_registry(R"({"node_labels":{"n2":{"label":"two","epoch":2},"n1":{"label":"one","epoch":1}}})");
  ASSERT_TRUE(read.has_value());
  // The input had n2 first and no by_id. Writing it again sorts the labels and adds the empty map,
  // so the output need not match the text that was read.
  EXPECT_EQ(json::to_compact(read->to_json()),
            R"({"by_id":{},"node_labels":{"n1":{"label":"one","epoch":1},"n2":{"label":"two","epoch":2}}})");
}

TEST(RecordGolden, EnumerationTexts) {
  // Pairs each intent with its text, so that the loop below can check both directions from one
  // table.
  struct IntentCase {
    AttachIntent intent;
    std::string_view text;
  };
  for (const auto& c : {IntentCase{AttachIntent::Viewer, "viewer"}, IntentCase{AttachIntent::Control, "control"},
                        IntentCase{AttachIntent::Take, "take"}}) {
    // Four conversions must agree on the same word: to text, to JSON, from text and from JSON. A
    // new intent needs a row here and a place in the list of the error text further down.
    EXPECT_EQ(to_string(c.intent), c.text);
    EXPECT_EQ(json::encode(c.intent), json::Json(std::string(c.text)));
    EXPECT_EQ(attach_intent_from_text(c.text), c.intent);
    EXPECT_EQ(json::decode<AttachIntent>(json::Json(std::string(c.text))), c.intent);
  }
  // Matching is case-sensitive in both readers. The plain one answers with an empty optional,
  // while the JSON one gives a message that lists the accepted words.
  EXPECT_EQ(attach_intent_from_text("Viewer"), std::nullopt);
  EXPECT_EQ(json::decode<AttachIntent>(json::Json("Take")).error().message,
            "unknown variant `Take`, expected one of `viewer`, `control`, `take`");
  EXPECT_EQ(json::decode<AttachIntent>(json::Json(1)).error().message,
            "invalid type: integer `1`, expected a string");

  // These names are capitalised, unlike the intents. They are checked in one direction, from value
  // to text.
  EXPECT_EQ(to_string(MergeOutcome::Inserted), "Inserted");
  EXPECT_EQ(to_string(MergeOutcome::Updated), "Updated");
  EXPECT_EQ(to_string(MergeOutcome::Stale), "Stale");
}

}  // namespace
}  // namespace kiv::net
