/*
 * Checks both ends of a rest event sent to another node as ndjson lines over a broker stream:
 * `send_rest_event` on the asking side and `serve_rest_request` on the answering side. The first
 * test queues everything the broker will push before the call, then reads back the requests the
 * client wrote, so the test body needs no second thread. The second test applies its cases in
 * table order to perches in one temporary home, so the state one case leaves is what the next one
 * meets.
 */
#include "kiv/lifecycle/resthost.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kiv/base/base64.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/rest_fixture.hpp"
#include "kiv/testing/scripted_broker.hpp"

namespace kiv::lifecycle {
namespace {

using namespace std::chrono_literals;
using brain::BrainClient;
using kiv::testing::ScriptedBroker;
using Reply = net::RestRecord::Reply;

const std::string kReplyEdge = net::encode_line(net::RestRecord{Reply{"edge", "dormant->active"}});
const std::string kRequest = net::encode_line(net::RestRecord{net::RestRecord::Request{"agent-a", "wake", "n:wakefwd:1"}});

// Chunks are cut on raw bytes and each is base64-encoded by itself, so a record may be split at
// any byte.
ipc::Envelope data(std::uint64_t stream, std::uint64_t seq, std::string_view bytes) {
  return ipc::envelope_of(ipc::NetStreamData{stream, seq, base64::encode_b64(bytes)});
}
ipc::Envelope eof(std::uint64_t stream, std::uint64_t next) { return ipc::envelope_of(ipc::NetStreamEof{stream, next, {}}); }

// Flattens an error or any reply alternative into one string, so that a table row needs a single
// expected value. A reply that is none of the three named types comes out as "no reply".
std::string outcome_text(const std::expected<RestReply, platform::IoError>& got) {
  if (!got) return fmt::format("error {}: {}", platform::to_string(got.error().kind), got.error().message);
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RestReply::Edge>) return "edge " + v.detail;
        if constexpr (std::is_same_v<T, RestReply::NoEdge>) return "no_edge";
        if constexpr (std::is_same_v<T, RestReply::OtherOutcome>) return "other " + v.detail;
        return "no reply";
      },
      got->value);
}

