#include "kiv/ipc/attach_msg.hpp"

#include <gtest/gtest.h>

#include "payload_cases.hpp"

namespace kiv::ipc {
namespace {

TEST(AttachPayloads, SubscribeReqIntentDefaultsToControlAndByIsLeftOut) {
  const EncodeCase<SubscribeReq> out[] = {
      {SubscribeReq{3, 0, AttachIntent::Viewer, "node-A"},
       R"({"session_id":3,"from_seq":0,"intent":"viewer","by":"node-A"})"},
      {SubscribeReq{3, FROM_LIVE, AttachIntent::Control, std::nullopt},
       R"({"session_id":3,"from_seq":18446744073709551615,"intent":"control"})"},
      {SubscribeReq{3, 5, AttachIntent::Take, "b"}, R"({"session_id":3,"from_seq":5,"intent":"take","by":"b"})"},
  };
  check_encodes(out);
  const DecodeCase<SubscribeReq> in[] = {
      {R"({"session_id":3,"from_seq":0})", SubscribeReq{3, 0, AttachIntent::Control, std::nullopt}},
      {R"({"session_id":3,"from_seq":0,"by":null})", SubscribeReq{3, 0, AttachIntent::Control, std::nullopt}},
      {R"({"session_id":3,"from_seq":0,"intent":null})", std::nullopt, "invalid type: null"},
      {R"({"session_id":3,"from_seq":0,"intent":"Viewer"})", std::nullopt, "unknown variant `Viewer`"},
      {R"({"session_id":3})", std::nullopt, "missing field `from_seq`"},
      {R"({"session_id":3,"from_seq":18446744073709551616})", std::nullopt, ""},
  };
  check_decodes(in);
}

TEST(AttachPayloads, SubscribedReplyFlattensTheOutcome) {
  const EncodeCase<SubscribedReply> out[] = {
      {SubscribedReply{7, Controller{}}, R"({"session_id":7,"role":"controller"})"},
      {SubscribedReply{7, Viewer{}}, R"({"session_id":7,"role":"viewer"})"},
      {SubscribedReply{7, BusyControlled{"node-A"}}, R"({"session_id":7,"role":"busy_controlled","by":"node-A"})"},
      {SubscribedReply{7, TookControl{}}, R"({"session_id":7,"role":"took_control"})"},
  };
  check_encodes(out);
  const DecodeCase<SubscribedReply> in[] = {
      {R"({"session_id":7,"role":"viewer","by":"ignored","later":1})", SubscribedReply{7, Viewer{}}},
      {R"({"role":"busy_controlled","by":"viewer cap reached","session_id":2})",
       SubscribedReply{2, BusyControlled{std::string(VIEWER_CAP_REACHED)}}},
      {R"({"session_id":7})", std::nullopt, "missing field `role`"},
      {R"({"session_id":7,"role":"busy_controlled"})", std::nullopt, "missing field `by`"},
      {R"({"session_id":7,"role":"Controller"})", std::nullopt, "unknown variant `Controller`"},
      {R"({"session_id":7,"role":null})", std::nullopt, "invalid type: null"},
      {R"({"role":"viewer"})", std::nullopt, "missing field `session_id`"},
      {R"([7,"viewer"])", std::nullopt, "invalid type"},
  };
  check_decodes(in);

  EXPECT_EQ(debug_text(SubscribeOutcome{BusyControlled{"node-A"}}), R"(BusyControlled { by: "node-A" })");
  EXPECT_EQ(debug_text(SubscribeOutcome{TookControl{}}), "TookControl");
}

TEST(AttachPayloads, InputAckIsAlwaysWrittenAndDefaultsToTrue) {
  const EncodeCase<InputReq> out[] = {
      {InputReq{7, "aGVsbG8=", 42, false}, R"({"session_id":7,"data_b64":"aGVsbG8=","op_id":42,"ack":false})"},
      {InputReq{7, "aGVsbG8=", 42, true}, R"({"session_id":7,"data_b64":"aGVsbG8=","op_id":42,"ack":true})"},
      {InputReq{1, "eA==", std::nullopt, true}, R"({"session_id":1,"data_b64":"eA==","ack":true})"},
  };
  check_encodes(out);
  const DecodeCase<InputReq> in[] = {
      {R"({"session_id":7,"data_b64":"aGVsbG8=","op_id":99})", InputReq{7, "aGVsbG8=", 99, true}},
      {R"({"session_id":1,"data_b64":"eA=="})", InputReq{1, "eA==", std::nullopt, true}},
      {R"({"session_id":1,"data_b64":"eA==","op_id":null})", InputReq{1, "eA==", std::nullopt, true}},
      {R"({"session_id":1,"data_b64":"eA==","ack":null})", std::nullopt, "invalid type: null"},
      {R"({"session_id":1})", std::nullopt, "missing field `data_b64`"},
      {R"({"session_id":1,"data_b64":"eA==","op_id":-2})", std::nullopt, "u64"},
  };
  check_decodes(in);
}

TEST(AttachPayloads, EventsTable) {
  const EncodeCase<AppliedEvent> applied[] = {
      {AppliedEvent{1, 2, true}, R"({"session_id":1,"op_id":2,"applied_now":true})"},
      {AppliedEvent{1, 2, false}, R"({"session_id":1,"op_id":2,"applied_now":false})"},
  };
  check_encodes(applied);
  const DecodeCase<AppliedEvent> applied_in[] = {
      {R"({"session_id":1,"op_id":2})", AppliedEvent{1, 2, false}},
      {R"({"session_id":1})", std::nullopt, "missing field `op_id`"},
  };
  check_decodes(applied_in);

  const EncodeCase<OutputEvent> output[] = {{OutputEvent{7, 0, ""}, R"({"session_id":7,"seq":0,"data_b64":""})"}};
  check_encodes(output);
  const DecodeCase<OutputEvent> output_in[] = {
      {R"({"session_id":7,"data_b64":""})", std::nullopt, "missing field `seq`"},
  };
  check_decodes(output_in);

  const EncodeCase<DisplacedEvent> displaced[] = {{DisplacedEvent{7, "node-B"}, R"({"session_id":7,"by":"node-B"})"}};
  check_encodes(displaced);
  const EncodeCase<UnsubscribeReq> unsubscribe[] = {{UnsubscribeReq{7}, R"({"session_id":7})"}};
  check_encodes(unsubscribe);
  const DecodeCase<ViewerEvictedEvent> evicted_in[] = {
      {R"({"session_id":9,"reason_added_later":"overflow"})", ViewerEvictedEvent{9}},
      {R"({})", std::nullopt, "missing field `session_id`"},
  };
  check_decodes(evicted_in);
}

}  // namespace
}  // namespace kiv::ipc
