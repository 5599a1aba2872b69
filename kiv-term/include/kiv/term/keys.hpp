// Key commands: what a session's translation program answers with, one JSON
// object per line, and the bytes a terminal program receives for a key.
//
// A command carries exactly one of four fields and is recognised by it:
// {"key":…} presses a named key once, {"text":…} types the text's UTF-8
// bytes, {"delay_ms":…} waits, {"commit":…} ends the injection. Other
// fields are ignored; the first of key, text, delay_ms, commit that is there
// with the right type decides.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kiv::term {

struct KeyPress {
  std::string key;
  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};
struct TypeText {
  std::string text;
  friend bool operator==(const TypeText&, const TypeText&) = default;
};
struct Delay {
  std::uint64_t delay_ms = 0;
  friend bool operator==(const Delay&, const Delay&) = default;
};
struct Commit {
  bool commit = true;  // not consulted: false commits as well
  friend bool operator==(const Commit&, const Commit&) = default;
};

using KeyCmd = std::variant<KeyPress, TypeText, Delay, Commit>;

inline constexpr std::string_view NO_KEY_CMD_VARIANT = "data did not match any variant of untagged enum KeyCmd";

// One line of JSON as a command. Text that is not one JSON value fails with
// the JSON reader's message; a value that matches no command with
// "data did not match any variant of untagged enum KeyCmd".
[[nodiscard]] std::expected<KeyCmd, std::string> decode_key_cmd(std::string_view line);

// The bytes of one press of the named key: the key table ("enter", "up",
// "pgdn", ...), a control combination ("ctrl+s", "c-c"), or a single
// character as its UTF-8 bytes. Names are trimmed and matched without regard
// to ASCII case, except that a single character keeps its case. Nothing when
// the name means no key.
std::optional<std::string> key_to_bytes(std::string_view name);

// The control byte for the text after "ctrl+" or "c-": a letter gives its
// code AND 0x1F, "space" and "@" give 0, "[", "\", "]", "^", "_" give
// 0x1B to 0x1F, "?" gives 0x7F; anything else nothing.
std::optional<char> ctrl_byte(std::string_view rest);

}  // namespace kiv::term
