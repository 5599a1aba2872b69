/*
 * Exercises a table of shell tunnels keyed by owner and shell id, first by direct calls and then
 * through the socket server in front of it. In the socket tests the server's handler and the test
 * body share one TunnelHub, so a test seeds entries in memory, sends a request or closes a shell,
 * and reads the outcome from the same object. Removals requested that way are polled for with
 * eventually instead of being asserted at once.
 */
#include "kiv/shell/tunnelhub.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/shell/drivehub.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/testing/launch_fixture.hpp"
#include "shell_fixture.hpp"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using namespace kiv::shell::testing;
using kiv::testing::eventually;

using End = std::optional<std::uint64_t>;

TEST(TunnelHub, EndsResolveOnlyUnderTheOpeningToken) {
  TunnelHub hub;
  hub.open("a1", "s1", "old", 7, 8);
  EXPECT_EQ(hub.resolve_a("a1", "s1", "old"), End(7));
  EXPECT_EQ(hub.resolve_b("a1", "s1", "old"), End(8));
  // Another generation's token learns nothing and changes nothing.
  EXPECT_EQ(hub.resolve_a("a1", "s1", "new"), End());
  EXPECT_EQ(hub.resolve_b("a1", "s1", "new"), End());
  EXPECT_TRUE(hub.has_tunnel("a1", "s1"));
  // Asked again after the two failed lookups, to show that a wrong token does not use up or drop
  // the entry.
  EXPECT_EQ(hub.resolve_a("a1", "s1", "old"), End(7));

  // A reopen (a relink) replaces the entry.
  hub.open("a1", "s1", "new", 11, 12);
  EXPECT_EQ(hub.resolve_a("a1", "s1", "new"), End(11));
  EXPECT_EQ(hub.resolve_b("a1", "s1", "new"), End(12));
  EXPECT_EQ(hub.resolve_a("a1", "s1", "old"), End());

  // Owners of one shell id keep their own tunnels.
  hub.open("a2", "s1", "b", 3, 4);
  EXPECT_EQ(hub.resolve_a("a1", "s1", "new"), End(11));
  EXPECT_EQ(hub.resolve_a("a2", "s1", "b"), End(3));
  // "new" is valid for a1's s1, yet it opens nothing for a2's s1: the token is checked against the
  // entry of that owner.
  EXPECT_EQ(hub.resolve_a("a2", "s1", "new"), End());

  hub.clear("a1", "s1");
  EXPECT_FALSE(hub.has_tunnel("a1", "s1"));
  EXPECT_EQ(hub.resolve_a("a1", "s1", "new"), End());
  EXPECT_EQ(hub.resolve_b("a1", "s1", "new"), End());
  hub.clear("a1", "s1");  // nothing to clear: nothing changes
  EXPECT_TRUE(hub.has_tunnel("a2", "s1"));
}

class TunnelSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = HubServer::bind(ipc::tunnel_socket_name(), std::string(kTunnelHubBadRequestTag),
                                 tunnel_hub_handler(tunnels_));
    ASSERT_TRUE(bound) << bound.error().message;
    tunnel_server_ = std::move(*bound);
    ASSERT_TRUE(tunnel_server_->start());
  }

  // Declaration order matters: home_ must exist before zezava_ reads its path, and tunnel_server_,
  // declared last, is destroyed first, while the hub and the home are still there.
  kiv::testing::TempHome home_;
  const fs::path zezava_ = home_.path() / "zezava";
  std::shared_ptr<TunnelHub> tunnels_ = std::make_shared<TunnelHub>();
  std::unique_ptr<HubServer> tunnel_server_;
};

TEST_F(TunnelSocket, ATunnelClearRemovesTheEntryAndOtherKindsAreRefused) {
  tunnels_->open("a1", "s1", "t", 1, 2);
  tunnels_->open("a1", "s2", "t", 3, 4);
  ASSERT_TRUE(tunnel_clear(ipc::tunnel_socket_name(), "a1", "s1"));
  ASSERT_TRUE(eventually([&] { return !tunnels_->has_tunnel("a1", "s1"); }));
  EXPECT_TRUE(tunnels_->has_tunnel("a1", "s2"));

  // The first request has both fields but another kind; the second has the right kind but no
  // shell_id. Both name a1, whose s2 entry must survive them.
  for (const auto& [kind, payload] : {std::pair{"tunnel_open", json::Json{{"owner", "a1"}, {"shell_id", "s2"}}},
                                      std::pair{"tunnel_clear", json::Json{{"owner", "a1"}}}}) {
    SCOPED_TRACE(kind);
    // A fresh capture per request, opened before sending, so the count of one below belongs to
    // this request alone.
    kiv::testing::LogLines log;
    auto connection = ipc::open_client(ipc::tunnel_socket_name());
    ASSERT_TRUE(connection);
    // Bounds the wait: if the server kept the connection open, the read would fail the end-of-file
    // check instead of hanging.
    ASSERT_TRUE(connection->set_read_timeout(30s));
    ASSERT_TRUE(ipc::write_frame(*connection, ipc::Envelope::make(kind, payload)));
    auto end = ipc::read_frame(*connection);
    // A refusal sends no reply frame; the client just sees the connection end.
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, platform::IoErrorKind::unexpected_eof);
    ASSERT_TRUE(eventually([&] { return log.starting("TUNNEL_HUB_BAD_REQUEST: ").size() == 1; }));
  }
  EXPECT_TRUE(tunnels_->has_tunnel("a1", "s2"));

  tunnel_server_.reset();
  auto refused = tunnel_clear(ipc::tunnel_socket_name(), "a1", "s2");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().kind == platform::IoErrorKind::not_found ||
              refused.error().kind == platform::IoErrorKind::connection_refused)
      << refused.error().message;
}

// Close through this home's link hubs, as the rest cascade closes: the
// instance's drive slot and tunnel go; another instance's stay.
TEST_F(TunnelSocket, ClosingAShellClearsItsSlotsInThisHomesHubs) {
  auto drives = std::make_shared<DriveHub>();
  auto drive_server =
      HubServer::bind(ipc::drive_socket_name(), std::string(kDriveHubBadRequestTag), drive_hub_handler(drives, zezava_));
  ASSERT_TRUE(drive_server);
  ASSERT_TRUE((*drive_server)->start());
  make_perch(zezava_, "a1");
  make_instance(zezava_, "a1", "s1", "TestShell", store::kShellOnline);
  // Both shells get the same entries, so s2 serves as the control when only s1 is closed.
  for (const char* shell : {"s1", "s2"}) {
    drives->write("a1", shell, "t", "f");
    tunnels_->open("a1", shell, "t", 1, 2);
  }

  auto closed = close_shell(zezava_, "a1", "s1", std::nullopt, {.hubs = home_link_hubs()});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(eventually([&] { return !drives->has_slot("a1", "s1") && !tunnels_->has_tunnel("a1", "s1"); }));
  EXPECT_TRUE(drives->has_slot("a1", "s2"));
  EXPECT_TRUE(tunnels_->has_tunnel("a1", "s2"));
}

}  // namespace
}  // namespace kiv::shell
