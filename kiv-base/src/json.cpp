#include "kiv/base/json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/crypto.hpp"

namespace kiv::json {
namespace {

// The same nesting bound serde-style readers use: deeper input is refused
// before it can exhaust the stack of a recursive walk.
constexpr int kMaxDepth = 128;

// An object of fewer members than this is searched member by member; from
// this many on it gets a `MemberIndex`, so checking names stays linear.
constexpr std::size_t kIndexFrom = 16;

// An object's member list as the plain vector it is (the object's own
// operator[] looks members up by name).
using Members = Json::object_t::Container;

// Member positions are kept in 32 bits.
constexpr std::size_t kMostValues = std::numeric_limits<std::uint32_t>::max() - 1;

std::string strip_library_prefix(std::string_view what) {
  // nlohmann: "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  if (auto pos = what.find("] "); !what.empty() && what.front() == '[' && pos != std::string::npos) {
    what.remove_prefix(pos + 2);
  }
  return std::string(what);
}

// Member names hash with a key drawn once per process, so a document cannot
// be built to make every name land on one chain.
std::uint64_t name_hash(std::string_view name) {
  static const auto key = [] {
    const auto bytes = crypto::random_array<16>();
    std::array<std::uint64_t, 2> halves{};
    std::memcpy(halves.data(), bytes.data(), bytes.size());
    return halves;
  }();
  return crypto::siphash13(key[0], key[1], crypto::bytes_of(name));
}

// The positions of an object's members by name: open addressing with linear
// probing, at most half full, each slot holding a position (plus one; zero is
// empty) and 32 bits of the name's hash to pass over most other names without
// comparing them. It refers to the member list, which may grow and move its
// storage, and must outlive the index.
class MemberIndex {
 public:
  explicit MemberIndex(const Members& members) : members_(&members) {
    std::size_t size = 2 * kIndexFrom;
    while (size < 2 * members.size()) size *= 2;
    slots_.resize(size);
    for (std::size_t i = 0; i < members.size(); ++i) (void)add(i);
  }

  // Takes member `i` in, unless an earlier member has its name: then the
  // index is left as it was and that member's position comes back.
  std::optional<std::size_t> add(std::size_t i) {
    const std::string& name = (*members_)[i].first;
    const auto hash = name_hash(name);
    Slot& slot = slots_[locate(name, hash)];
    if (slot.position != 0) return slot.position - 1;
    slot = Slot{static_cast<std::uint32_t>(i + 1), tag(hash)};
    if (2 * ++used_ > slots_.size()) grow();
    return std::nullopt;
  }

  const Json* find(std::string_view name) const {
    const Slot& slot = slots_[locate(name, name_hash(name))];
    return slot.position == 0 ? nullptr : &(*members_)[slot.position - 1].second;
  }

 private:
  struct Slot {
    std::uint32_t position = 0;
    std::uint32_t tag = 0;
  };

  static std::uint32_t tag(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

  // Where the slot holding `name` is, or the empty slot where it would go.
  std::size_t locate(std::string_view name, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.position == 0) return at;
      if (slot.tag == tag(hash) && (*members_)[slot.position - 1].first == name) return at;
    }
  }

