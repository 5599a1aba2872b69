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

// ---- golden forms ------------------------------------------------------------

#include <functional>
#include <utility>
#include <vector>

namespace kiv::ipc {

// A text that a record refuses, and the whole message it is refused with.
// The text is read strictly (a repeated member is refused by the reader).
struct Refusal {
  const char* text;
  const char* error;
};

// The fixed forms of one record: the exact bytes of a full and a sparse
// value (each must read back to the value), the exact message of each
// refusal, and, where the record has one, the debug form of both values.
template <class T>
struct Golden {
  T full;
  const char* full_text;
  T sparse;
  const char* sparse_text;
  std::vector<Refusal> refusals;
  const char* full_debug = nullptr;
  const char* sparse_debug = nullptr;
};

// One row of a golden table, whatever its record type.
struct GoldenRow {
  std::string name;
  std::function<void()> check;
};

template <class T>
GoldenRow golden_row(std::string name, Golden<T> g) {
  return GoldenRow{std::move(name), [g = std::move(g)] {
    for (const auto& [value, text] : {std::pair<const T&, const char*>{g.full, g.full_text},
                                      std::pair<const T&, const char*>{g.sparse, g.sparse_text}}) {
      EXPECT_EQ(kiv::json::to_compact(kiv::json::encode(value)), text);
      auto parsed = kiv::json::parse(text, kiv::json::Duplicates::refuse);
      ASSERT_TRUE(parsed) << text;
      auto back = kiv::json::decode<T>(*parsed);
      ASSERT_TRUE(back) << text << ": " << back.error().message;
      EXPECT_TRUE(*back == value) << text;
    }
    for (const auto& r : g.refusals) {
      auto parsed = kiv::json::parse(r.text, kiv::json::Duplicates::refuse);
      auto got = parsed ? kiv::json::decode<T>(*parsed) : std::unexpected(parsed.error());
      ASSERT_FALSE(got) << r.text << " decoded";
      EXPECT_EQ(got.error().message, r.error) << r.text;
    }
    if constexpr (requires(const T& t) { debug_text(t); }) {
      if (g.full_debug != nullptr) {
        EXPECT_EQ(debug_text(g.full), g.full_debug);
      }
      if (g.sparse_debug != nullptr) {
        EXPECT_EQ(debug_text(g.sparse), g.sparse_debug);
      }
    }
  }};
}

inline void check_golden(const std::vector<GoldenRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
  }
}

}  // namespace kiv::ipc
