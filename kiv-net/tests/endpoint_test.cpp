#include "net_fixture.hpp"

namespace kiv::net::testing {
namespace {

TEST_F(NetTest, DialReportsPeerIdsAndAlpnOnBothSides) {
  auto a = bind(1);
  auto b = bind(2, {"kiv-core/net/0", "kiv-core/pair/0"});
  EXPECT_EQ(b.id_hex(), key_hex(kiv::crypto::ed25519_public_key(secret_of(2))));
  auto p = run(connect_pair(a, b));
  ASSERT_TRUE(p.dialled && p.accepted);
  EXPECT_EQ(p.dialled.remote_id_hex(), b.id_hex());
  EXPECT_EQ(p.accepted.remote_id_hex(), a.id_hex());
  EXPECT_EQ(p.dialled.alpn(), "kiv-core/net/0");
  EXPECT_EQ(p.accepted.alpn(), "kiv-core/net/0");
}

}  // namespace
}  // namespace kiv::net::testing
