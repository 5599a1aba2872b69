#include "kiv/base/json.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

namespace kiv::json {
namespace {

// The same nesting bound serde-style readers use: deeper input is refused
// before it can exhaust the stack of a recursive walk.
constexpr int kMaxDepth = 128;

struct ParseAbort {
  Error error;
};

std::string strip_library_prefix(std::string_view what) {
  // nlohmann: "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  if (auto pos = what.find("] "); !what.empty() && what.front() == '[' && pos != std::string::npos) {
    what.remove_prefix(pos + 2);
  }
  return std::string(what);
}

}  // namespace

Result<Json> parse(std::string_view text, Duplicates duplicates) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected(Error{"expected value at line 1 column 1"});
  }
  // One set of seen keys per open object, innermost last.
  std::vector<std::unordered_set<std::string>> seen;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (depth >= kMaxDepth) throw ParseAbort{Error{"recursion limit exceeded"}};
        if (event == E::object_start) seen.emplace_back();
        break;
      case E::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case E::value:
        // Out-of-range numbers would come back as infinity and write as null.
        if (parsed.is_number_float() && !std::isfinite(parsed.get<double>())) {
          throw ParseAbort{Error{"number out of range"}};
        }
        break;
      case E::key:
        if (duplicates == Duplicates::refuse && !seen.empty()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!seen.back().insert(key).second) throw ParseAbort{duplicate_field(key)};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const ParseAbort& abort) {
    return std::unexpected(abort.error);
  } catch (const Json::exception& e) {
    return std::unexpected(Error{strip_library_prefix(e.what())});
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what()});
  }
}

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

bool equal_ignoring_order(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !equal_ignoring_order(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal_ignoring_order(a[i], b[i])) return false;
    }
    return true;
  }
  // Numbers compare by value whatever their stored kind (1 == 1u).
  return a == b;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", to_compact(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded";
  }
  return "value";
}

std::string expected_list(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Error missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name)}; }
Error duplicate_field(std::string_view name) { return {fmt::format("duplicate field `{}`", name)}; }
Error invalid_type(const Json& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}
Error invalid_value(const Json& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(found), expected)};
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}
Error unknown_variant(std::string_view given, std::span<const std::string_view> expected) {
  return {fmt::format("unknown variant `{}`, expected {}", given, expected_list(expected))};
}
Error custom(std::string message) { return {std::move(message)}; }

Result<Fields> Fields::open(const Json& value, std::string_view what,
                            std::initializer_list<std::string_view> array_form) {
  if (value.is_object()) return Fields(&value, what, {}, false);
  if (value.is_array() && array_form.size() > 0) {
    if (value.size() > array_form.size()) {
      return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    }
    return Fields(&value, what, std::vector<std::string_view>(array_form), true);
  }
  return std::unexpected(invalid_type(value, what));
}

const Json* Fields::find(std::string_view name) const {
  if (!is_array_) {
    auto it = value_->find(name);
    return it == value_->end() ? nullptr : &*it;
  }
  auto pos = std::find(names_.begin(), names_.end(), name);
  if (pos == names_.end()) return nullptr;
  auto index = static_cast<std::size_t>(pos - names_.begin());
  return index < value_->size() ? &(*value_)[index] : nullptr;
}

Error Fields::absent_error(std::string_view name) const {
  if (is_array_) {
    return invalid_length(value_->size(), fmt::format("{} with {} elements", what_, names_.size()));
  }
  return missing_field(name);
}

Result<std::size_t> decode_variant(const Json& value, std::span<const std::string_view> names) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return std::unexpected(unknown_variant(text, names));
}

}  // namespace kiv::json
