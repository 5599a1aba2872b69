/*
 * Pins the JSON form of the attach records in both directions: which members are written, which
 * may be absent, and how a bad text is refused. Tables of cases go to check_encodes and
 * check_decodes, one record type per table, and check_golden takes one row for each record with
 * exact texts and full refusal messages. The cases share no state, so a new one can be added to a
 * table on its own. A change that breaks an expectation here changes what a peer sees on the wire.
 */
#include "kiv/ipc/attach_msg.hpp"

#include <gtest/gtest.h>

#include "payload_cases.hpp"

namespace kiv::ipc {
namespace {

// The two optional members behave differently. A missing intent becomes Control, and intent is
// written even when it is Control; by has no default, so it is left out when it is empty.
TEST(AttachPayloads, SubscribeReqIntentDefaultsToControlAndByIsLeftOut) {
  // FROM_LIVE travels as an ordinary number, 18446744073709551615, the largest value a u64 can
  // hold. A reader that passes numbers through a double would lose it.
  const EncodeCase<SubscribeReq> out[] = {
      {SubscribeReq{3, 0, AttachIntent::Viewer, "node-A"},
       R"({"session_id":3,"from_seq":0,"intent":"viewer","by":"node-A"})"},
      {SubscribeReq{3, FROM_LIVE, AttachIntent::Control, std::nullopt},
       R"({"session_id":3,"from_seq":18446744073709551615,"intent":"control"})"},
      {SubscribeReq{3, 5, AttachIntent::Take, "b"}, R"({"session_id":3,"from_seq":5,"intent":"take","by":"b"})"},
  };
  check_encodes(out);
  // For by, null means the same as absent, but for intent null is an error although absence is
  // allowed. Variant names match by exact case, so Viewer is refused where viewer is taken.
  // from_seq has no default, and 18446744073709551616, one above the u64 range, must fail rather
  // than wrap round to 0.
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

// The outcome has no object of its own: its variant name becomes role and its fields stand beside
// session_id. A field added to an outcome must therefore not be called session_id or role.
TEST(AttachPayloads, SubscribedReplyFlattensTheOutcome) {
  // Only BusyControlled carries data, so only its row has a by member. The other outcomes are told
  // apart by role alone.
  const EncodeCase<SubscribedReply> out[] = {
      {SubscribedReply{7, Controller{}}, R"({"session_id":7,"role":"controller"})"},
      {SubscribedReply{7, Viewer{}}, R"({"session_id":7,"role":"viewer"})"},
      {SubscribedReply{7, BusyControlled{"node-A"}}, R"({"session_id":7,"role":"busy_controlled","by":"node-A"})"},
      {SubscribedReply{7, TookControl{}}, R"({"session_id":7,"role":"took_control"})"},
  };
  check_encodes(out);
  // The role decides which members matter: by is required for busy_controlled and passed over for
  // viewer, as is the unknown member later. Role may come before session_id, so the decoder cannot
  // depend on member order. The second row shows that by does not have to be a node name, since it
  // can also hold the VIEWER_CAP_REACHED text. An array is refused even when its values are in
  // field order.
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

  // The debug form uses the C++ spelling of the alternative, not the wire spelling
  // busy_controlled, and does not mention SubscribeOutcome around it.
  EXPECT_EQ(debug_text(SubscribeOutcome{BusyControlled{"node-A"}}), R"(BusyControlled { by: "node-A" })");
  // An outcome without fields prints as its bare name, with no braces.
  EXPECT_EQ(debug_text(SubscribeOutcome{TookControl{}}), "TookControl");
}

// Absence of ack means true, yet true is still written out, so a peer never has to know the
// default to read an encoded request.
TEST(AttachPayloads, InputAckIsAlwaysWrittenAndDefaultsToTrue) {
  // An empty op_id leaves its member out altogether instead of writing null, while ack appears in
  // each row whatever its value.
  const EncodeCase<InputReq> out[] = {
      {InputReq{7, "aGVsbG8=", 42, false}, R"({"session_id":7,"data_b64":"aGVsbG8=","op_id":42,"ack":false})"},
      {InputReq{7, "aGVsbG8=", 42, true}, R"({"session_id":7,"data_b64":"aGVsbG8=","op_id":42,"ack":true})"},
      {InputReq{1, "eA==", std::nullopt, true}, R"({"session_id":1,"data_b64":"eA==","ack":true})"},
  };
  check_encodes(out);
  // A null op_id reads as none, but a null ack is an error, because only op_id is optional in the
  // record; ack merely has a default. A negative op_id is refused and not converted to a large
  // unsigned number.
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

// Covers the small records in one test, with encode and decode tables only where a record has
// something particular to show. The Golden test gives the refusals for the ones that have just an
// encode row here.
TEST(AttachPayloads, EventsTable) {
  // applied_now is written for false too, although false is what a reader assumes when the member
  // is missing.
  const EncodeCase<AppliedEvent> applied[] = {
      {AppliedEvent{1, 2, true}, R"({"session_id":1,"op_id":2,"applied_now":true})"},
      {AppliedEvent{1, 2, false}, R"({"session_id":1,"op_id":2,"applied_now":false})"},
  };
  check_encodes(applied);
  // The default is false, the opposite of ack in InputReq: an event that does not say the
  // operation was applied now must not be read as if it did. op_id is required here, unlike in
  // InputReq.
  const DecodeCase<AppliedEvent> applied_in[] = {
      {R"({"session_id":1,"op_id":2})", AppliedEvent{1, 2, false}},
      {R"({"session_id":1})", std::nullopt, "missing field `op_id`"},
  };
  check_decodes(applied_in);

  // Zero and empty text are real values, so both members are still written. Leaving out seq 0
  // would make the first output unreadable, as the next table shows that seq is required.
  const EncodeCase<OutputEvent> output[] = {{OutputEvent{7, 0, ""}, R"({"session_id":7,"seq":0,"data_b64":""})"}};
  check_encodes(output);
  // A missing seq must be refused and not taken as 0, which is itself a valid sequence number.
  const DecodeCase<OutputEvent> output_in[] = {
      {R"({"session_id":7,"data_b64":""})", std::nullopt, "missing field `seq`"},
  };
  check_decodes(output_in);

  // by is a plain required string here, not the optional one of SubscribeReq, so it is expected in
  // each event.
  const EncodeCase<DisplacedEvent> displaced[] = {{DisplacedEvent{7, "node-B"}, R"({"session_id":7,"by":"node-B"})"}};
  check_encodes(displaced);
  const EncodeCase<UnsubscribeReq> unsubscribe[] = {{UnsubscribeReq{7}, R"({"session_id":7})"}};
  check_encodes(unsubscribe);
  // Unknown members are passed over, so a newer sender can add one without breaking this reader.
  // The record still needs its session_id, and an empty object fails.
  const DecodeCase<ViewerEvictedEvent> evicted_in[] = {
      {R"({"session_id":9,"reason_added_later":"overflow"})", ViewerEvictedEvent{9}},
      {R"({})", std::nullopt, "missing field `session_id`"},
  };
  check_decodes(evicted_in);
}

}  // namespace
}  // namespace kiv::ipc

namespace kiv::ipc {
namespace {

// The bytes and refusals every attach record keeps.
TEST(AttachPayloads, Golden) {
  // Each row holds a filled value with its text, a second value made of zeros, empty strings or
  // defaults with its text, and then bad texts with the messages they give. Peers and logs may see
  // these messages, so the list of variants and its order are part of the expectation. A repeated
  // known field is refused even when both values agree, as with role given as viewer twice.
  // Numbers are not coerced: the string "9" and the floating point 1.0 both fail as a u64, and the
  // integer 1 fails as a boolean.
  check_golden({
      golden_row("SubscribeReq",
                 Golden<SubscribeReq>{
                     SubscribeReq{7, FROM_LIVE, AttachIntent::Take, "node-A"},
                     R"({"session_id":7,"from_seq":18446744073709551615,"intent":"take","by":"node-A"})",
                     SubscribeReq{0, 0, AttachIntent::Control, std::nullopt},
                     R"({"session_id":0,"from_seq":0,"intent":"control"})",
                     {
                         {R"({"from_seq":0})", "missing field `session_id`"},
                         {R"({"session_id":1})", "missing field `from_seq`"},
                         {R"({"session_id":1,"from_seq":0,"intent":"Take"})",
                          "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
                         {R"({"session_id":1,"from_seq":0,"intent":null})", "invalid type: null, expected a string"},
                         {R"({"session_id":1,"from_seq":0,"by":1})", "invalid type: integer `1`, expected a string"},
                         {R"({"session_id":1,"from_seq":0,"from_seq":1})", "duplicate field `from_seq`"},
                     }}),
      golden_row("SubscribedReply",
                 Golden<SubscribedReply>{
                     SubscribedReply{7, BusyControlled{"node-A"}},
                     R"({"session_id":7,"role":"busy_controlled","by":"node-A"})", SubscribedReply{0, Controller{}},
                     R"({"session_id":0,"role":"controller"})",
                     {
                         {R"({"role":"viewer"})", "missing field `session_id`"},
                         {R"({"session_id":1})", "missing field `role`"},
                         {R"({"session_id":1,"role":"busy_controlled"})", "missing field `by`"},
                         {R"({"session_id":1,"role":"boss"})",
                          "unknown variant `boss`, expected one of `controller`, `viewer`, `busy_controlled`, "
                          "`took_control`"},
                         {R"({"session_id":1,"role":"viewer","role":"viewer"})", "duplicate field `role`"},
                     }}),
      golden_row("UnsubscribeReq", Golden<UnsubscribeReq>{UnsubscribeReq{9}, R"({"session_id":9})", UnsubscribeReq{0},
                                                          R"({"session_id":0})",
                                                          {
                                                              {R"({})", "missing field `session_id`"},
                                                              {R"({"session_id":"9"})",
                                                               "invalid type: string \"9\", expected u64"},
                                                              {R"({"session_id":9,"session_id":9})",
                                                               "duplicate field `session_id`"},
                                                              {R"([9])",
                                                               "invalid type: sequence, expected struct UnsubscribeReq"},
                                                          }}),
      golden_row("InputReq",
                 Golden<InputReq>{InputReq{7, "aGk=", 3, false},
                                  R"({"session_id":7,"data_b64":"aGk=","op_id":3,"ack":false})",
                                  InputReq{0, "", std::nullopt, true}, R"({"session_id":0,"data_b64":"","ack":true})",
                                  {
                                      {R"({"session_id":7})", "missing field `data_b64`"},
                                      {R"({"session_id":7,"data_b64":"","ack":1})",
                                       "invalid type: integer `1`, expected a boolean"},
                                      {R"({"session_id":7,"data_b64":"","op_id":-3})",
                                       "invalid value: integer `-3`, expected u64"},
                                      {R"({"session_id":7,"data_b64":"","ack":true,"ack":true})",
                                       "duplicate field `ack`"},
                                  }}),
      golden_row("AppliedEvent",
                 Golden<AppliedEvent>{AppliedEvent{7, 3, true}, R"({"session_id":7,"op_id":3,"applied_now":true})",
                                      AppliedEvent{0, 0, false}, R"({"session_id":0,"op_id":0,"applied_now":false})",
                                      {
                                          {R"({"session_id":7})", "missing field `op_id`"},
                                          {R"({"session_id":7,"op_id":3,"applied_now":null})",
                                           "invalid type: null, expected a boolean"},
                                          {R"({"session_id":7,"op_id":3,"op_id":3})", "duplicate field `op_id`"},
                                      }}),
      golden_row("OutputEvent",
                 Golden<OutputEvent>{OutputEvent{7, 42, "aGk="}, R"({"session_id":7,"seq":42,"data_b64":"aGk="})",
                                     OutputEvent{0, 0, ""}, R"({"session_id":0,"seq":0,"data_b64":""})",
                                     {
                                         {R"({"session_id":7,"seq":1})", "missing field `data_b64`"},
                                         {R"({"session_id":7,"seq":1.0,"data_b64":""})",
                                          "invalid type: floating point `1.0`, expected u64"},
                                         {R"({"session_id":7,"seq":1,"seq":1,"data_b64":""})",
                                          "duplicate field `seq`"},
                                     }}),
      golden_row("DisplacedEvent",
                 Golden<DisplacedEvent>{DisplacedEvent{7, "node-B"}, R"({"session_id":7,"by":"node-B"})",
                                        DisplacedEvent{0, ""}, R"({"session_id":0,"by":""})",
                                        {
                                            {R"({"session_id":7})", "missing field `by`"},
                                            {R"({"session_id":7,"by":false})",
                                             "invalid type: boolean `false`, expected a string"},
                                            {R"({"session_id":7,"by":"a","by":"b"})", "duplicate field `by`"},
                                        }}),
      golden_row("ViewerEvictedEvent",
                 Golden<ViewerEvictedEvent>{ViewerEvictedEvent{7}, R"({"session_id":7})", ViewerEvictedEvent{0},
                                            R"({"session_id":0})",
                                            {
                                                {R"({})", "missing field `session_id`"},
                                                {R"({"session_id":{}})", "invalid type: map, expected u64"},
                                                {R"({"session_id":1,"session_id":1})", "duplicate field `session_id`"},
                                            }}),
  });
}

}  // namespace
}  // namespace kiv::ipc
