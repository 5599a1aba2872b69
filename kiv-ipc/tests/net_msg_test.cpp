/*
 * Pins the JSON form of the network records in both directions. Encode cases compare a value with
 * its exact text, decode cases compare text with a value or an expected error, and the golden
 * table at the end adds refusals and debug forms for each record. The shared rules show up across
 * the cases: empty optionals are left out when written, some missing members get defaults when
 * read, and unknown members are ignored. Base64 data stays text at this level; turning it into
 * bytes is not part of these records.
 */
#include "kiv/ipc/net_msg.hpp"

#include <gtest/gtest.h>

#include "payload_cases.hpp"

namespace kiv::ipc {
namespace {

// The two kinds of emptiness are written differently. An absent node_id_hex leaves its member out,
// while an absent address is a JSON null and is still written, which leaves enabled, addr and
// conn_count.
TEST(NetPayloads, StatusReplyWithoutHostHasExactlyThreeMembers) {
  const EncodeCase<NetStatusReply> out[] = {
      {NetStatusReply{false, std::nullopt, nullptr, 0}, R"({"enabled":false,"addr":null,"conn_count":0})"},
      {NetStatusReply{true, "ab", payload(R"({"id":"ab","addrs":["127.0.0.1:1"]})"), 2},
       R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab","addrs":["127.0.0.1:1"]},"conn_count":2})"},
  };
  check_encodes(out);
  // Only enabled is required. A missing addr reads as null and a missing conn_count as 0, but a
  // conn_count that is present and null is an error: the default applies to absence, not to null.
  const DecodeCase<NetStatusReply> in[] = {
      {R"({"enabled":false})", NetStatusReply{false, std::nullopt, nullptr, 0}},
      {R"({"addr":null})", std::nullopt, "missing field `enabled`"},
      {R"({"enabled":true,"conn_count":null})", std::nullopt, "invalid type: null"},
  };
  check_decodes(in);
}

// Covers a request and its answer together, since both carry an address as free JSON and an
// optional op_id.
TEST(NetPayloads, DialRequestAndAnswer) {
  // The address is written even when it is null, whereas an empty op_id disappears from the text.
  // Readers can therefore rely on addr being there.
  const EncodeCase<NetDialReq> req[] = {
      {NetDialReq{payload(R"({"id":"ab","addrs":[]})"), 9}, R"({"addr":{"id":"ab","addrs":[]},"op_id":9})"},
      {NetDialReq{nullptr, std::nullopt}, R"({"addr":null})"},
  };
  check_encodes(req);
  // The address is not interpreted, so the number 7 is accepted and kept as it is. It must be
  // present, though: an explicit null is fine, a missing member is not. For op_id, null and
  // absence both read as empty. The unknown member in the first case is skipped without an error,
  // which lets a newer sender add members.
  const DecodeCase<NetDialReq> req_in[] = {
      {R"({"addr":{"id":"ab","addrs":[]},"op_id":9,"stream_kind_added_at_d4b":"uni"})",
       NetDialReq{payload(R"({"id":"ab","addrs":[]})"), 9}},
      {R"({"addr":null})", NetDialReq{nullptr, std::nullopt}},
      {R"({"addr":7,"op_id":null})", NetDialReq{7, std::nullopt}},
      {R"({"op_id":9})", std::nullopt, "missing field `addr`"},
  };
  check_decodes(req_in);

  // Both flags and addresses are written whatever their value: applied_now appears when false, and
  // remote_addr appears as null. Only op_id can drop out, and its place is between remote_id_hex
  // and applied_now.
  const EncodeCase<NetDialed> dialed[] = {
      {NetDialed{3, "cafe", 9, false, payload(R"({"id":"cafe","addrs":["10.0.0.1:5"]})")},
       R"({"conn_id":3,"remote_id_hex":"cafe","op_id":9,"applied_now":false,"remote_addr":{"id":"cafe","addrs":["10.0.0.1:5"]}})"},
      {NetDialed{1, "ab", std::nullopt, true, nullptr},
       R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
  };
  check_encodes(dialed);
  // A short answer still decodes because applied_now falls back to false and remote_addr to null.
  // The two identifying members have no such fallback; the second case shows this for conn_id.
  const DecodeCase<NetDialed> dialed_in[] = {
      // An older broker's answer.
      {R"({"conn_id":1,"remote_id_hex":"ab"})", NetDialed{1, "ab", std::nullopt, false, nullptr}},
      {R"({"remote_id_hex":"ab"})", std::nullopt, "missing field `conn_id`"},
  };
  check_decodes(dialed_in);
}

// Follows the records of a stream in turn: open, send, list, subscribe, data and end. Where a
// record has members that may be missing, a decode table follows its encode table to pin the
// defaults.
TEST(NetPayloads, StreamRecordsTable) {
  const EncodeCase<NetStreamOpenReq> open[] = {
      {NetStreamOpenReq{2, std::nullopt}, R"({"conn_id":2})"},
      {NetStreamOpenReq{2, 5}, R"({"conn_id":2,"op_id":5})"},
  };
  check_encodes(open);
  // Here applied_now is written in both states, so its absence can only come from a sender that
  // does not know it.
  const EncodeCase<NetStreamOpened> opened[] = {
      {NetStreamOpened{4, 2, std::nullopt, true}, R"({"stream_id":4,"conn_id":2,"applied_now":true})"},
      {NetStreamOpened{4, 2, 5, false}, R"({"stream_id":4,"conn_id":2,"op_id":5,"applied_now":false})"},
  };
  check_encodes(opened);
  // The finish flag is written even when false, and empty data is written as an empty string. The
  // value eA== is the single byte x, kept here as text.
  const EncodeCase<NetStreamSendReq> send[] = {
      {NetStreamSendReq{4, "eA==", std::nullopt, false}, R"({"stream_id":4,"data_b64":"eA==","finish":false})"},
      {NetStreamSendReq{4, "", 6, true}, R"({"stream_id":4,"data_b64":"","op_id":6,"finish":true})"},
  };
  check_encodes(send);
  // A missing finish means false, but a null finish is refused. Treating null as false would blur
  // the line between a sender that left the flag out and one that sent a wrong value.
  const DecodeCase<NetStreamSendReq> send_in[] = {
      {R"({"stream_id":4,"data_b64":"eA=="})", NetStreamSendReq{4, "eA==", std::nullopt, false}},
      {R"({"stream_id":4,"data_b64":"eA==","finish":null})", std::nullopt, "invalid type: null"},
  };
  check_decodes(send_in);

  const EncodeCase<NetSent> sent[] = {{NetSent{4, 6, true}, R"({"stream_id":4,"op_id":6,"applied_now":true})"}};
  check_encodes(sent);
  // In this record op_id is a required number, unlike the optional op_id of the open, send and
  // dial records, so both a missing and a null one are errors. The golden table lists the same
  // null input with the full message, ending in expected u64; the text here is only its beginning.
  const DecodeCase<NetSent> sent_in[] = {
      {R"({"stream_id":4,"op_id":6})", NetSent{4, 6, false}},
      {R"({"stream_id":4,"applied_now":true})", std::nullopt, "missing field `op_id`"},
      {R"({"stream_id":4,"op_id":null})", std::nullopt, "invalid type: null"},
  };
  check_decodes(sent_in);

  // The admitted list is left out when it is empty and comes last when it has entries. The outer
  // streams list behaves differently and is written as [] when empty.
  const EncodeCase<NetStreamsReply> streams[] = {
      {NetStreamsReply{}, R"({"streams":[]})"},
      {NetStreamsReply{{NetStreamInfo{4, 2, "ab", 3, true, false, {}}}},
       R"({"streams":[{"stream_id":4,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":true,"initiated_locally":false}]})"},
      {NetStreamsReply{{NetStreamInfo{4, 2, "ab", 3, true, false, {"home", "work"}}}},
       R"({"streams":[{"stream_id":4,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":true,"initiated_locally":false,"admitted":["home","work"]}]})"},
  };
  check_encodes(streams);
  // An empty object reads as an empty list of streams. Inside an entry, finished and
  // initiated_locally default to false and admitted to empty, while next_seq is required. An error
  // in an entry surfaces with the entry's own message, with no mention of the list or the
  // position.
  const DecodeCase<NetStreamsReply> streams_in[] = {
      {R"({})", NetStreamsReply{}},
      {R"({"streams":[{"stream_id":4,"conn_id":2,"remote_id_hex":"ab","next_seq":3}]})",
       NetStreamsReply{{NetStreamInfo{4, 2, "ab", 3, false, false, {}}}}},
      {R"({"streams":[{"stream_id":4,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"admitted":["home"]}]})",
       NetStreamsReply{{NetStreamInfo{4, 2, "ab", 3, false, false, {"home"}}}}},
      {R"({"streams":[{"stream_id":4,"conn_id":2,"remote_id_hex":"ab"}]})", std::nullopt,
       "missing field `next_seq`"},
  };
  check_decodes(streams_in);

  // A from_seq of 0 is written out like any other number and not dropped as a default, which
  // matters because the reader requires the member.
  const EncodeCase<NetStreamSubscribeReq> sub[] = {{NetStreamSubscribeReq{4, 0}, R"({"stream_id":4,"from_seq":0})"}};
  check_encodes(sub);
  const EncodeCase<NetStreamData> data[] = {{NetStreamData{4, 2, "eA=="}, R"({"stream_id":4,"seq":2,"data_b64":"eA=="})"}};
  check_encodes(data);
  // The presence of error is what separates the two endings: without it the text has only the
  // stream and next_seq. The raw string in the second case needs the x delimiter, because the
  // message ends in a parenthesis followed by a quote, which would close a plain raw string early.
  const EncodeCase<NetStreamEof> eof[] = {
      {NetStreamEof{4, 3, std::nullopt}, R"({"stream_id":4,"next_seq":3})"},
      {NetStreamEof{4, 3, "stream reset by peer (code 0)"},
       R"x({"stream_id":4,"next_seq":3,"error":"stream reset by peer (code 0)"})x"},
  };
  check_encodes(eof);
  // An absent error stays empty and does not turn into an empty string, so a caller can tell an
  // ending without an error from one with a blank message.
  const DecodeCase<NetStreamEof> eof_in[] = {
      {R"({"stream_id":4,"next_seq":3})", NetStreamEof{4, 3, std::nullopt}},
      {R"({"stream_id":4,"next_seq":3,"error":"lost"})", NetStreamEof{4, 3, "lost"}},
  };
  check_decodes(eof_in);
  // The same rule as for the stream subscription: a starting position of 0 is spelled out.
  const EncodeCase<NetPresenceSubscribeReq> psub[] = {{NetPresenceSubscribeReq{0}, R"({"from_seq":0})"}};
  check_encodes(psub);
}

