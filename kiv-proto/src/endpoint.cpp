/*
 * Checks endpoint ids, converts endpoint types to and from text, and cuts tagged blocks out of a
 * longer text. An id is decoded to code points once, and both the length test and the reported
 * position work on that decoded form. Parsing and printing a type share one word table; a text
 * that matches nothing there is kept whole, so printing it gives it back. extract_context_blocks
 * runs extract_block once per tag and falls back to the whole trimmed text only when both come
 * back without a value.
 */
#include "kiv/proto/endpoint.hpp"

#include <array>

#include <fmt/format.h>

#include "kiv/base/text.hpp"

namespace kiv::proto {
namespace {

// Read in both directions: parse looks up the word, to_string looks up the kind. Shell and Other
// are absent because their text depends on the stored value.
constexpr std::array<std::pair<EndpointType::Kind, std::string_view>, 6> kFixedWords{{
    {EndpointType::Kind::ReadyAgent, "ready_agent"},
    {EndpointType::Kind::LiveAgent, "live_agent"},
    {EndpointType::Kind::Psyche, "psyche"},
    {EndpointType::Kind::Worker, "worker"},
    {EndpointType::Kind::KivNode, "kiv_node"},
    {EndpointType::Kind::PresenceChannel, "presence_channel"},
}};

constexpr std::string_view kShellPrefix = "shell:";

// The lambda gives the byte length of the white-space character that starts at i, or with back set
// the one that ends just before i; 0 means none, which ends the loops below.
std::string_view trim(std::string_view s) {
  // Unicode white space as well as ASCII: the blocks come from agents' text.
  auto is_space_at = [&](std::size_t i, bool back) -> std::size_t {
    static constexpr std::string_view kMulti[] = {
        "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
        "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f",
        "\u205f", "\u3000", "\u0085"};
    const char c = back ? s[i - 1] : s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    for (auto m : kMulti) {
      // Going back, i >= m.size() must come first, or the unsigned subtraction would wrap. Going
      // forward, substr shortens itself at the end of the text, so a cut-off sequence just
      // compares unequal.
      if (back ? (i >= m.size() && s.substr(i - m.size(), m.size()) == m)
               : s.substr(i, m.size()) == m) {
        return m.size();
      }
    }
    return 0;
  };
  std::size_t b = 0;
  while (b < s.size()) {
    auto n = is_space_at(b, false);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  // Stopping at b matters for a text of white space alone: the first loop has already moved b to
  // the end, so this one never runs and the result is empty.
  while (e > b) {
    auto n = is_space_at(e, true);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::string EndpointIdError::message() const {
  switch (kind) {
    case Kind::Empty: return "endpoint id must not be empty";
    case Kind::TooLong: return fmt::format("endpoint id too long ({} chars; max {})", len, max);
    case Kind::Disallowed:
      return fmt::format(
          "endpoint id has a disallowed character {} at position {} (allowed: A-Z a-z 0-9 - _ and "
          "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)",
          text::debug_quote_char(ch), position);
  }
  return {};
}

bool is_allowed_endpoint_char(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
         c == U'-' || c == U'_' || (c >= 0x3040 && c <= 0x309F) ||  // Hiragana
         (c >= 0x30A0 && c <= 0x30FF) ||                            // Katakana
         (c >= 0x4E00 && c <= 0x9FFF);                              // CJK ideographs
}

std::expected<void, EndpointIdError> validate_endpoint_id(std::string_view id) {
  if (id.empty()) return std::unexpected(EndpointIdError{EndpointIdError::Kind::Empty});
  const std::u32string chars = text::decode_utf8_lossy(id);
  // Tested before the characters, so 65 colons are reported as too long and not as disallowed.
  if (chars.size() > kMaxEndpointIdChars) {
    EndpointIdError e{EndpointIdError::Kind::TooLong};
    e.len = chars.size();
    return std::unexpected(e);
  }
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (!is_allowed_endpoint_char(chars[i])) {
      EndpointIdError e{EndpointIdError::Kind::Disallowed};
      e.ch = chars[i];
      e.position = i;
      return std::unexpected(e);
    }
  }
  return {};
}

// The match is exact, with no trimming or case folding: "Psyche" becomes Other. Only the first
// prefix is cut off, so "shell:shell:x" is a Shell named "shell:x", and "shell:" is a Shell with
// an empty name.
EndpointType EndpointType::parse(std::string_view text) {
  for (const auto& [kind, word] : kFixedWords) {
    if (text == word) return EndpointType(kind, {});
  }
  if (text.starts_with(kShellPrefix)) return Shell(std::string(text.substr(kShellPrefix.size())));
  return Other(std::string(text));
}

std::string EndpointType::to_string() const {
  for (const auto& [kind, word] : kFixedWords) {
    if (kind_ == kind) return std::string(word);
  }
  if (kind_ == Kind::Shell) return std::string(kShellPrefix) + value_;
  return value_;
}

bool is_gateway(const EndpointType& type) {
  return type.kind() == EndpointType::Kind::Other && type.value() == GATEWAY_TAG;
}

std::optional<std::string> extract_block(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto rest = text.substr(start + open.size());
  // Searched only behind the opening tag, so a stray closing tag earlier in the text does not
  // matter, and the first closing tag after the opening one ends the block.
  const auto end = rest.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim(rest.substr(0, end)));
}

ContextBlocks extract_context_blocks(std::string_view text) {
  ContextBlocks out{extract_block(text, "live-context"), extract_block(text, "project-context")};
  // An empty block still counts as found: a live-context block of blanks gives an empty string,
  // not nullopt, and the fallback stays off.
  if (!out.live && !out.project) out.live = std::string(trim(text));
  return out;
}

}  // namespace kiv::proto
