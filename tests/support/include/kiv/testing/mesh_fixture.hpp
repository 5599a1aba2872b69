// For tests of the network host: hosts started on loopback only over the
// mesh runtime fixture, and a client connection of the broker kind (an
// `ipc::ConnWriter` whose frames the test reads).
#pragma once

#include "kiv/mesh/nethost.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/testing/client_links.hpp"
#include "kiv/testing/mesh_runtime.hpp"

namespace kiv::mesh_testing {

using kiv::testing::ClientLink;
using mesh::BindMode;
using mesh::NetHost;
using mesh::NetHostConfig;

class MeshTest : public MeshRuntimeTest {
 protected:
  std::shared_ptr<NetHost> start_host(std::uint8_t key, std::shared_ptr<trust::SubnetSecretSource> secrets = nullptr) {
    auto host = NetHost::start(NetHostConfig{
        .relay = net::MeshRelay{net::MeshRelayKind::Disabled, {}},
        .identity = identity_of(key),
        .secrets_source = std::move(secrets),
        .bind = BindMode::loopback_only(),
        .no_local_discovery = true,
    });
    EXPECT_TRUE(host) << (host ? "" : host.error().message);
    return host ? *host : nullptr;
  }

  ClientLink link(std::chrono::milliseconds send_timeout = 60s) { return links_.open(send_timeout); }

  kiv::testing::ClientLinks links_{"kiv-daemon-broker-00000000000000d3.sock"};
};

}  // namespace kiv::mesh_testing
