// Records declared once: the field table of a plain record, and its JSON
// codec (read, write, debug form) over kiv/base/json.hpp.
//
// A record is a plain struct. It is declared once, as the list of its
// fields in member order, by specialising `kiv::record::Record`:
//
//   template <>
//   struct kiv::record::Record<SpawnReq> {
//     static constexpr std::string_view name = "SpawnReq";
//     static constexpr auto fields = std::tuple{
//         required("program", &SpawnReq::program),
//         defaulted("args", &SpawnReq::args),
//         optional("cwd", &SpawnReq::cwd),
//         defaulted("env", &SpawnReq::env, when_empty),
//     };
//   };
//
// and `json::decode<SpawnReq>`, `json::encode`, `json::debug_form` (and a
// member, list or map of it inside another record) then work from it. The
// manifest's TOML reader (kiv-runtime) reads and writes the same
// declarations with its own back end.
//
// Fields (`key` is the member's name in the document):
//   required(key, &R::m)           missing: the record is refused
//                                  ("missing field `key`").
//   defaulted(key, &R::m[, omit])  missing: the member keeps the value the
//                                  struct's default initialiser gives it.
//                                  Written unless `omit(value)` says to leave
//                                  it out: `when_empty` (a string, list or map
//                                  that is empty), `when_absent` (an empty
//                                  std::optional), or any function
//                                  `bool (const M&)`, such as a captureless
//                                  lambda. A std::optional member declared
//                                  `defaulted` without an omit test is always
//                                  written, as null when empty ("null when
//                                  absent"), and reads a missing member or
//                                  null as empty.
//   optional(key, &R::m)           for a std::optional member: missing or
//                                  null reads as empty; left out of the
//                                  written form when empty.
//
// Per-record settings, each a `static constexpr` member of the Record
// specialisation, all optional:
//   array_form = true|false    whether a record may also be given as an
//                              array of its members' values in declaration
//                              order. Left out, the JSON back end refuses
//                              the array form and the TOML back end takes it.
//   unknown = Unknown::refuse  a member the record does not declare refuses
//                              the record ("unknown field `x`, expected one
//                              of `a`, `b`"), after every declared member
//                              read well. The default, Unknown::skip, passes
//                              over it. (JSON back end; the TOML back end
//                              never looks at keys it does not declare.)
//   null_as_absent = true      a null given for a defaulted member keeps its
//                              default, as a missing one does (JSON back end).
//
// Member types of the JSON back end: std::string, bool, integers (each
// range-checked: no negative, fractional or out-of-range value), double,
// `Json` (any value, kept as given, null included), enumerations with an
// `EnumNames` table (kiv/base/enumeration.hpp), std::optional, std::vector,
// std::map from string keys, other declared records, and any type with a
// `json::Codec` of its own.
//
// Reading (JSON). An object: members matched by exact name; the fields are
// read in declaration order and the first failure refuses the record with
// its message: a missing required member ("missing field `x`"), a value of
// the wrong type ("invalid type: string \"a\", expected u32"), an integer out
// of range, negative or fractional ("invalid value: integer `-1`, expected
// u32"), an unknown enumeration text ("unknown variant `X`, expected `a` or
// `b`"). A repeated member and text that is not UTF-8 are refused by the
// reader (`json::parse`) before a record sees the value. An array, where the
// record allows it: more elements than fields is "invalid length 5, expected
// fewer elements in array"; a required or optional field past the end is
// "invalid length 2, expected struct R with 4 elements"; a defaulted one
// keeps its default. Anything else: "invalid type: sequence, expected
// struct R".
//
// Writing (JSON): an object with the members in declaration order, optional
// members only when present, defaulted members unless their omit test says
// to leave them out, values in the forms their codecs write.
//
// Debug form (JSON back end): `R { key: value, ... }` in declaration order
// (a '-' in a key printed as '_'): strings quoted (text::debug_quote),
// optionals as `Some(value)` or `none`, lists `[a, b]`, maps `{"k": v}`,
// enumerations by their printed name, `Json` values compact, nested records
// in their own debug form, other types by their `debug_text` found by
// argument-dependent lookup. Defaulted members that the written form leaves
// out are left out here too.
//
// Where to declare: in the header that defines the struct, after it (and
// after the declarations of the records it holds), in namespace
// kiv::record. Every translation unit that reads or writes the type must see
// the same declaration, or two of them would build different codecs for it.
// A record type may keep `from_json`/`to_json` members for the callers that
// use them, as one-line forwarders defined in its .cpp:
//
//   Json SpawnReq::to_json() const { return json::encode(*this); }
//   json::Result<SpawnReq> SpawnReq::from_json(const Json& v) { return json::decode<SpawnReq>(v); }
//
// Declared, it is read and written from its declaration either way.
//
// What stays hand-written: a record that is not a plain list of fields (an
// untagged union, a member whose presence or type depends on another's
// value, an envelope whose payload depends on its kind) keeps its own
// `json::Codec` or `from_json`/`to_json`, and may still be a member of a
// declared record.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/base/enumeration.hpp"
#include "kiv/base/json.hpp"
#include "kiv/base/text.hpp"

