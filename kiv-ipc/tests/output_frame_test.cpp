/*
 * Checks that writing and scanning output frames directly gives the same results as the general
 * path through envelopes. Written frames are compared byte for byte with encode_frame on the
 * matching envelope. Readings are compared through two helpers that turn a decoder's result, event
 * or error, into one line of text, so a changed field or error message shows up as unequal
 * strings. A table of bodies close to the canonical form and a sweep of single-byte changes feed
 * both helpers. The last test reads several frames in a row from one buffer, then checks how
 * read_event refuses bad input.
 */
#include "kiv/ipc/output_frame.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/msg.hpp"

namespace kiv::ipc {
namespace {

using namespace std::string_literals;

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low eight bits of one generator value, so NUL and bytes above 0x7f turn up as well.
std::string chunk_of(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The event the full decoder (DOM, strict rules) reads from a body, or its
// error text.
std::string full_reading(std::string_view body) {
  // Envelope and event are decoded in two steps, and a failure in either gets the same prefix, so
  // the message alone tells them apart.
  auto envelope = decode_envelope(body);
  if (!envelope) return "error: " + envelope.error().message;
  auto event = decode_event(*envelope);
  if (!event) return "error: " + event.error().message;
  // The second variable is null when the event is of another kind; the condition tests that
  // pointer, so chunk is never dereferenced when it is null.
  if (const auto* chunk = std::get_if<OutputChunk>(&*event); const auto* output = chunk ? &chunk->event : nullptr) {
    return "output " + std::to_string(output->session_id) + " " + std::to_string(output->seq) + " " + output->data_b64;
  }
  // Other kinds are told apart by their variant index alone; a difference inside their fields
  // would not show here.
  return "event " + std::to_string(event->index());
}

// The same from the reading every client uses.
std::string client_reading(std::string_view body) {
  // This overload takes the body text itself, with no separate envelope step. The strings built
  // below must keep the format of full_reading, because the tests compare the two directly.
  auto event = decode_event(body);
  if (!event) return "error: " + event.error().message;
  if (const auto* chunk = std::get_if<OutputChunk>(&*event); const auto* output = chunk ? &chunk->event : nullptr) {
    return "output " + std::to_string(output->session_id) + " " + std::to_string(output->seq) + " " + output->data_b64;
  }
  return "event " + std::to_string(event->index());
}

TEST(OutputFrame, IsByteForByteTheFrameOfTheOutputEnvelope) {
  struct Case {
    std::uint64_t session_id;
    std::uint64_t seq;
    std::string bytes;
  };
  // The sizes cover each base64 ending: 6 bytes need no padding, 65537 leaves a remainder of 2 and
  // ends in one "=", 65536 leaves 1 and ends in two. The s suffix keeps the NUL inside the third
  // text, which would otherwise stop after 4 bytes. 9999999999 does not fit in 32 bits, and
  // UINT64_MAX gives the longest decimal number.
  const Case cases[] = {
      {1, 0, "hello"},
      {0, 0, ""},
      {7, 42, "\x1b[6n\0\xff"s},
      {UINT64_MAX, UINT64_MAX, "x"},
      {10, 9999999999, chunk_of(8192, 1)},
      {3, 5, chunk_of(65536, 2)},
      {3, 6, chunk_of(65537, 3)},
  };
  for (const auto& c : cases) {
    // A stream's chunk is written the same way under its own kind.
    const auto stream_direct = encode_stream_data_frame(c.session_id, c.seq, c.bytes);
    const auto stream_dom = encode_frame(net_stream_data_envelope(c.session_id, c.seq, c.bytes));
    ASSERT_TRUE(stream_dom) << stream_dom.error().message;
    EXPECT_EQ(stream_direct, *stream_dom) << c.session_id << "/" << c.seq;

    const auto direct = encode_output_frame(c.session_id, c.seq, c.bytes);
    const auto through_dom = encode_frame(output_envelope(c.session_id, c.seq, c.bytes));
    ASSERT_TRUE(through_dom) << through_dom.error().message;
    EXPECT_EQ(direct, *through_dom) << c.session_id << "/" << c.seq;

    // Read back on the fast path, to the same record and bytes.
    BufferReader in(direct);
    // Reading the direct frame back also catches a mistake that both writers share, which the
    // comparison above would let through.
    auto event = read_event(in);
    ASSERT_TRUE(event) << event.error().message;
    const auto& output = std::get<OutputChunk>(*event).event;
    EXPECT_EQ(output.session_id, c.session_id);
    EXPECT_EQ(output.seq, c.seq);
    EXPECT_EQ(decode_data(output.data_b64), c.bytes);
  }
}

// Texts near the canonical form: the fast path takes only the canonical one,
// and the client's reading is the full decoder's for every one of them.
TEST(OutputFrame, EveryOtherTextIsReadByTheFullDecoder) {
  // Canonical means this member order, no spaces and no escapes; "aGk=" is the base64 of "hi".
  const std::string canonical = R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"aGk="}})";
  struct Case {
    std::string body;
    bool fast;  // recognised by the scanner
  };
  // The numeric limits come in pairs: 4294967295 and 18446744073709551615 are still taken by the
  // scanner, while one more of either is left to the full decoder. The two bodies with a raw
  // control byte and a raw two-byte character are ordinary literals, since a raw literal would
  // keep \x01 as four characters.
  const std::vector<Case> cases = {
      {canonical, true},
      {R"({"protocol_version":0,"kind":"output","payload":{"session_id":0,"seq":0,"data_b64":""}})", true},
      {R"({"protocol_version":4294967295,"kind":"output","payload":{"session_id":18446744073709551615,"seq":1,"data_b64":"+/8="}})",
       true},
      // Valid JSON in another form: same event, through the DOM.
      {R"( {"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"aGk="}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"aGk="}} )", false},
      {R"({"protocol_version":1, "kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"aGk="}})", false},
      {R"({"kind":"output","protocol_version":1,"payload":{"session_id":7,"seq":42,"data_b64":"aGk="}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"seq":42,"session_id":7,"data_b64":"aGk="}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"aGk=","x":1}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"aGk="},"x":[]})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"a\u0047k="}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"aG\/="}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":1,"seq":42,"data_b64":"aGk="}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"not base64!"}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":4.2e1,"data_b64":"aGk="}})", false},
      // Not a valid output event: the full decoder's error, word for word.
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":042,"data_b64":"aGk="}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":-1,"data_b64":"aGk="}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":18446744073709551616,"data_b64":"aGk="}})",
       false},
      {R"({"protocol_version":4294967296,"kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"aGk="}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"data_b64":"aGk="}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":42,"data_b64":42}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"aGk="}}x)", false},
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"aGk="})", false},
      {R"({"protocol_version":1,"kind":"output","kind":"output","payload":{"session_id":7,"seq":42,"data_b64":"aGk="}})",
       false},
      {"{\"protocol_version\":1,\"kind\":\"output\",\"payload\":{\"session_id\":7,\"seq\":42,\"data_b64\":\"a\x01k=\"}}", false},
      {"{\"protocol_version\":1,\"kind\":\"output\",\"payload\":{\"session_id\":7,\"seq\":42,\"data_b64\":\"a\xc3\xa9=\"}}", false},
      {R"({"protocol_version":1,"kind":"Output","payload":{"session_id":7,"seq":42,"data_b64":"aGk="}})", false},
      {R"({"protocol_version":1,"kind":"output","payload":null})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Equal readings alone would not notice a scanner that turns down canonical bodies, as the
    // full decoder would still give the right event; the flag pins which path applies.
    EXPECT_EQ(scan_output_body(c.body).has_value(), c.fast) << c.body;
    EXPECT_EQ(client_reading(c.body), full_reading(c.body)) << c.body;
  }
  // The scanner hands back the data still in base64, not the decoded bytes.
  const auto view = scan_output_body(canonical);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->session_id, 7u);
  EXPECT_EQ(view->seq, 42u);
  EXPECT_EQ(view->data_b64, "aGk=");
}