TEST(SendRestEvent, ReadsItsStreamUntilAnOutcome) {
  kiv::testing::TempDir runtime{"kiv-rt"};
  kiv::testing::ScopedEnv env;
  // Set before the first broker and client exist, so both see the same temporary runtime folder.
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  struct Case {
    const char* name;
    std::vector<ipc::Envelope> pushed;  // after "net-stream-opened" for stream 5
    std::string want;
  };
  const std::string other_reply = net::encode_line(net::RestRecord{Reply{"fail", "not visible"}});
  const std::string no_edge = net::encode_line(net::RestRecord{Reply{"no_edge", ""}});
  // The split reply is cut after 9 bytes, so neither chunk parses alone and the reader has to join
  // them. A request line and a line that is not JSON are passed over until an outcome turns up.
  // Stream 9 belongs to someone else: neither its end nor its complete reply may count, and only
  // the end of stream 5 gives "no reply".
  const Case cases[] = {
      {"split reply", {data(5, 0, kReplyEdge.substr(0, 9)), data(5, 1, kReplyEdge.substr(9))}, "edge dormant->active"},
      {"request and reply in one chunk", {data(5, 0, kRequest + no_edge)}, "no_edge"},
      {"another outcome", {data(5, 0, "not json\n" + other_reply)}, "other not visible"},
      {"end of stream", {eof(9, 0), data(9, 0, kReplyEdge), eof(5, 0)}, "no reply"},
      {"broker error", {ipc::Envelope::make("error", *json::parse(R"({"message":"peer gone"})"))},
       "error other error: peer gone"},
      {"time-out", {}, "error timed out: brain IPC read deadline elapsed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A name of its own for each case, ending in 01 for the first, keeps a case away from the
    // socket of the one before.
    const std::string name = fmt::format("kiv-daemon-broker-00000000000000{:02x}.sock", ++n);
    ScriptedBroker broker(name);
    auto client = BrainClient::connect(name, 0);
    ASSERT_TRUE(client) << client.error().message;
    broker.accept_client();
    // Stream 5 is the number the later requests must carry; 3 and 77 match the values passed to
    // the call.
    broker.push(ipc::envelope_of(ipc::NetStreamOpened{5, 3, 77, true}));
    for (const auto& e : c.pushed) broker.push(e);
    // The 300ms is used up by the time-out case, which gets nothing after the opening; the others
    // end on what was pushed.
    EXPECT_EQ(outcome_text(send_rest_event(*client, 3, "agent-a", "wake", "n:wakefwd:1", 77, 300ms)), c.want)
        << c.name;
    // Checked for every case, so a call that ends in an error or a time-out must also have sent
    // open, send and subscribe, in this order.
    EXPECT_EQ(broker.next_request(), ipc::envelope_of(ipc::NetStreamOpenReq{3, 77})) << c.name;
    EXPECT_EQ(broker.next_request(),
              ipc::envelope_of(ipc::NetStreamSendReq{5, base64::encode_b64(kRequest), std::nullopt, true}))
        << c.name;
    EXPECT_EQ(broker.next_request(), ipc::envelope_of(ipc::NetStreamSubscribeReq{5, 0})) << c.name;
  }
}

TEST(ServeRestRequest, AppliesOnlyWakeAndSuspendForAdmittedPeersOfVisibleEndpoints) {
  kiv::testing::TempHome home;
  testing::make_perch("agent-a");
  testing::make_perch("agent-h");
  VisibilitySnapshot visibility = testing::visibility_of({"home"});
  // This override makes agent-h invisible to a peer that is admitted for agent-a.
  visibility.visibility.set_visibility_override("agent-h", "home", true);
  const std::vector<std::string> home_peer{"home"};
  const std::vector<std::string> work_peer{"work"};
  testing::CascadeLog cascade;

  struct Case {
    const char* name;
    std::string endpoint, event;
    const std::vector<std::string>* peer;
    Reply want;
  };
  // Hidden, not admitted, absent and malformed ids all get the same wording, so the answer does
  // not tell a peer which of them applied. The last three rows depend on their order: the wake
  // finds agent-a active and gives no edge, the suspend moves it, and only then does a second wake
  // have an edge to report.
  const Case cases[] = {
      {"unknown event", "agent-a", "rest", &home_peer, {"fail", "unknown rest event 'rest'"}},
      {"hidden endpoint", "agent-h", "suspend", &home_peer, {"fail", "no hosted endpoint 'agent-h' on this node"}},
      {"peer not admitted", "agent-a", "suspend", &work_peer, {"fail", "no hosted endpoint 'agent-a' on this node"}},
      {"no such endpoint", "agent-z", "wake", &home_peer, {"fail", "no hosted endpoint 'agent-z' on this node"}},
      {"not an endpoint id", "../agent-a", "wake", &home_peer, {"fail", "no hosted endpoint '../agent-a' on this node"}},
      {"already active", "agent-a", "wake", &home_peer, {"no_edge", ""}},
      {"suspend", "agent-a", "suspend", &home_peer, {"edge", "active->suspended"}},
      {"wake", "agent-a", "wake", &home_peer, {"edge", "suspended->active"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serve_rest_request({c.endpoint, c.event, "op"}, *c.peer, visibility, std::nullopt, cascade.effects()),
              c.want)
        << c.name;
  }
  // The refused suspend wrote no state at all to the hidden endpoint.
  EXPECT_EQ(testing::stored_rest_state(store::perch_dir("agent-h")), std::nullopt);
  // One close for the suspend edge and one relaunch for the wake edge; refusals and the wake
  // without an edge ran no cascade.
  EXPECT_EQ(cascade.calls, (std::vector<std::string>{"agent-a:close", "agent-a:relaunch"}));
}

}  // namespace
}  // namespace kiv::lifecycle
