// Key commands and key names: the decoding of one command line, and the
// bytes a terminal program receives for each named key and combination.
#include "kiv/term/keys.hpp"

#include <gtest/gtest.h>

#include "kiv/term/floor.hpp"

namespace kiv::term {
namespace {

// Three kinds of name are covered: table names, the prefixes ctrl+ and c- with exactly one
// character after them, and one lone character sent as its own UTF-8 bytes. So "c" is the letter,
// "c-" is nothing, and "ctrl+ a" fails because the blank after the plus is not trimmed away.
TEST(KeyToBytes, NamedKeysControlCombinationsAndSingleCharacters) {
  struct Case {
    std::string_view name;
    // Nothing means the name is no key, which must differ from a key that sends a NUL byte. That
    // is why ctrl+space expects std::string(1, '\0'): the literal "\0" would convert to an empty
    // string.
    std::optional<std::string> bytes;
  };
  // A letter's control byte keeps the low five bits of its code: 's' is 0x73, and 0x73 & 0x1f is
  // 0x13. ctrl+? stands outside that rule, since 0x3f would give 0x1f while DEL, 0x7f, is
  // expected.
  const Case cases[] = {
      // The key table, names in any ASCII case, trimmed.
      {"enter", "\r"}, {"Enter", "\r"}, {"ENTER", "\r"}, {"  enter \t", "\r"}, {"return", "\r"}, {"cr", "\r"},
      {"newline", "\n"}, {"lf", "\n"}, {"tab", "\t"}, {"esc", "\x1b"}, {"escape", "\x1b"},
      {"backspace", "\x7f"}, {"bs", "\x7f"}, {"space", " "},
      {"up", "\x1b[A"}, {"down", "\x1b[B"}, {"right", "\x1b[C"}, {"left", "\x1b[D"},
      {"home", "\x1b[H"}, {"end", "\x1b[F"}, {"pageup", "\x1b[5~"}, {"pgup", "\x1b[5~"},
      {"pagedown", "\x1b[6~"}, {"pgdn", "\x1b[6~"}, {"delete", "\x1b[3~"}, {"del", "\x1b[3~"},
      {"insert", "\x1b[2~"}, {"ins", "\x1b[2~"}, {"\u3000up\u00a0", "\x1b[A"},
      // Control combinations.
      {"ctrl+s", "\x13"}, {"ctrl+a", "\x01"}, {"ctrl+b", "\x02"}, {"c-c", "\x03"}, {"CTRL+S", "\x13"},
      {"C-C", "\x03"}, {"Ctrl+Z", "\x1a"}, {"ctrl+space", std::string(1, '\0')}, {"ctrl+@", std::string(1, '\0')},
      {"ctrl+[", "\x1b"}, {"ctrl+\\", "\x1c"}, {"ctrl+]", "\x1d"}, {"ctrl+^", "\x1e"}, {"ctrl+_", "\x1f"},
      {"ctrl+?", "\x7f"},
      // Nothing.
      {"ctrl+", std::nullopt}, {"c-", std::nullopt}, {"ctrl+ab", std::nullopt}, {"ctrl+1", std::nullopt},
      {"ctrl+ a", std::nullopt}, {"ctrl+!", std::nullopt}, {"ctrl+\u00e9", std::nullopt}, {"", std::nullopt},
      {"   ", std::nullopt}, {"f1", std::nullopt}, {"nope-not-a-key", std::nullopt},
      // A single character, in the case written.
      {"y", "y"}, {"Y", "Y"}, {"+", "+"}, {"c", "c"}, {"\u00e9", "\xc3\xa9"}, {" x ", "x"},
      {"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82"}, {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_to_bytes(c.name), c.bytes) << "name [" << c.name << "]";
}

// A field of the wrong type is passed over rather than refused, so a numeric key with a string
// text still decodes as text. Precedence is fixed, not the order in the line: key wins over text,
// and text over delay_ms.
TEST(DecodeKeyCmd, TheFirstFieldPresentWithItsTypeDecides) {
  struct Case {
    std::string_view line;
    std::optional<KeyCmd> command;  // nothing: no variant matches
  };
  const Case cases[] = {
      {R"({"key":"ctrl+s"})", KeyPress{"ctrl+s"}},
      {R"({"text":"hello"})", TypeText{"hello"}},
      {R"({"delay_ms":50})", Delay{50}},
      {R"({"commit":true})", Commit{true}},
      {R"({"commit":false})", Commit{false}},
      {R"({"key":"enter","repeat":3})", KeyPress{"enter"}},
      {R"({"text":"t","key":"k"})", KeyPress{"k"}},
      {R"({"text":"t","delay_ms":5})", TypeText{"t"}},
      {R"({"key":5,"text":"t"})", TypeText{"t"}},
      {R"({"bogus":1})", std::nullopt},
      {R"({"key":5})", std::nullopt},
      {R"({"delay_ms":-1})", std::nullopt},
      {R"({"delay_ms":1.5})", std::nullopt},
      {R"({"commit":"yes"})", std::nullopt},
      {R"(["key","enter"])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode_key_cmd(c.line);
    if (c.command) {
      // The ASSERT leaves the test on failure, so the dereference below it is reached only with a
      // value present.
      ASSERT_TRUE(decoded) << c.line << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.command) << c.line;
    } else {
      ASSERT_FALSE(decoded) << c.line;
      EXPECT_EQ(decoded.error(), NO_KEY_CMD_VARIANT) << c.line;
    }
  }
  // Text that is not one JSON value fails with the reader's message.
  for (std::string_view line : {"plain words", "{\"key\":\"a\"} trailing", "{"}) {
    auto decoded = decode_key_cmd(line);
    ASSERT_FALSE(decoded) << line;
    EXPECT_NE(decoded.error(), NO_KEY_CMD_VARIANT) << line;
  }
}

// offer answers whether the floor kept the bytes; when it says false, nothing was stored, as the
// empty drain after the first offer shows.
TEST(InjectFloor, BuffersWhileHeldAndReleasesOnlyWhenDrainedEmpty) {
  InjectFloor floor;
  EXPECT_FALSE(floor.offer("a"));
  EXPECT_FALSE(floor.is_held());
  EXPECT_EQ(floor.drain_next(), std::nullopt);
  EXPECT_FALSE(floor.is_held());

  floor.hold();
  EXPECT_TRUE(floor.is_held());
  EXPECT_TRUE(floor.offer("hel"));
  EXPECT_TRUE(floor.offer("lo"));
  // Two offers come out joined as one chunk, in the order they arrived.
  EXPECT_EQ(floor.drain_next(), "hello");
  EXPECT_TRUE(floor.is_held()) << "still held after a chunk came out";
  EXPECT_TRUE(floor.offer("!")) << "input during the flush still buffers";
  EXPECT_EQ(floor.drain_next(), "!");
  // This drain finds the buffer empty, and that is what ends the hold. Releasing after "hello"
  // instead would have let the "!" overtake buffered input.
  EXPECT_EQ(floor.drain_next(), std::nullopt);
  EXPECT_FALSE(floor.is_held());
  EXPECT_FALSE(floor.offer("z"));

  // Holding again empties what an earlier hold kept.
  floor.hold();
  EXPECT_TRUE(floor.offer("stale"));
  floor.hold();
  EXPECT_EQ(floor.drain_next(), std::nullopt);
}

}  // namespace
}  // namespace kiv::term
