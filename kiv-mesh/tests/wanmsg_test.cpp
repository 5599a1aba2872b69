// The gates of what peers send, without a network: WAN lines judged by the
// proven peer and delivered into a real temporary home's inboxes, the
// serving probe's answer, and the access check of pushed files.
#include "kiv/mesh/wanmsg.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/log.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/mesh/probe.hpp"
#include "kiv/mesh/xfer.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/net/registry.hpp"
#include "kiv/proto/event.hpp"
#include "kiv/store/access.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::mesh {
namespace {

// The gates are called as plain functions on hand-built RoutedStream values, so a test picks the
// peer, the admission and the chunk borders itself. For WAN lines the factory takes the first line
// and may return no handler, on_data gets the later bytes and on_end tells a clean end from a
// broken one. What passed is read from the spool files of a temporary home, what did not from the
// captured log. The probe and push checks work the same way on subnet, attachment and access
// files, which the tests rewrite between calls.
const std::string kPeerA(64, 'a');
const std::string kNodeC(64, 'c');
// A fixed clock in milliseconds, so the edge of the reply window can be hit exactly.
constexpr std::uint64_t kNow = 5'000'000;

// The default `from` is a name no gate knows; a test that passes with it shows the field is not
// needed.
std::string wan_line(std::string_view target, std::string_view body, std::string_view from = "someone") {
  return net::encode_line(WanLine{std::string(target), std::string(from), std::string(body), "w1"});
}

// What came into an endpoint's spool: (sender, body) in order.
std::vector<std::pair<std::string, std::string>> inbox(std::string_view endpoint) {
  std::vector<std::pair<std::string, std::string>> out;
  // Peeking removes nothing, so within one test the list keeps growing and later checks see
  // earlier messages as well.
  auto peeked = store::peek_spool(store::perch_dir(endpoint));
  EXPECT_TRUE(peeked) << endpoint;
  if (peeked) {
    for (auto& m : *peeked) out.emplace_back(m.from_id, m.body);
  }
  return out;
}

class WanMsgTest : public ::testing::Test {
 protected:
  WanMsgTest() {
    // This node's own id. It depends on the temporary home being in place, which holds because
    // `home` is declared before the other members.
    own = proto::public_key_hex(store::load_node_identity()->public_key());
    for (const char* id : {"agent-e", "agent-f"}) {
      // An endpoint counts as known here through its info file; "nobody" has none and is reported
      // as UnknownEndpoint.
      kiv::testing::write_file(store::info_path(id),
                               fmt::format(R"({{"id":"{}","started":"epoch-ms:0","pid":1,"session_id":"s","state":"agent"}})", id));
    }
    // agent-e takes unsolicited messages only from C; agent-f has no entry.
    store::AccessStore access;
    access.whitelist_node("agent-e", kNodeC);
    EXPECT_TRUE(store::save_access_at(access, options.access.access));
  }

  // A stream from `peer` whose bytes are `first` and then each of `later`.
  void stream(const std::string& peer, const std::string& first, const std::vector<std::string>& later = {},
              bool clean_end = true) {
    // Cuts the first line at its newline, as the router does; text without one is taken whole.
    RoutedStream routed{7, 1, peer, {"home"}, false, StreamFamily::WanMsg, first.substr(0, first.find('\n'))};
    auto handler = wan_msg_handler(options)(routed, StreamReply({}, 7));
    // No handler means the first line was refused, so there is nothing to pass later bytes or an
    // end to.
    if (!handler) return;
    for (const auto& bytes : later) handler->on_data(bytes);
    handler->on_end(clean_end ? std::nullopt : std::optional<std::string>("reset"));
  }

