#include "kiv/ipc/net_msg.hpp"

#include <gtest/gtest.h>

#include "payload_cases.hpp"

namespace kiv::ipc {
namespace {

TEST(NetPayloads, StatusReplyWithoutHostHasExactlyThreeMembers) {
  const EncodeCase<NetStatusReply> out[] = {
      {NetStatusReply{false, std::nullopt, nullptr, 0}, R"({"enabled":false,"addr":null,"conn_count":0})"},
      {NetStatusReply{true, "ab", payload(R"({"id":"ab","addrs":["127.0.0.1:1"]})"), 2},
       R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab","addrs":["127.0.0.1:1"]},"conn_count":2})"},
  };
  check_encodes(out);
  const DecodeCase<NetStatusReply> in[] = {
      {R"({"enabled":false})", NetStatusReply{false, std::nullopt, nullptr, 0}},
      {R"({"addr":null})", std::nullopt, "missing field `enabled`"},
      {R"({"enabled":true,"conn_count":null})", std::nullopt, "invalid type: null"},
  };
  check_decodes(in);
}

TEST(NetPayloads, DialRequestAndAnswer) {
  const EncodeCase<NetDialReq> req[] = {
      {NetDialReq{payload(R"({"id":"ab","addrs":[]})"), 9}, R"({"addr":{"id":"ab","addrs":[]},"op_id":9})"},
      {NetDialReq{nullptr, std::nullopt}, R"({"addr":null})"},
  };
  check_encodes(req);
  const DecodeCase<NetDialReq> req_in[] = {
      {R"({"addr":{"id":"ab","addrs":[]},"op_id":9,"stream_kind_added_at_d4b":"uni"})",
       NetDialReq{payload(R"({"id":"ab","addrs":[]})"), 9}},
      {R"({"addr":null})", NetDialReq{nullptr, std::nullopt}},
      {R"({"addr":7,"op_id":null})", NetDialReq{7, std::nullopt}},
      {R"({"op_id":9})", std::nullopt, "missing field `addr`"},
  };
  check_decodes(req_in);

  const EncodeCase<NetDialed> dialed[] = {
      {NetDialed{3, "cafe", 9, false, payload(R"({"id":"cafe","addrs":["10.0.0.1:5"]})")},
       R"({"conn_id":3,"remote_id_hex":"cafe","op_id":9,"applied_now":false,"remote_addr":{"id":"cafe","addrs":["10.0.0.1:5"]}})"},
      {NetDialed{1, "ab", std::nullopt, true, nullptr},
       R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
  };
  check_encodes(dialed);
  const DecodeCase<NetDialed> dialed_in[] = {
      // An older broker's answer.
      {R"({"conn_id":1,"remote_id_hex":"ab"})", NetDialed{1, "ab", std::nullopt, false, nullptr}},
      {R"({"remote_id_hex":"ab"})", std::nullopt, "missing field `conn_id`"},
  };
  check_decodes(dialed_in);
}

TEST(NetPayloads, StreamRecordsTable) {
  const EncodeCase<NetStreamOpenReq> open[] = {
      {NetStreamOpenReq{2, std::nullopt}, R"({"conn_id":2})"},
      {NetStreamOpenReq{2, 5}, R"({"conn_id":2,"op_id":5})"},
  };
  check_encodes(open);
  const EncodeCase<NetStreamOpened> opened[] = {
      {NetStreamOpened{4, 2, std::nullopt, true}, R"({"stream_id":4,"conn_id":2,"applied_now":true})"},
      {NetStreamOpened{4, 2, 5, false}, R"({"stream_id":4,"conn_id":2,"op_id":5,"applied_now":false})"},
  };
  check_encodes(opened);
  const EncodeCase<NetStreamSendReq> send[] = {
      {NetStreamSendReq{4, "eA==", std::nullopt, false}, R"({"stream_id":4,"data_b64":"eA==","finish":false})"},
      {NetStreamSendReq{4, "", 6, true}, R"({"stream_id":4,"data_b64":"","op_id":6,"finish":true})"},
  };
  check_encodes(send);
  const DecodeCase<NetStreamSendReq> send_in[] = {
      {R"({"stream_id":4,"data_b64":"eA=="})", NetStreamSendReq{4, "eA==", std::nullopt, false}},
      {R"({"stream_id":4,"data_b64":"eA==","finish":null})", std::nullopt, "invalid type: null"},
  };
  check_decodes(send_in);

  const EncodeCase<NetSent> sent[] = {{NetSent{4, 6, true}, R"({"stream_id":4,"op_id":6,"applied_now":true})"}};
  check_encodes(sent);
  const DecodeCase<NetSent> sent_in[] = {
      {R"({"stream_id":4,"op_id":6})", NetSent{4, 6, false}},
      {R"({"stream_id":4,"applied_now":true})", std::nullopt, "missing field `op_id`"},
      {R"({"stream_id":4,"op_id":null})", std::nullopt, "invalid type: null"},
  };
  check_decodes(sent_in);

  const EncodeCase<NetStreamsReply> streams[] = {
      {NetStreamsReply{}, R"({"streams":[]})"},
      {NetStreamsReply{{NetStreamInfo{4, 2, "ab", 3, true, false, {}}}},
       R"({"streams":[{"stream_id":4,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":true,"initiated_locally":false}]})"},
      {NetStreamsReply{{NetStreamInfo{4, 2, "ab", 3, true, false, {"home", "work"}}}},
       R"({"streams":[{"stream_id":4,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":true,"initiated_locally":false,"admitted":["home","work"]}]})"},
  };
  check_encodes(streams);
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

  const EncodeCase<NetStreamSubscribeReq> sub[] = {{NetStreamSubscribeReq{4, 0}, R"({"stream_id":4,"from_seq":0})"}};
  check_encodes(sub);
  const EncodeCase<NetStreamData> data[] = {{NetStreamData{4, 2, "eA=="}, R"({"stream_id":4,"seq":2,"data_b64":"eA=="})"}};
  check_encodes(data);
  const EncodeCase<NetStreamEof> eof[] = {
      {NetStreamEof{4, 3, std::nullopt}, R"({"stream_id":4,"next_seq":3})"},
      {NetStreamEof{4, 3, "stream reset by peer (code 0)"},
       R"x({"stream_id":4,"next_seq":3,"error":"stream reset by peer (code 0)"})x"},
  };
  check_encodes(eof);
  const DecodeCase<NetStreamEof> eof_in[] = {
      {R"({"stream_id":4,"next_seq":3})", NetStreamEof{4, 3, std::nullopt}},
      {R"({"stream_id":4,"next_seq":3,"error":"lost"})", NetStreamEof{4, 3, "lost"}},
  };
  check_decodes(eof_in);
  const EncodeCase<NetPresenceSubscribeReq> psub[] = {{NetPresenceSubscribeReq{0}, R"({"from_seq":0})"}};
  check_encodes(psub);
}

