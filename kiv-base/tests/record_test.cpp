/*
 * Checks that structs described by a compile-time table of fields are written to JSON, read back
 * and printed in debug form as that table says. The test types come first, then their `Record` and
 * `EnumNames` specialisations, which must be declared before the first use that would instantiate
 * them. Most tests are tables of rows: a JSON text goes through `json::parse` and `json::decode`,
 * and the result is compared with a wanted value or an error message. Messages are compared whole,
 * so a change of wording in the decoder shows up here.
 */
#include "kiv/base/record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::record_test {

using json::Json;

// The name arrays in `EnumNames<Shade>` list their entries in this order, so an enumerator added
// or moved here needs the same change in both of them.
enum class Shade { Light, Dark, SameAsBefore };

// Both members are required in the table, so the zeros here never stand in for a missing member:
// `{"x":1}` is refused with "missing field `y`".
struct Point {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Every kind of field and member type the JSON back end reads.
struct Sample {
  std::string name;                           // required
  // The initialiser is also the value an absent member reads as: `{"name":"n"}` gives 5. An
  // explicit null is refused, because the type is not optional.
  std::uint32_t count = 5;                    // defaulted, always written
  std::vector<std::string> tags;              // defaulted, left out when empty
  std::optional<std::string> note;            // optional
  // Differs from `note` in how it is written: without a value this one appears as `"code":null`,
  // while `note` is left out.
  std::optional<std::int32_t> code;           // defaulted: null when absent
  Shade shade = Shade::Light;                 // defaulted enumeration
  std::map<std::string, Point> points;        // defaulted map of records, left out when empty
  Json extra = nullptr;                       // defaulted generic value
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Array form allowed, unknown members refused, null reads as a default.
struct Strict {
  std::string id;
  std::optional<std::uint64_t> at;
  // Defaults to true so that a row with `on` absent or null can be told from one that merely
  // yields a zero value.
  bool on = true;
  friend bool operator==(const Strict&, const Strict&) = default;
};

// Two values of this type are always equal, so its rows test only whether a text is accepted or
// refused.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

}  // namespace kiv::record_test

namespace kiv::record {

template <>
struct EnumNames<record_test::Shade> {
  // The spelling used in JSON, for writing and for reading.
  static constexpr std::array<std::string_view, 3> text{"light", "dark", "same-as-before"};
  // The spelling used in the debug form; it is not accepted as input.
  static constexpr std::array<std::string_view, 3> display{"Light", "Dark", "SameAsBefore"};
};

template <>
struct Record<record_test::Point> {
  // Appears in the debug form, as in `Point { x: 1, y: 2 }`, and in errors such as "expected
  // struct Point".
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::tuple{required("x", &record_test::Point::x), required("y", &record_test::Point::y)};
};

template <>
struct Record<record_test::Sample> {
  using S = record_test::Sample;
  static constexpr std::string_view name = "Sample";
  // The order of this tuple is the order members are written in and the order they are checked in,
  // so moving an entry changes both the output and which error is reported first. The name
  // "extra-value" is the JSON spelling; the debug form prints it as `extra_value`.
  static constexpr auto fields = std::tuple{
      required("name", &S::name),
      defaulted("count", &S::count),
      defaulted("tags", &S::tags, when_empty),
      optional("note", &S::note),
      defaulted("code", &S::code),
      defaulted("shade", &S::shade),
      defaulted("points", &S::points, when_empty),
      defaulted("extra-value", &S::extra),
  };
};

template <>
struct Record<record_test::Strict> {
  using S = record_test::Strict;
  static constexpr std::string_view name = "Strict";
  // `Sample` and `Point` do not set this, and an array in their place is refused as a sequence.
  static constexpr bool array_form = true;
  static constexpr Unknown unknown = Unknown::refuse;
  // Lets `"on":null` read as true. It does not help a required field: `"id":null` is still an
  // error, as there is no default to fall back on.
  static constexpr bool null_as_absent = true;
  // In the array form the order also gives each value its position: `["a",3,false]` sets `id`,
  // `at` and `on`.
  static constexpr auto fields = std::tuple{
      required("id", &S::id),
      optional("at", &S::at),
      defaulted("on", &S::on),
  };
};

template <>
struct Record<record_test::Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::tuple{};
};

}  // namespace kiv::record

