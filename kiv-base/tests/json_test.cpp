/*
 * Pins down how JSON text is read, decoded and written, including the exact wording of many error
 * messages, so rewording one breaks a test here. The parse tests cover refused input, repeated
 * names and the limits on depth and value count. The decoding tests mostly pass parsed text on to
 * decode, which yields integers, strings or the sample record Point, and the writing tests compare
 * output byte for byte. Case tables drive many of them, and a failure prints the text at fault.
 */
#include "kiv/base/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kiv::json {
namespace {

TEST(JsonParse, RepeatedKeyRefusedOrKeptLastAsAsked) {
  constexpr std::string_view kText = R"({"a":1,"b":{"c":1,"c":2},"z":0})";
  auto refused = parse(kText, Duplicates::refuse);
  ASSERT_FALSE(refused);
  // The message gives just the repeated name, not the path `b` that leads to it.
  EXPECT_EQ(refused.error().message, "duplicate field `c`");

  auto kept = parse(kText, Duplicates::keep_last);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ((*kept)["b"]["c"], 2);
  // The second `c` replaced the first instead of being stored beside it.
  EXPECT_EQ(kept->at("b").size(), 1u);
}

// Names are compared within one object at a time, so neither a sibling nor an object nested under
// the same name may see the other's members.
TEST(JsonParse, SameKeyInSiblingObjectsIsNotRepeated) {
  auto v = parse(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(v) << v.error().message;
  auto nested = parse(R"({"a":{"a":{"a":1}}})");
  ASSERT_TRUE(nested) << nested.error().message;
}

TEST(JsonParse, RefusesMalformedInput) {
  struct Case {
    std::string text;
  };
  // In order: empty text, an unclosed object, a trailing comma, a missing comma, a second
  // document, a byte order mark, a byte that is not UTF-8, a comment, a cut-off literal and 200
  // levels of nesting.
  const std::vector<Case> cases = {
      {""}, {"{"}, {"{\"a\":1,}"}, {"[1 2]"}, {"{} {}"}, {"\xEF\xBB\xBF{}"}, {"{\"a\":\"\xFF\"}"},
      {"// c\n{}"}, {"nul"}, {std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c.text)) << "accepted: " << c.text;
  }
  EXPECT_TRUE(parse(" {} \n"));
  // 100 levels pass and 200 fail, so the nesting limit lies somewhere between; its exact value is
  // not pinned here.
  EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonParse, NulByteIsRefusedWhereverItStands) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* error;  // nullptr: any text
  };
  // The s suffix keeps the bytes after \0; a std::string made from a plain literal would end
  // there. Columns count from 1: the object in the first case is 12 characters long, so the NUL
  // behind it stands in column 13. A newline starts the count again, as the fourth case shows.
  const std::vector<Case> cases = {
      {"{\"kind\":\"x\"}\0garbage"s, "NUL byte at line 1 column 13"},
      {"{}\0"s, "NUL byte at line 1 column 3"},
      {"{\"a\":1}  \0  "s, "NUL byte at line 1 column 10"},
      {"{\"a\":1}\n\0\n"s, "NUL byte at line 2 column 1"},
      {"{\"a\": \0 1}"s, nullptr},
      {"[1,\0]"s, nullptr},
      {"\"a\0b\""s, nullptr},  // a raw control character in a string
      {"\0"s, nullptr},
  };
  for (const auto& c : cases) {
    // Both modes have to refuse the byte, since how repeated names are treated has no bearing on
    // it.
    for (auto mode : {Duplicates::refuse, Duplicates::keep_last}) {
      auto got = parse(c.text, mode);
      // PrintToString shows the NUL as an escape, which keeps the failure message readable.
      ASSERT_FALSE(got) << testing::PrintToString(c.text);
      if (c.error) {
        EXPECT_EQ(got.error().message, c.error);
      }
    }
  }
  // Written as an escape, a NUL is an ordinary character of a string.
  auto escaped = parse(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(escaped) << escaped.error().message;
  EXPECT_EQ((*escaped)["a"].get<std::string>(), "x\0y"s);
}

