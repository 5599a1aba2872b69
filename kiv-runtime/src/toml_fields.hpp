// The field-descriptor reader and writer that every TOML record goes through.
//
// A record is declared once, as a list of fields in member order, with the
// descriptor of kiv/base/record.hpp (in namespace kiv::record):
//
//   template <> struct Record<Hook> {
//     static constexpr std::string_view name = "Hook";
//     static constexpr auto fields = std::tuple{
//         required("fires", &Hook::fires),
//         defaulted("reads", &Hook::reads, when_empty),
//         defaulted("can_inject", &Hook::can_inject)};
//   };
//
// and is then read from a table (keys matched exactly; keys the record does
// not define are never looked at; a missing required key is reported after
// every present key has been read, the first in member order), read from an
// array (values by position; too long, or too short to reach a required
// member, is an invalid length), written as a table (member order, optional
// members only when present, defaulted members unless their omit test says
// so), and printed in its debug form.
//
// Member types: strings, booleans, unsigned integers (range-checked),
// enumerations (`EnumNames`, kiv/base/enumeration.hpp), lists, maps from string keys, generic values,
// and other records.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/enumeration.hpp"
#include "kiv/base/json.hpp"
#include "kiv/base/record.hpp"
#include "kiv/base/text.hpp"
#include "kiv/runtime/toml.hpp"

namespace kiv::runtime::fields {

using toml::Error;
using toml::Position;
using toml::Result;
using toml::Value;

// The record descriptor is kiv-base's (kiv/base/record.hpp): one declaration
// per record serves this reader and the JSON codec alike.
using record::Described;
using record::defaulted;
using record::Enumeration;
using record::Field;
using record::is_optional;
using record::Need;
using record::optional;
using record::Record;
using record::required;
using record::when_empty;

// A record may be given as an array unless its declaration says
// `array_form = false`.
template <class R>
constexpr bool allows_array_form() {
  return record::allows_array_form<R>(true);
}

// The type a member's value is read as: the member's own, or what its
// std::optional holds.
template <class T>
struct stored {
  using type = T;
};
template <class T>
struct stored<std::optional<T>> {
  using type = T;
};

template <class T>
struct Codec;

// ---- scalars -------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v) {
    if (const auto* s = v.as_string()) return *s;
    return std::unexpected(toml::invalid_type(v, "a string"));
  }
  static Result<Value> write(const std::string& s) { return Value(s); }
  static void debug(const std::string& s, std::string& out) { out += text::debug_quote(s); }
};

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v) {
    if (const auto* b = v.as_boolean()) return *b;
    return std::unexpected(toml::invalid_type(v, "a boolean"));
  }
  static Result<Value> write(bool b) { return Value(b); }
  static void debug(bool b, std::string& out) { out += b ? "true" : "false"; }
};

// Unsigned integers: a TOML integer from 0 to the type's maximum. TOML
// integers are signed 64-bit, so a value above that cannot be written.
template <class U>
  requires(std::same_as<U, std::uint32_t> || std::same_as<U, std::uint64_t>)
