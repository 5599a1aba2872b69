/*
 * Pins the JSON line form of RestRecord, a two-variant record whose variant name travels in a
 * "kind" member beside the variant's own fields. Writing is checked against exact text, reading
 * against one table of accepted lines and one of refused lines, and the last test feeds encoded
 * lines back through decode_lines. Refusals are compared by their whole message, so rewording an
 * error in the codec fails here.
 */
#include "kiv/net/rest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/net/ndjson.hpp"

namespace kiv::net {
namespace {

using Request = RestRecord::Request;
using Reply = RestRecord::Reply;

TEST(RestRecordWrite, TagFirstThenMembersInOrder) {
  EXPECT_EQ(encode_line(RestRecord{Request{"x", "wake", "n:wakefwd:1"}}),
            "{\"kind\":\"request\",\"endpoint\":\"x\",\"event\":\"wake\",\"op_id\":\"n:wakefwd:1\"}\n");
  EXPECT_EQ(encode_line(RestRecord{Reply{"edge", "dormant -> active"}}),
            "{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"dormant -> active\"}\n");
}

TEST(RestRecordRead, Accepted) {
  struct Case {
    std::string line;
    RestRecord want;
  };
  // Member order is free on input: the second line has its tag last and must still give a Request,
  // so a reader cannot count on the tag-first order the writer keeps.
  const std::vector<Case> cases = {
      {R"({"kind":"reply","outcome":"no_edge","detail":""})", {Reply{"no_edge", ""}}},
      {R"({"endpoint":"x","event":"wake","op_id":"1","kind":"request"})", {Request{"x", "wake", "1"}}},
      {R"({"kind":"reply","outcome":"edge","detail":"d","extra":[1,2]})", {Reply{"edge", "d"}}},
      // The other variant's members are skipped like any unknown member.
      {R"({"kind":"reply","outcome":"busy","detail":"d","endpoint":7})", {Reply{"busy", "d"}}},
      {R"({"kind":"request","endpoint":"","event":"","op_id":"","outcome":null})", {Request{"", "", ""}}},
  };
  for (const auto& c : cases) {
    auto got = decode_line<RestRecord>(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(RestRecordRead, Refused) {
  struct Case {
    std::string line, error;
  };
  // Tag names are case-sensitive, null counts as a wrong type and not as a missing field, and a
  // repeated member is refused even though both values are strings.
  const std::vector<Case> cases = {
      {R"({"kind":"request","endpoint":"x","event":"wake"})", "missing field `op_id`"},
      {R"({"kind":"Reply","outcome":"edge","detail":"d"})",
       "unknown variant `Reply`, expected `request` or `reply`"},
      {R"({"outcome":"edge","detail":"d"})", "missing field `kind`"},
      {R"({"kind":"reply","outcome":"edge","detail":"d","detail":"e"})", "duplicate field `detail`"},
      {R"({"kind":"reply","outcome":1,"detail":"d"})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":1,"outcome":"edge","detail":"d"})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"reply","outcome":null,"detail":"d"})", "invalid type: null, expected a string"},
      {R"(["reply","edge","d"])", "invalid type: sequence, expected internally tagged enum RestRecord"},
      {R"("reply")", "invalid type: string \"reply\", expected internally tagged enum RestRecord"},
  };
  for (const auto& c : cases) {
    auto got = decode_line<RestRecord>(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().message, c.error) << c.line;
  }
}

TEST(RestRecordRead, WrittenRecordsReadBackEqual) {
  // The reply's detail holds quotes and a newline. The newline must leave the encoder escaped, or
  // the line buffer would cut this one record into two lines.
  for (const RestRecord& rec : {RestRecord{Request{"ep", "wake", "id:wakefwd:17"}},
                                RestRecord{Reply{"refused", "no such endpoint \"x\"\n"}}}) {
    const auto line = encode_line(rec);
    LineBuffer buf;
    EXPECT_EQ(decode_lines<RestRecord>(buf, line), std::vector<RestRecord>{rec}) << line;
  }
}

}  // namespace
}  // namespace kiv::net
