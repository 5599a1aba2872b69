// The one file that uses the TOML library. It reads nodes only through their
// exact accessors (`as_*()`), never through the library's converting reads,
// and turns the library's exceptions into `Error` values here.
#include "kiv/runtime/toml.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "kiv/base/json.hpp"
#include "kiv/base/text.hpp"

namespace kiv::toml {
namespace {

// Deeper nesting than this is refused before the library sees the text: the
// library nests dotted keys and table headers without a limit and recurses
// over them, so a line of a hundred thousand dotted keys would exhaust the
// stack. Manifests nest a handful of levels.
constexpr std::size_t kMaxDepth = 128;

// A linear scan that bounds, from above, how deeply the document nests tables
// and arrays: the depth of the current table header, plus the dotted keys and
// inline tables and arrays opened on the current line. Strings and comments
// are skipped, so dots inside them and inside numbers count for nothing.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : s_(text) {}

  std::optional<Error> run() {
    line_start();
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        advance();
        ++line_;
        column_ = 1;
        if (open_.empty()) line_start();
        continue;
      }
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') advance();
        continue;
      }
      if (c == '"' || c == '\'') {
        skip_string(c);
        continue;
      }
      if (in_header_) {
        if (c == '.') ++key_dots_;
        if (c == ']') {
          in_header_ = false;
          header_depth_ = key_dots_ + (array_header_ ? 2 : 1);
          if (header_depth_ > kMaxDepth) return too_deep();
          while (i_ < s_.size() && s_[i_] == ']') advance();
          continue;
        }
      } else if (in_key_) {
        if (c == '.') ++key_dots_;
        if (c == '=') {
          in_key_ = false;
          key_depth_ = key_dots_ + 1;
          if (header_depth_ + open_depth_ + key_depth_ > kMaxDepth) return too_deep();
        }
        if (c == '}') {  // an empty inline table
          in_key_ = false;
          close();
        }
      } else {
        switch (c) {
          case '{':
            open_.push_back({true, key_depth_});
            open_depth_ += key_depth_;
            key_start();
            break;
          case '[':
            open_.push_back({false, 1});
            open_depth_ += 1;
            if (header_depth_ + open_depth_ > kMaxDepth) return too_deep();
            break;
          case '}':
          case ']': close(); break;
          case ',':
            // Inside an inline table a comma starts the next key; inside an
            // array it starts the next value.
            if (!open_.empty() && open_.back().inline_table) key_start();
            break;
          default: break;
        }
      }
      advance();
    }
    return std::nullopt;
  }

 private:
  void advance() {
    // Columns count characters, not bytes: continuation bytes do not move it.
    if ((static_cast<unsigned char>(s_[i_]) & 0xc0) != 0x80) ++column_;
    ++i_;
  }

  // At the start of a line outside any open container: a table header or a
  // key. Header detection looks past leading blanks.
  void line_start() {
    std::size_t j = i_;
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    if (j < s_.size() && s_[j] == '[') {
      while (i_ < j) advance();
      advance();
      array_header_ = i_ < s_.size() && s_[i_] == '[';
      if (array_header_) advance();
      in_header_ = true;
      in_key_ = false;
      key_dots_ = 0;
      return;
    }
    key_start();
  }

  void key_start() {
    in_key_ = true;
    key_dots_ = 0;
  }

  void close() {
    if (open_.empty()) return;
    open_depth_ -= open_.back().depth;
    open_.pop_back();
  }

  void skip_string(char quote) {
    const bool multi = s_.substr(i_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
    const std::size_t open_len = multi ? 3 : 1;
    for (std::size_t k = 0; k < open_len; ++k) advance();
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\' && quote == '"') {
        advance();
        if (i_ < s_.size()) step_over_newline();
        continue;
      }
      if (c == quote && (!multi || s_.substr(i_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''"))) {
        for (std::size_t k = 0; k < open_len; ++k) advance();
        // A multi-line string may close with up to two more quotes.
        while (multi && i_ < s_.size() && s_[i_] == quote) advance();
        return;
      }
      if (c == '\n' && !multi) return;  // unterminated: the parser reports it
      step_over_newline();
    }
  }

  void step_over_newline() {
    if (s_[i_] == '\n') {
      ++i_;
      ++line_;
      column_ = 1;
    } else {
      advance();
    }
  }

  Error too_deep() const {
    return Error{fmt::format("document nests deeper than {} levels", kMaxDepth),
                 Position{line_, column_}};
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
  bool in_header_ = false;
  bool array_header_ = false;
  bool in_key_ = false;
  std::size_t key_dots_ = 0;
  std::size_t key_depth_ = 1;
  std::size_t header_depth_ = 0;
  struct Open {
    bool inline_table;
    std::size_t depth;  // levels the container adds
  };
  std::vector<Open> open_;  // inline tables and arrays open at this point
  std::size_t open_depth_ = 0;
};

Position position_of(const ::toml::node& node) {
  const auto& begin = node.source().begin;
  return Position{begin.line, begin.column};
}

Date to_date(const ::toml::date& d) { return Date{d.year, d.month, d.day}; }
Time to_time(const ::toml::time& t) { return Time{t.hour, t.minute, t.second, t.nanosecond}; }

Value from_node(const ::toml::node& node) {
  Value out;
  switch (node.type()) {
    case ::toml::node_type::string: out = Value(node.as_string()->get()); break;
    case ::toml::node_type::integer: out = Value(node.as_integer()->get()); break;
    case ::toml::node_type::floating_point: out = Value(node.as_floating_point()->get()); break;
    case ::toml::node_type::boolean: out = Value(node.as_boolean()->get()); break;
    case ::toml::node_type::date: out = Value(DateTime{to_date(node.as_date()->get()), {}, {}}); break;
    case ::toml::node_type::time: out = Value(DateTime{{}, to_time(node.as_time()->get()), {}}); break;
    case ::toml::node_type::date_time: {
      const auto& dt = node.as_date_time()->get();
      DateTime v{to_date(dt.date), to_time(dt.time), {}};
      if (dt.offset) v.offset_minutes = dt.offset->minutes;
      out = Value(v);
      break;
    }
    case ::toml::node_type::array: {
      Array items;
      const auto& array = *node.as_array();
      items.reserve(array.size());
      for (const auto& item : array) items.push_back(from_node(item));
      out = Value(std::move(items));
      break;
    }
    case ::toml::node_type::table: {
      Table table;
      for (const auto& [key, item] : *node.as_table()) {
        table.emplace_hint(table.end(), std::string(key.str()), from_node(item));
      }
      out = Value(std::move(table));
      break;
    }
    case ::toml::node_type::none: break;
  }
  out.set_position(position_of(node));
  return out;
}

::toml::date from_date(const Date& d) { return ::toml::date{d.year, d.month, d.day}; }
::toml::time from_time(const Time& t) {
  return ::toml::time{t.hour, t.minute, t.second, t.nanosecond};
}

// The library writes a key that holds a line break, a tab or a single quote
// bare (its bare-key test passes over those three characters), and that text
// does not parse again. Such a key goes to the library under a stand-in: a
// bare key that no key or string of the document contains, so each place the
// stand-in shows in the written text is that key, and is replaced there by the
// key as a quoted string.
class KeyStandIns {
 public:
  static bool needed_for(std::string_view key) { return key.find_first_of("\n\t'") != std::string_view::npos; }

  explicit KeyStandIns(const Table& document) { collect(document); }

  // The key the library is given for `key`.
  const std::string& library_key(const std::string& key) {
    if (!needed_for(key)) return key;
    auto [it, inserted] = stand_in_.try_emplace(key);
    if (inserted) it->second = fresh();
    return it->second;
  }

  // The library's text with every stand-in replaced by its key, quoted.
  std::string restore(std::string text) const {
    for (const auto& [key, stand_in] : stand_in_) {
      const std::string quoted = quoted_key(key);
      for (auto at = text.find(stand_in); at != std::string::npos; at = text.find(stand_in, at + quoted.size())) {
        text.replace(at, stand_in.size(), quoted);
      }
    }
    return text;
  }

 private:
  void collect(const Value& value) {
    if (const auto* string = value.as_string()) {
      texts_.push_back(*string);
    } else if (const auto* items = value.as_array()) {
      for (const auto& item : *items) collect(item);
    } else if (const auto* table = value.as_table()) {
      collect(*table);
    }
  }
  void collect(const Table& table) {
    for (const auto& [key, item] : table) {
      texts_.push_back(key);
      collect(item);
    }
  }

  // All stand-ins have one length and end in a letter no hex digit shares,
  // so none holds another.
  std::string fresh() {
    for (;;) {
      std::string candidate = fmt::format("kiv-key-{:016x}z", next_++);
      const bool taken = std::any_of(texts_.begin(), texts_.end(), [&](std::string_view t) {
        return t.find(candidate) != std::string_view::npos;
      });
      if (!taken) return candidate;
    }
  }

  // The key as the library writes a string value: a basic string with its
  // escapes, taken from `k = "..."`.
  static std::string quoted_key(const std::string& key) {
    ::toml::table one;
    one.insert("k", key);
    std::ostringstream out;
    out << ::toml::toml_formatter{one, ::toml::format_flags::allow_unicode_strings};
    std::string line = std::move(out).str();
    constexpr std::string_view prefix = "k = ";
    line.erase(0, prefix.size());
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  std::vector<std::string_view> texts_;
  std::map<std::string, std::string, std::less<>> stand_in_;
  std::uint64_t next_ = 0;
};

void insert_into(::toml::table& table, const std::string& key, const Value& value, KeyStandIns* keys);
void push_into(::toml::array& array, const Value& value, KeyStandIns* keys);

::toml::table to_library_table(const Table& table, KeyStandIns* keys) {
  ::toml::table out;
  for (const auto& [key, value] : table) insert_into(out, key, value, keys);
  return out;
}

::toml::array to_library_array(const Array& items, KeyStandIns* keys) {
  ::toml::array out;
  out.reserve(items.size());
  for (const auto& item : items) push_into(out, item, keys);
  return out;
}

// Calls `sink` with the library's form of `value`.
template <class Sink>
void with_library_value(const Value& value, KeyStandIns* keys, Sink&& sink) {
  switch (value.kind()) {
    case Kind::string: sink(*value.as_string()); return;
    case Kind::integer: sink(*value.as_integer()); return;
    case Kind::floating: sink(*value.as_floating()); return;
    case Kind::boolean: sink(*value.as_boolean()); return;
    case Kind::date_time: {
      const auto& dt = *value.as_date_time();
      if (dt.date && dt.time) {
        ::toml::date_time out{from_date(*dt.date), from_time(*dt.time)};
        if (dt.offset_minutes) out.offset = ::toml::time_offset{0, *dt.offset_minutes};
        sink(out);
      } else if (dt.date) {
        sink(from_date(*dt.date));
      } else {
        sink(from_time(dt.time.value_or(Time{})));
      }
      return;
    }
    case Kind::array: sink(to_library_array(*value.as_array(), keys)); return;
    case Kind::table: sink(to_library_table(*value.as_table(), keys)); return;
  }
}

void insert_into(::toml::table& table, const std::string& key, const Value& value, KeyStandIns* keys) {
  const std::string& library_key = keys != nullptr ? keys->library_key(key) : key;
  with_library_value(value, keys, [&](auto&& v) { table.insert(library_key, std::forward<decltype(v)>(v)); });
}

void push_into(::toml::array& array, const Value& value, KeyStandIns* keys) {
  with_library_value(value, keys, [&](auto&& v) { array.push_back(std::forward<decltype(v)>(v)); });
}

bool any_key_needs_stand_in(const Table& table);

bool any_key_needs_stand_in(const Value& value) {
  if (const auto* items = value.as_array()) {
    return std::any_of(items->begin(), items->end(), [](const Value& item) { return any_key_needs_stand_in(item); });
  }
  if (const auto* table = value.as_table()) return any_key_needs_stand_in(*table);
  return false;
}

bool any_key_needs_stand_in(const Table& table) {
  return std::any_of(table.begin(), table.end(), [](const auto& entry) {
    return KeyStandIns::needed_for(entry.first) || any_key_needs_stand_in(entry.second);
  });
}

std::string two(unsigned v) { return fmt::format("{:02}", v); }

std::string describe_date_time(const DateTime& dt) {
  std::string out;
  if (dt.date) out += fmt::format("{:04}-{}-{}", dt.date->year, two(dt.date->month), two(dt.date->day));
  if (dt.date && dt.time) out += 'T';
  if (dt.time) {
    out += fmt::format("{}:{}:{}", two(dt.time->hour), two(dt.time->minute), two(dt.time->second));
    if (dt.time->nanosecond != 0) out += fmt::format(".{:09}", dt.time->nanosecond);
  }
  if (dt.offset_minutes) {
    const int minutes = *dt.offset_minutes;
    if (minutes == 0) {
      out += 'Z';
    } else {
      const int magnitude = minutes < 0 ? -minutes : minutes;
      out += fmt::format("{}{}:{}", minutes < 0 ? '-' : '+', two(static_cast<unsigned>(magnitude / 60)),
                         two(static_cast<unsigned>(magnitude % 60)));
    }
  }
  return out;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Kind::floating) {
    const double x = *a.as_floating();
    const double y = *b.as_floating();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  return a.data_ == b.data_;
}

std::string Error::to_string() const {
  if (!position.known()) return message;
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

Result<Table> parse(std::string_view text) {
  if (auto too_deep = NestingScan(text).run()) return std::unexpected(std::move(*too_deep));
  try {
    ::toml::table document = ::toml::parse(text);
    // The root has no position of its own: a missing top-level key is
    // reported without one.
    Value root = from_node(document);
    return std::move(*root.as_table());
  } catch (const ::toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return std::unexpected(Error{std::string(e.description()), Position{begin.line, begin.column}});
  }
}

std::string to_text(const Table& table) {
  std::optional<KeyStandIns> keys;
  if (any_key_needs_stand_in(table)) keys.emplace(table);
  std::ostringstream out;
  out << ::toml::toml_formatter{to_library_table(table, keys ? &*keys : nullptr),
                                ::toml::format_flags::allow_unicode_strings};
  std::string text = std::move(out).str();
  if (keys) text = keys->restore(std::move(text));
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

void clear_positions(Value& value) {
  value.set_position({});
  if (auto* items = value.as_array()) {
    for (auto& item : *items) clear_positions(item);
  } else if (auto* table = value.as_table()) {
    for (auto& [key, item] : *table) clear_positions(item);
  }
}

namespace {

void append_debug(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Kind::string: out += text::debug_quote(*value.as_string()); return;
    case Kind::integer: out += fmt::format("{}", *value.as_integer()); return;
    case Kind::floating: {
      const double v = *value.as_floating();
      if (std::isnan(v)) out += "nan";
      else if (std::isinf(v)) out += v < 0 ? "-inf" : "inf";
      else out += json::Json(v).dump();
      return;
    }
    case Kind::boolean: out += *value.as_boolean() ? "true" : "false"; return;
    case Kind::date_time: out += describe_date_time(*value.as_date_time()); return;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : *value.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_debug(item, out);
      }
      out += ']';
      return;
    }
    case Kind::table: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : *value.as_table()) {
        if (!first) out += ", ";
        first = false;
        out += text::debug_quote(key);
        out += " = ";
        append_debug(item, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string debug_form(const Value& value) {
  std::string out;
  append_debug(value, out);
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::string: return json::describe(json::Json(*value.as_string()));
    case Kind::integer: return json::describe(json::Json(*value.as_integer()));
    case Kind::floating: {
      const double v = *value.as_floating();
      if (std::isnan(v)) return "floating point `nan`";
      if (std::isinf(v)) return v < 0 ? "floating point `-inf`" : "floating point `inf`";
      return json::describe(json::Json(v));
    }
    case Kind::boolean: return json::describe(json::Json(*value.as_boolean()));
    case Kind::date_time: return fmt::format("date-time `{}`", describe_date_time(*value.as_date_time()));
    case Kind::array: return json::describe(json::Json::array());
    case Kind::table: return json::describe(json::Json::object());
  }
  return "value";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error{text::invalid_type_message(describe(found), expected), found.position()};
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error{text::invalid_value_message(describe(found), expected), found.position()};
}

}  // namespace kiv::toml
