/*
 * Checks that records written one per line come back intact however the stream is cut into chunks.
 * encode_line makes one JSON document plus its line feed; decode_lines takes the next chunk and
 * returns the values whose lines that chunk completed. What is left over stays in the LineBuffer,
 * as pending bytes or as a discarding state for a line past the bound, so the chunks of one stream
 * must go through the same buffer in order.
 */
#include "kiv/net/ndjson.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/net/rest.hpp"

namespace kiv::net {
namespace {

using json::Json;

// Endpoint and event are fixed, so two of these records differ only in `op`, which shows which
// lines arrived and in what order.
RestRecord request(std::string op) { return RestRecord{RestRecord::Request{"ep", "wake", op}}; }

// Feeds `data` in pieces of `step` bytes (0: all at once) and collects the
// decoded values.
std::vector<Json> feed_in_steps(LineBuffer& buf, std::string_view data, std::size_t step) {
  std::vector<Json> out;
  // A step of 0 would never advance the loop; one more than the size gives a single pass.
  if (step == 0) step = data.size() + 1;
  for (std::size_t i = 0; i < data.size(); i += step) {
    for (auto& v : decode_lines<Json>(buf, data.substr(i, step))) out.push_back(std::move(v));
  }
  return out;
}

TEST(NdjsonEncode, CompactDocumentAndOneLineFeed) {
  EXPECT_EQ(encode_line(request("7")),
            "{\"kind\":\"request\",\"endpoint\":\"ep\",\"event\":\"wake\",\"op_id\":\"7\"}\n");
  // Control characters inside strings are escaped, so the only LF is the last.
  auto line = encode_line(RestRecord{RestRecord::Reply{"edge", "a\nb\r\x01"}});
  // find returns the first line feed, so finding it at the last byte proves there is no other.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(NdjsonDecode, RecordSplitOverThreeChunksArrivesWithItsLineFeed) {
  const std::string line = encode_line(request("1"));
  LineBuffer buf;
  EXPECT_TRUE(decode_lines<RestRecord>(buf, line.substr(0, 10)).empty());
  EXPECT_TRUE(decode_lines<RestRecord>(buf, line.substr(10, 20)).empty());
  // 10 + 20 bytes have gone in without a line feed, so all 30 are held back and nothing is decoded
  // yet.
  EXPECT_EQ(buf.pending(), line.substr(0, 30));
  auto got = decode_lines<RestRecord>(buf, line.substr(30));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], request("1"));
  EXPECT_TRUE(buf.pending().empty());
}

TEST(NdjsonDecode, TwoLinesAndTheStartOfAThird) {
  const std::string third = encode_line(request("3"));
  LineBuffer buf;
  auto got = decode_lines<RestRecord>(
      buf, encode_line(request("1")) + encode_line(request("2")) + third.substr(0, 5));
  EXPECT_EQ(got, (std::vector<RestRecord>{request("1"), request("2")}));
  EXPECT_EQ(buf.pending(), third.substr(0, 5));
  EXPECT_EQ(decode_lines<RestRecord>(buf, third.substr(5)), std::vector<RestRecord>{request("3")});
}

TEST(NdjsonDecode, BadLinesCostOnlyThemselves) {
  struct Case {
    std::string name, data;
    std::vector<Json> want;
  };
  // A bad line is dropped whole: `{} {}` yields nothing although its first document is valid, and
  // a repeated member loses the line, not just one of the two values.
  const std::vector<Case> cases = {
      {"lone line feed", "\n", {}},
      {"empty lines", "\n\n{\"a\":1}\n\n", {Json{{"a", 1}}}},
      {"invalid json between", "{\"a\":1}\n{nope\n{\"b\":2}\n", {Json{{"a", 1}}, Json{{"b", 2}}}},
      {"two documents on a line", "{} {}\n[1]\n", {Json::array({1})}},
      {"carriage return and spaces", "  {\"a\":1} \r\n", {Json{{"a", 1}}}},
      {"repeated member", "{\"a\":1,\"a\":2}\n{\"a\":3}\n", {Json{{"a", 3}}}},
      {"invalid utf-8", "\"\xff\"\n\"ok\"\n", {Json("ok")}},
      {"unfinished tail", "{\"a\":1}\n{\"b\":", {Json{{"a", 1}}}},
  };
  for (const auto& c : cases) {
    LineBuffer buf;
    auto got = decode_lines<Json>(buf, c.data);
    EXPECT_EQ(got, c.want) << c.name;
  }
  LineBuffer buf;
  EXPECT_TRUE(decode_lines<Json>(buf, "\n").empty());
  EXPECT_TRUE(buf.pending().empty());
}

// `[1]` is valid JSON but no record, and the first reply has only its outcome; both go without an
// error and the complete reply after them still arrives.
TEST(NdjsonDecode, RecordTypeRulesDropLinesOfTheWrongShape) {
  LineBuffer buf;
  auto got = decode_lines<RestRecord>(
      buf, "[1]\n{\"kind\":\"reply\",\"outcome\":\"edge\"}\n" +
               encode_line(RestRecord{RestRecord::Reply{"edge", "d"}}));
  EXPECT_EQ(got, (std::vector<RestRecord>{RestRecord{RestRecord::Reply{"edge", "d"}}}));
}