// The kind is held as a string and not as an enum, so a kind this code has no name for still
// decodes and reaches the caller unchanged.
TEST(NetPayloads, PresenceKindIsFreeText) {
  const EncodeCase<NetPresenceEvent> out[] = {
      {NetPresenceEvent{4, "disconnected", 2, "cafe"},
       R"({"seq":4,"kind":"disconnected","conn_id":2,"remote_id_hex":"cafe"})"},
  };
  check_encodes(out);
  // The first case combines an unfamiliar kind with an unfamiliar member, and neither stops the
  // read. The kind must still be present, as the second case shows.
  const DecodeCase<NetPresenceEvent> in[] = {
      {R"({"seq":9,"kind":"throttled-at-d9","conn_id":1,"remote_id_hex":"ab","field_added_later":true})",
       NetPresenceEvent{9, "throttled-at-d9", 1, "ab"}},
      {R"({"seq":9,"conn_id":1,"remote_id_hex":"ab"})", std::nullopt, "missing field `kind`"},
  };
  check_decodes(in);

  // The debug form differs from JSON in how it shows emptiness: a filled optional prints as
  // Some(9), an empty one as none instead of being left out, and a null address prints as null.
  // Strings keep their quotes.
  EXPECT_EQ(debug_text(NetDialed{1, "ab", 9, true, nullptr}),
            R"(NetDialed { conn_id: 1, remote_id_hex: "ab", op_id: Some(9), applied_now: true, remote_addr: null })");
  EXPECT_EQ(debug_text(NetStatusReply{false, std::nullopt, nullptr, 0}),
            "NetStatusReply { enabled: false, node_id_hex: none, addr: null, conn_count: 0 }");
}

}  // namespace
}  // namespace kiv::ipc

