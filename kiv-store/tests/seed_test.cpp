/*
 * Covers turning a Seed into JSON and back. Writing uses a fixed member order and drops an absent
 * cwd; reading takes an object with its members in any order, or an array with a fixed order.
 * from_json works on an already parsed value and reports a bad one as an error, whereas repeated
 * members are refused earlier, by the parser.
 */
#include "kiv/store/seed.hpp"

#include <gtest/gtest.h>

namespace kiv::store {
namespace {

using json::Json;

TEST(Seed, WritesMembersInOrderAndLeavesOutAnAbsentCwd) {
  Seed s{7, "sess", std::nullopt, "2024-01-01T00:00:00Z"};
  EXPECT_EQ(json::to_compact(s.to_json()),
            R"({"parent_pid":7,"session_id":"sess","created":"2024-01-01T00:00:00Z"})");
  // A cwd that was never written reads back as absent, so the round trip loses nothing.
  auto back = Seed::from_json(s.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  s.cwd = "/w";
  EXPECT_EQ(json::to_compact(s.to_json()),
            R"({"parent_pid":7,"session_id":"sess","cwd":"/w","created":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(*Seed::from_json(s.to_json()), s);
}

TEST(Seed, ReadingTable) {
  struct Case {
    const char* text;
    std::optional<Seed> seed;  // nothing: the value does not read
  };
  // The pid must be a whole number that fits 32 unsigned bits: 4294967295 reads and 4294967296
  // does not. Zero and empty strings are accepted. An object may leave cwd out, but the array form
  // needs null in its place, so three elements fail.
  const Case cases[] = {
      {R"({"created":"c","extra":1,"cwd":null,"session_id":"s","parent_pid":1})",
       Seed{1, "s", std::nullopt, "c"}},
      {R"({"parent_pid":4294967295,"session_id":"s","created":"c"})",
       Seed{4294967295u, "s", std::nullopt, "c"}},
      {R"({"parent_pid":0,"session_id":"","cwd":"/x","created":""})", Seed{0, "", "/x", ""}},
      {R"({"parent_pid":4294967296,"session_id":"s","created":"c"})", std::nullopt},
      {R"({"parent_pid":-1,"session_id":"s","created":"c"})", std::nullopt},
      {R"({"parent_pid":1.5,"session_id":"s","created":"c"})", std::nullopt},
      {R"({"parent_pid":"1","session_id":"s","created":"c"})", std::nullopt},
      {R"({"parent_pid":1,"session_id":"s"})", std::nullopt},  // no created
      {R"({"session_id":"s","created":"c"})", std::nullopt},
      {R"({"parent_pid":1,"session_id":2,"created":"c"})", std::nullopt},
      {R"({"parent_pid":1,"session_id":"s","cwd":3,"created":"c"})", std::nullopt},
      {R"([1,"s","/w","c"])", Seed{1, "s", "/w", "c"}},
      {R"([1,"s",null,"c"])", Seed{1, "s", std::nullopt, "c"}},
      {R"([1,"s","c"])", std::nullopt},  // every element of the array form is needed
      {R"([1,"s",null,"c",5])", std::nullopt},
      {R"("seed")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = json::parse(c.text);
    // Each text is valid JSON, so a refusal in this table comes from from_json and not from the
    // parser.
    ASSERT_TRUE(value);
    auto seed = Seed::from_json(*value);
    EXPECT_EQ(seed.has_value(), c.seed.has_value()) << (seed ? "" : seed.error().message);
    // Both sides are tested before dereferencing, because the EXPECT above does not stop the case
    // when they disagree.
    if (seed && c.seed) {
      EXPECT_EQ(*seed, *c.seed);
    }
  }
  auto missing = Seed::from_json(*json::parse(R"({"parent_pid":1,"session_id":"s"})"));
  EXPECT_EQ(missing.error().message, "missing field `created`");
}

TEST(Seed, RepeatedMemberIsRefusedByTheStrictReader) {
  // Refusing repeats has to be asked for through this argument, and it must happen during the
  // parse, before from_json sees the value.
  auto value = json::parse(R"({"parent_pid":1,"parent_pid":2,"session_id":"s","created":"c"})",
                           json::Duplicates::refuse);
  ASSERT_FALSE(value);
  // Position 0 means the message starts with this text; what follows it is left open.
  EXPECT_EQ(value.error().message.find("duplicate field `parent_pid`"), 0u) << value.error().message;
}

}  // namespace
}  // namespace kiv::store