struct Codec<U> {
  static constexpr std::string_view name = std::same_as<U, std::uint32_t> ? "u32" : "u64";
  static Result<U> read(const Value& v) {
    const auto* i = v.as_integer();
    if (i == nullptr) return std::unexpected(toml::invalid_type(v, name));
    if (*i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<U>::max())
      return std::unexpected(toml::invalid_value(v, name));
    return static_cast<U>(*i);
  }
  static Result<Value> write(U u) {
    if (static_cast<std::uint64_t>(u) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(Error{json::invalid_value(json::Json(static_cast<std::uint64_t>(u)), "i64").message, {}});
    return Result<Value>(std::in_place, static_cast<std::int64_t>(u));
  }
  static void debug(U u, std::string& out) { out += fmt::format("{}", u); }
};

// Enumerations: a string holding one of the document texts.
template <Enumeration E>
struct Codec<E> {
  static Result<E> read(const Value& v) {
    const auto* s = v.as_string();
    if (s == nullptr) return std::unexpected(Error{"wanted string or table", v.position()});
    if (auto e = record::enum_from_text<E>(*s)) return *e;
    const auto& names = record::EnumNames<E>::text;
    return std::unexpected(
        Error{json::unknown_variant(*s, std::span<const std::string_view>(names.data(), names.size())).message,
              v.position()});
  }
  static Result<Value> write(E e) { return Value(record::enum_text(e)); }
  static void debug(E e, std::string& out) { out += record::display_name(e); }
};

// ---- generic values --------------------------------------------------------------

// Kept as it stands, without the positions of the text it came from: a record
// holds no trace of where its document put things.
template <>
struct Codec<Value> {
  static Result<Value> read(const Value& v) {
    Value copy = v;
    toml::clear_positions(copy);
    return copy;
  }
  static Result<Value> write(const Value& v) { return v; }
  static void debug(const Value& v, std::string& out) { out += toml::debug_form(v); }
};

template <>
struct Codec<toml::Table> {
  static Result<toml::Table> read(const Value& v) {
    const auto* t = v.as_table();
    if (t == nullptr) return std::unexpected(toml::invalid_type(v, "a map"));
    Value copy = v;
    toml::clear_positions(copy);
    return std::move(*copy.as_table());
  }
  static Result<Value> write(const toml::Table& t) { return Value(t); }
  static void debug(const toml::Table& t, std::string& out) { out += toml::debug_form(Value(t)); }
};

// ---- containers ------------------------------------------------------------------

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    const auto* a = v.as_array();
    if (a == nullptr) return std::unexpected(toml::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(a->size());
    for (const auto& item : *a) {
      auto r = Codec<T>::read(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Result<Value> write(const std::vector<T>& items) {
    toml::Array out;
    out.reserve(items.size());
    for (const auto& item : items) {
      auto r = Codec<T>::write(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return Result<Value>(std::in_place, std::move(out));
  }
  static void debug(const std::vector<T>& items, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      Codec<T>::debug(items[i], out);
    }
    out += ']';
  }
};

// Maps keep ascending byte order of their keys, as tables do.
template <class T>
struct Codec<std::map<std::string, T, std::less<>>> {
  using Map = std::map<std::string, T, std::less<>>;
  static Result<Map> read(const Value& v) {
    const auto* t = v.as_table();
    if (t == nullptr) return std::unexpected(toml::invalid_type(v, "a map"));
    Map out;
    for (const auto& [key, item] : *t) {
      auto r = Codec<T>::read(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace_hint(out.end(), key, std::move(*r));
    }
    return out;
  }
  static Result<Value> write(const Map& map) {
    toml::Table out;
    for (const auto& [key, item] : map) {
      auto r = Codec<T>::write(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace_hint(out.end(), key, std::move(*r));
    }
    return Result<Value>(std::in_place, std::move(out));
  }
  static void debug(const Map& map, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : map) {
      if (!first) out += ", ";
      first = false;
      out += text::debug_quote(key);
      out += ": ";
      Codec<T>::debug(item, out);
    }
    out += '}';
  }
};

// ---- records -----------------------------------------------------------------------

template <Described R>
struct Codec<R> {
  static constexpr const auto& fields = Record<R>::fields;
  static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;

  static std::string what() { return fmt::format("struct {}", Record<R>::name); }

  static Result<R> read(const Value& v) {
    if (const auto* t = v.as_table()) return read_table(*t, v.position());
    if constexpr (allows_array_form<R>()) {
      if (const auto* a = v.as_array()) return read_array(*a, v.position());
    }
    return std::unexpected(toml::invalid_type(v, what()));
  }

  // `where` is the table's own position, for a missing key.
  static Result<R> read_table(const toml::Table& table, Position where) {
    R out{};
    std::optional<Error> error;
    std::string_view missing;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                if (error) return;
                auto it = table.find(field.key);
                if (it == table.end()) {
                  if (field.need == Need::required && missing.empty()) missing = field.key;
                  return;
                }
                read_member(field, it->second, out, error);
              }(),
              ...);
        },
        fields);
    if (error) return std::unexpected(std::move(*error));
    if (!missing.empty()) return std::unexpected(Error{json::missing_field(missing).message, where});
    return out;
  }

  static Result<R> read_array(const toml::Array& array, Position where) {
    if (array.size() > count) return std::unexpected(length_error(array.size(), where));
    R out{};
    std::optional<Error> error;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const std::size_t i = index++;
                if (error) return;
                if (i < array.size()) {
                  read_member(field, array[i], out, error);
                } else if (field.need == Need::required) {
                  error = length_error(array.size(), where);
                }
              }(),
              ...);
        },
        fields);
    if (error) return std::unexpected(std::move(*error));
    return out;
  }

  static Result<Value> write(const R& record) {
    toml::Table out;
    std::optional<Error> error;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                if (error) return;
                const auto& member = record.*field.member;
                using M = std::remove_cvref_t<decltype(member)>;
                Result<Value> written;
                if constexpr (is_optional<M>::value) {
                  if (!member) return;
                  written = Codec<typename M::value_type>::write(*member);
                } else {
                  if (field.omit != nullptr && field.omit(member)) return;
                  written = Codec<M>::write(member);
                }
                if (!written) {
                  error = std::move(written.error());
                  return;
                }
                out.emplace(std::string(field.key), std::move(*written));
              }(),
              ...);
        },
        fields);
    if (error) return std::unexpected(std::move(*error));
    return Result<Value>(std::in_place, std::move(out));
  }

  // "Name { key: value, ... }", members by name (a key's '-' printed as '_').
  static void debug(const R& record, std::string& out) {
    out += Record<R>::name;
    out += " {";
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                out += first ? " " : ", ";
                first = false;
                for (char c : field.key) out += c == '-' ? '_' : c;
                out += ": ";
                const auto& member = record.*field.member;
                using M = std::remove_cvref_t<decltype(member)>;
                if constexpr (is_optional<M>::value) {
                  if (!member) {
                    out += "None";
                  } else {
                    out += "Some(";
                    Codec<typename M::value_type>::debug(*member, out);
                    out += ')';
                  }
                } else {
                  Codec<M>::debug(member, out);
                }
              }(),
              ...);
        },
        fields);
    out += count == 0 ? "}" : " }";
  }

 private:
  template <class F>
  static void read_member(const F& field, const Value& value, R& out, std::optional<Error>& error) {
    auto& member = out.*field.member;
    using M = std::remove_cvref_t<decltype(member)>;
    auto r = Codec<typename stored<M>::type>::read(value);
    if (!r) {
      error = std::move(r.error());
      return;
    }
    member = std::move(*r);
  }

  static Error length_error(std::size_t length, Position where) {
    const auto expected = fmt::format("{} with {} element{}", what(), count, count == 1 ? "" : "s");
    return Error{json::invalid_length(length, expected).message, where};
  }
};

template <class T>
[[nodiscard]] Result<T> read(const Value& value) {
  return Codec<T>::read(value);
}

template <class T>
[[nodiscard]] Result<Value> write(const T& value) {
  return Codec<T>::write(value);
}

template <class T>
std::string debug(const T& value) {
  std::string out;
  Codec<T>::debug(value, out);
  return out;
}

}  // namespace kiv::runtime::fields
