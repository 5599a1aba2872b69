/*
 * Pins down the id rule, the text forms of endpoint types and the extraction of context blocks,
 * mostly through tables of cases. Each table loop runs one public function per row and compares
 * the outcome field by field, with the row's input added to a failure report. The rows cover the
 * edges: the length limit, the ends of the character ranges, near misses of the fixed words and
 * blocks that are empty, unclosed or repeated.
 */
#include "kiv/proto/endpoint.hpp"

#include <gtest/gtest.h>

namespace kiv::proto {
namespace {

// Repeats a whole string, not a char, so that multi-byte characters can be used to build ids at
// the length limit.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(EndpointId, ValidIds) {
  const std::string valid[] = {
      "a",
      "agent-1_x",
      repeat("a", 64),
      repeat("\u6f22", 64),              // 64 Kanji: 192 bytes, still 64 characters
      "\u30b9\u30fc\u30d1\u30fc-1",      // Katakana with the long vowel mark
      "\u3042\u3044\u3046",              // Hiragana
      "\u3040\u309f\u30a0\u30ff\u4e00\u9fff",  // the ends of every range
  };
  // Streams the id into the failure message, since the loop has no other trace of which one
  // failed.
  for (const auto& id : valid) EXPECT_TRUE(validate_endpoint_id(id)) << id;
}

// Checks which error wins when several could apply, and that positions count characters.
TEST(EndpointId, ErrorsInCheckOrder) {
  using K = EndpointIdError::Kind;
  // One number column serves two kinds: the length for TooLong, the position for Disallowed. Empty
  // rows leave it unused, and ch matters only for Disallowed.
  struct Case {
    std::string id;
    K kind;
    std::size_t len_or_position;
    char32_t ch;
    std::string message_start;
  };
  // Positions are not byte offsets: the full stop after two Kanji is at position 2, though six
  // bytes come before it. Half-width Katakana and full-width digits lie outside the allowed
  // ranges, and a lone combining accent is shown as an escape because it cannot stand on its own
  // in quotes.
  const Case cases[] = {
      {"", K::Empty, 0, 0, "endpoint id must not be empty"},
      {repeat("a", 65), K::TooLong, 65, 0, "endpoint id too long (65 chars; max 64)"},
      // Length is tested before the characters.
      {repeat(":", 65), K::TooLong, 65, 0, "endpoint id too long (65 chars; max 64)"},
      {"agent:1", K::Disallowed, 5, U':', "endpoint id has a disallowed character ':' at position 5"},
      {"a@b", K::Disallowed, 1, U'@', "endpoint id has a disallowed character '@' at position 1"},
      {"\u00e9t\u00e9", K::Disallowed, 0, 0xE9,
       "endpoint id has a disallowed character '\u00e9' at position 0"},
      {"\u30ab\uff76", K::Disallowed, 1, 0xFF76,
       "endpoint id has a disallowed character '\uff76' at position 1"},
      {"\u6f22\u5b57.x", K::Disallowed, 2, U'.',
       "endpoint id has a disallowed character '.' at position 2"},
      {"a b", K::Disallowed, 1, U' ', "endpoint id has a disallowed character ' ' at position 1"},
      {"a'", K::Disallowed, 1, U'\'', "endpoint id has a disallowed character '\\'' at position 1"},
      {"a\n", K::Disallowed, 1, U'\n', "endpoint id has a disallowed character '\\n' at position 1"},
      {"a\\", K::Disallowed, 1, U'\\', "endpoint id has a disallowed character '\\\\' at position 1"},
      {"ab\u0301", K::Disallowed, 2, 0x301,
       "endpoint id has a disallowed character '\\u{301}' at position 2"},
      {"\xff", K::Disallowed, 0, 0xFFFD, "endpoint id has a disallowed character '\ufffd'"},
      {"\uff10", K::Disallowed, 0, 0xFF10, "endpoint id has a disallowed character"},  // full-width 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = validate_endpoint_id(c.id);
    // Must be an ASSERT, because calling error() on a result that holds a value is undefined. A
    // failure here ends the whole test, so later rows do not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.kind == K::TooLong) {
      EXPECT_EQ(r.error().len, c.len_or_position);
      EXPECT_EQ(r.error().max, 64u);
    }
    if (c.kind == K::Disallowed) {
      EXPECT_EQ(r.error().position, c.len_or_position);
      EXPECT_EQ(r.error().ch, c.ch);
    }
    // Only the start is compared, as most Disallowed rows leave out the closing list of allowed
    // characters; DisallowedMessageInFull checks one message to its end.
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
  }
}

