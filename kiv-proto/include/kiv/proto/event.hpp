// The <EVENT …> text envelope in which every message reaches an agent or a
// shell: `<EVENT type="…" key="…">body</EVENT>`.
//
// `render_event` is the one builder of the envelope; `parse_event` reads one
// back. Attribute values and the body are escaped so that a rendered block
// holds no line break and no angle bracket of its own except the "<br>" that
// stands for a line feed. Rendering then parsing gives every attribute value
// back unchanged and the body back unchanged except that carriage returns
// come back as line feeds. Parsing never fails loudly: text that is not an
// envelope gives nothing.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::proto {

// One attribute of an opening tag as the caller supplies it for rendering.
using AttrView = std::pair<std::string_view, std::string_view>;

// A parsed envelope.
struct Event {
  // The value of the first "type" attribute; absent when there is none.
  std::optional<std::string> type;
  // Every attribute in the order written ("type" and repeated keys included),
  // values unescaped, keys trimmed.
  std::vector<std::pair<std::string, std::string>> attrs;
  // The unescaped body.
  std::string body;

  // The value of the first attribute with exactly this key.
  std::optional<std::string> attr(std::string_view key) const;

  friend bool operator==(const Event&, const Event&) = default;
};

// "&" "<" ">" and the double quote as entities; nothing else changes.
std::string escape_attr(std::string_view value);
// `escape_attr`, then CR LF and lone CR become LF, then every LF becomes "<br>".
std::string escape_body(std::string_view body);
// "&lt;" "&gt;" "&quot;" back, "&amp;" last; other entities stay as they are.
std::string unescape_attr(std::string_view value);
// "<br>" becomes LF first, then `unescape_attr`.
std::string unescape_body(std::string_view body);

// `<EVENT type="…"` then each pair as ` key="value"` (keys written as given),
// then `>`, the escaped body and `</EVENT>`.
std::string render_event(std::string_view type, std::span<const AttrView> attrs,
                         std::string_view body);
std::string render_event(std::string_view type, std::initializer_list<AttrView> attrs,
                         std::string_view body);

// The "msg" block with the single attribute "from".
std::string render_msg_event(std::string_view from, std::string_view body);
// The "user-msg" block with the single attribute "from".
std::string user_msg_event(std::string_view from, std::string_view body);

// Reads one envelope from `text` (surrounding white space allowed), or nothing.
std::optional<Event> parse_event(std::string_view text);

// The "from" attribute of an event.
std::optional<std::string> event_from(const Event& event);

// True when `text` begins with "<EVENT " and ends with "</EVENT>", exactly,
// without trimming: the cheap test for a body that is already an envelope.
bool looks_like_event(std::string_view text);

// True for the types "reply" and "notify", the ones an agent writes back.
bool is_reply_or_notify(std::string_view type);

}  // namespace kiv::proto
