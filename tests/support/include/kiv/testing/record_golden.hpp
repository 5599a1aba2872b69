// Golden checks for JSON records: the exact bytes a value writes and the
// exact text each refusal gives. Files on disk and peers depend on both, so a
// package's golden test pins them with these three helpers.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kiv/base/json.hpp"

namespace kiv::testing {

struct GoldenCase {
  std::string_view text;
  std::string_view expected;  // the error text, or "ok"
};

// Parses `text` strictly (a repeated key refuses) and reads it as T: "ok",
// or the refusal's text.
template <class T>
std::string read_outcome(std::string_view text) {
  auto value = json::parse(text, json::Duplicates::refuse);
  if (!value) return value.error().message;
  auto record = json::decode<T>(*value);
  return record ? std::string("ok") : record.error().message;
}

template <class T>
void expect_outcomes(std::initializer_list<GoldenCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_outcome<T>(c.text), c.expected) << c.text;
}

// Writes `value` compactly and checks that those bytes read back to an equal
// value; returns the bytes for the caller to pin.
template <class T>
std::string written(const T& value) {
  std::string text = json::to_compact(json::encode(value));
  auto again = json::parse(text);
  EXPECT_TRUE(again.has_value()) << text;
  if (!again) return text;
  auto back = json::decode<T>(*again);
  EXPECT_TRUE(back.has_value()) << text;
  if constexpr (std::equality_comparable<T>) {
    if (back) {
      EXPECT_EQ(*back, value) << text;
    }
  }
  return text;
}

}  // namespace kiv::testing
