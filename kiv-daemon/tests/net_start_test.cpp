// The daemon's choice of the network host's local addresses and relay, and
// the pairing it starts the host with.
#include "kiv/daemon/net_start.hpp"

#include <gtest/gtest.h>

#include "kiv/base/log_testing.hpp"
#include "kiv/platform/fs.hpp"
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
TEST(NetStart, PairingUsesTheHomesIdentityFilesAndPairedPeerAdmission) {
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
  EXPECT_TRUE(pairing.admit);  // paired-peer admission: awareness of a re-keyed machine
  EXPECT_FALSE(pairing.clock);  // the corrected clock
}

TEST(NetStart, DefaultRelaysComeFromTheRelayMapAndItsProblemsAreLogged) {
  kiv::testing::TempDir dir{"kiv-relaymap"};
  const auto file = dir.path() / "relays.json";
  log::LogCapture capture;
  // No file: no relays and no line.
  EXPECT_TRUE(with_relay_map({net::MeshRelayKind::Default, {}}, file).relays.empty());
  EXPECT_TRUE(capture.lines().empty());

  ASSERT_TRUE(platform::write_file_in_place(
                  file, R"({"relays":[{"url":"turn:10.9.9.9:3478","username":"u","credential":"pw-4471"},)"
                        R"({"url":"turns:10.9.9.9:5349","username":"u","credential":"pw-4471"}]})",
                  0600)
                  .has_value());
  auto relay = with_relay_map({net::MeshRelayKind::Default, {}}, file);
  ASSERT_EQ(relay.relays.size(), 1u);
  EXPECT_EQ(relay.relays[0], (net::RelayEntry{"turn:10.9.9.9:3478", "u", "pw-4471"}));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("MESH_RELAY:turns:10.9.9.9:5349: refused: ")) << lines[0];
  EXPECT_EQ(lines[0].find("pw-4471"), std::string::npos);

  // Disabled and Custom are left as they are; the file is not read.
  EXPECT_TRUE(with_relay_map({net::MeshRelayKind::Disabled, {}}, file).relays.empty());
  net::MeshRelay custom{net::MeshRelayKind::Custom, {{"turn:10.1.1.1:3478", "x", "y"}}};
  EXPECT_EQ(with_relay_map(custom, file).relays, custom.relays);
}

}  // namespace
}  // namespace kiv::daemon
