/*
 * Checks the way from transcript lines to a digest of turns, one stage at a time.
 * parse_digest_line and parse_context_line turn one line of JSON into a record, with or without an
 * error text; project_digest folds a list of such records and boundaries into turns, shortens tool
 * arguments and applies the window. The folding tests don't go through the parsers: small builders
 * make the input items, and a second set makes the expected turns and entries. The tests share no
 * state, and their tables are compared by value.
 */
#include "kiv/term/projection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv::term {
namespace {

// ---- builders ------------------------------------------------------------------------

ProjectionItem input(std::string text, std::optional<std::string> ts = std::nullopt) {
  return {DigestRecord{DigestRole::input, std::move(text), std::nullopt, std::move(ts)}};
}
ProjectionItem agent(std::string text) {
  return {DigestRecord{DigestRole::agent, std::move(text), std::nullopt, std::nullopt}};
}
// The argument defaults to an empty string, the same value the parser gives a tool that has no
// arg.
ProjectionItem tool(std::string name, std::string arg = {}) {
  return {DigestRecord{DigestRole::tool, {}, ToolRef{std::move(name), std::move(arg)}, std::nullopt}};
}
ProjectionItem context(std::string kind, std::string body) {
  return {ContextRecord{std::move(kind), std::move(body), std::nullopt}};
}
// This is the input side of a boundary; cut below wraps the same Boundary as an entry of an
// expected turn.
ProjectionItem boundary(std::string kind) { return {Boundary{std::move(kind), std::nullopt}}; }

DigestEntry said(std::string text) { return {DigestEntry::Agent{std::move(text)}}; }
DigestEntry sprint(std::vector<ToolUse> uses) { return {DigestEntry::ToolSprint{std::move(uses)}}; }
DigestEntry cut(std::string kind) { return {Boundary{std::move(kind), std::nullopt}}; }
DigestEntry noted(std::string kind, std::string body) {
  return {DigestEntry::Context{std::move(kind), std::move(body), std::nullopt}};
}
// A turn without input (nullopt) is not the same as a turn whose input is the empty string, and
// the comparisons tell them apart.
Turn turn(std::optional<std::string> in, std::vector<DigestEntry> entries = {}) {
  return {std::move(in), std::move(entries)};
}

// ---- transcript lines ------------------------------------------------------------------

TEST(ParseDigestLine, ReadsRecordsStrictly) {
  // A case expects either a record or an error. The error is compared in full, so rewording a
  // parser message breaks this table.
  struct Case {
    std::string name;
    std::string line;
    std::optional<DigestRecord> record;  // else the error text
    std::string error;
  };
  // Array form is positional: role, text, tool, ts, with missing trailing elements taking their
  // defaults. The role has no default, so [] fails, and neither has a tool's name. A null is
  // accepted for ts but not for text. A tool role without a tool is reported without the "not a
  // valid contract record" prefix, unlike the other errors here.
  const Case cases[] = {
      {"all four keys", R"({"role":"tool","text":"t","tool":{"name":"Write","arg":"a.c"},"ts":"1"})",
       DigestRecord{DigestRole::tool, "t", ToolRef{"Write", "a.c"}, "1"}, ""},
      {"defaults", R"({"role":"agent"})", DigestRecord{DigestRole::agent, "", {}, {}}, ""},
      {"a null ts is absent", R"({"role":"input","text":"x","ts":null})",
       DigestRecord{DigestRole::input, "x", {}, {}}, ""},
      {"an extra key is ignored", R"({"role":"input","text":"x","mood":[1,2]})",
       DigestRecord{DigestRole::input, "x", {}, {}}, ""},
      {"white space around the value", " \t{\"role\":\"agent\",\"text\":\"y\"}  ",
       DigestRecord{DigestRole::agent, "y", {}, {}}, ""},
      {"array form", R"(["tool","",["Bash"],"t"])",
       DigestRecord{DigestRole::tool, "", ToolRef{"Bash", ""}, "t"}, ""},
      {"short array form takes defaults", R"(["input","go"])",
       DigestRecord{DigestRole::input, "go", {}, {}}, ""},
      {"a tool record of an input is kept", R"({"role":"input","tool":{"name":"x"}})",
       DigestRecord{DigestRole::input, "", ToolRef{"x", ""}, {}}, ""},
      {"duplicate key", R"({"role":"input","role":"agent"})", std::nullopt,
       "not a valid contract record: duplicate field `role`"},
      {"capital role", R"({"role":"Tool","tool":{"name":"x"}})", std::nullopt,
       "not a valid contract record: unknown variant `Tool`, expected one of `input`, `agent`, "
       "`tool`"},
      {"missing role", R"({"text":"x"})", std::nullopt,
       "not a valid contract record: missing field `role`"},
      {"tool without tool key", R"({"role":"tool","text":"ran"})", std::nullopt,
       "role \"tool\" without a `tool` object"},
      {"tool null", R"({"role":"tool","tool":null})", std::nullopt,
       "role \"tool\" without a `tool` object"},
      {"tool name missing", R"({"role":"tool","tool":{"arg":"x"}})", std::nullopt,
       "not a valid contract record: missing field `name`"},
      {"text of the wrong type", R"({"role":"agent","text":5})", std::nullopt,
       "not a valid contract record: invalid type: integer `5`, expected a string"},
      {"null text", R"({"role":"agent","text":null})", std::nullopt,
       "not a valid contract record: invalid type: null, expected a string"},
      {"ts of the wrong type", R"({"role":"agent","ts":1})", std::nullopt,
       "not a valid contract record: invalid type: integer `1`, expected a string"},
      {"empty array", "[]", std::nullopt,
       "not a valid contract record: invalid length 0, expected struct DigestRecord with 4 "
       "elements"},
      {"empty tool array", R"({"role":"tool","tool":[]})", std::nullopt,
       "not a valid contract record: invalid length 0, expected struct ToolRef with 2 elements"},
      {"not an object", R"("input")", std::nullopt,
       "not a valid contract record: invalid type: string \"input\", expected struct "
       "DigestRecord"},
  };
  for (const auto& c : cases) {
    auto got = parse_digest_line(c.line);
    if (c.record) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.record) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), c.error) << c.name;
    }
  }
}

