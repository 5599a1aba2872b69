// The strict unsigned decimal parse shared by the stores: ASCII digits with
// at most one leading "+", no blanks, no "-", and a value that fits 64 bits.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kiv::store::detail {

inline std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kiv::store::detail
