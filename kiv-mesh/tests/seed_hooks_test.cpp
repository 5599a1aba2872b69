// The membership hooks share the roster and peer-address files with the
// pairing host: exchanges on several connections and a pairing run that
// write at once keep every row, since each write re-reads under the file's
// lock.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "kiv/mesh/pairhost.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/trust/secrets.hpp"

namespace kiv::mesh {
namespace {

// Two threads feed roster frames through one shared set of membership hooks while a third saves
// pairings into the same roster and peer-address files, 25 rounds each. The prefixes a, b and j
// keep all 75 keys distinct, so a writer that put back a stale copy of a file would show up as a
// missing key.
TEST(MembershipHooksWithPairing, TwoExchangesAndAPairingRunWritingAtOnceLoseNoRow) {
  kiv::testing::TempDir dir("kiv-hooks-race");
  const auto stores = PairStores::in_identity_dir(dir.path());
  store::SubnetStore subnets{{{"home", std::string(40, '1'), 1, std::nullopt, std::nullopt, "0", false}}};
  ASSERT_TRUE(store::save_subnets_at(subnets, stores.subnet_json));
  const trust::MembershipFiles files{stores.roster_json, stores.peer_addrs_json, stores.subnet_json};
  auto hooks = trust::membership_hooks(files, "self");
  const trust::GradeSplit split{{"home"}, {}};
  constexpr int kRounds = 25;

  const auto exchange = [&](char who) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = fmt::format("{}{:03}", who, i);
      store::RosterEntry row{key, "home", "l", "m", *json::parse(fmt::format(R"({{"id":"{}"}})", key)), "1", 1};
      // Every frame also carries a tombstone under "t" plus the key, so deletions are raced along
      // with rows.
      hooks.roster_in("peer", split, net::mesh::RosterFrame{{row}, {{fmt::format("t{}", key), "home", "1"}}});
    }
  };
  const auto pairing = [&] {
    for (int i = 0; i < kRounds; ++i) {
      PairedSave save{{fmt::format("j{:03}", i), "home", std::nullopt}, "self",
                      *json::parse(fmt::format(R"({{"id":"j{:03}"}})", i)), "me", "m0", 1};
      ASSERT_TRUE(save_paired(stores, save, {}));
    }
  };
  {
    // The jthreads join at the closing brace, so the files are loaded only after the last write.
    std::jthread a(exchange, 'a'), b(exchange, 'b'), c(pairing);
  }

  const auto roster = store::load_roster_at(stores.roster_json);
  const auto addrs = store::load_peer_addrs(stores.peer_addrs_json);
  for (char who : {'a', 'b', 'j'}) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = fmt::format("{}{:03}", who, i);
      EXPECT_NE(store::find_member(roster, "home", key), nullptr) << key;
      EXPECT_TRUE(addrs.addrs.contains(key)) << key;
      // Pairing saves members and addresses but no tombstones.
      if (who != 'j') {
        EXPECT_TRUE(store::is_tombstoned(roster, "home", "t" + key)) << key;
      }
    }
  }
  EXPECT_NE(store::find_member(roster, "home", "self"), nullptr);
}

}  // namespace
}  // namespace kiv::mesh