TEST(EndpointId, DisallowedMessageInFull) {
  auto r = validate_endpoint_id("agent:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "endpoint id has a disallowed character ':' at position 5 (allowed: A-Z a-z 0-9 - _ "
            "and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)");
}

TEST(EndpointType, ParseAndTextFormRoundTrip) {
  using K = EndpointType::Kind;
  struct Case {
    std::string text;
    K kind;
    std::string value;
  };
  // Near misses such as a capital letter or a leading space must land in Other with the text
  // untouched. The doubled shell prefix shows that just one is removed.
  const Case cases[] = {
      {"ready_agent", K::ReadyAgent, ""},
      {"live_agent", K::LiveAgent, ""},
      {"psyche", K::Psyche, ""},
      {"worker", K::Worker, ""},
      {"kiv_node", K::KivNode, ""},
      {"presence_channel", K::PresenceChannel, ""},
      {"shell:", K::Shell, ""},
      {"shell:cam", K::Shell, "cam"},
      {"shell:shell:x", K::Shell, "shell:x"},
      {"Psyche", K::Other, "Psyche"},
      {"gateway", K::Other, "gateway"},
      {"", K::Other, ""},
      {"Shell:x", K::Other, "Shell:x"},
      {" psyche", K::Other, " psyche"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = EndpointType::parse(c.text);
    EXPECT_EQ(t.kind(), c.kind);
    EXPECT_EQ(t.value(), c.value);
    // The round trip starts from text, so it holds for the Other rows as well as for the fixed
    // words.
    EXPECT_EQ(t.to_string(), c.text);
  }
  EXPECT_EQ(EndpointType::Shell("s").to_string(), "shell:s");
  EXPECT_EQ(EndpointType::LiveAgent().to_string(), "live_agent");
}

TEST(EndpointType, GatewayIsOnlyTheExactOtherText) {
  EXPECT_TRUE(is_gateway(EndpointType::parse("gateway")));
  EXPECT_TRUE(is_gateway(EndpointType::Other(std::string(GATEWAY_TAG))));
  EXPECT_FALSE(is_gateway(EndpointType::parse("Gateway")));
  EXPECT_FALSE(is_gateway(EndpointType::parse("shell:gateway")));
  // Here the value is exactly the tag and only the kind differs, so this fails if is_gateway
  // compares the value alone.
  EXPECT_FALSE(is_gateway(EndpointType::Shell("gateway")));
}

TEST(ContextBlocks, Extraction) {
  using O = std::optional<std::string>;
  struct Case {
    std::string text;
    // No value means that the block was not found, while an empty string means that it was found
    // and held only white space.
    O live, project;
  };
  // The unclosed block counts as no block, so the whole text becomes live context, opening tag
  // included. With two blocks of one tag the first wins, and the order of the two tags in the text
  // does not matter.
  const Case cases[] = {
      {"<project-context>P</project-context>", std::nullopt, "P"},
      {"  just text \n", "just text", std::nullopt},
      {"<live-context>   </live-context>", "", std::nullopt},
      {"  <live-context>open only", "<live-context>open only", std::nullopt},
      {"x <project-context> p </project-context> y <live-context>\n L \n</live-context> z", "L",
       "p"},
      {"<live-context>a</live-context><live-context>b</live-context>", "a", std::nullopt},
      {"</live-context><live-context>a</live-context>", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto blocks = extract_context_blocks(c.text);
    EXPECT_EQ(blocks.live, c.live);
    EXPECT_EQ(blocks.project, c.project);
  }
  // A closing tag of another name does not end the block.
  EXPECT_EQ(extract_block("<a>x</b>", "a"), std::nullopt);
  // The padding is an ideographic space in front and a no-break space behind, so both directions
  // of the multi-byte trimming are exercised.
  EXPECT_EQ(extract_block("<a>\u3000x\u00a0</a>", "a"), "x");
}

}  // namespace
}  // namespace kiv::proto