namespace kiv::record {

// How a missing member is settled: `required` refuses the record,
// `defaulted` keeps the member's default, `optional` (a std::optional
// member) leaves it empty.
enum class Need { required, defaulted, optional };

// One field: the member's key in the document, the member, how a missing
// member is settled, and (defaulted members) when to leave it out in writing.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Need need;
  bool (*omit)(const M&) = nullptr;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Need::required, nullptr};
}

template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member,
                                std::type_identity_t<bool (*)(const M&)> omit = nullptr) {
  return {key, member, Need::defaulted, omit};
}

template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Need::optional, nullptr};
}

// Omit tests for `defaulted`.
template <class M>
bool when_empty(const M& value) {
  return value.empty();
}
template <class M>
bool when_absent(const std::optional<M>& value) {
  return !value.has_value();
}

// What a record does with a member it does not declare.
enum class Unknown { skip, refuse };

// Specialised per record: `name` ("SpawnReq"), `fields` (a std::tuple of
// Field, in member order), and the optional settings described above.
template <class R>
struct Record;

template <class R>
concept Described = requires {
  Record<R>::name;
  Record<R>::fields;
};

// The record's array-form setting, or `fallback` (the back end's default)
// when it has none.
template <Described R>
constexpr bool allows_array_form(bool fallback) {
  if constexpr (requires { Record<R>::array_form; }) {
    return Record<R>::array_form;
  } else {
    return fallback;
  }
}

template <Described R>
constexpr Unknown unknown_members() {
  if constexpr (requires { Record<R>::unknown; }) {
    return Record<R>::unknown;
  } else {
    return Unknown::skip;
  }
}

template <Described R>
constexpr bool null_as_absent() {
  if constexpr (requires { Record<R>::null_as_absent; }) {
    return Record<R>::null_as_absent;
  } else {
    return false;
  }
}

template <Described R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;

// The keys in declaration order.
template <Described R>
inline constexpr auto field_keys = std::apply(
    [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.key...}; },
    Record<R>::fields);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// "struct R", as errors name the record.
template <Described R>
std::string struct_name() {
  std::string out = "struct ";
  out += Record<R>::name;
  return out;
}

}  // namespace kiv::record

namespace kiv::json {

// ---- enumerations ------------------------------------------------------------------

// A string holding exactly one of the document texts.
template <record::Enumeration E>
struct Codec<E> {
  static Result<E> decode(const Json& v) {
    const auto& names = record::EnumNames<E>::text;
    auto index = decode_variant(v, std::span<const std::string_view>(names.data(), names.size()));
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
  static Json encode(E value) { return Json(std::string(record::enum_text(value))); }
};

// ---- declared records ----------------------------------------------------------------

namespace detail {

using Members = Json::object_t::Container;

// Finds an object's members by name, each search starting after the member
// found last, so an object written in declaration order costs one name
// comparison per field. `found` counts the members found.
class MemberCursor {
 public:
  explicit MemberCursor(const Members& members) : members_(members) {}

  const Json* find(std::string_view key) {
    const std::size_t n = members_.size();
    std::size_t at = next_;
    for (std::size_t tried = 0; tried < n; ++tried, ++at) {
      if (at == n) at = 0;
      if (members_[at].first == key) {
        next_ = at + 1;
        ++found;
        return &members_[at].second;
      }
    }
    return nullptr;
  }

  std::size_t found = 0;

 private:
  const Members& members_;
  std::size_t next_ = 0;
};

template <record::Described R>
struct RecordCodec {
  static constexpr std::size_t count = record::field_count<R>;
  static constexpr bool array_form = record::allows_array_form<R>(false);

  static Result<R> decode(const Json& v) {
    if (v.is_object()) return decode_object(static_cast<const Members&>(v.get_ref<const Json::object_t&>()));
    if constexpr (array_form) {
      if (v.is_array()) return decode_array(v.get_ref<const Json::array_t&>());
    }
    return std::unexpected(invalid_type(v, record::struct_name<R>()));
  }

  static Json encode(const R& record) {
    Json out(Json::value_t::object);
    auto& members = static_cast<Members&>(out.get_ref<Json::object_t&>());
    members.reserve(count);
    std::apply([&](const auto&... field) { (write_member(field, record, members), ...); }, record::Record<R>::fields);
    return out;
  }