// White space around a value is accepted by the test above, so what fails here is something else:
// no value at all, a second value or stray text after the first, an unclosed object, a byte order
// mark in front, or a fifth element in the array form.
TEST(ParseDigestLine, RefusesWhatIsNotExactlyOneValue) {
  for (std::string line : {"", "   ", "{\"role\":\"agent\"} x", "{\"role\":\"agent\"}{}",
                           "{\"role\":\"agent\"", "\xEF\xBB\xBF{\"role\":\"agent\"}",
                           R"(["agent","","",null,5])"}) {
    auto got = parse_digest_line(line);
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error().kind, ContractError::Kind::Invalid) << line;
    // Only the prefix is compared, which leaves the detail after it free to change.
    EXPECT_TRUE(got.error().to_string().starts_with("not a valid contract record: ")) << line;
  }
}

// The result is a plain optional, so a caller can't tell a malformed line from a valid digest
// record: both give nothing.
TEST(ParseContextLine, OnlyContextRecordsAreContexts) {
  struct Case {
    std::string line;
    std::optional<ContextRecord> record;
  };
  // A missing body becomes an empty string and a null ts counts as absent. A null context_kind, a
  // body of the wrong type or a repeated key turns the whole line down instead of falling back to
  // a default.
  const Case cases[] = {
      {R"({"context_kind":"ziz_message","body":"hi","ts":"2026-06-13T21:00:05Z"})",
       ContextRecord{"ziz_message", "hi", "2026-06-13T21:00:05Z"}},
      {R"({"context_kind":"k"})", ContextRecord{"k", "", {}}},
      {R"({"context_kind":"k","ts":null,"extra":1})", ContextRecord{"k", "", {}}},
      {R"(["k","b"])", std::nullopt},  // the key test needs an object
      {R"({"context_kind":null,"body":"b"})", std::nullopt},
      {R"({"context_kind":"k","body":3})", std::nullopt},
      {R"({"context_kind":"k","context_kind":"j"})", std::nullopt},
      {R"({"role":"input","text":"x"})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_context_line(c.line), c.record) << c.line;
}

// ---- projection ----------------------------------------------------------------------

TEST(TruncateArg, CountsCharactersNotBytes) {
  const std::string ellipsis = "\u2026";
  const std::string a25(25, 'a');
  std::string e26;  // 26 two-byte characters
  // Each of these characters takes two bytes, so e26 is 52 bytes long and its first 25 characters
  // are the 50 bytes cut out with substr below. A cut by bytes would stop in the middle of the
  // 13th character.
  for (int i = 0; i < 26; ++i) e26 += "\u00e9";
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string want;
  };
  // The ellipsis comes on top of the limit: 26 characters cut at 25 give 25 plus the ellipsis. It
  // appears only when something was removed, so at limit 0 "x" becomes a bare ellipsis while an
  // empty text stays empty.
  const Case cases[] = {
      {a25, 25, a25},
      {a25 + "b", 25, a25 + ellipsis},
      {e26, 25, e26.substr(0, 50) + ellipsis},
      {e26.substr(0, 50), 25, e26.substr(0, 50)},
      {"日本語のテキスト", 3, "日本語" + ellipsis},
      {"x", 0, ellipsis},
      {"", 0, ""},
      {"abc", kNoWindow, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_arg(c.text, c.limit), c.want) << c.text;
}

TEST(ProjectDigest, FoldsItemsIntoTurns) {
  // No window and arguments of at most 25 characters; the last flag puts neighbouring tool uses
  // into one sprint. The two option sets differ in that flag alone.
  const DigestOptions all{kNoWindow, 25, true};
  const DigestOptions apart{kNoWindow, 25, false};
  struct Case {
    std::string name;
    std::vector<ProjectionItem> items;
    DigestOptions options;
    std::vector<Turn> want;
  };
  // An argument is trimmed before it is cut: two blanks and 30 x give 25 x and the ellipsis, where
  // cutting first would have left only 23 x. An input opens a turn, even an empty one; agent text
  // or a context with no turn to join opens one without input. A boundary stands in a turn of its
  // own and closes the turn before it, so agent text after it starts afresh. Boundaries at the
  // very front are dropped, those at the end are kept.
  const Case cases[] = {
      {"nothing", {}, all, {}},
      {"tool uses collapse into one sprint",
       {input("go"), tool("Read", "a"), tool("Edit", " b "), tool("Bash")},
       all,
       {turn("go", {sprint({{"Read", "a"}, {"Edit", "b"}, {"Bash", ""}})})}},
      {"without collapse each use is a sprint",
       {input("go"), tool("Read", "a"), tool("Edit", "b"), tool("Bash")},
       apart,
       {turn("go", {sprint({{"Read", "a"}}), sprint({{"Edit", "b"}}), sprint({{"Bash", ""}})})}},
      {"agent text separates sprints",
       {input("go"), tool("Read"), agent("hm"), tool("Edit")},
       all,
       {turn("go", {sprint({{"Read", ""}}), said("hm"), sprint({{"Edit", ""}})})}},
      {"a long arg is trimmed then cut",
       {input("go"), tool("Write", "  " + std::string(30, 'x') + "\n")},
       all,
       {turn("go", {sprint({{"Write", std::string(25, 'x') + "\u2026"}})})}},
      {"agent text before the first input opens an input-less turn",
       {agent("hello"), input("go")},
       all,
       {turn(std::nullopt, {said("hello")}), turn("go")}},
      {"two inputs in a row",
       {input("one"), input("two"), agent("ok")},
       all,
       {turn("one"), turn("two", {said("ok")})}},
      {"an empty input is still an input", {input("")}, all, {turn("")}},
      {"empty agent text is skipped, a space is not",
       {input("go"), agent(""), agent(" ")},
       all,
       {turn("go", {said(" ")})}},
      {"a tool record without a tool is skipped",
       {input("go"), {DigestRecord{DigestRole::tool, "x", std::nullopt, std::nullopt}}},
       all,
       {turn("go")}},
      {"a context joins the current turn",
       {input("go"), context("ziz_message", "hi")},
       all,
       {turn("go", {noted("ziz_message", "hi")})}},
      {"a context alone opens a turn", {context("k", "b")}, all, {turn(std::nullopt, {noted("k", "b")})}},
      {"a leading boundary goes", {boundary("boot"), input("go")}, all, {turn("go")}},
      {"an inner boundary is a turn of its own",
       {input("a"), agent("x"), boundary("clear"), agent("y"), input("b")},
       all,
       {turn("a", {said("x")}), turn(std::nullopt, {cut("clear")}),
        turn(std::nullopt, {said("y")}), turn("b")}},
      {"boundaries in a row stay inside",
       {input("a"), boundary("clear"), boundary("compact"), input("b")},
       all,
       {turn("a"), turn(std::nullopt, {cut("clear")}), turn(std::nullopt, {cut("compact")}),
        turn("b")}},
      {"a trailing boundary stays", {input("a"), boundary("clear")}, all,
       {turn("a"), turn(std::nullopt, {cut("clear")})}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_digest(c.items, c.options).turns, c.want) << c.name;
  }
}

// The window counts turns that have an input. The results fit one rule: everything up to and
// including the last input turn that falls outside is dropped, then any boundary left at the front
// goes too.
TEST(ProjectDigest, WindowKeepsTheLastInputTurns) {
  struct Case {
    std::string name;
    std::vector<ProjectionItem> items;
    std::uint64_t window;
    std::vector<Turn> want;
  };
  // With inputs 1, 2, clear, 3, 4 and window 3, only turn 1 is outside, so the boundary between 2
  // and 3 survives. With window 2, turn 2 is outside as well; the boundary would then come first
  // and is removed. Window 0 drops the single input turn with its agent text and then the
  // boundary, leaving the turn that holds "y". When no input falls outside, nothing is cut, and a
  // first turn without input stays.
  const Case cases[] = {
      {"four inputs under the default window keep three",
       {input("1"), input("2"), input("3"), input("4")},
       DigestOptions::defaults().window_turns,
       {turn("2"), turn("3"), turn("4")}},
      {"the input-less first turn goes with the cut",
       {agent("hi"), input("1"), input("2")},
       1,
       {turn("2")}},
      {"turns without input after the cut stay",
       {input("1"), agent("a"), input("2"), boundary("clear"), agent("b")},
       1,
       {turn("2"), turn(std::nullopt, {cut("clear")}), turn(std::nullopt, {said("b")})}},
      {"the count runs across boundaries",
       {input("1"), input("2"), boundary("clear"), input("3"), input("4")},
       3,
       {turn("2"), turn(std::nullopt, {cut("clear")}), turn("3"), turn("4")}},
      {"a boundary left first by the window goes too",
       {input("1"), input("2"), boundary("clear"), input("3"), input("4")},
       2,
       {turn("3"), turn("4")}},
      {"window 0 keeps only what follows the last input",
       {input("1"), agent("x"), boundary("clear"), agent("y")},
       0,
       {turn(std::nullopt, {said("y")})}},
      {"no window", {input("1"), input("2"), input("3"), input("4")}, kNoWindow,
       {turn("1"), turn("2"), turn("3"), turn("4")}},
      {"fewer inputs than the window", {agent("x"), input("1")}, 3,
       {turn(std::nullopt, {said("x")}), turn("1")}},
  };
  for (const auto& c : cases) {
    DigestOptions options;
    // Only the window is set; the other options keep their defaults.
    options.window_turns = c.window;
    EXPECT_EQ(project_digest(c.items, options).turns, c.want) << c.name;
  }
}

// ts() answers for whichever kind of record the item holds, and with nothing when that record has
// no time.
TEST(ProjectDigest, ItemTimeStampsAreTheirOwn) {
  EXPECT_EQ(input("x", "t1").ts(), "t1");
  // The extra parentheses are needed: the preprocessor would otherwise split the macro argument at
  // the comma inside the braces.
  EXPECT_EQ((ProjectionItem{Boundary{"clear", "t2"}}.ts()), "t2");
  EXPECT_EQ((ProjectionItem{ContextRecord{"k", "b", "t3"}}.ts()), "t3");
  EXPECT_EQ(agent("x").ts(), std::nullopt);
}

}  // namespace
}  // namespace kiv::term
