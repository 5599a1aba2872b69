/*
 * Exercises a TOML facade from text to value tree and back. Most tests pass text to parse, which
 * gives either a table or an error with a position, and then check kinds, positions, the nesting
 * limit or the result of writing the tree out with to_text and parsing it again. The rest build
 * values directly to pin down equality, error wording and the debug form. Several comparisons rely
 * on equality that ignores positions and treats NaN as equal to NaN.
 */
#include "kiv/runtime/toml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kiv::toml {
namespace {

TEST(TomlParse, ValuesKeepTheirKindExactly) {
  auto doc = parse(
      "s = \"1\"\n"
      "i = 3\n"
      "f = 3.0\n"
      "b = true\n"
      "d = 1979-05-27\n"
      "t = 07:32:00.5\n"
      "ldt = 1979-05-27T07:32:00\n"
      "odt = 1979-05-27T07:32:00-07:30\n"
      "a = [1, \"x\"]\n"
      "[tab]\n"
      "k = 1\n");
  ASSERT_TRUE(doc) << doc.error().to_string();
  const Table& t = *doc;
  EXPECT_EQ(t.at("s").kind(), Kind::string);
  // The accessors return null for a value of another kind, so this check must precede the
  // dereference below.
  ASSERT_NE(t.at("i").as_integer(), nullptr);
  EXPECT_EQ(*t.at("i").as_integer(), 3);
  EXPECT_EQ(t.at("i").as_floating(), nullptr);  // no conversion either way
  EXPECT_EQ(t.at("f").as_integer(), nullptr);
  EXPECT_EQ(*t.at("f").as_floating(), 3.0);
  EXPECT_EQ(t.at("b").as_string(), nullptr);
  // A DateTime has three optional parts, date, time and offset; the parts left empty tell a date,
  // a local time and a local date-time apart.
  EXPECT_EQ(*t.at("d").as_date_time(), (DateTime{Date{1979, 5, 27}, {}, {}}));
  // Fractions are kept in nanoseconds, so .5 becomes 500000000.
  EXPECT_EQ(*t.at("t").as_date_time(), (DateTime{{}, Time{7, 32, 0, 500000000}, {}}));
  EXPECT_EQ(*t.at("ldt").as_date_time(), (DateTime{Date{1979, 5, 27}, Time{7, 32, 0, 0}, {}}));
  // The offset is in signed minutes and the sign covers both parts: -07:30 is -(7 * 60 + 30) =
  // -450.
  EXPECT_EQ(t.at("odt").as_date_time()->offset_minutes, std::optional<std::int16_t>(-450));
  EXPECT_EQ(*t.at("a").as_array(), (Array{Value(1), Value("x")}));
  EXPECT_EQ(t.at("tab"), Value(Table{{"k", Value(1)}}));
}

TEST(TomlParse, PositionsPointAtTheValueOrTheTableHeader) {
  auto doc = parse("a = 1\n\n[adapter]\nname   = \"x\"\nlist = [ 1, 2 ]\n");
  ASSERT_TRUE(doc) << doc.error().to_string();
  // Lines and columns count from 1, and the position is that of the value, not its key: in "a = 1"
  // the 1 stands in column 5.
  EXPECT_EQ(doc->at("a").position(), (Position{1, 5}));
  const Value& adapter = doc->at("adapter");
  EXPECT_EQ(adapter.position(), (Position{3, 1}));
  EXPECT_EQ(adapter.as_table()->at("name").position(), (Position{4, 10}));
  // Array elements carry their own positions; the 2 in "list = [ 1, 2 ]" is the 13th character of
  // its line.
  EXPECT_EQ(adapter.as_table()->at("list").as_array()->at(1).position(), (Position{5, 13}));

  // Clearing works in place and reaches nested tables and arrays, so it is done on a copy and the
  // original keeps its positions for the comparison.
  Value copy = adapter;
  clear_positions(copy);
  EXPECT_FALSE(copy.position().known());
  EXPECT_FALSE(copy.as_table()->at("list").as_array()->at(1).position().known());
  EXPECT_EQ(copy, adapter);  // equality ignores positions
}

TEST(TomlParse, SyntaxErrorsCarryTheParserPosition) {
  struct Case {
    std::string text;
    Position at;
  };
  // The position depends on the kind of error. A repeated key is reported at its second value, the
  // oversized number one past its last digit (4 characters plus 20 digits, so column 25), and the
  // bad byte at the opening quote of its string.
  const std::vector<Case> cases = {
      {"a = 1\na = 2\n", {2, 5}},               // repeated key
      {"x = 99999999999999999999\n", {1, 25}},  // beyond signed 64-bit
      {"[t]\nk = \n", {2, 5}},
      {"s = \"\xff\"\n", {1, 5}},                // invalid UTF-8
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().position, c.at) << c.text << ": " << doc.error().to_string();
    EXPECT_TRUE(doc.error().to_string().ends_with(
        " at line " + std::to_string(c.at.line) + " column " + std::to_string(c.at.column)));
  }
  // An error without a known position prints its bare message, with no line and column suffix.
  EXPECT_EQ((Error{"boom", {}}).to_string(), "boom");
}

