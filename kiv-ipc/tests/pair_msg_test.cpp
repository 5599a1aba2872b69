/*
 * Pins the JSON forms of the pairing, endpoint input and restart records. Small tables go through
 * check_encodes, which compares the exact text and reads it back, and check_decodes, which
 * compares a record or looks for part of an error message. The golden table at the end is
 * stricter: it compares whole error messages, parses with repeated members refused, and checks
 * debug text where a row gives it. Changing a member's name, its order or its default therefore
 * fails here.
 */
#include "kiv/ipc/pair_msg.hpp"

#include <gtest/gtest.h>

#include "kiv/base/base64.hpp"
#include "payload_cases.hpp"

namespace kiv::ipc {
namespace {

TEST(PairPayloads, PairJoinRequest) {
  // An address that is not set leaves its member out altogether; it is not written as null. The
  // member order is part of the expected text.
  const EncodeCase<PairJoinReq> out[] = {
      {PairJoinReq{"home", "123456", std::nullopt}, R"({"subnet":"home","code":"123456"})"},
      {PairJoinReq{"home", "123456", payload(R"({"id":"ab","addrs":[]})")},
       R"({"subnet":"home","code":"123456","responder_addr":{"id":"ab","addrs":[]}})"},
  };
  check_encodes(out);
  // Reading is looser than writing: a missing address and an explicit null both give an empty
  // optional, though only the first form is ever written. The code has no default, so leaving it
  // out fails.
  const DecodeCase<PairJoinReq> in[] = {
      {R"({"subnet":"home","code":"1"})", PairJoinReq{"home", "1", std::nullopt}},
      {R"({"subnet":"home","code":"1","responder_addr":null})", PairJoinReq{"home", "1", std::nullopt}},
      // Any value decodes here; the broker converts it into an address afterwards.
      {R"({"subnet":"home","code":"1","responder_addr":5})", PairJoinReq{"home", "1", Json(5)}},
      {R"({"subnet":"home"})", std::nullopt, "missing field `code`"},
  };
  check_decodes(in);
}

TEST(PairPayloads, PairJoinReplyClassesAndPresence) {
  // The two rate-limited replies differ in whether a delay was passed, and without one the member
  // is left out. In the wrong-code case a delay of 5 is passed and must not appear in the text.
  // That case uses the delimiter x because its detail ends in a parenthesis followed by a quote,
  // which would close a plain raw string early.
  const EncodeCase<PairJoinReply> out[] = {
      {PairJoinReply::joined("joined subnet 'home'"), R"({"ok":true,"detail":"joined subnet 'home'"})"},
      {PairJoinReply::failed(JoinFailClass::RateLimited, "rate-limited — retry in 30s", 30),
       R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})"},
      {PairJoinReply::failed(JoinFailClass::RateLimited, "responder busy with another ceremony"),
       R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
      // A delay belongs to the rate-limited class only.
      {PairJoinReply::failed(JoinFailClass::WrongCode, "pairing confirmation failed (wrong code?)", 5),
       R"x({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})x"},
      {PairJoinReply::failed(JoinFailClass::SubnetClash, "this node holds another subnet named 'home'"),
       R"({"ok":false,"class":"subnet-clash","detail":"this node holds another subnet named 'home'"})"},
  };
  check_encodes(out);
  // Only ok is required; a missing detail reads as the empty string. The class is held as text, so
  // a name that JoinFailClass does not have still decodes and is kept as it came.
  const DecodeCase<PairJoinReply> in[] = {
      {R"({"ok":false})", PairJoinReply{false, std::nullopt, std::nullopt, ""}},
      {R"({"detail":"x"})", std::nullopt, "missing field `ok`"},
      {R"({"ok":false,"class":"from-the-future"})", PairJoinReply{false, "from-the-future", std::nullopt, ""}},
  };
  check_decodes(in);

  // Listed in the order of the enumerators' values, not by meaning: index 0 must be
  // "no-seed-holder" and index 6 "subnet-clash". Reordering the enum, or inserting a value before
  // the end, breaks this loop.
  const char* classes[] = {"no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet",
                           "clock-skew",     "other",      "subnet-clash"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(class_text(static_cast<JoinFailClass>(i)), classes[i]);
  // Debug text differs from the JSON: an absent delay is spelled out as none, where the JSON
  // leaves the member out.
  EXPECT_EQ(debug_text(PairJoinReply::failed(JoinFailClass::ClockSkew, "c")),
            R"(PairJoinReply { ok: false, class: Some("clock-skew"), retry_after_secs: none, detail: "c" })");
}

TEST(PairPayloads, EndpointInputAndRestart) {
  // Holds quotes, an entity and a final newline, so the comparison at the end shows that nothing
  // is unescaped or trimmed on the way.
  const std::string event = "<EVENT type=\"msg\" from=\"a\">hi &amp; bye</EVENT>\n";
  EndpointInputReq req{"north-b", base64::encode_b64(event)};
  // This round trip passes through the Json value only; the exact text of the record is pinned in
  // the golden table.
  auto back = EndpointInputReq::from_json(req.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->endpoint, "north-b");
  EXPECT_EQ(base64::decode_b64(back->data_b64), event);

  const EncodeCase<EndpointInjected> injected[] = {
      {EndpointInjected{"north-b", true}, R"({"endpoint":"north-b","delivered":true})"},
  };
  check_encodes(injected);
  // Unlike the restart record below, this one has no default for its flag: a reply that does not
  // say whether the input was delivered is refused.
  const DecodeCase<EndpointInjected> injected_in[] = {
      {R"({"endpoint":"x"})", std::nullopt, "missing field `delivered`"},
  };
  check_decodes(injected_in);

  const EncodeCase<BrainRestarted> restarted[] = {{BrainRestarted{false}, R"({"honored":false})"}};
  check_encodes(restarted);
  // An empty object reads as not honored, while null is refused, so the default applies to a
  // missing member and not to a missing record.
  const DecodeCase<BrainRestarted> restarted_in[] = {
      {R"({})", BrainRestarted{false}},
      {R"({"honored":true})", BrainRestarted{true}},
      {R"(null)", std::nullopt, "invalid type: null"},
  };
  check_decodes(restarted_in);
}

}  // namespace
}  // namespace kiv::ipc

namespace kiv::ipc {
namespace {

// The bytes, refusals and debug forms every pairing and restart record keeps.
TEST(PairPayloads, Golden) {
  // Each row checks a full and a sparse value both ways, then its refusals. Here
  // {"code":"1","code":"2"} is refused by the parser, whereas payload() in the tables above would
  // keep the last value, "2". PairJoinReply shows that a default covers absence only: a missing
  // detail reads as "", but "detail":null is refused. Its row is the only one that gives debug
  // texts; in the others they stay null and are skipped. A failed ASSERT leaves just its own row,
  // so later rows still run, and the row name is added to the failure output.
  check_golden({
      golden_row("PairJoinReq",
                 Golden<PairJoinReq>{PairJoinReq{"home", "123456", payload(R"({"id":"ab","addrs":["a"]})")},
                                     R"({"subnet":"home","code":"123456","responder_addr":{"id":"ab","addrs":["a"]}})",
                                     PairJoinReq{"", "", std::nullopt}, R"({"subnet":"","code":""})",
                                     {
                                         {R"({"code":"1"})", "missing field `subnet`"},
                                         {R"({"subnet":"home","code":1})", "invalid type: integer `1`, expected a string"},
                                         {R"({"subnet":"home","code":"1","code":"2"})", "duplicate field `code`"},
                                         {R"(null)", "invalid type: null, expected struct PairJoinReq"},
                                     }}),
      golden_row("PairJoinReply",
                 Golden<PairJoinReply>{
                     PairJoinReply::failed(JoinFailClass::RateLimited, "retry in 30s", 30),
                     R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"retry in 30s"})",
                     PairJoinReply{true, std::nullopt, std::nullopt, ""}, R"({"ok":true,"detail":""})",
                     {
                         {R"({"detail":"x"})", "missing field `ok`"},
                         {R"({"ok":false,"retry_after_secs":-1})", "invalid value: integer `-1`, expected u64"},
                         {R"({"ok":false,"detail":null})", "invalid type: null, expected a string"},
                         {R"({"ok":false,"ok":false})", "duplicate field `ok`"},
                     },
                     R"(PairJoinReply { ok: false, class: Some("rate-limited"), retry_after_secs: Some(30), )"
                     R"(detail: "retry in 30s" })",
                     R"(PairJoinReply { ok: true, class: none, retry_after_secs: none, detail: "" })"}),
      golden_row("EndpointInputReq",
                 Golden<EndpointInputReq>{EndpointInputReq{"north-b", "aGk="}, R"({"endpoint":"north-b","data_b64":"aGk="})",
                                          EndpointInputReq{"", ""}, R"({"endpoint":"","data_b64":""})",
                                          {
                                              {R"({"endpoint":"e"})", "missing field `data_b64`"},
                                              {R"({"endpoint":[],"data_b64":""})",
                                               "invalid type: sequence, expected a string"},
                                              {R"({"endpoint":"e","endpoint":"e","data_b64":""})",
                                               "duplicate field `endpoint`"},
                                          }}),
      golden_row("EndpointInjected",
                 Golden<EndpointInjected>{EndpointInjected{"north-b", true}, R"({"endpoint":"north-b","delivered":true})",
                                          EndpointInjected{"", false}, R"({"endpoint":"","delivered":false})",
                                          {
                                              {R"({"endpoint":"e"})", "missing field `delivered`"},
                                              {R"({"endpoint":"e","delivered":"true"})",
                                               "invalid type: string \"true\", expected a boolean"},
                                              {R"({"endpoint":"e","delivered":true,"delivered":true})",
                                               "duplicate field `delivered`"},
                                          }}),
      golden_row("BrainRestarted",
                 Golden<BrainRestarted>{BrainRestarted{true}, R"({"honored":true})", BrainRestarted{false},
                                        R"({"honored":false})",
                                        {
                                            {R"({"honored":null})", "invalid type: null, expected a boolean"},
                                            {R"({"honored":true,"honored":true})", "duplicate field `honored`"},
                                            {R"([])", "invalid type: sequence, expected struct BrainRestarted"},
                                        }}),
  });
}

}  // namespace
}  // namespace kiv::ipc