namespace kiv::record_test {
namespace {

template <class T>
struct Case {
  const char* text;
  std::optional<T> want;  // nothing: refused with `error`
  const char* error = "";
};

// Taking the array by reference lets the compiler deduce both the record type and the row count
// from the table. A failed ASSERT returns from this helper only, so the remaining rows are skipped
// but the calling test goes on.
template <class T, std::size_t N>
void check_reads(const Case<T> (&cases)[N]) {
  for (const auto& c : cases) {
    // Parsing is checked apart from decoding, so a row with malformed JSON fails here and cannot
    // pass for a refusal by the decoder.
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto got = json::decode<T>(*parsed);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      // Compares inside EXPECT_TRUE so that a mismatch is reported through `debug_form`, next to
      // the text it came from.
      EXPECT_TRUE(*got == *c.want) << c.text << " read as " << json::debug_form(*got);
    } else {
      ASSERT_FALSE(got) << c.text << " read as " << json::debug_form(*got);
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}

// Leaves everything but the name at its initialiser, which makes it the expected result for an
// object that holds only `name`.
Sample named(std::string name) {
  Sample out;
  out.name = std::move(name);
  return out;
}

// Fills the members by position, so it depends on the declaration order of `Sample`. Each member
// differs from its default, so `tags`, `points` and `note` all show up in the written text.
Sample full_sample() {
  return Sample{"n", 7, {"a", "b"}, "hi", -3, Shade::SameAsBefore, {{"p", Point{1, 2}}}, Json::array({1, "x"})};
}

TEST(Record, WritesInDeclarationOrderByEachFieldsRule) {
  struct Out {
    Sample value;
    const char* text;
    const char* debug;
  };
  // In the first row the JSON omits `tags`, `note` and `points`, while the debug form still shows
  // `note: none` and leaves out the two empty containers. The second row has a value for each
  // field.
  const Out cases[] = {
      {named("n"), R"({"name":"n","count":5,"code":null,"shade":"light","extra-value":null})",
       R"(Sample { name: "n", count: 5, note: none, code: none, shade: Light, extra_value: null })"},
      {full_sample(),
       R"({"name":"n","count":7,"tags":["a","b"],"note":"hi","code":-3,"shade":"same-as-before",)"
       R"("points":{"p":{"x":1,"y":2}},"extra-value":[1,"x"]})",
       R"(Sample { name: "n", count: 7, tags: ["a", "b"], note: Some("hi"), code: Some(-3), shade: SameAsBefore, )"
       R"(points: {"p": Point { x: 1, y: 2 }}, extra_value: [1,"x"] })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_compact(json::encode(c.value)), c.text);
    EXPECT_EQ(json::debug_form(c.value), c.debug);
    // The round trip also proves that omitted members are restored: the empty `tags` and `points`
    // of the first row come back from their defaults.
    auto back = json::decode<Sample>(json::encode(c.value));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.value);
  }
  EXPECT_EQ(json::to_compact(json::encode(Empty{})), "{}");
  EXPECT_EQ(json::debug_form(Empty{}), "Empty {}");
  EXPECT_EQ(json::debug_form(std::vector<Point>{{1, 2}, {3, 4}}), "[Point { x: 1, y: 2 }, Point { x: 3, y: 4 }]");
}

TEST(Record, ReadsObjectsStrictlyInDeclarationOrder) {
  // The numeric rows sit just past the limits: 4294967296 is one more than the largest u32 and
  // 2147483648 one more than the largest i32. A whole number out of range is an "invalid value",
  // while 1.5 is an "invalid type".
  const Case<Sample> cases[] = {
      // Defaults fill what is missing; members in any order; unknown members passed over.
      {R"({"name":"n"})", named("n")},
      {R"({"extra-value":{"a":[1]},"zzz":[{}],"count":0,"name":"m","code":null,"note":null})",
       Sample{"m", 0, {}, std::nullopt, std::nullopt, Shade::Light, {}, *json::parse(R"({"a":[1]})")}},
      {R"({"name":"n","count":7,"tags":["a","b"],"note":"hi","code":-3,"shade":"same-as-before",)"
       R"("points":{"p":{"x":1,"y":2}},"extra-value":[1,"x"]})",
       full_sample()},
      // The first failure in declaration order decides the message.
      {R"({"count":-1})", std::nullopt, "missing field `name`"},
      {R"({"name":"n","count":-1,"shade":"x"})", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"name":"n","count":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u32"},
      {R"({"name":"n","count":4294967296})", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","count":null})", std::nullopt, "invalid type: null, expected u32"},
      {R"({"name":"n","tags":[1]})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","note":false})", std::nullopt, "invalid type: boolean `false`, expected a string"},
      {R"({"name":"n","code":2147483648})", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"n","shade":"Dark"})", std::nullopt,
       "unknown variant `Dark`, expected one of `light`, `dark`, `same-as-before`"},
      {R"({"name":"n","shade":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","points":{"p":{"x":1}}})", std::nullopt, "missing field `y`"},
      {R"({"name":"n","points":{"p":[1,2]}})", std::nullopt, "invalid type: sequence, expected struct Point"},
      {R"(["n"])", std::nullopt, "invalid type: sequence, expected struct Sample"},
      {R"("n")", std::nullopt, "invalid type: string \"n\", expected struct Sample"},
  };
  check_reads(cases);
}

