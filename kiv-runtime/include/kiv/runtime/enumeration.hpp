// Enumerations that TOML documents write as fixed texts.
//
// Each enumeration lists, in declaration order, the text that a document
// must hold exactly (lower case, case-sensitive, no aliases) and the printed
// form that messages and debug output use ("same-node" and `SameNode`).
// Reading and writing through these tables is the manifest reader's job;
// everyone else only asks for the two forms of a value.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv::runtime {

// Specialised per enumeration with two arrays of equal length:
//   static constexpr std::array<std::string_view, N> toml{...};     // document texts
//   static constexpr std::array<std::string_view, N> display{...};  // printed forms
template <class E>
struct EnumNames;

template <class E>
concept Enumeration = requires {
  EnumNames<E>::toml;
  EnumNames<E>::display;
};

// The text a document writes for the value.
template <Enumeration E>
constexpr std::string_view toml_text(E value) {
  return EnumNames<E>::toml[static_cast<std::size_t>(value)];
}

// The printed form: the value's name with a capital initial.
template <Enumeration E>
constexpr std::string_view display_name(E value) {
  return EnumNames<E>::display[static_cast<std::size_t>(value)];
}

// The value whose document text is exactly `text`.
template <Enumeration E>
constexpr std::optional<E> from_toml_text(std::string_view text) {
  const auto& names = EnumNames<E>::toml;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace kiv::runtime
