#include "kiv/proto/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::proto {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

TEST(EventRender, WritesTypeFirstThenPairsThenEscapedBody) {
  EXPECT_EQ(render_event("notify", {{"notif_id", "n1"}, {"subnet", "home"}}, "hi"),
            R"(<EVENT type="notify" notif_id="n1" subnet="home">hi</EVENT>)");
  EXPECT_EQ(render_event("t", {}, ""), R"(<EVENT type="t"></EVENT>)");
  EXPECT_EQ(render_msg_event("a\"b", "x"), R"(<EVENT type="msg" from="a&quot;b">x</EVENT>)");
  EXPECT_EQ(user_msg_event("me", "x"), R"(<EVENT type="user-msg" from="me">x</EVENT>)");
}

TEST(EventEscape, AttributeAndBodyRules) {
  struct Case {
    std::string in, attr, body;
  };
  const std::vector<Case> cases = {
      {"a&b", "a&amp;b", "a&amp;b"},
      {"<br>", "&lt;br&gt;", "&lt;br&gt;"},
      {"\"q\"", "&quot;q&quot;", "&quot;q&quot;"},
      {"&lt;", "&amp;lt;", "&amp;lt;"},
      {"a\r\nb\rc\nd", "a\r\nb\rc\nd", "a<br>b<br>c<br>d"},
      {"\r\r\n\n", "\r\r\n\n", "<br><br><br>"},
      {"tab\there", "tab\there", "tab\there"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_attr(c.in), c.attr) << c.in;
    EXPECT_EQ(escape_body(c.in), c.body) << c.in;
  }
}

TEST(EventEscape, UnescapeTakesAmpLastAndLeavesOtherEntities) {
  EXPECT_EQ(unescape_attr("&amp;lt;"), "&lt;");
  EXPECT_EQ(unescape_attr("&lt;&gt;&quot;&amp;"), "<>\"&");
  EXPECT_EQ(unescape_attr("&nbsp;&#39;"), "&nbsp;&#39;");
  EXPECT_EQ(unescape_body("a<br>b&lt;br&gt;"), "a\nb<br>");
  // "<br>" is turned into a line feed before entities are read.
  EXPECT_EQ(unescape_body("&lt;br>"), "<br>");
}

TEST(EventRoundTrip, BodiesAndValuesComeBack) {
  const std::vector<std::string> texts = {
      "",      "plain",        "a\nb",         "<br>&\"",  "&lt;&amp;&quot;",
      "x<y>z", "ü 日本語 ok", "</EVENT>", "trailing\n", "=\"not an attr\"",
  };
  for (const auto& t : texts) {
    auto rendered = render_event("ty", {{"v", t}, {"w", "2"}}, t);
    auto e = parse_event(rendered);
    ASSERT_TRUE(e) << rendered;
    EXPECT_EQ(e->type, "ty");
    EXPECT_EQ(e->body, t) << rendered;
    EXPECT_EQ(e->attrs, (Attrs{{"type", "ty"}, {"v", t}, {"w", "2"}})) << rendered;
    // Line feeds may stay in attribute values, never in the rendered body.
    EXPECT_EQ(escape_body(t).find_first_of("\r\n"), std::string::npos);
  }
}

TEST(EventRoundTrip, LineEndsComeBackAsThreeLineFeeds) {
  auto rendered = render_event("t", {}, "a\r\nb\rc\nd");
  EXPECT_EQ(rendered, R"(<EVENT type="t">a<br>b<br>c<br>d</EVENT>)");
  auto e = parse_event(rendered);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body, "a\nb\nc\nd");
}

TEST(EventRoundTrip, LiteralBreakTagAmpersandAndQuoteInBody) {
  auto rendered = render_event("t", {}, "<br>&\"");
  EXPECT_EQ(rendered, R"(<EVENT type="t">&lt;br&gt;&amp;&quot;</EVENT>)");
  EXPECT_EQ(parse_event(rendered)->body, "<br>&\"");
}