// The library recurses over dotted keys and headers without a limit; the
// facade refuses such nesting up front instead of running out of stack.
TEST(TomlParse, DeepNestingIsRefusedNotACrash) {
  // Yields n key parts with a trailing dot, so the caller has to append a last part: dotted(2) +
  // "b" is "a.a.b".
  auto dotted = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "a.";
    return s;
  };
  // Depth is a sum, not a limit on each construct. In the fourth text the header and the key have
  // 101 parts each, both under 128, but together they reach 202.
  const std::vector<std::string> deep = {
      dotted(100000) + "b = 1\n",
      "[" + dotted(100000) + "b]\n",
      "[[" + dotted(200) + "b]]\n",
      "[" + dotted(100) + "b]\n" + dotted(100) + "c = 1\n",  // header and key add up
      "x = " + [] {
        // 100 nested inline tables would stay under the limit by themselves; the extra part in
        // each "a.b" key is what takes this text over it.
        std::string s;
        for (int i = 0; i < 100; ++i) s += "{a.b = ";
        s += "1";
        for (int i = 0; i < 100; ++i) s += "}";
        return s;
      }(),
  };
  for (const auto& text : deep) {
    auto doc = parse(text);
    ASSERT_FALSE(doc);
    EXPECT_TRUE(doc.error().message.starts_with("document nests deeper than 128 levels"))
        << doc.error().to_string();
  }

  // Dots that are not key separators count for nothing.
  std::string floats = "x = [";
  // More than 1000 decimal points, far above the limit if dots were counted without regard to
  // where they stand.
  for (int i = 0; i < 1000; ++i) floats += "1.5, ";
  floats += "2.5]\ns = \"" + std::string(1000, '.') + "\"\n'q.u.o.t.e.d' = 1 # a.b.c.d\n";
  floats += "m = '''\n" + dotted(500) + "\n'''\n[t]\ninline = { a.b = 1, c = [1.0, { d.e = 2 }], f = {} }\n";
  // Close to the limit but within it: 61 header parts plus 61 key parts make 122 levels.
  floats += "[" + dotted(60) + "z]\n" + dotted(60) + "k = 1\n";
  auto fine = parse(floats);
  EXPECT_TRUE(fine) << fine.error().to_string();
}

