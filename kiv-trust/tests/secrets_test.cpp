// What the daemon's host reads of the home folder's memberships: the subnet
// secrets for the seed proof and a peer's roster standing.
#include "kiv/trust/secrets.hpp"

#include <gtest/gtest.h>

#include "kiv/store/roster.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::trust {
namespace {

TEST(MeshSecrets, EachSubnetGivesItsSeedAndItsPreviousSeedUnderTheEpochBefore) {
  // Forty hex digits make 20 bytes, so the text of ones becomes twenty bytes of 0x11 and the text
  // of twos twenty of 0x22.
  const std::string s1(40, '1'), s2(40, '2');
  // Name, seed, epoch and previous seed come first in each row. For "home" the current epoch is 3,
  // so the previous seed is filed under 2.
  store::SubnetStore subnets{{
      {"home", s2, 3, s1, std::nullopt, "0", false},
      {"fresh", s1, 0, s2, std::nullopt, "0", false},  // epoch 0: no epoch before it
      {"torn", "not a seed", 1, std::nullopt, std::nullopt, "0", false},
      {"short-prev", s1, 2, "abcd", std::nullopt, "0", false},
  }};
  const auto secrets = secrets_of(subnets);
  // Four rows give three secrets: an unreadable current seed drops the whole subnet, while a bad
  // previous seed, here two bytes, costs only the previous one.
  ASSERT_EQ(secrets.size(), 3u);
  EXPECT_EQ(secrets[0], (trust::SubnetSecret{"home", crypto::Bytes(20, 0x22), 3,
                                              trust::PrevSeed{crypto::Bytes(20, 0x11), 2}}));
  EXPECT_EQ(secrets[1], (trust::SubnetSecret{"fresh", crypto::Bytes(20, 0x11), 0, std::nullopt}));
  // "torn" is skipped without leaving a gap, so the fourth row stands at index 2.
  EXPECT_EQ(secrets[2].name, "short-prev");
  EXPECT_EQ(secrets[2].prev, std::nullopt);
}

TEST(MeshSecrets, TheRosterTellsMembersRevokedNodesAndStrangersApart) {
  kiv::testing::TempDir home("kiv-roster");
  const auto path = home.path() / "roster.json";
  store::RosterStore roster;
  store::upsert_member(roster, "home", "aa", "laptop", "m1", std::nullopt, "0", 1);
  // bb is entered first and then tombstoned, so its status must come from the tombstone and not
  // from a missing row.
  store::upsert_member(roster, "home", "bb", "desk", "m2", std::nullopt, "0", 1);
  (void)store::tombstone_member(roster, "home", "bb", "1");
  ASSERT_TRUE(store::save_roster_at(roster, path));
  const auto hooks = membership_hooks({path, home.path() / "peer-addrs.json", home.path() / "subnet.json"}, "ff");
  EXPECT_EQ(hooks.member_status("home", "aa"), trust::MemberStatus::Member);
  EXPECT_EQ(hooks.member_status("home", "bb"), trust::MemberStatus::Revoked);
  EXPECT_EQ(hooks.member_status("home", "cc"), trust::MemberStatus::Unknown);
  // Standing is held per subnet: aa is a member of "home" and a stranger in "work".
  EXPECT_EQ(hooks.member_status("work", "aa"), trust::MemberStatus::Unknown);
}

}  // namespace
}  // namespace kiv::trust