TEST(NdjsonDecode, SameRecordsWhateverTheChunkSizes) {
  std::string data;
  for (int i = 0; i < 20; ++i) data += encode_line(request(std::to_string(i)));
  data += "garbage\n\r\n{\"x\":[1,2,{\"y\":null}]}\r\n" + std::string(120, 'z') + "\n{\"t\":1}\n{\"u\"";
  LineBuffer whole_buf(100);
  const auto whole = feed_in_steps(whole_buf, data, 0);
  // 20 requests plus the `x` and `t` lines make 22; the garbage, the blank line and the run of z
  // give nothing.
  EXPECT_EQ(whole.size(), 20u + 1 + 1) << "the 120-byte line is over the 100-byte bound";
  // Steps of 99 and 101 fall on either side of the 100-byte bound; a step of 1 puts a cut at every
  // possible place.
  for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 99u, 101u}) {
    LineBuffer buf(100);
    EXPECT_EQ(feed_in_steps(buf, data, step), whole) << "step " << step;
    EXPECT_EQ(buf.pending(), "{\"u\"") << "step " << step;
  }
}

TEST(NdjsonDecode, EncodedRecordFedOneByteAtATime) {
  const RestRecord rec{RestRecord::Request{"ep-ü", "wake", "node:wakefwd:1765000000000"}};
  const std::string line = encode_line(rec);
  LineBuffer buf;
  std::vector<RestRecord> got;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // `got` is replaced on each pass, so at the end it holds only what the final line feed
    // released. The two UTF-8 bytes of `ü` arrive in separate calls.
    got = decode_lines<RestRecord>(buf, std::string_view(line).substr(i, 1));
    if (i + 1 < line.size()) {
      EXPECT_TRUE(got.empty()) << "byte " << i;
    }
  }
  EXPECT_EQ(got, std::vector<RestRecord>{rec});
}

TEST(NdjsonDecode, OverlongLineIsDroppedUpToItsLineFeed) {
  // A bound of 8: "{\"a\":12}" (8 bytes) passes, 9 bytes do not.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<Json> want;
    bool discarding_after;
  };
  // The line feed does not count towards the bound. In the split case `{"a":` (5 bytes) and `123}`
  // (4) make 9, so the line is given up before its line feed comes; that line feed then ends the
  // skipping and `{"b":1}` is read as usual.
  const std::vector<Case> cases = {
      {"at the bound", {"{\"a\":12}\n"}, {Json{{"a", 12}}}, false},
      {"one over, whole", {"{\"a\":123}\n{\"b\":1}\n"}, {Json{{"b", 1}}}, false},
      {"one over, split", {"{\"a\":", "123}", "\n{\"b\":1}\n"}, {Json{{"b", 1}}}, false},
      {"tail over the bound", {"{\"b\":1}\n{\"a\":1234"}, {Json{{"b", 1}}}, true},
      {"skipping goes on across chunks",
       {"{\"a\":1234", "5678", "9}\n{\"c\":", "2}\n"},
       {Json{{"c", 2}}},
       false},
      {"still skipping", {"{\"a\":1234", "5678", "90"}, {}, true},
  };
  for (const auto& c : cases) {
    LineBuffer buf(8);
    std::vector<Json> got;
    for (const auto& chunk : c.chunks) {
      for (auto& v : decode_lines<Json>(buf, chunk)) got.push_back(std::move(v));
      EXPECT_LE(buf.pending().size(), 8u) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(buf.discarding(), c.discarding_after) << c.name;
  }
}

TEST(NdjsonDecode, DefaultBoundIsSixteenMebibytes) {
  LineBuffer buf;
  const std::string block(64 * 1024, ' ');
  std::size_t fed = 0;
  // With a bound of 16 MiB, 256 blocks fill it exactly and `<=` sends one more, which tips the
  // buffer into discarding.
  while (fed <= kMaxLineBytes) {
    EXPECT_TRUE(decode_lines<Json>(buf, block).empty());
    fed += block.size();
  }
  EXPECT_TRUE(buf.discarding());
  EXPECT_TRUE(buf.pending().empty());
  // `1}` still belongs to the overlong line and is skipped with it; decoding resumes after the
  // line feed.
  EXPECT_EQ(decode_lines<Json>(buf, "1}\n{\"ok\":true}\n"), (std::vector<Json>{Json{{"ok", true}}}));
}

TEST(NdjsonDecode, ByteSpanChunks) {
  const std::string line = encode_line(request("b"));
  std::vector<std::uint8_t> bytes(line.begin(), line.end());
  LineBuffer buf;
  EXPECT_EQ(decode_lines<RestRecord>(buf, std::span<const std::uint8_t>(bytes)),
            std::vector<RestRecord>{request("b")});
}

}  // namespace
}  // namespace kiv::net
