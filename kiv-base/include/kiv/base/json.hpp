// The strict JSON codec every store and wire record uses.
//
// Values are nlohmann `ordered_json`, so an object keeps the member order a
// record writes. Reading goes through `parse`, which can refuse a repeated key
// (records that must) or keep the last value (IPC payloads), refuses a
// byte-order mark and any NUL byte, nests at most 128 levels deep and holds at
// most `MAX_VALUES` values, so a hostile document costs time and memory in
// proportion to its size, with a bound. Typed reading goes
// through `decode<T>` and the `Fields` reader, whose error texts follow one
// wording: "missing field `x`", "duplicate field `x`",
// "invalid type: string \"a\", expected u32", "invalid value: integer `-1`,
// expected u32", "unknown variant `X`, expected `a` or `b`".
//
// No library exception leaves this module: every failure is an `Error`.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::json {

using Json = nlohmann::ordered_json;

struct Error {
  std::string message;
  const std::string& to_string() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// With `keep_last`, a repeated member keeps the place of its first
// occurrence and takes the value given last.
enum class Duplicates { refuse, keep_last };

// The most values (scalars, arrays and objects, at any depth; member names
// not counted) one document may hold. Real documents stay far below it: the
// largest payloads are a few long strings (a 16 MiB frame of output is one
// base64 text), and the largest records are lists of some thousands of rows.
// It keeps the decoded form of a 16 MiB frame within about 120 MiB of heap
// (a frame of bare zeros would otherwise take a quarter of a gigabyte).
inline constexpr std::size_t MAX_VALUES = 1'000'000;

// Parses one JSON document; anything but white space after it is an error,
// and so is a NUL byte anywhere (a string carries one as "\u0000"). A
// document with more than `max_values` values is refused as soon as the
// reader meets the value after the last one allowed (`max_values` above
// 2^32 - 2 counts as that).
[[nodiscard]] Result<Json> parse(std::string_view text, Duplicates duplicates = Duplicates::refuse,
                                 std::size_t max_values = MAX_VALUES);

// Compact form: no white space at all.
std::string to_compact(const Json& value);
// Pretty form: two-space indent, `"key": value`, empty containers as {} and [].
std::string to_pretty(const Json& value);

// Equality in which the order of object members does not matter (array order does).
bool equal_ignoring_order(const Json& a, const Json& b);

// ---- error texts -----------------------------------------------------------

// How a found value is described in an error: `string "a"`, `integer `-1``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe(const Json& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);

Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error invalid_type(const Json& found, std::string_view expected);
Error invalid_value(const Json& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error unknown_variant(std::string_view given, std::span<const std::string_view> expected);
// "unknown field `x`, expected `a` or `b`", or "unknown field `x`, there are no fields".
Error unknown_field(std::string_view given, std::span<const std::string_view> expected);
Error custom(std::string message);

// ---- typed decoding ----------------------------------------------------------

// A record type opts in by providing `static Result<T> from_json(const Json&)`
// and `Json to_json() const`.
template <class T>
concept JsonRecord = requires(const Json& j, const T& t) {
  { T::from_json(j) } -> std::same_as<Result<T>>;
  { t.to_json() } -> std::convertible_to<Json>;
};

template <class T>
struct Codec;

template <class T>
[[nodiscard]] Result<T> decode(const Json& value) {
  return Codec<T>::decode(value);
}

template <class T>
Json encode(const T& value) {
  return Codec<T>::encode(value);
}

template <>
struct Codec<Json> {
  static Result<Json> decode(const Json& v) { return v; }
  static Json encode(const Json& v) { return v; }
};

template <>
struct Codec<bool> {
  static Result<bool> decode(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
  static Json encode(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static Result<std::string> decode(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
  static Json encode(const std::string& v) { return v; }
};

template <>
struct Codec<double> {
  static Result<double> decode(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  }
  static Json encode(double v) { return v; }
};

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

// Integers: only JSON integers in the type's range are accepted; a fraction,
// an exponent form or a value out of range is an error.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8)
struct Codec<T> {
  static Result<T> decode(const Json& v) {
    constexpr auto name = detail::int_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(v, name));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return std::unexpected(invalid_value(v, name));
        if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
          return std::unexpected(invalid_value(v, name));
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
          return std::unexpected(invalid_value(v, name));
      }
      return static_cast<T>(i);
    }
    return std::unexpected(invalid_type(v, name));
  }
  static Json encode(T v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::decode(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
  static Json encode(const std::optional<T>& v) {
    return v ? Codec<T>::encode(*v) : Json(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = Codec<T>::decode(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Json encode(const std::vector<T>& v) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(Codec<T>::encode(item));
    return out;
  }
};

// A set is written as the list of its members in the set's order, and read
// from a list (a repeated member is kept once).
template <class T, class Compare>
struct Codec<std::set<T, Compare>> {
  static Result<std::set<T, Compare>> decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::set<T, Compare> out;
    for (const auto& item : v) {
      auto r = Codec<T>::decode(item);
      if (!r) return std::unexpected(r.error());
      out.insert(std::move(*r));
    }
    return out;
  }
  static Json encode(const std::set<T, Compare>& v) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(Codec<T>::encode(item));
    return out;
  }
};

// Any key order (std::less<> for lookups by string_view, for one).
template <class T, class Compare>
struct Codec<std::map<std::string, T, Compare>> {
  static Result<std::map<std::string, T, Compare>> decode(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T, Compare> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = Codec<T>::decode(it.value());
      if (!r) return std::unexpected(r.error());
      out.insert_or_assign(it.key(), std::move(*r));
    }
    return out;
  }
  // The names of a map are distinct, so members are appended without the
  // search by name that each `out[k]` would make.
  static Json encode(const std::map<std::string, T, Compare>& v) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(v.size());
    for (const auto& [k, item] : v) members.emplace_back(k, Codec<T>::encode(item));
    return out;
  }
};

template <JsonRecord T>
struct Codec<T> {
  static Result<T> decode(const Json& v) { return T::from_json(v); }
  static Json encode(const T& v) { return v.to_json(); }
};

// ---- record reading ------------------------------------------------------------

// Reads the members of one record. Opened on an object, or (when the record
// allows it) on an array holding the members' values in declaration order.
// Unknown members are ignored. Each read either returns a Result, or fills an
// out-parameter and remembers the first error, which `finish` then returns:
//
//   auto f = Fields::open(j, "struct Foo");
//   if (!f) return std::unexpected(f.error());
//   Foo out;
//   f->required(out.name, "name");
//   f->optional(out.note, "note");      // missing or null -> nullopt
//   f->defaulted(out.count, "count");   // missing -> keeps out.count
//   return f->finish(std::move(out));
class Fields {
 public:
  // `what` names the record in length errors ("struct InfoJson").
  // `array_form` lists the member names in order when the array form is allowed.
  [[nodiscard]] static Result<Fields> open(const Json& value, std::string_view what,
                                           std::initializer_list<std::string_view> array_form = {});

  // The member's value, or nullptr when it is absent.
  const Json* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

  // Present and decodable.
  template <class T>
  [[nodiscard]] Result<T> get(std::string_view name) const {
    const Json* v = find(name);
    if (v == nullptr) return std::unexpected(absent_error(name));
    return Codec<T>::decode(*v);
  }
  // Missing or null gives nothing.
  template <class T>
  [[nodiscard]] Result<std::optional<T>> get_optional(std::string_view name) const {
    const Json* v = find(name);
    if (v == nullptr) {
      if (is_array_ && !array_tail_ok(name)) return std::unexpected(absent_error(name));
      return std::optional<T>{};
    }
    return Codec<std::optional<T>>::decode(*v);
  }
  // Missing gives `fallback`; present must decode (null only where T allows it).
  template <class T>
  [[nodiscard]] Result<T> get_or(std::string_view name, T fallback) const {
    const Json* v = find(name);
    if (v == nullptr) return fallback;
    return Codec<T>::decode(*v);
  }

  template <class T>
  void required(T& out, std::string_view name) {
    if (error_) return;
    take(get<T>(name), out);
  }
  template <class T>
  void optional(std::optional<T>& out, std::string_view name) {
    if (error_) return;
    take(get_optional<T>(name), out);
  }
  template <class T>
  void defaulted(T& out, std::string_view name) {
    if (error_) return;
    if (find(name) == nullptr) return;
    take(get<T>(name), out);
  }
  // Missing or null keeps `out` as it is.
  template <class T>
  void defaulted_nullable(T& out, std::string_view name) {
    if (error_) return;
    const Json* v = find(name);
    if (v == nullptr || v->is_null()) return;
    take(get<T>(name), out);
  }

  // Remembers an error found by the caller (the first one wins).
  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  bool failed() const { return error_.has_value(); }

  template <class T>
  [[nodiscard]] Result<T> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

  bool is_array_form() const { return is_array_; }

 private:
  Fields(const Json* value, std::string_view what, std::vector<std::string_view> names,
         bool is_array)
      : value_(value), what_(what), names_(std::move(names)), is_array_(is_array) {}

  Error absent_error(std::string_view name) const;
  bool array_tail_ok(std::string_view) const { return false; }

  template <class T>
  void take(Result<T>&& r, T& out) {
    if (r) {
      out = std::move(*r);
    } else {
      error_ = std::move(r.error());
    }
  }

  const Json* value_;
  std::string what_;
  std::vector<std::string_view> names_;
  bool is_array_;
  std::optional<Error> error_;
};

// Reads an enumeration written as one of `names` (exact, case-sensitive).
// Gives the index of the match or the "unknown variant" error.
[[nodiscard]] Result<std::size_t> decode_variant(const Json& value,
                                                 std::span<const std::string_view> names);

}  // namespace kiv::json