// Every single-byte change of a real output body, at every place and to a
// spread of byte values: whatever the scanner makes of it, the client reads
// what the full decoder reads.
TEST(OutputFrame, NoByteChangeMakesTheTwoReadingsDiffer) {
  const auto frame = encode_output_frame(12, 340, "some output\r\n\x1b[0m");
  // The first four bytes are the length prefix; the changes below are made to the JSON body alone.
  const std::string body = frame.substr(4);
  // Mostly bytes that mean something to JSON, numbers or base64, plus NUL and two values outside
  // ASCII.
  const unsigned char values[] = {0, ' ', '"', ',', '-', '.', '0', '1', '9', ':', '=', 'A', '\\', 'e', '{', '}', 0x80, 0xff};
  // The truncated body at position 0 is the empty text. When a value equals the byte already
  // there, the body is unchanged and both readings simply give the original event.
  for (std::size_t at = 0; at < body.size(); ++at) {
    for (const unsigned char v : values) {
      std::string changed = body;
      changed[at] = static_cast<char>(v);
      // ASSERT stops at the first difference, which keeps one fault from printing a message for
      // every position and value.
      ASSERT_EQ(client_reading(changed), full_reading(changed)) << at << " " << int{v} << ": " << changed;
    }
    // And the body cut short there.
    ASSERT_EQ(client_reading(body.substr(0, at)), full_reading(body.substr(0, at))) << at;
  }
}

TEST(OutputFrame, ReadEventReadsEveryKindAndRefusesWhatReadFrameRefuses) {
  // Three frames share one buffer, so each read must consume exactly its own frame; a byte too
  // many or too few would spoil the next one.
  BufferWriter out;
  ASSERT_TRUE(write_frame(out, size_envelope(3, 24, 80)));
  ASSERT_TRUE(write_frame(out, output_envelope(3, 0, "ab")));
  ASSERT_TRUE(write_frame(out, evicted_envelope(3)));
  BufferReader in(out.data());
  auto size = read_event(in);
  ASSERT_TRUE(size);
  // The extra parentheses are needed: without them the preprocessor would split the braces at
  // their commas into further macro arguments.
  EXPECT_EQ(std::get<SizeEvent>(*size), (SizeEvent{3, 24, 80}));
  auto output = read_event(in);
  ASSERT_TRUE(output);
  EXPECT_EQ(std::get<OutputChunk>(*output).event.data_b64, "YWI=");
  auto evicted = read_event(in);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(std::get<ViewerEvictedEvent>(*evicted).session_id, 3u);
  // The buffer is used up exactly at a frame boundary, and that too is reported as an error rather
  // than as an empty event.
  auto end = read_event(in);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, IoErrorKind::unexpected_eof);

  // The explicit length 4 keeps the NUL bytes. Read big-endian, the prefix is 0x01000001 =
  // 16777217, one byte over 16 MiB. No body follows, so getting invalid_data instead of
  // unexpected_eof shows that the length is refused before the body is read.
  const std::string over_limit("\x01\x00\x00\x01", 4);
  BufferReader big(over_limit);
  auto refused = read_event(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(refused.error().message, "frame too large: 16777217 bytes");

  // The prefix says 3 and three bytes follow, so the framing is right and the refusal comes from
  // the body not being JSON.
  const std::string not_json = std::string("\x00\x00\x00\x03", 4) + "{x}";
  BufferReader broken(not_json);
  auto bad = read_event(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::invalid_data);
}

}  // namespace
}  // namespace kiv::ipc
