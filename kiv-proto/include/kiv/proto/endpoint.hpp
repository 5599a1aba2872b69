// Endpoint ids, endpoint types and the context blocks of an agent's text.
//
// An endpoint id names an agent endpoint (its perch folder, its registry
// rows): 1 to 64 characters, each an ASCII letter or digit, "-", "_", or a
// Hiragana, Katakana or CJK ideograph character; ":" and "@" are reserved as
// address delimiters. `validate_endpoint_id` is the one check of that rule.
// `EndpointType` is the kind of an endpoint; its text form is the only form
// stored or sent, and parsing then printing gives every text back unchanged.
// Everything here is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::proto {

inline constexpr std::size_t kMaxEndpointIdChars = 64;

struct EndpointIdError {
  enum class Kind { Empty, TooLong, Disallowed };
  Kind kind = Kind::Empty;
  std::size_t len = 0;       // TooLong: the id's length in characters
  std::size_t max = kMaxEndpointIdChars;  // TooLong
  char32_t ch = 0;           // Disallowed: the first offending character
  std::size_t position = 0;  // Disallowed: its 0-based character index

  std::string message() const;
  friend bool operator==(const EndpointIdError&, const EndpointIdError&) = default;
};

// Empty, then too long (characters, not bytes), then the first disallowed
// character. Bytes that are not UTF-8 count as U+FFFD, which is disallowed.
[[nodiscard]] std::expected<void, EndpointIdError> validate_endpoint_id(std::string_view id);

// Whether one character may appear in an endpoint id.
bool is_allowed_endpoint_char(char32_t c);

inline constexpr std::string_view GATEWAY_TAG = "gateway";

class EndpointType {
 public:
  enum class Kind { ReadyAgent, LiveAgent, Psyche, Worker, KivNode, PresenceChannel, Shell, Other };

  static EndpointType ReadyAgent() { return EndpointType(Kind::ReadyAgent, {}); }
  static EndpointType LiveAgent() { return EndpointType(Kind::LiveAgent, {}); }
  static EndpointType Psyche() { return EndpointType(Kind::Psyche, {}); }
  static EndpointType Worker() { return EndpointType(Kind::Worker, {}); }
  static EndpointType KivNode() { return EndpointType(Kind::KivNode, {}); }
  static EndpointType PresenceChannel() { return EndpointType(Kind::PresenceChannel, {}); }
  static EndpointType Shell(std::string name) { return EndpointType(Kind::Shell, std::move(name)); }
  static EndpointType Other(std::string text) { return EndpointType(Kind::Other, std::move(text)); }

  // Never fails: the six fixed words, then "shell:<name>", else Other with the whole text.
  static EndpointType parse(std::string_view text);
  std::string to_string() const;

  Kind kind() const { return kind_; }
  // The shell's name for Shell, the text for Other, empty otherwise.
  const std::string& value() const { return value_; }

  friend bool operator==(const EndpointType&, const EndpointType&) = default;

 private:
  EndpointType(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::string value_;
};

// True exactly for Other with the text "gateway".
bool is_gateway(const EndpointType& type);

// The trimmed content of the first <tag>...</tag> block, or nothing.
std::optional<std::string> extract_block(std::string_view text, std::string_view tag);

struct ContextBlocks {
  std::optional<std::string> live;
  std::optional<std::string> project;
  friend bool operator==(const ContextBlocks&, const ContextBlocks&) = default;
};

// The "live-context" and "project-context" blocks; a text with neither is
// live context in full (trimmed).
ContextBlocks extract_context_blocks(std::string_view text);

}  // namespace kiv::proto
