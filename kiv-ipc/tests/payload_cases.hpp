// Table helpers for the payload record tests: a payload text decodes to a
// record or fails with a message, and a record encodes to exactly one text
// (member order included) that decodes back to it. Test files only.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kiv/base/json.hpp"

namespace kiv::ipc {

template <class T>
struct DecodeCase {
  const char* text;
  std::optional<T> want;      // nothing: the decode must fail
  const char* error = "";     // a part of the failure's message
};

// Payloads are read as the envelope reader leaves them: the last of repeated members.
inline kiv::json::Json payload(const char* text) {
  auto v = kiv::json::parse(text, kiv::json::Duplicates::keep_last);
  EXPECT_TRUE(v) << text;
  return v ? *v : kiv::json::Json();
}

template <class T, std::size_t N>
void check_decodes(const DecodeCase<T> (&cases)[N]) {
  for (const auto& c : cases) {
    auto got = T::from_json(payload(c.text));
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_TRUE(*got == *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " decoded";
      EXPECT_NE(got.error().message.find(c.error), std::string::npos)
          << c.text << " failed with " << got.error().message;
    }
  }
}

template <class T>
struct EncodeCase {
  T record;
  const char* text;  // the exact compact form
};

template <class T, std::size_t N>
void check_encodes(const EncodeCase<T> (&cases)[N]) {
  for (const auto& c : cases) {
    const auto json = c.record.to_json();
    EXPECT_EQ(kiv::json::to_compact(json), c.text);
    auto back = T::from_json(json);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_TRUE(*back == c.record) << c.text;
  }
}

}  // namespace kiv::ipc
