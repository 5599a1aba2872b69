/*
 * Checks that each attach intent maps to one exact text and back, through the JSON codec as well
 * as the plain text functions. Other JSON values must fail to decode with an exact error message,
 * so rewording a message breaks these tests.
 */
#include "kiv/net/attach.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::net {
namespace {

TEST(AttachIntent, WireTextsRoundTripExactly) {
  const std::vector<std::pair<std::string, AttachIntent>> cases = {
      {"viewer", AttachIntent::Viewer}, {"control", AttachIntent::Control}, {"take", AttachIntent::Take}};
  for (const auto& [text, intent] : cases) {
    auto got = json::decode<AttachIntent>(json::Json(text));
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, intent);
    EXPECT_EQ(json::encode(intent), json::Json(text));
    EXPECT_EQ(to_string(intent), text);
    EXPECT_EQ(attach_intent_from_text(text), intent);
  }
}

TEST(AttachIntent, AnythingElseIsRefused) {
  struct Case {
    json::Json value;
    std::string error;
  };
  // "Viewer" and " take" show that case is not folded and spaces are not trimmed. The last two
  // rows are not strings and get a type error instead of the list of variants.
  const std::vector<Case> cases = {
      {"Viewer", "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {" take", "unknown variant ` take`, expected one of `viewer`, `control`, `take`"},
      {"", "unknown variant ``, expected one of `viewer`, `control`, `take`"},
      {1, "invalid type: integer `1`, expected a string"},
      {nullptr, "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = json::decode<AttachIntent>(c.value);
    ASSERT_FALSE(got) << c.value.dump();
    EXPECT_EQ(got.error().message, c.error);
  }
  // The plain text function reports a refusal as nullopt, without a message.
  EXPECT_EQ(attach_intent_from_text("CONTROL"), std::nullopt);
}

}  // namespace
}  // namespace kiv::net