  std::vector<std::string> logged(std::string_view prefix) {
    (void)log::flush();
    // Holds every match since the fixture was built, in log order. Tests therefore compare running
    // totals, not just new lines.
    std::vector<std::string> out;
    for (auto& l : capture.lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  kiv::testing::TempHome home;
  WanOptions options = [] {
    auto o = WanOptions::of_home();
    // Replaces the real clock, so only the times given to record_outbound decide what is still a
    // reply.
    o.now_ms = [] { return kNow; };
    return o;
  }();
  std::string own;
  log::LogCapture capture;
};

TEST_F(WanMsgTest, EachLineIsJudgedByTheProvenPeerNeverByItsFrom) {
  // A is not listed for agent-e: refused, also when the line names this
  // node itself (which would pass every entry) or C (which is listed).
  stream(kPeerA, wan_line("agent-e", "one"),
         {wan_line("agent-e", "two", own), wan_line("agent-e", "three", kNodeC), wan_line("agent-f", "open")});
  EXPECT_EQ(inbox("agent-e"), (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(inbox("agent-f"), (std::vector<std::pair<std::string, std::string>>{{kPeerA, "open"}}));
  const std::string denied = fmt::format("{}:{}:agent-e", kWanMsgDeniedTag, kPeerA);
  // One denial each for "one", "two" and "three". "open" follows them on the same stream and is
  // delivered, so a denial does not end the stream.
  EXPECT_EQ(logged("WAN_MSG"), std::vector<std::string>(3, denied));

  // Once agent-e wrote to A within the window, A's next line is a reply;
  // one that agent-f wrote makes nothing a reply for agent-e.
  trust::record_outbound(options.access, "agent-f", kPeerA, kNow);
  stream(kPeerA, wan_line("agent-e", "four"));
  EXPECT_TRUE(inbox("agent-e").empty());
  // The age is exactly kReplyWindowMs, which still counts as within the window.
  trust::record_outbound(options.access, "agent-e", kPeerA, kNow - trust::kReplyWindowMs);
  // Delivered as a reply to A, and stored under A's id although the line names this node.
  stream(kPeerA, wan_line("agent-e", "five", own));
  // The listed node, and this node on its loopback connection, pass too.
  stream(kNodeC, wan_line("agent-e", "six"));
  stream(own, wan_line("agent-e", "seven"));
  EXPECT_EQ(inbox("agent-e"), (std::vector<std::pair<std::string, std::string>>{
                                  {kPeerA, "five"}, {kNodeC, "six"}, {own, "seven"}}));
  // The three from before and one for "four".
  EXPECT_EQ(logged("WAN_MSG").size(), 4u);
}

TEST_F(WanMsgTest, AUserMessageStaysOneOnlyFromANodeWithAGatewayRow) {
  // Holds an ampersand and a newline, so an envelope rewritten without proper escaping would not
  // parse back to this text at the end of the test.
  const std::string body = "a & b\nc";
  const std::string user_msg = proto::user_msg_event("relay-gw", body);
  const std::string as_msg = proto::render_msg_event("relay-gw", body);
  // Writes a registry file for one subnet with a single row, replacing what an earlier call wrote
  // for that subnet.
  auto snapshot = [&](std::string_view subnet, std::string_view node, std::optional<std::string> type) {
    net::SubnetRegistry registry;
    net::Instance row;
    row.node = std::string(node);
    row.endpoint_type = std::move(type);
    (void)registry.upsert("ep-1", row);
    kiv::testing::write_file(options.registry_snapshots / fmt::format("{}.json", subnet),
                             json::to_compact(registry.to_json()));
  };
  struct Case {
    std::string what;
    std::function<void()> rows;
    std::string sent;
    std::string delivered;
  };
  // A user message keeps its form only if the sending node itself has a row of type "gateway".
  // Another node's gateway or the sender's agent row turns it into a plain msg with the same
  // sender name and body. The row may be in any subnet's file: the stream is admitted to "home",
  // yet a row in "work" is enough. Text that is no user message passes unchanged.
  const std::vector<Case> cases = {
      {"no rows", [] {}, user_msg, as_msg},
      {"C's gateway row", [&] { snapshot("home", kNodeC, "gateway"); }, user_msg, as_msg},
      {"A's live agent row", [&] { snapshot("home", kPeerA, "live_agent"); }, user_msg, as_msg},
      {"A's gateway row in another subnet", [&] { snapshot("work", kPeerA, "gateway"); }, user_msg, user_msg},
      {"a msg envelope", [] {}, proto::render_msg_event("agent-a", "hi"), proto::render_msg_event("agent-a", "hi")},
      {"no envelope", [] {}, "hello", "hello"},
  };
  for (const auto& c : cases) {
    // Clears the rows of the previous case, which would otherwise still vouch for A.
    std::filesystem::remove_all(options.registry_snapshots);
    c.rows();
    const auto before = inbox("agent-f").size();
    stream(kPeerA, wan_line("agent-f", c.sent));
    const auto got = inbox("agent-f");
    // Exactly one new message: a downgraded one is still delivered, and not in both forms.
    ASSERT_EQ(got.size(), before + 1) << c.what;
    EXPECT_EQ(got.back(), std::make_pair(kPeerA, c.delivered)) << c.what;
  }
  const auto parsed = proto::parse_event(as_msg);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->body, body);
}

TEST_F(WanMsgTest, ABadLineEndsTheStreamAndTheLinesBeforeItStand) {
  struct Case {
    std::string bad;
    std::string reason;
    // False where the bad text has no newline: an appended line would run into it and change the
    // case.
    bool more = true;  // a good line follows in the same chunk
  };
  const std::vector<Case> cases = {
      {"not json\n", "a WAN line that is no WAN record: "},
      {R"({"target":"agent-f","op_id":"w"})" "\n", "a WAN line that is no WAN record: missing field `body`"},
      {R"({"target":"agent-f","body":"x","op_id":7})" "\n", "a WAN line that is no WAN record: "},
      {wan_line("../agent-f", "x"), R"(a WAN line whose target "../agent-f" is no endpoint id: )"},
      {wan_line("", "x"), R"(a WAN line whose target "" is no endpoint id: )"},
      {wan_line("agent-f@n1", "x"), R"(a WAN line whose target "agent-f@n1" is no endpoint id: )"},
      {std::string(70 * 1024, 'x') + "\n", "a WAN line longer than 65536 bytes"},
      {std::string(70 * 1024, 'x'), "a WAN line longer than 65536 bytes", false},
      {R"({"target":"agent-f","body":"cut","op_id":"w"})", "the stream ended inside a WAN line", false},
  };
  const std::string refused = fmt::format("{}:{}: ", kStreamRefusedTag, kPeerA);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A different body each round, so the last message in the inbox shows whether this round's
    // good line arrived and nothing after it did.
    const std::string before = fmt::format("before {}", i);
    // The bad line in the middle of a chunk: what follows it is not read.
    stream(kPeerA, wan_line("agent-f", before),
           {c.bad.substr(0, 5), c.bad.substr(5) + (c.more ? wan_line("agent-f", "after") : "")});
    const auto got = inbox("agent-f");
    ASSERT_FALSE(got.empty()) << c.reason;
    EXPECT_EQ(got.back().second, before) << c.reason;
    const auto lines = logged(refused);
    // One refusal per stream, counted from the start of the test: 1 after the first case, 9 after
    // the last.
    ASSERT_EQ(lines.size(), i + 1) << c.reason;
    EXPECT_TRUE(lines.back().starts_with(refused + c.reason)) << lines.back();
  }
  // Only the "before" lines are there; no "after" and no part of a bad line was delivered.
  EXPECT_EQ(inbox("agent-f").size(), cases.size());

  // As the first line: no handler, nothing delivered.
  stream(kPeerA, wan_line("no such/endpoint", "x"));
  // One more refusal, although the factory returned no handler that could have logged it later.
  EXPECT_EQ(logged(refused).size(), cases.size() + 1);
  // A peer that goes away inside a line said nothing more: no line.
  stream(kPeerA, wan_line("agent-f", "last"), {R"({"target":"agent-f")"}, false);
  EXPECT_EQ(logged(refused).size(), cases.size() + 1);
  EXPECT_EQ(inbox("agent-f").back().second, "last");
}

TEST_F(WanMsgTest, ALineForNoEndpointHereIsLoggedAndTheStreamGoesOn) {
  // Three outcomes on one stream: an unknown target, a body of blanks only, and a good line that
  // still arrives after both.
  stream(kPeerA, wan_line("nobody", "lost"), {wan_line("agent-f", "   "), wan_line("agent-f", "kept")});
  EXPECT_EQ(logged("WAN_MSG_UNDELIVERED"),
            (std::vector<std::string>{fmt::format("WAN_MSG_UNDELIVERED:{}:nobody: UnknownEndpoint", kPeerA),
                                      fmt::format("WAN_MSG_UNDELIVERED:{}:agent-f: EmptyBody", kPeerA)}));
  EXPECT_EQ(inbox("agent-f"), (std::vector<std::pair<std::string, std::string>>{{kPeerA, "kept"}}));
  // A peer must not be able to create folders here by naming endpoints that do not exist.
  EXPECT_FALSE(std::filesystem::exists(store::perch_dir("nobody")));
}

// ---- the serving probe ----------------------------------------------------------------------

TEST(ServeProbe, TrueOnlyForAServedSubnetThePeerWasAdmittedTo) {
  kiv::testing::TempHome home;
  const auto files = trust::ServeFiles::of_home();
  store::SubnetStore subnets;
  for (const char* name : {"home", "work", "lab"}) {
    subnets.subnets.push_back({name, std::string(40, '1'), 1, std::nullopt, std::nullopt, "0", false});
  }
  ASSERT_TRUE(store::save_subnets_at(subnets, files.subnets));
  store::AttachmentStore attachment;
  // "lab" stays in the subnet store and is only detached, which separates "held" from "served".
  store::set_detached(attachment, "lab", true);
  ASSERT_TRUE(store::save_attachment_to(attachment, files.attachment));

  auto probe = [&](std::string_view subnet, std::vector<std::string> admitted) {
    RoutedStream stream{1, 1, kPeerA, std::move(admitted), false, StreamFamily::ServeProbe,
                        fmt::format(R"({{"kind":"request","serve_probe":"{}"}})", subnet)};
    auto answer = answer_probe(files, stream);
    // The streamed error() is evaluated only when the check fails, so it is not called on a good
    // answer.
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->serving : false;
  };
  struct Case {
    std::string subnet;
    std::vector<std::string> admitted;
    bool serving;
  };
  // Both conditions are needed. "never" is in the peer's admission but not in this node's store,
  // so admission alone gives false. "Home" differs from "home" only in case and matches nothing.
  const std::vector<Case> cases = {
      {"home", {"home"}, true},
      {"home", {"home", "work"}, true},
      {"work", {"home"}, false},           // held and served, the peer is an outsider
      {"lab", {"home", "lab"}, false},     // detached
      {"never", {"never"}, false},         // never joined
      {"Home", {"home"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(probe(c.subnet, c.admitted), c.serving) << c.subnet;

  // Pins the exact bytes on the wire, including key order and the closing newline.
  EXPECT_EQ(net::encode_line(ServeProbeReply{std::string(kProbeReplyKind), true}),
            "{\"kind\":\"reply\",\"serving\":true}\n");
  // A number, a null and a repeated key. The repeated key must be an error, or two readers could
  // disagree on which subnet was asked about.
  for (const char* bad : {R"({"kind":"request","serve_probe":5})", R"({"kind":"request","serve_probe":null})",
                          R"({"kind":"request","serve_probe":"home","serve_probe":"work"})"}) {
    RoutedStream stream{1, 1, kPeerA, {"home"}, false, StreamFamily::ServeProbe, bad};
    auto answer = answer_probe(files, stream);
    ASSERT_FALSE(answer) << bad;
    EXPECT_TRUE(answer.error().starts_with("a serving probe that is no probe: ")) << answer.error();
  }
}

// ---- pushed files ---------------------------------------------------------------------------

TEST(PushAccess, TheGateOfEndpointXferRulesOnThePushingPeer) {
  kiv::testing::TempHome home;
  const auto files = trust::AccessFiles::of_home();
  const auto own = proto::public_key_hex(store::load_node_identity()->public_key());
  // Built once and used for the whole test; the results below change with the files, so it reads
  // them on every call.
  const auto check = push_access_check(files, [] { return kNow; });
  auto may = [&](const std::string& peer) {
    return check(RoutedStream{1, 1, peer, {"home"}, false, StreamFamily::Xfer, ""}, "a.txt");
  };
  const std::optional<std::string> refused(kPushRefusedByAccess);

  EXPECT_EQ(may(kPeerA), std::nullopt);  // no entry: open
  store::AccessStore access;
  // Pushes are judged under the endpoint name "xfer". As soon as it has an entry, nodes outside
  // the list are refused.
  access.whitelist_node("xfer", kNodeC);
  ASSERT_TRUE(store::save_access_at(access, files.access));
  EXPECT_EQ(may(kPeerA), refused);
  EXPECT_EQ(may(kNodeC), std::nullopt);
  // This node's own id passes without being listed.
  EXPECT_EQ(may(own), std::nullopt);
  // A reply: "xfer" wrote to A within the window (another endpoint's write
  // does not count).
  trust::record_outbound(files, "agent-e", kPeerA, kNow);
  // agent-e's message to A opens no way for pushes; only one sent by "xfer" does.
  EXPECT_EQ(may(kPeerA), refused);
  trust::record_outbound(files, "xfer", kPeerA, kNow - 1000);
  EXPECT_EQ(may(kPeerA), std::nullopt);
  // A damaged list fails closed.
  kiv::testing::write_file(files.access, "{ torn");
  // C was on the list a moment ago. An unreadable list is treated as admitting no other node, not
  // as having no entry, which would be open.
  EXPECT_EQ(may(kNodeC), refused);
  // The own id still passes, so that check does not depend on the list being readable.
  EXPECT_EQ(may(own), std::nullopt);
}

}  // namespace
}  // namespace kiv::mesh