  void grow() {
    const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.position == 0) continue;
      const auto hash = name_hash((*members_)[slot.position - 1].first);
      std::size_t at = hash & mask;
      while (slots_[at].position != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  const Members* members_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Builds the value from the parser's events, checking as it goes: depth,
// value count, finite numbers, repeated names. Members are appended to the
// object's list directly (the object's own insert searches the whole list
// each time); names are checked by a linear search while an object is small
// and by its `MemberIndex` once it grows. Any check that fails stops the parse
// with `error`.
class Builder {
 public:
  Builder(Duplicates duplicates, std::size_t max_values)
      : duplicates_(duplicates), max_values_(std::min(max_values, kMostValues)) {}

  Json root;
  std::optional<Error> error;

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return put(Json(value)) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)) != nullptr; }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    // Out-of-range numbers would come back as infinity and write as null.
    if (!std::isfinite(value)) return fail(Error{"number out of range"});
    return put(Json(value)) != nullptr;
  }
  // The parser hands over its own buffer, which it clears before reusing.
  bool string(Json::string_t& value) { return put(Json(std::move(value))) != nullptr; }
  // JSON text has no binary values; the event exists for other formats.
  bool binary(Json::binary_t&) { return fail(Error{"unexpected binary value"}); }

  bool start_object(std::size_t) {
    Json* object = open(Json::value_t::object);
    if (object == nullptr) return false;
    stack_.push_back(Frame{&object->get_ref<Json::object_t&>(), nullptr, std::nullopt});
    return true;
  }
  bool start_array(std::size_t) {
    Json* array = open(Json::value_t::array);
    if (array == nullptr) return false;
    stack_.push_back(Frame{nullptr, &array->get_ref<Json::array_t&>(), std::nullopt});
    return true;
  }
  bool end_object() { return stack_.pop_back(), true; }
  bool end_array() { return stack_.pop_back(), true; }

  bool key(Json::string_t& name) {
    Frame& top = stack_.back();
    Members& members = *top.object;
    std::optional<std::size_t> earlier;
    if (!top.index) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == name) {
          earlier = i;
          break;
        }
      }
      if (!earlier) {
        members.emplace_back(std::move(name), nullptr);
        if (members.size() == kIndexFrom) top.index.emplace(members);
      }
    } else {
      members.emplace_back(std::move(name), nullptr);
      earlier = top.index->add(members.size() - 1);
      if (earlier) members.pop_back();
    }
    if (!earlier) {
      slot_ = &members.back().second;
      return true;
    }
    if (duplicates_ == Duplicates::refuse) return fail(duplicate_field(members[*earlier].first));
    // The first occurrence keeps its place; its old value goes now.
    slot_ = &members[*earlier].second;
    *slot_ = nullptr;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    return fail(Error{strip_library_prefix(e.what())});
  }

 private:
  struct Frame {
    Json::object_t* object;  // exactly one of object and array is set
    Json::array_t* array;
    std::optional<MemberIndex> index;
  };

  bool fail(Error e) {
    if (!error) error = std::move(e);
    return false;
  }

  // Stores one value where the document has it: as the root, as the next
  // element of the innermost array, or as the value of the member just named.
  Json* put(Json&& value) {
    if (++count_ > max_values_) {
      fail(Error{fmt::format("more than {} values in one document", max_values_)});
      return nullptr;
    }
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    if (Json::array_t* array = stack_.back().array) {
      array->push_back(std::move(value));
      return &array->back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  Json* open(Json::value_t type) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      fail(Error{"recursion limit exceeded"});
      return nullptr;
    }
    return put(Json(type));
  }

  Duplicates duplicates_;
  std::size_t max_values_;
  std::size_t count_ = 0;
  // The open containers, innermost last. Each points into its parent, which
  // does not change while the child is open.
  std::vector<Frame> stack_;
  Json* slot_ = nullptr;  // the value of the member named last
};

}  // namespace

Result<Json> parse(std::string_view text, Duplicates duplicates, std::size_t max_values) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected(Error{"expected value at line 1 column 1"});
  }
  // The library's reader takes a NUL byte for the end of the input, so a
  // document followed by a NUL and anything at all would pass. JSON text
  // holds no raw NUL anywhere, not even in a string.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const auto before = text.substr(0, nul);
    const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const auto line_start = before.rfind('\n');
    const auto column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return std::unexpected(Error{fmt::format("NUL byte at line {} column {}", line, column)});
  }
  Builder builder(duplicates, max_values);
  try {
    const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder, Json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return std::unexpected(builder.error.value_or(Error{"parse error"}));
  } catch (const Json::exception& e) {
    return std::unexpected(Error{strip_library_prefix(e.what())});
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what()});
  }
  return std::move(builder.root);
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
    const Members& theirs = b.get_ref<const Json::object_t&>();
    std::optional<MemberIndex> index;
    if (theirs.size() >= kIndexFrom) index.emplace(theirs);
    for (const auto& [name, value] : a.get_ref<const Json::object_t&>()) {
      const Json* other = nullptr;
      if (index) {
        other = index->find(name);
      } else if (auto it = b.find(name); it != b.end()) {
        other = &*it;
      }
      if (other == nullptr || !equal_ignoring_order(value, *other)) return false;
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
Error unknown_field(std::string_view given, std::span<const std::string_view> expected) {
  if (expected.empty()) return {fmt::format("unknown field `{}`, there are no fields", given)};
  return {fmt::format("unknown field `{}`, expected {}", given, expected_list(expected))};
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
