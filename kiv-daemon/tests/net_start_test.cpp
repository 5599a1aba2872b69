// The daemon's choice of the network host's local addresses and relay.
#include "kiv/daemon/net_start.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/git_env.hpp"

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

}  // namespace
}  // namespace kiv::daemon
