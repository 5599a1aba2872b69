// The daemon's choice of the network host's local addresses and relay, and
// the pairing it starts the host with.
#include "kiv/daemon/net_start.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::daemon {
namespace {

TEST(NetStart, TheBindVariableNamesDefaultLoopbackOrAPort) {
  const std::pair<const char*, std::optional<mesh::BindMode>> cases[] = {
      {"", mesh::BindMode::default_sockets()},
      {"default", mesh::BindMode::default_sockets()},
      {"loopback", mesh::BindMode::loopback_only()},
      {"4433", mesh::BindMode::fixed_port(4433)},
      {"65535", mesh::BindMode::fixed_port(65535)},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"04433", std::nullopt},
      {"44 33", std::nullopt},
      {"-1", std::nullopt},
      {"Loopback", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_mesh_bind(text), want) << text;
}

TEST(NetStart, RelaysAreOffWhenTheSettingsOrTheEnvironmentSaySo) {
  kiv::testing::ScopedEnv env;
  lifecycle::DaemonConfig config;
  env.set(std::string(kRelaysEnv), "");
  EXPECT_EQ(mesh_relay(config).kind, net::MeshRelayKind::Default);
  env.set(std::string(kRelaysEnv), "off");
  EXPECT_EQ(mesh_relay(config).kind, net::MeshRelayKind::Disabled);
  env.set(std::string(kRelaysEnv), "on");
  EXPECT_EQ(mesh_relay(config).kind, net::MeshRelayKind::Default);
  config.relay = lifecycle::RelayChoice::Disabled;
  EXPECT_EQ(mesh_relay(config).kind, net::MeshRelayKind::Disabled);
}

// Pairing reads and writes the home folder's identity files, introduces the
// node by its machine name and id, and hands joiners to no admission yet.
TEST(NetStart, PairingUsesTheHomesIdentityFilesAndNoAdmissionYet) {
  kiv::testing::TempHome home;
  kiv::testing::ScopedEnv env;
  env.set("COMPUTERNAME", "desk-7");
  const auto pairing = node_pairing();
  const auto identity = home.path() / "identity";
  EXPECT_EQ(pairing.stores.subnet_json, identity / "subnet.json");
  EXPECT_EQ(pairing.stores.roster_json, identity / "roster.json");
  EXPECT_EQ(pairing.stores.peer_addrs_json, identity / "peer-addrs.json");
  EXPECT_EQ(pairing.stores.attachment_json, identity / "attachment.json");
  EXPECT_EQ(pairing.stores.epoch, identity / "epoch");
  EXPECT_EQ(pairing.stores.registry_dir, identity / "registry");
  ASSERT_TRUE(pairing.machine_name && pairing.machine_id);
  EXPECT_EQ(pairing.machine_name(), "desk-7");
  const auto id = pairing.machine_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 64u);
  EXPECT_FALSE(pairing.admit);
  EXPECT_FALSE(pairing.clock);  // the corrected clock
}

}  // namespace
}  // namespace kiv::daemon
