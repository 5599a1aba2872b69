/*
 * Checks how a notification row travels as one tagged JSON line. kRow and kRowJson are the same
 * row as a value and as text, and the tests share them: one compares the written line with the
 * text, one reads variants of it through decode_line, which reports why a line is refused, and one
 * feeds a stream through decode_lines, which skips such lines.
 */
#include "kiv/net/notif.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kiv/net/ndjson.hpp"

namespace kiv::net {
namespace {

using Row = store::NotifRow;
using Record = NotifRecord;

const Row kRow{"n1", "home", "ping", "alice", "hi\nthere", 1765000000000, false, {"a", "b"},
               1765000000500};
// In the raw string `\n` is a backslash and an n, the JSON escape for the line feed in kRow's
// body. The text is compared exactly, so member order counts, and a change to kRow must be made
// here too.
const std::string kRowJson =
    R"({"notif_id":"n1","subnet":"home","kind":"ping","from_id":"alice","body":"hi\nthere",)"
    R"("created_ms":1765000000000,"dismissed":false,"seen":["a","b"],"last_surfaced_ms":1765000000500})";

TEST(NotifRecord, WritesTagThenRowAndReadsBackThroughLines) {
  const std::string line = encode_line(Record{kRow});
  EXPECT_EQ(line, R"({"kind":"row","row":)" + kRowJson + "}\n");
  LineBuffer buf;
  auto got = decode_lines<Record>(buf, line);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].row, kRow);
  EXPECT_EQ(got[0].row.seen, (std::set<std::string>{"a", "b"}));
}

TEST(NotifRecord, ReadingRules) {
  struct Case {
    std::string line;
    std::optional<std::string> error;  // none: reads as kRow
  };
  // The tag may come after the row, and an unknown member is ignored even if it holds a `kind` of
  // its own. An array in place of the row is read as a list of its 9 fields, hence the length
  // error for `[]`, while an array in place of the whole record is refused by type.
  const std::vector<Case> cases = {
      {R"({"row":)" + kRowJson + R"(,"kind":"row"})", std::nullopt},
      {R"({"kind":"row","extra":{"kind":"x"},"row":)" + kRowJson + "}", std::nullopt},
      {R"({"kind":"rows","row":)" + kRowJson + "}", "unknown variant `rows`, expected `row`"},
      {R"({"row":)" + kRowJson + "}", "missing field `kind`"},
      {R"({"kind":"row"})", "missing field `row`"},
      {R"({"kind":"row","row":)" + kRowJson + R"(,"row":)" + kRowJson + "}",
       "duplicate field `row`"},
      {R"({"kind":"row","row":{"notif_id":"n1"}})", "missing field `subnet`"},
      {R"({"kind":"row","row":[]})", "invalid length 0, expected struct NotifRow with 9 elements"},
      {R"({"kind":"row","row":"x"})", "invalid type: string \"x\", expected struct NotifRow"},
      {R"(["row",)" + kRowJson + "]", "invalid type: sequence, expected internally tagged enum NotifRecord"},
  };
  for (const auto& c : cases) {
    auto got = decode_line<Record>(c.line);
    if (!c.error) {
      ASSERT_TRUE(got) << c.line << ": " << got.error().message;
      EXPECT_EQ(got->row, kRow);
    } else {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error().message, *c.error) << c.line;
    }
  }
}

TEST(NotifRecord, OneBadRowDoesNotStopTheFeed) {
  LineBuffer buf;
  Row second = kRow;
  second.notif_id = "n2";
  auto got = decode_lines<Record>(
      buf, encode_line(Record{kRow}) + R"({"kind":"rows","row":)" + kRowJson + "}\n" +
               encode_line(Record{second}));
  // Three lines go in and the middle one has an unknown tag; finding `n2` second shows that
  // reading went on past it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].row.notif_id, "n2");
}

}  // namespace
}  // namespace kiv::net
