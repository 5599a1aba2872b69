// Restamping of relayed messages: only a user-backed origin node may hand a
// local agent a "user-msg"; from anyone else it arrives as a "msg".
#include "kiv/trust/wan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/proto/event.hpp"

namespace kiv::trust {
namespace {

using Row = std::pair<const char*, std::optional<std::string>>;  // (node, endpoint type)

std::vector<net::Instance> rows_of(const std::vector<Row>& rows) {
  std::vector<net::Instance> out;
  for (const auto& [node, type] : rows) {
    net::Instance row;
    row.node = node;
    // The type is passed on as an optional, so a row without a type stays distinct from one whose
    // type is some other text.
    row.endpoint_type = type;
    out.push_back(std::move(row));
  }
  return out;
}

TEST(WanRestamp, OnlyAGatewayRowOfTheOriginNodeMakesItUserBacked) {
  struct Case {
    std::vector<Row> rows;
    bool backed;
  };
  // Node and type must match in one and the same row: node-1 as "live_agent" beside node-2 as
  // "gateway" is not backed, while a gateway row of node-1 counts in second place too.
  const std::vector<Case> cases = {
      {{{"node-1", "gateway"}}, true},
      {{{"node-1", "live_agent"}}, false},
      {{{"node-1", "ready_agent"}}, false},
      {{{"node-1", std::nullopt}}, false},
      {{{"node-1", "Gateway"}}, false},  // exact text
      {{{"node-2", "gateway"}}, false},
      {{{"node-1", "live_agent"}, {"node-2", "gateway"}}, false},
      {{{"node-2", "live_agent"}, {"node-1", "gateway"}}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    const auto rows = rows_of(c.rows);
    std::string shown;
    // Spells out the rows to tell a failing case from the others, for example "node-1:gateway ",
    // with "-" for a missing type.
    for (const auto& row : rows) shown += row.node + ":" + row.endpoint_type.value_or("-") + " ";
    EXPECT_EQ(origin_user_backed(rows, "node-1"), c.backed) << shown;
  }
}

// The handler passes the snapshots of every subnet as they are loaded.
TEST(WanRestamp, AGatewayRowInAnySubnetSnapshotCounts) {
  std::map<std::string, net::SubnetRegistry, std::less<>> snapshots;
  EXPECT_FALSE(origin_user_backed(snapshots, "node-1"));
  snapshots["home"].upsert("agent", rows_of({{"node-1", "live_agent"}}).front());
  snapshots["work"].upsert("relay", rows_of({{"node-2", "gateway"}}).front());
  // node-1 is known in home and work has a gateway, but that gateway is node-2's; facts from
  // different rows must not be joined across snapshots.
  EXPECT_FALSE(origin_user_backed(snapshots, "node-1"));
  EXPECT_TRUE(origin_user_backed(snapshots, "node-2"));
  // node-1 keeps its "live_agent" row in home, and the gateway row in work is enough despite it.
  snapshots["work"].upsert("gw", rows_of({{"node-1", "gateway"}}).front());
  EXPECT_TRUE(origin_user_backed(snapshots, "node-1"));
}

TEST(WanRestamp, AUserMsgFromAnUnbackedOriginBecomesAMsgWithTheSameSenderAndBody) {
  // The line break and the characters &, < and > show that the body survives being parsed and
  // rendered again, neither left escaped nor escaped twice.
  const std::string body = "line one\nfish & chips <now>";
  const std::string user_msg = proto::user_msg_event("relay-gw", body);

  const std::string restamped = restamp_user_msg(user_msg, false);
  const auto event = proto::parse_event(restamped);
  ASSERT_TRUE(event) << restamped;
  EXPECT_EQ(event->type, "msg");
  EXPECT_EQ(proto::event_from(*event), "relay-gw");
  EXPECT_EQ(event->body, body);
  // Comparing the full text with a directly rendered msg shows that nothing else of the old
  // envelope is left.
  EXPECT_EQ(restamped, proto::render_msg_event("relay-gw", body));

  struct Case {
    const char* what;
    std::string text;
    bool backed;
    std::string expected;
  };
  const std::string msg = proto::render_msg_event("agent-a", "hi");
  const std::string extra = R"(<EVENT type="user-msg" from="x" ts="5">hi</EVENT>)";
  // The body reads as "hi & bye" once parsed, so the expected text is rendered from that and not
  // from the escaped form.
  const std::string no_from = R"(<EVENT type="user-msg">hi &amp; bye</EVENT>)";
  // Only a user-msg from an unbacked origin is rendered anew, as in the last two cases; the first
  // three must come back unchanged, including text that is no event at all.
  const Case cases[] = {
      {"backed: byte for byte", user_msg, true, user_msg},
      {"a msg stays", msg, false, msg},
      {"no envelope stays", "hello", false, "hello"},
      {"other attributes dropped", extra, false, proto::render_msg_event("x", "hi")},
      {"a missing sender is empty", no_from, false, proto::render_msg_event("", "hi & bye")},
  };
  for (const auto& c : cases) EXPECT_EQ(restamp_user_msg(c.text, c.backed), c.expected) << c.what;
}

}  // namespace
}  // namespace kiv::trust
