/*
 * Checks the message catalogue from kind text to typed value and back. Request texts go through
 * decode_request, which picks a record by kind, reads the payload into it and then, for kinds that
 * carry data, decodes the base64 text into bytes. Events run the other way as well: builder
 * functions produce envelopes whose compact JSON is compared as exact text, and decode_event turns
 * them back into variants. The enum values, the tables and the event variant's alternatives must
 * share one order, because the tests convert between them by plain index. Failures on the request
 * side are plain text, while on the event side they carry an error kind and a message.
 */
#include "kiv/ipc/msg.hpp"

#include <string>

#include <gtest/gtest.h>

#include "kiv/base/base64.hpp"
#include "payload_cases.hpp"

namespace kiv::ipc {
namespace {

using namespace std::string_literals;

// Pins both directions of the lookup, table to text and text to enum, against lists written out by
// hand. A new kind has to be added at the same position in the enum, in the table and in the list
// here, or the index casts below stop agreeing.
TEST(Catalogue, KindsAreTheWireTextsInTableOrder) {
  const char* requests[] = {"spawn",          "subscribe",       "unsubscribe",          "input",
                            "resize",         "kill",            "net-status",           "net-dial",
                            "net-dial-loopback", "pair-join",    "net-stream-open",      "net-stream-send",
                            "net-streams",    "sessions",        "endpoint-input",       "net-stream-subscribe",
                            "net-presence-subscribe", "brain-restart", "net-family-subscribe"};
  // Stops the test when the counts differ, since the loop indexes the local array with the table's
  // size and would otherwise run past its end.
  ASSERT_EQ(std::size(requests), REQUESTS.size());
  for (std::size_t i = 0; i < REQUESTS.size(); ++i) {
    EXPECT_EQ(REQUESTS[i].text, requests[i]);
    EXPECT_EQ(REQUESTS[i].kind, static_cast<RequestKind>(i));
    EXPECT_EQ(request_kind(requests[i]), static_cast<RequestKind>(i));
  }
  // The spelling is part of the protocol and is not uniform: viewer_evicted has an underscore
  // where the other compound names have hyphens. The hyphenated form is checked below to be
  // unknown.
  const char* events[] = {"spawned",           "subscribed",        "applied",          "size",
                          "output",            "exit",              "displaced",        "viewer_evicted",
                          "net-status-reply",  "net-dialed",        "net-stream-opened", "net-sent",
                          "net-streams-reply", "sessions-reply",    "pair-joined",      "net-stream-data",
                          "net-stream-eof",    "net-presence-event", "error",           "endpoint-injected",
                          "brain-restarted",   "net-stream-offered"};
  ASSERT_EQ(std::size(events), EVENT_KINDS.size());
  for (std::size_t i = 0; i < EVENT_KINDS.size(); ++i) {
    EXPECT_EQ(EVENT_KINDS[i], events[i]);
    EXPECT_EQ(event_kind(events[i]), static_cast<EventKind>(i));
  }
  // Every answer named by the request table is an event kind.
  for (const auto& entry : REQUESTS) {
    // An empty answer marks a request whose table entry names no answering event, so there is
    // nothing to look up for it.
    if (!entry.answer.empty()) {
      EXPECT_TRUE(event_kind(entry.answer)) << entry.text;
    }
  }
  // Exact, case-sensitive matching.
  EXPECT_FALSE(request_kind("Spawn"));
  EXPECT_FALSE(request_kind("hello"));
  EXPECT_FALSE(event_kind("viewer-evicted"));
}

// One decode attempt: a kind, its payload as JSON text, and the expected outcome. The kind is also
// compared with the table text of the decoded request, so a success must land on the right
// alternative.
struct RequestCase {
  const char* kind;
  const char* payload;
  std::string error;  // empty: decodes; otherwise the exact "error" message
};

// Failures come in a fixed order: unknown kind, then bad record, then bad base64, and the text
// names the kind and the stage. For example 65536 is one above the u16 maximum of 65535. In
// aGVsbG9= the character 9 has code 57, sits at offset 6 and stands for 61, binary 111101; one
// padding sign requires the last two bits to be zero, as in 8, which is 60. The escaped newline
// after aGVsbG8= becomes character 10 at offset 8.
TEST(Catalogue, DecodeRequestAnswersEachFailureWithItsText) {
  const RequestCase cases[] = {
      {"spawn", R"({"program":"cat","rows":24,"cols":80})", ""},
      {"spawn", R"({"program":"cat","rows":65536,"cols":80})",
       "bad spawn payload: invalid value: integer `65536`, expected u16"},
      {"spawn", "null", "bad spawn payload: invalid type: null, expected struct SpawnReq"},
      {"kill", "null", "bad kill payload: invalid type: null, expected struct KillReq"},
      {"kill", "{}", "bad kill payload: missing field `session_id`"},
      {"resize", R"({"session_id":1,"rows":1})", "bad resize payload: missing field `cols`"},
      {"subscribe", R"({"session_id":1,"from_seq":0,"intent":"Viewer"})",
       "bad subscribe payload: unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {"unsubscribe", "[]", "bad unsubscribe payload: invalid type: sequence, expected struct UnsubscribeReq"},
      {"input", R"({"session_id":1,"data_b64":"aGVsbG8="})", ""},
      {"input", R"({"session_id":1,"data_b64":"aGVsbG8"})", "bad input base64: Invalid padding"},
      // The record is read before its bytes.
      {"input", R"({"data_b64":"!"})", "bad input payload: missing field `session_id`"},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"aGVsbG9="})",
       "bad net-stream-send base64: Invalid last symbol 57, offset 6."},
      {"net-stream-send", R"({"stream_id":1})", "bad net-stream-send payload: missing field `data_b64`"},
      {"endpoint-input", R"({"endpoint":"e","data_b64":"aGVsbG8=\n"})",
       "bad endpoint-input base64: Invalid symbol 10, offset 8."},
      {"endpoint-input", R"({"data_b64":""})", "bad endpoint-input payload: missing field `endpoint`"},
      {"net-dial", "{}", "bad net-dial payload: missing field `addr`"},
      {"pair-join", R"({"subnet":"s"})", "bad pair-join payload: missing field `code`"},
      {"net-stream-open", R"({"conn_id":"1"})",
       "bad net-stream-open payload: invalid type: string \"1\", expected u64"},
      {"net-stream-subscribe", R"({"stream_id":1})", "bad net-stream-subscribe payload: missing field `from_seq`"},
      {"net-presence-subscribe", "7", "bad net-presence-subscribe payload: invalid type: integer `7`, expected "
                                      "struct NetPresenceSubscribeReq"},
      // Kinds without a record never read their payload.
      {"sessions", "null", ""},
      {"sessions", R"({"anything":[1,2]})", ""},
      {"brain-restart", R"({"x":1})", ""},
      {"net-status", "7", ""},
      {"net-dial-loopback", "null", ""},
      {"net-streams", "[]", ""},
      // Outside the catalogue.
      {"hello", R"({"protocol_version":1,"role":"brain"})", "unknown command kind hello"},
      {"Spawn", "null", "unknown command kind Spawn"},
      {"", "null", "unknown command kind "},
  };
  for (const auto& c : cases) {
    auto got = decode_request(Envelope::make(c.kind, payload(c.payload)));
    // An empty error text means success is expected. That cannot hide a real failure text, because
    // the failures listed above all have a non-empty message.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.kind << " " << c.payload << ": " << got.error();
      // Maps the decoded variant back to its table text, which catches a payload that was read
      // into the wrong kind's alternative.
      EXPECT_EQ(request_entry(kind_of(*got)).text, c.kind);
    } else {
      ASSERT_FALSE(got) << c.kind << " " << c.payload << " decoded";
      EXPECT_EQ(got.error(), c.error) << c.kind << " " << c.payload;
    }
  }
}