 private:
  static Result<R> decode_object(const Members& members) {
    R out{};
    std::optional<Error> error;
    MemberCursor cursor(members);
    std::apply(
        [&](const auto&... field) {
          static_cast<void>(
              ((read_member(field, cursor.find(field.key), out, error, false, members.size()), !error) && ...));
        },
        record::Record<R>::fields);
    if (error) return std::unexpected(std::move(*error));
    if constexpr (record::unknown_members<R>() == record::Unknown::refuse) {
      if (cursor.found < members.size()) {
        for (const auto& [name, value] : members) {
          bool known = false;
          for (auto key : record::field_keys<R>) known = known || key == name;
          if (!known) return std::unexpected(unknown_field(name, record::field_keys<R>));
        }
      }
    }
    return out;
  }

  static Result<R> decode_array(const Json::array_t& items) {
    if (items.size() > count) return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
    R out{};
    std::optional<Error> error;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          static_cast<void>(
              ((read_member(field, index < items.size() ? &items[index] : nullptr, out, error, true, items.size()),
                ++index, !error) &&
               ...));
        },
        record::Record<R>::fields);
    if (error) return std::unexpected(std::move(*error));
    return out;
  }

  // Reads one field from `value` (nullptr: not given) into `out`, or sets `error`.
  template <class F>
  static void read_member(const F& field, const Json* value, R& out, std::optional<Error>& error, bool in_array,
                          std::size_t given) {
    auto& member = out.*field.member;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (record::null_as_absent<R>()) {
      if (value != nullptr && value->is_null() && field.need == record::Need::defaulted) value = nullptr;
    }
    if (value == nullptr) {
      if (field.need == record::Need::defaulted) return;
      if (in_array) {
        error = invalid_length(given, record::struct_name<R>() + " with " + std::to_string(count) + " elements");
      } else if (field.need == record::Need::required) {
        error = missing_field(field.key);
      }
      return;
    }
    auto r = Codec<M>::decode(*value);
    if (!r) {
      error = std::move(r.error());
      return;
    }
    member = std::move(*r);
  }

  template <class F>
  static void write_member(const F& field, const R& record, Members& members) {
    const auto& member = record.*field.member;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (record::is_optional<M>::value) {
      if (field.need == record::Need::optional) {
        if (member) members.emplace_back(field.key, Codec<typename M::value_type>::encode(*member));
        return;
      }
    }
    if (field.omit != nullptr && field.omit(member)) return;
    members.emplace_back(field.key, Codec<M>::encode(member));
  }
};

}  // namespace detail

template <record::Described R>
struct Codec<R> : detail::RecordCodec<R> {};

// A declared record that also has `from_json`/`to_json` members is read and
// written from its declaration.
template <class R>
  requires record::Described<R> && JsonRecord<R>
struct Codec<R> : detail::RecordCodec<R> {};

// ---- debug forms --------------------------------------------------------------------

template <class T>
void append_debug(std::string& out, const T& value);

namespace detail {

template <class T>
concept HasDebugText = requires(const T& t) {
  { debug_text(t) } -> std::convertible_to<std::string>;
};

template <record::Described R>
void append_record_debug(std::string& out, const R& record) {
  out += record::Record<R>::name;
  out += " {";
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& member = record.*field.member;
              using M = std::remove_cvref_t<decltype(member)>;
              if constexpr (!record::is_optional<M>::value) {
                if (field.omit != nullptr && field.omit(member)) return;
              } else {
                if (field.need != record::Need::optional && field.omit != nullptr && field.omit(member)) return;
              }
              out += first ? " " : ", ";
              first = false;
              for (char c : field.key) out += c == '-' ? '_' : c;
              out += ": ";
              append_debug(out, member);
            }(),
            ...);
      },
      record::Record<R>::fields);
  out += first ? "}" : " }";
}

}  // namespace detail

// Appends the debug form of `value` (see the header comment).
template <class T>
void append_debug(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    out += text::debug_quote(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
  } else if constexpr (std::is_same_v<T, Json>) {
    out += to_compact(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += Json(value).dump();
  } else if constexpr (record::Enumeration<T>) {
    out += record::display_name(value);
  } else if constexpr (record::is_optional<T>::value) {
    if (!value) {
      out += "none";
    } else {
      out += "Some(";
      append_debug(out, *value);
      out += ')';
    }
  } else if constexpr (record::Described<T>) {
    detail::append_record_debug(out, value);
  } else if constexpr (detail::HasDebugText<T>) {
    out += debug_text(value);
  } else if constexpr (requires { value.begin()->first; value.begin()->second; }) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, key);
      out += ": ";
      append_debug(out, item);
    }
    out += '}';
  } else {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, item);
    }
    out += ']';
  }
}

// The debug form of `value`.
template <class T>
std::string debug_form(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

}  // namespace kiv::json
