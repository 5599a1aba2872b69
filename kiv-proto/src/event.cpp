/*
 * Builds envelopes and reads them back, with an escaping that lets plain string searches do the
 * parsing. render_event escapes the type, the attribute values and the body, so no value it writes
 * holds a bare quote or angle bracket. parse_event relies on this: it trims the text, splits it at
 * the first closing bracket, checks the end tag, has read_attrs collect the pairs and unescapes
 * the body. The escape and unescape functions are pairs, so a change to one side needs the
 * matching change on the other.
 */
#include "kiv/proto/event.hpp"

#include <array>

namespace kiv::proto {
namespace {

// Has no trailing space, unlike the stricter prefix that looks_like_event spells out for itself.
constexpr std::string_view kOpen = "<EVENT";
constexpr std::string_view kClose = "</EVENT>";
constexpr std::string_view kBreak = "<br>";

// Replaces every occurrence of `from` in `s` by `to`, left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // The pattern must not be empty: find would then hit at pos each time and the loop would never
  // advance.
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    auto hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Continues behind the hit in the input, so replaced text is not scanned again: "&amp;amp;"
    // becomes "&amp;" and stays so.
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// The UTF-8 forms of the white-space characters beyond ASCII, so text that an
// agent pads with, say, an ideographic space still reads as an envelope.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE3\x80\x80",
};
// Held apart from the array, so both leading_space and trailing_space test it as a last step.
constexpr std::string_view kMediumMathSpace = "\xE2\x81\x9F";

// The range from tab to carriage return also covers line feed, vertical tab and form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Gives the byte length of one white-space character at the front, or 0 for none; trim removes
// that many bytes and asks again until it gets 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  for (auto w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return s.starts_with(kMediumMathSpace) ? kMediumMathSpace.size() : 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  for (auto w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return s.ends_with(kMediumMathSpace) ? kMediumMathSpace.size() : 0;
}

std::string_view trim(std::string_view s) {
  while (auto n = leading_space(s)) s.remove_prefix(n);
  while (auto n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

void append_escaped_attr_char(std::string& out, char c) {
  switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out += c;
  }
}

// Appends the attributes of `header` to `attrs`: each key=" … " pair in turn,
// stopping at the first value without its closing quote.
void read_attrs(std::string_view header, std::vector<std::pair<std::string, std::string>>& attrs) {
  while (true) {
    auto eq = header.find("=\"");
    if (eq == std::string_view::npos) return;
    std::string_view key = header.substr(0, eq);
    // The key is the last word before the equals sign, so a stray word ahead of it is dropped: in
    // a header reading junk b="c" the key is b.
    if (auto sep = key.find_last_of(" \t"); sep != std::string_view::npos) {
      key.remove_prefix(sep + 1);
    }
    key = trim(key);
    std::string_view after = header.substr(eq + 2);
    // The next quote ends the value without any check for escapes, because a quote inside a
    // rendered value is written as an entity.
    auto close = after.find('"');
    if (close == std::string_view::npos) return;
    // A pair without a key is left out, but its value is still skipped below, so the pairs after
    // it are read normally.
    if (!key.empty()) attrs.emplace_back(std::string(key), unescape_attr(after.substr(0, close)));
    header = after.substr(close + 1);
  }
}

}  // namespace

// The first match wins when a key is repeated; later ones can be reached only through attrs.
std::optional<std::string> Event::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string escape_attr(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) append_escaped_attr_char(out, c);
  return out;
}

std::string escape_body(std::string_view body) {
  // One pass doing what the four entity replacements, then the two line-end
  // foldings, then LF -> <br> would do in sequence: none of them produces a
  // character that a later one changes.
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      // Skips the line feed of a CR LF pair so that it gives one break, not two: "a", CR LF, "b",
      // CR, "c" holds two breaks in the result.
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += kBreak;
    } else if (c == '\n') {
      out += kBreak;
    } else {
      append_escaped_attr_char(out, c);
    }
  }
  return out;
}

std::string unescape_attr(std::string_view value) {
  // In sequence, "&amp;" last, so "&amp;lt;" comes back as "&lt;", not "<".
  std::string out = replace_all(value, "&lt;", "<");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&quot;", "\"");
  return replace_all(out, "&amp;", "&");
}

std::string unescape_body(std::string_view body) {
  // Breaks are turned back before the entities. A break tag that was literal text in the body
  // arrives with its brackets as entities, so it does not match here and comes back as text; in
  // the other order it would turn into a line feed.
  return unescape_attr(replace_all(body, kBreak, "\n"));
}

std::string render_event(std::string_view type, std::span<const AttrView> attrs,
                         std::string_view body) {
  std::string out;
  // Only an estimate: of the 32 bytes, 17 go to the fixed text after kOpen, the rest to attributes
  // and escapes. The string grows if that is too little.
  out.reserve(kOpen.size() + type.size() + body.size() + 32);
  out += kOpen;
  out += " type=\"";
  out += escape_attr(type);
  out += '"';
  for (const auto& [key, value] : attrs) {
    out += ' ';
    out += key;
    out += "=\"";
    out += escape_attr(value);
    out += '"';
  }
  out += '>';
  out += escape_body(body);
  out += kClose;
  return out;
}

std::string render_event(std::string_view type, std::initializer_list<AttrView> attrs,
                         std::string_view body) {
  // The span views the caller's braced list, which lives until the call is over.
  return render_event(type, std::span<const AttrView>(attrs.begin(), attrs.size()), body);
}

std::string render_msg_event(std::string_view from, std::string_view body) {
  return render_event("msg", {{"from", from}}, body);
}

std::string user_msg_event(std::string_view from, std::string_view body) {
  return render_event("user-msg", {{"from", from}}, body);
}

std::optional<Event> parse_event(std::string_view text) {
  text = trim(text);
  if (!text.starts_with(kOpen)) return std::nullopt;
  text.remove_prefix(kOpen.size());
  // "<EVENT-…" is another tag whose name only starts with EVENT.
  if (text.starts_with('-')) return std::nullopt;
  // The first closing bracket ends the header, even inside a quoted value; rendered values hold it
  // as an entity.
  auto gt = text.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  std::string_view header = text.substr(0, gt);
  std::string_view rest = text.substr(gt + 1);
  // Tested on what follows the header, so the bracket that ends the header cannot also be the one
  // in the end tag.
  if (!rest.ends_with(kClose)) return std::nullopt;
  rest.remove_suffix(kClose.size());

  Event event;
  read_attrs(header, event.attrs);
  // A copy: the type also stays in attrs at its place.
  event.type = event.attr("type");
  event.body = unescape_body(rest);
  return event;
}

std::optional<std::string> event_from(const Event& event) { return event.attr("from"); }

// Looks at the two ends only, so true does not promise that parse_event succeeds: an opening tag
// name, a space and the end tag pass here, yet leave no header bracket to parse.
bool looks_like_event(std::string_view text) {
  return text.starts_with("<EVENT ") && text.ends_with(kClose);
}

bool is_reply_or_notify(std::string_view type) { return type == "reply" || type == "notify"; }

}  // namespace kiv::proto