// Requests that carry data decode to a command holding both the record, with its base64 text
// unchanged, and the decoded bytes. Requests without data decode to the bare record.
TEST(Catalogue, DecodedRequestsCarryRecordAndBytes) {
  // The s suffix keeps the NUL in the middle; a plain char pointer would end the string there. The
  // escape, NUL and 0xff bytes show that the data is not treated as text.
  const std::string binary = "\x1b[6n binary\0\xff bytes"s;
  auto input = decode_request(envelope_of(InputReq{7, base64::encode_b64(binary), 42, false}));
  ASSERT_TRUE(input) << input.error();
  const auto& cmd = std::get<InputCommand>(*input);
  EXPECT_EQ(cmd.req, (InputReq{7, base64::encode_b64(binary), 42, false}));
  EXPECT_EQ(cmd.bytes, binary);

  auto spawn = decode_request(envelope_of(SpawnReq{"cat", {"-u"}, 24, 80, "e", "/", {{"A", "b"}}, "/t"}));
  ASSERT_TRUE(spawn) << spawn.error();
  EXPECT_EQ(std::get<SpawnReq>(*spawn), (SpawnReq{"cat", {"-u"}, 24, 80, "e", "/", {{"A", "b"}}, "/t"}));

  // Empty data is valid and yields empty bytes, so a send can carry no data and still set its last
  // member, the finish flag.
  auto send = decode_request(envelope_of(NetStreamSendReq{3, "", 1, true}));
  ASSERT_TRUE(send);
  EXPECT_EQ(std::get<NetStreamSendCommand>(*send).bytes, "");

  // A kind without a record is sent with a null payload. The two texts after it show that the
  // named member depends on the kind: addr for net-dial, responder_addr for pair-join.
  EXPECT_EQ(request_envelope(RequestKind::Sessions), Envelope::make("sessions", nullptr));
  EXPECT_EQ(bad_member_text(RequestKind::NetDial, "no"), "bad net-dial addr: no");
  EXPECT_EQ(bad_member_text(RequestKind::PairJoin, "no"), "bad pair-join responder_addr: no");
}

