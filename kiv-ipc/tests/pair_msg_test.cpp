#include "kiv/ipc/pair_msg.hpp"

#include <gtest/gtest.h>

#include "kiv/base/base64.hpp"
#include "payload_cases.hpp"

namespace kiv::ipc {
namespace {

TEST(PairPayloads, PairJoinRequest) {
  const EncodeCase<PairJoinReq> out[] = {
      {PairJoinReq{"home", "123456", std::nullopt}, R"({"subnet":"home","code":"123456"})"},
      {PairJoinReq{"home", "123456", payload(R"({"id":"ab","addrs":[]})")},
       R"({"subnet":"home","code":"123456","responder_addr":{"id":"ab","addrs":[]}})"},
  };
  check_encodes(out);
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
  const EncodeCase<PairJoinReply> out[] = {
      {PairJoinReply::joined("joined subnet 'home'"), R"({"ok":true,"detail":"joined subnet 'home'"})"},
      {PairJoinReply::failed(JoinFailClass::RateLimited, "rate-limited — retry in 30s", 30),
       R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})"},
      {PairJoinReply::failed(JoinFailClass::RateLimited, "responder busy with another ceremony"),
       R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
      // A delay belongs to the rate-limited class only.
      {PairJoinReply::failed(JoinFailClass::WrongCode, "pairing confirmation failed (wrong code?)", 5),
       R"x({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})x"},
  };
  check_encodes(out);
  const DecodeCase<PairJoinReply> in[] = {
      {R"({"ok":false})", PairJoinReply{false, std::nullopt, std::nullopt, ""}},
      {R"({"detail":"x"})", std::nullopt, "missing field `ok`"},
      {R"({"ok":false,"class":"from-the-future"})", PairJoinReply{false, "from-the-future", std::nullopt, ""}},
  };
  check_decodes(in);

  const char* classes[] = {"no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(class_text(static_cast<JoinFailClass>(i)), classes[i]);
  EXPECT_EQ(debug_text(PairJoinReply::failed(JoinFailClass::ClockSkew, "c")),
            R"(PairJoinReply { ok: false, class: Some("clock-skew"), retry_after_secs: none, detail: "c" })");
}

TEST(PairPayloads, EndpointInputAndRestart) {
  const std::string event = "<EVENT type=\"msg\" from=\"a\">hi &amp; bye</EVENT>\n";
  EndpointInputReq req{"north-b", base64::encode_b64(event)};
  auto back = EndpointInputReq::from_json(req.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->endpoint, "north-b");
  EXPECT_EQ(base64::decode_b64(back->data_b64), event);

  const EncodeCase<EndpointInjected> injected[] = {
      {EndpointInjected{"north-b", true}, R"({"endpoint":"north-b","delivered":true})"},
  };
  check_encodes(injected);
  const DecodeCase<EndpointInjected> injected_in[] = {
      {R"({"endpoint":"x"})", std::nullopt, "missing field `delivered`"},
  };
  check_decodes(injected_in);

  const EncodeCase<BrainRestarted> restarted[] = {{BrainRestarted{false}, R"({"honored":false})"}};
  check_encodes(restarted);
  const DecodeCase<BrainRestarted> restarted_in[] = {
      {R"({})", BrainRestarted{false}},
      {R"({"honored":true})", BrainRestarted{true}},
      {R"(null)", std::nullopt, "invalid type: null"},
  };
  check_decodes(restarted_in);
}

}  // namespace
}  // namespace kiv::ipc
