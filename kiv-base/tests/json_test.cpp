#include "kiv/base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::json {
namespace {

TEST(JsonParse, RepeatedKeyRefusedOrKeptLastAsAsked) {
  constexpr std::string_view kText = R"({"a":1,"b":{"c":1,"c":2},"z":0})";
  auto refused = parse(kText, Duplicates::refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "duplicate field `c`");

  auto kept = parse(kText, Duplicates::keep_last);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ((*kept)["b"]["c"], 2);
  EXPECT_EQ(kept->at("b").size(), 1u);
}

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
  const std::vector<Case> cases = {
      {""}, {"{"}, {"{\"a\":1,}"}, {"[1 2]"}, {"{} {}"}, {"\xEF\xBB\xBF{}"}, {"{\"a\":\"\xFF\"}"},
      {"// c\n{}"}, {"nul"}, {std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c.text)) << "accepted: " << c.text;
  }
  EXPECT_TRUE(parse(" {} \n"));
  EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonParse, NestingLimitIsAnErrorNotACrash) {
  auto deep = parse(std::string(100000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(JsonInts, WidthsAreChecked) {
  struct Case {
    const char* text;
    bool u16, u32, u64, i32, i64;
  };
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
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(decode<std::uint16_t>(*v).has_value(), c.u16) << c.text;
    EXPECT_EQ(decode<std::uint32_t>(*v).has_value(), c.u32) << c.text;
    EXPECT_EQ(decode<std::uint64_t>(*v).has_value(), c.u64) << c.text;
    EXPECT_EQ(decode<std::int32_t>(*v).has_value(), c.i32) << c.text;
    EXPECT_EQ(decode<std::int64_t>(*v).has_value(), c.i64) << c.text;
  }
}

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

struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::optional<std::string> label;
  std::vector<std::uint16_t> tags;

  static Result<Point> from_json(const Json& j) {
    auto f = Fields::open(j, "struct Point", {"x", "y", "label", "tags"});
    if (!f) return std::unexpected(f.error());
    Point p;
    f->required(p.x, "x");
    f->required(p.y, "y");
    f->optional(p.label, "label");
    f->defaulted(p.tags, "tags");
    return f->finish(std::move(p));
  }
  Json to_json() const {
    Json j = Json::object();
    j["x"] = x;
    j["y"] = y;
    if (label) j["label"] = *label;
    j["tags"] = encode(tags);
    return j;
  }
  friend bool operator==(const Point&, const Point&) = default;
};

TEST(JsonFields, RecordReadRules) {
  struct Case {
    const char* text;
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
  EXPECT_EQ(to_pretty(empty), "{\n  \"a\": {},\n  \"b\": []\n}");
  EXPECT_EQ(to_compact(Json("\x01")), "\"\\u0001\"");
}

TEST(JsonWrite, InvalidUtf8NeverThrows) {
  EXPECT_EQ(to_compact(Json(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonEquality, IgnoresMemberOrderButNotArrayOrder) {
  auto a = *parse(R"({"a":1,"b":{"c":[1,2],"d":null}})");
  auto b = *parse(R"({"b":{"d":null,"c":[1,2]},"a":1})");
  auto c = *parse(R"({"b":{"d":null,"c":[2,1]},"a":1})");
  auto d = *parse(R"({"a":1,"b":{"c":[1,2]}})");
  EXPECT_TRUE(equal_ignoring_order(a, b));
  EXPECT_FALSE(a == b);  // plain equality of ordered objects sees the order
  EXPECT_FALSE(equal_ignoring_order(a, c));
  EXPECT_FALSE(equal_ignoring_order(a, d));
  EXPECT_TRUE(equal_ignoring_order(*parse("1"), Json(1u)));
}

TEST(JsonVariant, UnknownVariantListsTheChoices) {
  constexpr std::string_view two[] = {"reject", "approve"};
  constexpr std::string_view three[] = {"subnet", "same-node", "none"};
  EXPECT_EQ(decode_variant(Json("approve"), two), 1u);
  EXPECT_EQ(decode_variant(Json("Reject"), two).error().message,
            "unknown variant `Reject`, expected `reject` or `approve`");
  EXPECT_EQ(decode_variant(Json("same_node"), three).error().message,
            "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`");
}

}  // namespace
}  // namespace kiv::json