// {"m0":0,"m1":1,...}, with `repeat_of` (when given) named again at the end
// with the value -1.
std::string numbered_object(std::size_t members, std::optional<std::size_t> repeat_of = std::nullopt) {
  std::string out = "{";
  for (std::size_t i = 0; i < members; ++i) {
    out += (i > 0 ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  }
  // The leading comma needs at least one member before it, and repeat_of must be below members to
  // name an existing one. numbered_object(3, 0) gives {"m0":0,"m1":1,"m2":2,"m0":-1}.
  if (repeat_of) out += ",\"m" + std::to_string(*repeat_of) + "\":-1";
  return out + "}";
}

TEST(JsonParse, LargeObjectsKeepOrderAndFindEveryRepeatedName) {
  // Sizes on both sides of the point where the reader starts to index an
  // object's names, up to a hundred thousand members.
  struct Case {
    std::size_t members;
    std::size_t repeat_of;
  };
  // The sizes 15, 16 and 17 sit close around the switch to an index, and the repeated name is
  // taken from the start, the middle and the end of the object.
  const Case cases[] = {{3, 0}, {15, 14}, {16, 0}, {16, 15}, {17, 9}, {1'000, 999}, {100'000, 0}, {100'000, 54'321}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.members << " members, repeating m" << c.repeat_of);
    auto plain = parse(numbered_object(c.members));
    ASSERT_TRUE(plain) << plain.error().message;
    ASSERT_EQ(plain->size(), c.members);
    std::size_t i = 0;
    for (const auto& [name, value] : plain->items()) {
      // ASSERT stops at the first member out of place; EXPECT could report up to a hundred
      // thousand of them.
      ASSERT_EQ(name, "m" + std::to_string(i));
      ASSERT_EQ(value, i);
      ++i;
    }

    const std::string repeated = numbered_object(c.members, c.repeat_of);
    auto refused = parse(repeated, Duplicates::refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "duplicate field `m" + std::to_string(c.repeat_of) + "`");

    // The repeated member keeps its first place and takes the last value.
    auto kept = parse(repeated, Duplicates::keep_last);
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_EQ(kept->size(), c.members);
    auto it = kept->begin();
    std::advance(it, static_cast<std::ptrdiff_t>(c.repeat_of));
    EXPECT_EQ(it.key(), "m" + std::to_string(c.repeat_of));
    EXPECT_EQ(it.value(), -1);
    // The last member holds -1 only when it is the repeated one. With 16 members, repeating m15
    // leaves -1 at the back, while repeating m0 leaves 15 there.
    EXPECT_EQ(kept->back(), c.members - 1 == c.repeat_of ? Json(-1) : Json(c.members - 1));
  }

  // The same names in sibling and nested large objects are no repeat; a
  // repeat inside a nested large object is found after its parent's members.
  const std::string inner = numbered_object(40);
  auto siblings = parse("[" + inner + "," + inner + ",{\"m0\":" + inner + ",\"m1\":" + inner + "}]");
  ASSERT_TRUE(siblings) << siblings.error().message;
  // The parent has an `m0` as well, yet the error has to name `m39`. No mode is passed, so this
  // also pins refusal as the default.
  auto deep = parse("{\"m0\":" + numbered_object(40, 39) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "duplicate field `m39`");
}

TEST(JsonParse, ValueCountIsBounded) {
  struct Case {
    const char* text;
    std::size_t values;  // scalars, arrays and objects; member names do not count
  };
  // In the fourth case the six are the outer object, the array, 1, the inner object, null and "x".
  const Case cases[] = {
      {"0", 1}, {"[]", 1}, {"[1,2,3]", 4}, {R"({"a":[1,{"b":null}],"c":"x"})", 6}, {R"([[],{},""])", 4},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(parse(c.text, Duplicates::refuse, c.values)) << c.text;
    // One below the count is already too few. For the text "0" this passes a limit of 0, which
    // must refuse everything and not mean "no limit".
    auto over = parse(c.text, Duplicates::keep_last, c.values - 1);
    ASSERT_FALSE(over) << c.text;
    EXPECT_EQ(over.error().message, fmt::format("more than {} values in one document", c.values - 1));
  }

  // A frame-sized document of zeros is refused by the default bound, which a
  // document of exactly that many values reaches without harm.
  auto zeros = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += i > 0 ? ",0" : "0";
    return out + "]";
  };
  // n zeros take n digits, n - 1 commas and two brackets, 2n + 1 bytes. This n is 8,388,607, so
  // the text is 16,777,215 bytes, one short of 16 MiB.
  const std::string frame_of_zeros = zeros((16u << 20) / 2 - 1);
  auto refused = parse(frame_of_zeros);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "more than 1000000 values in one document");
  // The array counts as a value itself, which leaves room for MAX_VALUES - 1 zeros.
  auto largest = parse(zeros(MAX_VALUES - 1));
  ASSERT_TRUE(largest) << largest.error().message;
  EXPECT_EQ(largest->size(), MAX_VALUES - 1);
}