namespace kiv::ipc {
namespace {

// Gives an address with ip and port members, a different shape from the id and addrs objects used
// above; the records accept both because they do not look inside. The parse result is dereferenced
// unchecked, which relies on the literal being valid JSON.
Json addr_json() { return *kiv::json::parse(R"({"ip":"127.0.0.1","port":4433})"); }

// The bytes, refusals and debug forms every network record keeps.
TEST(NetPayloads, Golden) {
  // Each row gives a filled value with its text, a minimal value with its text, and inputs that
  // must be refused with their messages; some rows add the debug forms of both values. The
  // refusals include a missing member, a wrong type and a duplicate in each row. Duplicates fail
  // even if both values agree, as with addr given as null twice, and numbers are not converted:
  // the string 5 and the number 2.5 are both refused for a u64. Zeros and empty strings are
  // written out in the minimal texts, while an empty admitted list is missing from the debug form
  // too.
  check_golden({
      golden_row("NetStatusReply",
                 Golden<NetStatusReply>{
                     NetStatusReply{true, "ab01", addr_json(), 3},
                     R"({"enabled":true,"node_id_hex":"ab01","addr":{"ip":"127.0.0.1","port":4433},"conn_count":3})",
                     NetStatusReply{false, std::nullopt, nullptr, 0},
                     R"({"enabled":false,"addr":null,"conn_count":0})",
                     {
                         {R"({"addr":null})", "missing field `enabled`"},
                         {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
                         {R"({"enabled":true,"conn_count":-1})", "invalid value: integer `-1`, expected u64"},
                         {R"({"enabled":true,"addr":1,"addr":2})", "duplicate field `addr`"},
                     },
                     R"(NetStatusReply { enabled: true, node_id_hex: Some("ab01"), addr: {"ip":"127.0.0.1","port":4433}, conn_count: 3 })",
                     "NetStatusReply { enabled: false, node_id_hex: none, addr: null, conn_count: 0 }"}),
      golden_row("NetDialReq",
                 Golden<NetDialReq>{NetDialReq{addr_json(), 5},
                                    R"({"addr":{"ip":"127.0.0.1","port":4433},"op_id":5})",
                                    NetDialReq{nullptr, std::nullopt}, R"({"addr":null})",
                                    {
                                        {R"({"op_id":5})", "missing field `addr`"},
                                        {R"({"addr":null,"op_id":"5"})", "invalid type: string \"5\", expected u64"},
                                        {R"({"addr":null,"addr":null})", "duplicate field `addr`"},
                                    }}),
      golden_row("NetDialed",
                 Golden<NetDialed>{
                     NetDialed{1, "ab", 9, true, addr_json()},
                     R"({"conn_id":1,"remote_id_hex":"ab","op_id":9,"applied_now":true,)"
                     R"("remote_addr":{"ip":"127.0.0.1","port":4433}})",
                     NetDialed{0, "", std::nullopt, false, nullptr},
                     R"({"conn_id":0,"remote_id_hex":"","applied_now":false,"remote_addr":null})",
                     {
                         {R"({"conn_id":1})", "missing field `remote_id_hex`"},
                         {R"({"conn_id":1,"remote_id_hex":"ab","applied_now":"yes"})",
                          "invalid type: string \"yes\", expected a boolean"},
                         {R"({"conn_id":1,"conn_id":1,"remote_id_hex":"ab"})", "duplicate field `conn_id`"},
                     },
                     R"(NetDialed { conn_id: 1, remote_id_hex: "ab", op_id: Some(9), applied_now: true, )"
                     R"(remote_addr: {"ip":"127.0.0.1","port":4433} })",
                     R"(NetDialed { conn_id: 0, remote_id_hex: "", op_id: none, applied_now: false, remote_addr: null })"}),
      golden_row("NetStreamOpenReq",
                 Golden<NetStreamOpenReq>{NetStreamOpenReq{1, 2}, R"({"conn_id":1,"op_id":2})",
                                          NetStreamOpenReq{0, std::nullopt}, R"({"conn_id":0})",
                                          {
                                              {R"({"op_id":2})", "missing field `conn_id`"},
                                              {R"({"conn_id":1,"op_id":2.5})",
                                               "invalid type: floating point `2.5`, expected u64"},
                                              {R"({"conn_id":1,"op_id":2,"op_id":2})", "duplicate field `op_id`"},
                                          }}),
      golden_row("NetStreamOpened",
                 Golden<NetStreamOpened>{
                     NetStreamOpened{4, 1, 2, true}, R"({"stream_id":4,"conn_id":1,"op_id":2,"applied_now":true})",
                     NetStreamOpened{0, 0, std::nullopt, false}, R"({"stream_id":0,"conn_id":0,"applied_now":false})",
                     {
                         {R"({"stream_id":4})", "missing field `conn_id`"},
                         {R"({"stream_id":4,"conn_id":"1"})", "invalid type: string \"1\", expected u64"},
                         {R"({"stream_id":4,"stream_id":4,"conn_id":1})", "duplicate field `stream_id`"},
                     },
                     "NetStreamOpened { stream_id: 4, conn_id: 1, op_id: Some(2), applied_now: true }",
                     "NetStreamOpened { stream_id: 0, conn_id: 0, op_id: none, applied_now: false }"}),
      golden_row("NetStreamSendReq",
                 Golden<NetStreamSendReq>{
                     NetStreamSendReq{4, "aGk=", 2, true}, R"({"stream_id":4,"data_b64":"aGk=","op_id":2,"finish":true})",
                     NetStreamSendReq{0, "", std::nullopt, false}, R"({"stream_id":0,"data_b64":"","finish":false})",
                     {
                         {R"({"data_b64":""})", "missing field `stream_id`"},
                         {R"({"stream_id":4,"data_b64":"","finish":0})",
                          "invalid type: integer `0`, expected a boolean"},
                         {R"({"stream_id":4,"data_b64":"","data_b64":""})", "duplicate field `data_b64`"},
                     }}),
      golden_row("NetSent",
                 Golden<NetSent>{NetSent{4, 2, true}, R"({"stream_id":4,"op_id":2,"applied_now":true})",
                                 NetSent{0, 0, false}, R"({"stream_id":0,"op_id":0,"applied_now":false})",
                                 {
                                     {R"({"stream_id":4})", "missing field `op_id`"},
                                     {R"({"stream_id":4,"op_id":null})", "invalid type: null, expected u64"},
                                     {R"({"stream_id":4,"op_id":1,"op_id":1})", "duplicate field `op_id`"},
                                 },
                                 "NetSent { stream_id: 4, op_id: 2, applied_now: true }",
                                 "NetSent { stream_id: 0, op_id: 0, applied_now: false }"}),
      golden_row("NetStreamInfo",
                 Golden<NetStreamInfo>{
                     NetStreamInfo{4, 1, "ab", 9, true, true, {"home", "work"}},
                     R"({"stream_id":4,"conn_id":1,"remote_id_hex":"ab","next_seq":9,"finished":true,)"
                     R"("initiated_locally":true,"admitted":["home","work"]})",
                     NetStreamInfo{0, 0, "", 0, false, false, {}},
                     R"({"stream_id":0,"conn_id":0,"remote_id_hex":"","next_seq":0,"finished":false,)"
                     R"("initiated_locally":false})",
                     {
                         {R"({"stream_id":4,"conn_id":1,"remote_id_hex":"ab"})", "missing field `next_seq`"},
                         {R"({"stream_id":4,"conn_id":1,"remote_id_hex":"ab","next_seq":0,"admitted":[1]})",
                          "invalid type: integer `1`, expected a string"},
                         {R"({"stream_id":4,"conn_id":1,"remote_id_hex":"ab","next_seq":0,"admitted":null})",
                          "invalid type: null, expected a sequence"},
                         {R"({"stream_id":4,"conn_id":1,"remote_id_hex":"ab","next_seq":0,"next_seq":0})",
                          "duplicate field `next_seq`"},
                     },
                     R"(NetStreamInfo { stream_id: 4, conn_id: 1, remote_id_hex: "ab", next_seq: 9, finished: true, )"
                     R"(initiated_locally: true, admitted: ["home", "work"] })",
                     R"(NetStreamInfo { stream_id: 0, conn_id: 0, remote_id_hex: "", next_seq: 0, finished: false, )"
                     R"(initiated_locally: false })"}),
      golden_row("NetStreamsReply",
                 Golden<NetStreamsReply>{
                     NetStreamsReply{{NetStreamInfo{4, 1, "ab", 9, false, true, {}}}},
                     R"({"streams":[{"stream_id":4,"conn_id":1,"remote_id_hex":"ab","next_seq":9,"finished":false,)"
                     R"("initiated_locally":true}]})",
                     NetStreamsReply{}, R"({"streams":[]})",
                     {
                         {R"({"streams":[{"stream_id":4}]})", "missing field `conn_id`"},
                         {R"({"streams":"x"})", "invalid type: string \"x\", expected a sequence"},
                         {R"({"streams":[],"streams":[]})", "duplicate field `streams`"},
                     },
                     R"(NetStreamsReply { streams: [NetStreamInfo { stream_id: 4, conn_id: 1, remote_id_hex: "ab", )"
                     R"(next_seq: 9, finished: false, initiated_locally: true }] })",
                     "NetStreamsReply { streams: [] }"}),
      golden_row("NetStreamSubscribeReq",
                 Golden<NetStreamSubscribeReq>{NetStreamSubscribeReq{4, 9}, R"({"stream_id":4,"from_seq":9})",
                                               NetStreamSubscribeReq{0, 0}, R"({"stream_id":0,"from_seq":0})",
                                               {
                                                   {R"({"stream_id":4})", "missing field `from_seq`"},
                                                   {R"({"stream_id":4,"from_seq":[]})",
                                                    "invalid type: sequence, expected u64"},
                                                   {R"({"stream_id":4,"from_seq":1,"from_seq":1})",
                                                    "duplicate field `from_seq`"},
                                               }}),
      golden_row("NetStreamData",
                 Golden<NetStreamData>{NetStreamData{4, 9, "aGk="}, R"({"stream_id":4,"seq":9,"data_b64":"aGk="})",
                                       NetStreamData{0, 0, ""}, R"({"stream_id":0,"seq":0,"data_b64":""})",
                                       {
                                           {R"({"stream_id":4,"data_b64":""})", "missing field `seq`"},
                                           {R"({"stream_id":4,"seq":9,"data_b64":null})",
                                            "invalid type: null, expected a string"},
                                           {R"({"stream_id":4,"seq":9,"data_b64":"","stream_id":4})",
                                            "duplicate field `stream_id`"},
                                       }}),
      golden_row("NetStreamEof",
                 Golden<NetStreamEof>{NetStreamEof{4, 9, "reset"}, R"({"stream_id":4,"next_seq":9,"error":"reset"})",
                                      NetStreamEof{0, 0, std::nullopt}, R"({"stream_id":0,"next_seq":0})",
                                      {
                                          {R"({"stream_id":4})", "missing field `next_seq`"},
                                          {R"({"stream_id":4,"next_seq":9,"error":1})",
                                           "invalid type: integer `1`, expected a string"},
                                          {R"({"stream_id":4,"next_seq":9,"error":"a","error":"b"})",
                                           "duplicate field `error`"},
                                      }}),
      golden_row("NetPresenceSubscribeReq",
                 Golden<NetPresenceSubscribeReq>{NetPresenceSubscribeReq{9}, R"({"from_seq":9})",
                                                 NetPresenceSubscribeReq{0}, R"({"from_seq":0})",
                                                 {
                                                     {R"({})", "missing field `from_seq`"},
                                                     {R"({"from_seq":true})",
                                                      "invalid type: boolean `true`, expected u64"},
                                                     {R"({"from_seq":1,"from_seq":1})", "duplicate field `from_seq`"},
                                                 }}),
      golden_row("NetPresenceEvent",
                 Golden<NetPresenceEvent>{
                     NetPresenceEvent{9, "connected", 1, "ab"},
                     R"({"seq":9,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})",
                     NetPresenceEvent{0, "", 0, ""}, R"({"seq":0,"kind":"","conn_id":0,"remote_id_hex":""})",
                     {
                         {R"({"seq":9,"kind":"k","conn_id":1})", "missing field `remote_id_hex`"},
                         {R"({"seq":9,"kind":7,"conn_id":1,"remote_id_hex":"ab"})",
                          "invalid type: integer `7`, expected a string"},
                         {R"({"seq":9,"kind":"a","kind":"b","conn_id":1,"remote_id_hex":"ab"})",
                          "duplicate field `kind`"},
                     },
                     R"(NetPresenceEvent { seq: 9, kind: "connected", conn_id: 1, remote_id_hex: "ab" })",
                     R"(NetPresenceEvent { seq: 0, kind: "", conn_id: 0, remote_id_hex: "" })"}),
  });
}

}  // namespace
}  // namespace kiv::ipc
