/*
 * Turns named keys and JSON command lines into what a terminal's input needs. `key_to_bytes` tries
 * the name table first, then the control prefixes, for which it calls `ctrl_byte`, and last a
 * single literal character. `decode_key_cmd` only picks the kind of command: a key name is handed
 * on as text, without checking that it names a known key. Nothing is kept between calls.
 */
#include "kiv/term/keys.hpp"

#include <array>
#include <utility>

#include "kiv/base/json.hpp"
#include "kiv/base/text.hpp"

namespace kiv::term {
namespace {

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

// Names must stand here in lower case, since the lookup compares them with the lowered input.
constexpr std::array<NamedKey, 25> KEYS = {{
    {"enter", "\r"},         {"return", "\r"},       {"cr", "\r"},
    {"newline", "\n"},       {"lf", "\n"},           {"tab", "\t"},
    {"esc", "\x1b"},         {"escape", "\x1b"},     {"backspace", "\x7f"},
    {"bs", "\x7f"},          {"space", " "},         {"up", "\x1b[A"},
    {"down", "\x1b[B"},      {"right", "\x1b[C"},    {"left", "\x1b[D"},
    {"home", "\x1b[H"},      {"end", "\x1b[F"},      {"pageup", "\x1b[5~"},
    {"pgup", "\x1b[5~"},     {"pagedown", "\x1b[6~"}, {"pgdn", "\x1b[6~"},
    {"delete", "\x1b[3~"},   {"del", "\x1b[3~"},     {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
}};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True when `text` is exactly one well-formed UTF-8 character.
bool one_character(std::string_view text) {
  if (text.empty() || !text::is_valid_utf8(text)) return false;
  const auto lead = static_cast<unsigned char>(text.front());
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return text.size() == length;
}

}  // namespace

std::optional<char> ctrl_byte(std::string_view rest) {
  if (rest == "space") return '\0';
  if (rest.size() != 1) return std::nullopt;  // more than one character, or a non-ASCII one
  const char c = rest.front();
  // Keeping the low five bits gives the control code and makes case irrelevant: 'c' (0x63) and 'C'
  // (0x43) both give 0x03.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<char>(c & 0x1F);
  switch (c) {
    case '@': return '\0';
    case '[': return '\x1b';
    case '\\': return '\x1c';
    case ']': return '\x1d';
    case '^': return '\x1e';
    case '_': return '\x1f';
    case '?': return '\x7f';
    default: return std::nullopt;
  }
}

std::optional<std::string> key_to_bytes(std::string_view name) {
  const std::string_view trimmed = text::trim_unicode_whitespace(name);
  const std::string lower = ascii_lower(trimmed);
  for (const auto& key : KEYS) {
    if (key.name == lower) return std::string(key.bytes);
  }
  for (std::string_view prefix : {std::string_view("ctrl+"), std::string_view("c-")}) {
    if (!std::string_view(lower).starts_with(prefix)) continue;
    auto byte = ctrl_byte(std::string_view(lower).substr(prefix.size()));
    // A control prefix settles the matter: "ctrl+1" is refused, not tried as literal text.
    if (!byte) return std::nullopt;
    return std::string(1, *byte);
  }
  // Taken from the trimmed text, not the lowered one, so "A" types a capital A.
  if (one_character(trimmed)) return std::string(trimmed);
  return std::nullopt;
}

std::expected<KeyCmd, std::string> decode_key_cmd(std::string_view line) {
  auto value = json::parse(line, json::Duplicates::keep_last);
  if (!value) return std::unexpected(std::move(value.error().message));
  const std::string no_match(NO_KEY_CMD_VARIANT);
  if (!value->is_object()) return std::unexpected(no_match);
  const auto& object = *value;
  // Members are tried in a fixed order, and one of the wrong type is passed over: {"key": 5,
  // "text": "a"} gives the text "a", while {"text": "a", "key": "up"} gives the key.
  if (auto it = object.find("key"); it != object.end() && it->is_string()) {
    return KeyPress{it->get<std::string>()};
  }
  if (auto it = object.find("text"); it != object.end() && it->is_string()) {
    return TypeText{it->get<std::string>()};
  }
  // A negative or fractional delay matches nothing here.
  if (auto it = object.find("delay_ms"); it != object.end() && it->is_number_unsigned()) {
    return Delay{it->get<std::uint64_t>()};
  }
  if (auto it = object.find("commit"); it != object.end() && it->is_boolean()) {
    return Commit{it->get<bool>()};
  }
  return std::unexpected(no_match);
}

}  // namespace kiv::term