// Holds a built envelope with the kind and payload text it must have. The text is compared
// character by character, so member order and omitted members count too.
struct BuilderCase {
  Envelope envelope;
  const char* kind;
  const char* payload;  // exact compact payload
};

// Builders take raw values and do the encoding themselves: the output builder gets hello and
// writes aGVsbG8=, and a single zero byte becomes AA==.
TEST(Catalogue, BuildersWrapTheirRecords) {
  const BuilderCase cases[] = {
      {size_envelope(7, 24, 80), "size", R"({"session_id":7,"rows":24,"cols":80})"},
      {output_envelope(7, 42, "hello"), "output", R"({"session_id":7,"seq":42,"data_b64":"aGVsbG8="})"},
      {applied_envelope(7, 9, true), "applied", R"({"session_id":7,"op_id":9,"applied_now":true})"},
      {evicted_envelope(7), "viewer_evicted", R"({"session_id":7})"},
      {displaced_envelope(7, "node-B"), "displaced", R"({"session_id":7,"by":"node-B"})"},
      {net_dialed_envelope(3, "cafe", 9, false, payload(R"({"id":"cafe","addrs":[]})")), "net-dialed",
       R"({"conn_id":3,"remote_id_hex":"cafe","op_id":9,"applied_now":false,"remote_addr":{"id":"cafe","addrs":[]}})"},
      {subscribed_envelope(7, BusyControlled{"node-A"}), "subscribed",
       R"({"session_id":7,"role":"busy_controlled","by":"node-A"})"},
      {net_stream_eof_envelope(4, 3), "net-stream-eof", R"({"stream_id":4,"next_seq":3})"},
      {net_stream_data_envelope(4, 0, std::string("\0", 1)), "net-stream-data",
       R"({"stream_id":4,"seq":0,"data_b64":"AA=="})"},
      {endpoint_injected_envelope("north-b", true), "endpoint-injected",
       R"({"endpoint":"north-b","delivered":true})"},
      {presence_envelope(NetPresenceEvent{4, "disconnected", 2, "cafe"}), "net-presence-event",
       R"({"seq":4,"kind":"disconnected","conn_id":2,"remote_id_hex":"cafe"})"},
      {error_envelope("no such session 9"), "error", R"({"message":"no such session 9"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.envelope.protocol_version, PROTOCOL_VERSION);
    EXPECT_EQ(c.envelope.kind, c.kind);
    EXPECT_EQ(kiv::json::to_compact(c.envelope.payload), c.payload) << c.kind;
    // Every built event reads back as its own kind's record.
    auto event = decode_event(c.envelope);
    ASSERT_TRUE(event) << c.kind << ": " << event.error().message;
    // The variant index is used directly as an index into the kind table, so the alternatives must
    // stand in table order. Inserting one ahead of others would shift their indices and fail here.
    EXPECT_EQ(EVENT_KINDS[event->index()], c.kind);
  }

  auto output = decode_event(output_envelope(7, 42, "hello"));
  ASSERT_TRUE(output);
  const auto& chunk = std::get<OutputChunk>(*output);
  EXPECT_EQ(chunk.event, (OutputEvent{7, 42, "aGVsbG8="}));
  EXPECT_EQ(chunk.bytes, "hello");

  // The explicit length of 6 is needed because the fifth byte is NUL; without it the string would
  // stop after four bytes.
  const std::string binary("\x1b[6n\0\xff", 6);
  auto data = decode_event(net_stream_data_envelope(4, 2, binary));
  ASSERT_TRUE(data);
  EXPECT_EQ(std::get<NetStreamChunk>(*data).event.stream_id, 4u);
  EXPECT_EQ(std::get<NetStreamChunk>(*data).bytes, binary);

  auto dialed = decode_event(net_dialed_envelope(3, "cafe", 9, false, payload(R"({"id":"cafe","addrs":["a"]})")));
  ASSERT_TRUE(dialed);
  EXPECT_EQ(std::get<NetDialed>(*dialed),
            (NetDialed{3, "cafe", 9, false, payload(R"({"id":"cafe","addrs":["a"]})")}));
}

// Separates two situations a reader must treat differently: an unknown kind is a successful decode
// that hands over the whole envelope, while a known kind with a bad payload is an invalid_data
// error.
TEST(Catalogue, EventsOfUnknownKindsPassUpAndBadPayloadsAreInvalidData) {
  // The envelope must come back whole, including its version number 3 and its payload, so a caller
  // can still inspect or forward it.
  const auto future = Envelope{3, "net-stream-throttled", payload(R"({"stream_id":1})")};
  auto other = decode_event(future);
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<OtherEvent>(*other).envelope, future);

  // An empty object is enough here: the missing member reads as false.
  auto restarted = decode_event(Envelope::make("brain-restarted", payload("{}")));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(std::get<BrainRestarted>(*restarted), BrainRestarted{false});

  // Unlike decode_request, the message has no prefix naming the kind; it is the record reader's
  // own text.
  auto bad = decode_event(Envelope::make("output", payload(R"({"session_id":7,"data_b64":""})")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(bad.error().message, "missing field `seq`");

  auto null_error = decode_event(Envelope::make("error", nullptr));
  ASSERT_FALSE(null_error);
  EXPECT_EQ(null_error.error().kind, IoErrorKind::invalid_data);

  // Every event that carries bytes decodes them: a chunk whose bytes do not
  // decode fails the read instead of reaching the client empty.
  struct BadBytes {
    const char* kind;
    const char* payload;
    const char* message;
  };
  // A null message means only the error kind is checked. In the last case R stands for 17, binary
  // 010001, and two padding signs require its low four bits to be zero, so eR== is refused
  // although eQ== would encode the same byte.
  const BadBytes bad_bytes[] = {
      {"output", R"({"session_id":7,"seq":0,"data_b64":"!!!"})", "Invalid symbol 33, offset 0."},
      {"output", R"({"session_id":7,"seq":0,"data_b64":"aGVsbG8"})", "Invalid padding"},
      {"net-stream-data", R"({"stream_id":4,"seq":0,"data_b64":"aGVs\nbG8="})", nullptr},
      {"net-stream-data", R"({"stream_id":4,"seq":0,"data_b64":"eR=="})", nullptr},
  };
  for (const auto& c : bad_bytes) {
    auto got = decode_event(Envelope::make(c.kind, payload(c.payload)));
    ASSERT_FALSE(got) << c.kind << " " << c.payload;
    EXPECT_EQ(got.error().kind, IoErrorKind::invalid_data) << c.payload;
    if (c.message) {
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  // A bad record is reported before its bytes are looked at.
  auto both_bad = decode_event(Envelope::make("output", payload(R"({"session_id":-1,"seq":0,"data_b64":"!"})")));
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error().message, "invalid value: integer `-1`, expected u64");

  // The helper gives the same error when called directly: seven characters leave the last group of
  // four one short, and the missing padding is not filled in.
  auto bytes = decode_data("aGVsbG8");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), IoError::make(IoErrorKind::invalid_data, "Invalid padding"));
}

}  // namespace
}  // namespace kiv::ipc