TEST(EventParse, Rejections) {
  const std::vector<std::string> not_events = {
      "",
      "hello",
      "<EVENT-x type=\"a\">b</EVENT>",
      "<EVENT-></EVENT>",
      "<EVENT type=\"a\"",
      "<EVENT type=\"a\">body",
      "<EVENT type=\"a\">body</EVENT> tail",
      "x <EVENT type=\"a\">b</EVENT>",
      "<event type=\"a\">b</event>",
      "<EVENT</EVENT>",
  };
  for (const auto& t : not_events) EXPECT_FALSE(parse_event(t)) << t;
}

TEST(EventParse, Shapes) {
  struct Case {
    std::string text;
    std::optional<std::string> type;
    Attrs attrs;
    std::string body;
  };
  const std::vector<Case> cases = {
      // No space needed after EVENT, and no type needed.
      {"<EVENT>body</EVENT>", std::nullopt, {}, "body"},
      {"<EVENT></EVENT>", std::nullopt, {}, ""},
      // The header starts right after "<EVENT".
      {"<EVENTtype=\"x\">b</EVENT>", "x", {{"type", "x"}}, "b"},
      // White space and line breaks around the block.
      {" \r\n\t<EVENT type=\"a\">b</EVENT>\n ", "a", {{"type", "a"}}, "b"},
      {"\xE3\x80\x80<EVENT type=\"a\">b</EVENT>\xC2\xA0", "a", {{"type", "a"}}, "b"},
      // Only the last </EVENT> closes the block.
      {"<EVENT type=\"a\">x</EVENT>y</EVENT>", "a", {{"type", "a"}}, "x</EVENT>y"},
      // An unterminated value ends attribute reading; the event still parses.
      {"<EVENT type=\"a\" from=\"b\" op=\"c>z</EVENT>", "a", {{"type", "a"}, {"from", "b"}}, "z"},
      // Repeats stay in order; type is the first one.
      {"<EVENT type=\"a\" from=\"1\" from=\"2\" type=\"b\">z</EVENT>",
       "a",
       {{"type", "a"}, {"from", "1"}, {"from", "2"}, {"type", "b"}},
       "z"},
      // No white space between attributes; junk before a key is ignored; the
      // key is the last space- or tab-separated word; an empty key is skipped.
      {"<EVENT a=\"1\"b=\"2\" junk x\ty=\"3\" =\"4\">z</EVENT>",
       std::nullopt,
       {{"a", "1"}, {"b", "2"}, {"y", "3"}},
       "z"},
      // A key is trimmed of the line break before it.
      {"<EVENT\n type=\"a\"\nfrom=\"b\">z</EVENT>", "a", {{"type", "a"}, {"from", "b"}}, "z"},
      {"<EVENT type=\"&lt;&amp;lt;\">z</EVENT>", "<&lt;", {{"type", "<&lt;"}}, "z"},
      {"<EVENT type=\"\">z</EVENT>", "", {{"type", ""}}, "z"},
  };
  for (const auto& c : cases) {
    auto e = parse_event(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->type, c.type) << c.text;
    EXPECT_EQ(e->body, c.body) << c.text;
    EXPECT_EQ(e->attrs, c.attrs) << c.text;
  }
}

TEST(EventHelpers, FromLooksLikeAndReplyOrNotify) {
  auto e = parse_event("<EVENT type=\"msg\" from=\"a\" from=\"b\">x</EVENT>");
  ASSERT_TRUE(e);
  EXPECT_EQ(event_from(*e), "a");
  EXPECT_EQ(e->attr("missing"), std::nullopt);
  EXPECT_EQ(event_from(*parse_event("<EVENT>x</EVENT>")), std::nullopt);

  const std::string block = render_msg_event("a", "b");
  EXPECT_TRUE(looks_like_event(block));
  EXPECT_FALSE(looks_like_event(block + "\n"));
  EXPECT_FALSE(looks_like_event(" " + block));
  EXPECT_FALSE(looks_like_event("<EVENT>x</EVENT>"));
  EXPECT_TRUE(parse_event(block + "\n"));

  EXPECT_TRUE(is_reply_or_notify("reply"));
  EXPECT_TRUE(is_reply_or_notify("notify"));
  for (auto t : {"Reply", "msg", "", "reply "}) EXPECT_FALSE(is_reply_or_notify(t)) << t;
}

}  // namespace
}  // namespace kiv::proto
