#include "whitespace.hpp"

#include <array>

namespace kiv::msg::detail {

namespace {

// The UTF-8 forms of the white-space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space character at the front (or back) of `s`, 0 if none.
std::size_t space_at(std::string_view s, bool front) {
  if (s.empty()) return 0;
  if (ascii_space(front ? s.front() : s.back())) return 1;
  for (auto wide : kWideSpaces) {
    if (front ? s.starts_with(wide) : s.ends_with(wide)) return wide.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  while (auto n = space_at(text, true)) text.remove_prefix(n);
  while (auto n = space_at(text, false)) text.remove_suffix(n);
  return text;
}

}  // namespace kiv::msg::detail