TEST(TomlText, WritesWhatReadsBackEqual) {
  const std::string every_kind =
      "top = 'x'\n"
      "n = -7\n"
      "f = 0.1\n"
      "big = 1e300\n"
      "inf = -inf\n"
      "nan = nan\n"
      "when = 1979-05-27T07:32:00.999999-07:00\n"
      "day = 2024-02-29\n"
      "s = \"tab\\tquote\\\"nl\\n\\u00e9\\u0001\"\n"
      "[a.'b c']\n"
      "list = [[1, 2], ['x'], [{ k = true }]]\n"
      "[[arr]]\n"
      "x = 1\n"
      "[[arr]]\n"
      "y = {}\n";
  // Keys the library would write bare though they need quotes, wherever a
  // key can stand: a plain key, a table header, an array of tables, an inline
  // table in an array; and a string that holds what a stand-in would be.
  const std::string odd_keys =
      "\"a\\nb\" = 1\n"
      "\"tab\\there\" = \"kiv-key-0000000000000000z\"\n"
      "\"it's\" = 3\n"
      "\"back\\\\slash\" = 4\n"
      "\"quote\\\"d\" = 5\n"
      "list = [{ \"in\\nline\" = 1 }]\n"
      "[\"sec\\ntion\".\"it's\"]\n"
      "\"a\\nb\" = 2\n"
      "[[\"rows\\t\"]]\n"
      "\"x'\" = 1\n";
  for (const auto& text : {every_kind, odd_keys}) {
    auto doc = parse(text);
    ASSERT_TRUE(doc) << doc.error().to_string() << "\n" << text;
    // Values are compared rather than text, since the writer may choose another layout or quoting
    // than the source. The new text also moves the values, which is harmless because equality
    // skips positions.
    auto again = parse(to_text(*doc));
    ASSERT_TRUE(again) << again.error().to_string() << "\n" << to_text(*doc);
    EXPECT_EQ(Value(*again), Value(*doc)) << to_text(*doc);
  }
  // An empty table writes nothing at all, not even a line break.
  EXPECT_EQ(to_text({}), "");
}

TEST(TomlValue, EqualityIsByKindAndContent) {
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value("1"), Value(1));
  // Unlike plain double comparison, where NaN differs from itself. Without this rule the document
  // with "nan = nan" could not pass the round trip above.
  EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()), Value(std::nan("")));
  EXPECT_NE(Value(Table{{"a", Value(1)}}), Value(Table{{"a", Value(2)}}));
  // A default-constructed Value is an empty table, not a separate null kind.
  EXPECT_EQ(Value(Array{Value(Table{})}), Value(Array{Value()}));
}

TEST(TomlErrors, DescribeFoundValuesInTheReaderWording) {
  struct Case {
    Value value;
    std::string want;
  };
  // Scalars show their content, while arrays and tables give just their kind, whatever they hold.
  // A fraction is printed with nine digits, so 1000 nanoseconds read .000001000, and is left out
  // when zero. An offset of -90 minutes reads -01:30.
  const std::vector<Case> cases = {
      {Value("a\"b"), "string \"a\\\"b\""},
      {Value(-1), "integer `-1`"},
      {Value(2.5), "floating point `2.5`"},
      {Value(-std::numeric_limits<double>::infinity()), "floating point `-inf`"},
      {Value(std::nan("")), "floating point `nan`"},
      {Value(true), "boolean `true`"},
      {Value(DateTime{Date{1979, 5, 27}, Time{7, 32, 0, 0}, std::int16_t{-90}}),
       "date-time `1979-05-27T07:32:00-01:30`"},
      {Value(DateTime{{}, Time{7, 5, 9, 1000}, {}}), "date-time `07:05:09.000001000`"},
      {Value(Array{}), "sequence"},
      {Value(Table{}), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.want);

  Value one(1);
  one.set_position({3, 11});
  // The expected text is inserted as given, so the caller supplies the article in "a string". The
  // position suffix appears because one was set; the next check has none and ends after the
  // expectation.
  EXPECT_EQ(invalid_type(one, "a string").to_string(),
            "invalid type: integer `1`, expected a string at line 3 column 11");
  EXPECT_EQ(invalid_value(Value(-1), "u64").to_string(), "invalid value: integer `-1`, expected u64");
}

TEST(TomlValue, DebugFormIsOneLine) {
  // Keys go in as b, a, c and come out sorted, which keeps the text stable. The line feed inside
  // the string is escaped, so the form stays on one line.
  Value v(Table{{"b", Value(Array{Value(1), Value("x\n")})}, {"a", Value(Table{})}, {"c", Value(0.5)}});
  EXPECT_EQ(debug_form(v), "{\"a\" = {}, \"b\" = [1, \"x\\n\"], \"c\" = 0.5}");
}

}  // namespace
}  // namespace kiv::toml
