// Enumerations that documents write as fixed texts, by one name table each.
//
// Each enumeration lists, in declaration order, the text a document holds
// exactly (case-sensitive, no aliases) and the printed form that messages
// and debug output use ("same-node" and `SameNode`). The record codecs
// (kiv/base/record.hpp for JSON, the manifest's TOML reader) read and write
// a member of such a type through this table; anyone else asks for the two
// forms of a value here.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace kiv::record {

// Specialised per enumeration (in namespace kiv::record), with two arrays of
// equal length, one entry per value in declaration order:
//   static constexpr std::array<std::string_view, N> text{...};     // document texts
//   static constexpr std::array<std::string_view, N> display{...};  // printed forms
template <class E>
struct EnumNames;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  EnumNames<E>::text;
  EnumNames<E>::display;
};

// The text a document writes for the value.
template <Enumeration E>
constexpr std::string_view enum_text(E value) {
  return EnumNames<E>::text[static_cast<std::size_t>(value)];
}

// The printed form: the value's name with a capital initial.
template <Enumeration E>
constexpr std::string_view display_name(E value) {
  return EnumNames<E>::display[static_cast<std::size_t>(value)];
}

// The value whose document text is exactly `text`.
template <Enumeration E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& names = EnumNames<E>::text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace kiv::record
