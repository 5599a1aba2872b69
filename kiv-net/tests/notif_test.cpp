#include "kiv/net/notif.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/net/ndjson.hpp"

namespace kiv::net {
namespace {

// A stand-in for the notification store's row with its JSON form: the
// members in order, all required, `seen` without repeats.
struct Row {
  std::string notif_id, subnet, kind, from_id, body;
  std::uint64_t created_ms = 0;
  bool dismissed = false;
  std::vector<std::string> seen;
  std::uint64_t last_surfaced_ms = 0;

  static json::Result<Row> from_json(const json::Json& j) {
    auto f = json::Fields::open(j, "struct NotifRow");
    if (!f) return std::unexpected(f.error());
    Row r;
    f->required(r.notif_id, "notif_id");
    f->required(r.subnet, "subnet");
    f->required(r.kind, "kind");
    f->required(r.from_id, "from_id");
    f->required(r.body, "body");
    f->required(r.created_ms, "created_ms");
    f->required(r.dismissed, "dismissed");
    f->required(r.seen, "seen");
    f->required(r.last_surfaced_ms, "last_surfaced_ms");
    return f->finish(std::move(r));
  }
  json::Json to_json() const {
    json::Json j = json::Json::object();
    j["notif_id"] = notif_id;
    j["subnet"] = subnet;
    j["kind"] = kind;
    j["from_id"] = from_id;
    j["body"] = body;
    j["created_ms"] = created_ms;
    j["dismissed"] = dismissed;
    j["seen"] = seen;
    j["last_surfaced_ms"] = last_surfaced_ms;
    return j;
  }
  friend bool operator==(const Row&, const Row&) = default;
};

using Record = NotifRecordOf<Row>;

const Row kRow{"n1", "home", "ping", "alice", "hi\nthere", 1765000000000, false, {"a", "b"},
               1765000000500};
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
  EXPECT_EQ(got[0].row.seen, (std::vector<std::string>{"a", "b"}));
}

TEST(NotifRecord, ReadingRules) {
  struct Case {
    std::string line;
    std::optional<std::string> error;  // none: reads as kRow
  };
  const std::vector<Case> cases = {
      {R"({"row":)" + kRowJson + R"(,"kind":"row"})", std::nullopt},
      {R"({"kind":"row","extra":{"kind":"x"},"row":)" + kRowJson + "}", std::nullopt},
      {R"({"kind":"rows","row":)" + kRowJson + "}", "unknown variant `rows`, expected `row`"},
      {R"({"row":)" + kRowJson + "}", "missing field `kind`"},
      {R"({"kind":"row"})", "missing field `row`"},
      {R"({"kind":"row","row":)" + kRowJson + R"(,"row":)" + kRowJson + "}",
       "duplicate field `row`"},
      {R"({"kind":"row","row":{"notif_id":"n1"}})", "missing field `subnet`"},
      {R"({"kind":"row","row":[]})", "invalid type: sequence, expected struct NotifRow"},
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
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].row.notif_id, "n2");
}

}  // namespace
}  // namespace kiv::net