TEST(NetPayloads, PresenceKindIsFreeText) {
  const EncodeCase<NetPresenceEvent> out[] = {
      {NetPresenceEvent{4, "disconnected", 2, "cafe"},
       R"({"seq":4,"kind":"disconnected","conn_id":2,"remote_id_hex":"cafe"})"},
  };
  check_encodes(out);
  const DecodeCase<NetPresenceEvent> in[] = {
      {R"({"seq":9,"kind":"throttled-at-d9","conn_id":1,"remote_id_hex":"ab","field_added_later":true})",
       NetPresenceEvent{9, "throttled-at-d9", 1, "ab"}},
      {R"({"seq":9,"conn_id":1,"remote_id_hex":"ab"})", std::nullopt, "missing field `kind`"},
  };
  check_decodes(in);

  EXPECT_EQ(debug_text(NetDialed{1, "ab", 9, true, nullptr}),
            R"(NetDialed { conn_id: 1, remote_id_hex: "ab", op_id: Some(9), applied_now: true, remote_addr: null })");
  EXPECT_EQ(debug_text(NetStatusReply{false, std::nullopt, nullptr, 0}),
            "NetStatusReply { enabled: false, node_id_hex: none, addr: null, conn_count: 0 }");
}

}  // namespace
}  // namespace kiv::ipc