TEST(JsonParse, NestingLimitIsAnErrorNotACrash) {
  // The brackets are never closed either, but the error must be about depth: the reader has to
  // give up at its limit and not recurse on to the end of the text.
  auto deep = parse(std::string(100000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(JsonInts, WidthsAreChecked) {
  struct Case {
    const char* text;
    bool u16, u32, u64, i32, i64;
  };
  // The numbers sit on the edges of the widths, such as 65535 and 65536 for u16. 1.0 and 1e3 are
  // whole numbers, but they are written as floating point and no integer type takes them.
  const Case cases[] = {
      {"0", true, true, true, true, true},
      {"65535", true, true, true, true, true},
      {"65536", false, true, true, true, true},
      {"4294967295", false, true, true, false, true},
      {"4294967296", false, false, true, false, true},
      {"18446744073709551615", false, false, true, false, false},
      {"18446744073709551616", false, false, false, false, false},
      {"-1", false, false, false, true, true},
      {"-2147483648", false, false, false, true, true},
      {"-2147483649", false, false, false, false, true},
      {"1.5", false, false, false, false, false},
      {"1.0", false, false, false, false, false},
      {"1e3", false, false, false, false, false},
      {"\"7\"", false, false, false, false, false},
      {"true", false, false, false, false, false},
      {"null", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // Even 18446744073709551616, one above the largest u64, has to parse; it is decode that turns
    // it down.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(decode<std::uint16_t>(*v).has_value(), c.u16) << c.text;
    EXPECT_EQ(decode<std::uint32_t>(*v).has_value(), c.u32) << c.text;
    EXPECT_EQ(decode<std::uint64_t>(*v).has_value(), c.u64) << c.text;
    EXPECT_EQ(decode<std::int32_t>(*v).has_value(), c.i32) << c.text;
    EXPECT_EQ(decode<std::int64_t>(*v).has_value(), c.i64) << c.text;
  }
}

// An integer outside the range is an "invalid value", anything that is not an integer an "invalid
// type". The literals are known to parse, so the results are dereferenced directly.
TEST(JsonInts, ErrorTextsNameTheValueAndTheWidth) {
  EXPECT_EQ(decode<std::uint32_t>(*parse("-1")).error().message,
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(decode<std::uint32_t>(*parse("4294967296")).error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(decode<std::uint32_t>(*parse("1.5")).error().message,
            "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(decode<std::uint32_t>(*parse("\"a\"")).error().message,
            "invalid type: string \"a\", expected u32");
  EXPECT_EQ(decode<std::string>(*parse("null")).error().message,
            "invalid type: null, expected a string");
}

// A sample record with one member for each way of reading: x and y must be present, label may be
// missing or null, and tags may be missing but not null.
struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::optional<std::string> label;
  std::vector<std::uint16_t> tags;

  static Result<Point> from_json(const Json& j) {
    // These names and the reads below stand in the same order, which is also the order of the
    // array form: [1,2,"p",[4]] fills x, y, label and tags.
    auto f = Fields::open(j, "struct Point", {"x", "y", "label", "tags"});
    if (!f) return std::unexpected(f.error());
    Point p;
    f->required(p.x, "x");
    f->required(p.y, "y");
    f->optional(p.label, "label");
    f->defaulted(p.tags, "tags");
    // The reads above are not checked one by one; an error met in them, such as a missing `y`,
    // comes out of finish in place of the record.
    return f->finish(std::move(p));
  }
  Json to_json() const {
    Json j = Json::object();
    j["x"] = x;
    j["y"] = y;
    // An unset label is left out and not written as null, whereas tags is written even when empty.
    // Members appear in the order they are assigned here, which the byte-exact test relies on.
    if (label) j["label"] = *label;
    j["tags"] = encode(tags);
    return j;
  }
  friend bool operator==(const Point&, const Point&) = default;
};

TEST(JsonFields, RecordReadRules) {
  struct Case {
    const char* text;
    // Unset when the text must be refused; error then holds the full expected message.
    std::optional<Point> want;
    const char* error;
  };
  const Case cases[] = {
      {R"({"x":1,"y":2})", Point{1, 2, std::nullopt, {}}, ""},
      {R"({"y":2,"x":1,"label":null,"unknown":[1]})", Point{1, 2, std::nullopt, {}}, ""},
      {R"({"x":1,"y":2,"label":"p","tags":[3]})", Point{1, 2, "p", {3}}, ""},
      {R"({"x":1})", std::nullopt, "missing field `y`"},
      {R"({"x":1,"y":2,"tags":null})", std::nullopt, "invalid type: null, expected a sequence"},
      {R"({"x":1,"y":-2})", std::nullopt, "invalid value: integer `-2`, expected u32"},
      {R"([1,2,"p",[4]])", Point{1, 2, "p", {4}}, ""},
      {R"([1])", std::nullopt, "invalid length 1, expected struct Point with 4 elements"},
      {R"([1,2,null,[],5])", std::nullopt, "invalid length 5, expected fewer elements in array"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct Point"},
  };
  for (const auto& c : cases) {
    auto j = parse(c.text);
    ASSERT_TRUE(j) << c.text;
    auto p = decode<Point>(*j);
    if (c.want) {
      ASSERT_TRUE(p) << c.text << ": " << p.error().message;
      EXPECT_EQ(*p, *c.want) << c.text;
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().message, c.error) << c.text;
    }
  }
}

TEST(JsonWrite, CompactAndPrettyAreByteExact) {
  Point p{1, 2, "é \"q\"\n", {7, 8}};
  // Non-ASCII text such as é is written as it is; only the quotes and the newline are escaped.
  EXPECT_EQ(to_compact(p.to_json()), R"({"x":1,"y":2,"label":"é \"q\"\n","tags":[7,8]})");
  EXPECT_EQ(to_pretty(p.to_json()),
            "{\n"
            "  \"x\": 1,\n"
            "  \"y\": 2,\n"
            "  \"label\": \"é \\\"q\\\"\\n\",\n"
            "  \"tags\": [\n"
            "    7,\n"
            "    8\n"
            "  ]\n"
            "}");
  Json empty = Json::object();
  empty["a"] = Json::object();
  empty["b"] = Json::array();
  // Empty containers stay on one line even in the pretty form.
  EXPECT_EQ(to_pretty(empty), "{\n  \"a\": {},\n  \"b\": []\n}");
  EXPECT_EQ(to_compact(Json("\x01")), "\"\\u0001\"");
}

TEST(JsonWrite, InvalidUtf8NeverThrows) {
  // The byte 0xFF cannot occur in UTF-8, so the writer puts U+FFFD, the bytes EF BF BD, in its
  // place. The value is built directly because parse refuses such text.
  EXPECT_EQ(to_compact(Json(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonEquality, IgnoresMemberOrderButNotArrayOrder) {
  auto a = *parse(R"({"a":1,"b":{"c":[1,2],"d":null}})");
  auto b = *parse(R"({"b":{"d":null,"c":[1,2]},"a":1})");
  auto c = *parse(R"({"b":{"d":null,"c":[2,1]},"a":1})");
  // Lacks `d` altogether: a missing member is not the same as one that is null.
  auto d = *parse(R"({"a":1,"b":{"c":[1,2]}})");
  EXPECT_TRUE(equal_ignoring_order(a, b));
  EXPECT_FALSE(a == b);  // plain equality of ordered objects sees the order
  EXPECT_FALSE(equal_ignoring_order(a, c));
  EXPECT_FALSE(equal_ignoring_order(a, d));
  EXPECT_TRUE(equal_ignoring_order(*parse("1"), Json(1u)));

  // Large objects, in reverse order of each other.
  Json forward = Json::object();
  Json backward = Json::object();
  for (int i = 0; i < 100; ++i) forward["k" + std::to_string(i)] = i;
  for (int i = 99; i >= 0; --i) backward["k" + std::to_string(i)] = i;
  EXPECT_TRUE(equal_ignoring_order(forward, backward));
  backward["k50"] = -1;
  EXPECT_FALSE(equal_ignoring_order(forward, backward));
  backward.erase("k50");
  // Both objects have 100 members again, and 50 is the value k50 had, so only the name differs.
  // Comparing sizes or values alone would miss it.
  backward["k100"] = 50;
  EXPECT_FALSE(equal_ignoring_order(forward, backward));
}

TEST(JsonVariant, UnknownVariantListsTheChoices) {
  constexpr std::string_view two[] = {"reject", "approve"};
  constexpr std::string_view three[] = {"subnet", "same-node", "none"};
  // The result is the position in the list, so "approve" gives 1.
  EXPECT_EQ(decode_variant(Json("approve"), two), 1u);
  // Matching is exact: neither a capital letter here nor an underscore for a hyphen below is let
  // through. Two choices are joined by "or", three are listed after "one of".
  EXPECT_EQ(decode_variant(Json("Reject"), two).error().message,
            "unknown variant `Reject`, expected `reject` or `approve`");
  EXPECT_EQ(decode_variant(Json("same_node"), three).error().message,
            "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`");
}

}  // namespace
}  // namespace kiv::json
