// The journal tags of the effect kinds, as the effect journal stores them.
#include <gtest/gtest.h>

#include <string_view>

#include "kiv/broker/effect.hpp"

namespace kiv::broker {
namespace {

TEST(RecordGolden, EffectKindTags) {
  EXPECT_EQ(tag(EffectKind::PtyWrite), "pty");
  EXPECT_EQ(tag(EffectKind::Spool), "spool");
  EXPECT_EQ(tag(EffectKind::Registry), "registry");
  EXPECT_EQ(tag(EffectKind::NetDial), "net-dial");
  EXPECT_EQ(tag(EffectKind::NetSend), "net-send");
  EXPECT_EQ(to_string(Outcome::Applied), "Applied");
  EXPECT_EQ(to_string(Outcome::Deduped), "Deduped");
}

}  // namespace
}  // namespace kiv::broker