TEST(Record, SettingsArrayFormUnknownMembersAndNull) {
  // Being past the end is not the same as null: `["a",null]` is accepted because only the
  // defaulted `on` is missing, but `["a"]` is refused because the optional `at` needs an element.
  const Case<Strict> cases[] = {
      {R"({"id":"a"})", Strict{"a", std::nullopt, true}},
      {R"({"id":"a","at":null,"on":null})", Strict{"a", std::nullopt, true}},
      {R"({"id":"a","at":3,"on":false})", Strict{"a", 3, false}},
      {R"({"id":"a","more":1})", std::nullopt, "unknown field `more`, expected one of `id`, `at`, `on`"},
      // Declared members are read first.
      {R"({"more":1,"id":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"id":null})", std::nullopt, "invalid type: null, expected a string"},
      // The array form: values by position; a defaulted field may be past the end.
      {R"(["a",3,false])", Strict{"a", 3, false}},
      {R"(["a",null])", Strict{"a", std::nullopt, true}},
      {R"(["a"])", std::nullopt, "invalid length 1, expected struct Strict with 3 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct Strict with 3 elements"},
      {R"(["a",1,true,4])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"([1,1])", std::nullopt, "invalid type: integer `1`, expected a string"},
  };
  check_reads(cases);
  // This record sets no rule for unknown members or arrays, so `{"a":1}` is accepted and even an
  // empty array is refused.
  const Case<Empty> empty[] = {
      {R"({})", Empty{}},
      {R"({"a":1})", Empty{}},
      {R"([])", std::nullopt, "invalid type: sequence, expected struct Empty"},
  };
  check_reads(empty);
  // Called directly because `Empty` passes over unknown members, so decoding one does not produce
  // this message.
  EXPECT_EQ(json::unknown_field("a", {}).message, "unknown field `a`, there are no fields");
}

TEST(Record, EnumerationNameTable) {
  // This enumerator is used because its two spellings differ by more than case, so mixing up the
  // arrays would be noticed.
  EXPECT_EQ(record::enum_text(Shade::SameAsBefore), "same-as-before");
  EXPECT_EQ(record::display_name(Shade::SameAsBefore), "SameAsBefore");
  EXPECT_EQ(record::enum_from_text<Shade>("dark"), Shade::Dark);
  // Lookup is case-sensitive and yields nothing on a miss; the error text for an unknown variant
  // comes from the decoder.
  EXPECT_EQ(record::enum_from_text<Shade>("Dark"), std::nullopt);
  EXPECT_EQ(json::encode(Shade::Dark), Json("dark"));
}

}  // namespace
}  // namespace kiv::record_test
