// The live host against the real broker: the live set comes from its
// session list, and the brain's loop runs the boot gate and the rounds.
#include <gtest/gtest.h>

#include <thread>

#include "kiv/testing/broker_fixture.hpp"
#include "kiv/brain/client.hpp"
#include "kiv/hosting/livehost.hpp"
#include "livehost_fixture.hpp"

namespace kiv::hosting {
namespace {

using broker::fixture::eventually;
using testing::LiveHostHome;

// Checks that hosting follows broker sessions from end to end. Perches are written as online
// records and a helper session is spawned for one endpoint; the pulled live set then turns
// sessionless perches offline, and the hosting pass reads those records to start or end psyches.
// One test drives these steps by hand, while the others leave them to the loop on its own thread.
// The liveness step has to precede the pass, which trusts the recorded status.
class LiveHostBrokerTest : public broker::fixture::BrokerTest {
 protected:
  void SetUp() override { start(); }

  brain::BrainClient client() {
    auto connected = brain::BrainClient::connect(name_, brain::now_ms());
    EXPECT_TRUE(connected) << connected.error().message;
    connected->set_read_deadline(std::chrono::seconds(30));
    return std::move(*connected);
  }

  // A session of endpoint `id` running the helper for a minute.
  std::uint64_t spawn_harness(brain::BrainClient& c, const std::string& id) {
    ipc::SpawnReq request{kiv::testing::helper_program().string(), {"sleep", "60000"}, 24, 80, id, {}, {}, {}};
    auto spawned = c.spawn_session(request);
    EXPECT_TRUE(spawned) << spawned.error().message;
    return spawned.value_or(0);
  }

  // The name is a parameter so that a test can aim the loop at a broker other than the fixture's.
  LiveHostLoopSettings loop_settings(const LiveHostHome& at, std::string name) const {
    return LiveHostLoopSettings{.broker_name = std::move(name),
                                .zezava = at.zezava,
                                .adapters_dir = at.adapters,
                                .config = at.config,
                                .first_start = AnchorStart::Crash,
                                .period = std::chrono::milliseconds(20),
                                .read_deadline = std::chrono::seconds(30),
                                .effects = {}};
  }
};

TEST_F(LiveHostBrokerTest, TheBootGateHostsTheLiveSessionAndAKilledSessionGoesOffline) {
  LiveHostHome at;
  at.make_perch("P", {.controllable = true});
  at.make_perch("Q", {.controllable = true});
  auto c = client();
  spawn_harness(c, "Q");

  LiveHost host(at.zezava);
  auto live = pull_live_set(c);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, LiveSet{"Q"});
  // P is recorded online and controllable but has no session, so it goes offline here; without
  // this step the pass below would host it too.
  EXPECT_EQ(reconcile_hosted_liveness(at.zezava, *live), std::vector<std::string>{"P"});
  at.pass(host, AnchorStart::Crash);
  EXPECT_EQ(host.hosted_ids(), std::vector<std::string>{"Q"});
  EXPECT_EQ(at.info("P")->status, "offline");

  // While the session is listed the pull changes nothing.
  EXPECT_TRUE(reconcile_hosted_liveness(at.zezava, *pull_live_set(c)).empty());
  EXPECT_EQ(at.info("Q")->status, "online");

  ASSERT_TRUE(c.kill_session());
  // The session may stay listed for a moment after the kill, and a failed pull counts as not yet
  // gone.
  ASSERT_TRUE(eventually([&] {
    auto now_live = pull_live_set(c);
    return now_live && !now_live->contains("Q");
  }));
  EXPECT_EQ(reconcile_hosted_liveness(at.zezava, *pull_live_set(c)), std::vector<std::string>{"Q"});
  EXPECT_EQ(at.info("Q")->status, "offline");
  at.pass(host);
  EXPECT_EQ(host.hosted_count(), 0u);
  EXPECT_TRUE(at.psyches("Q").empty());
}

TEST_F(LiveHostBrokerTest, TheLoopHostsAfterItsFirstPullAndStopsEverythingOnStop) {
  LiveHostHome at;
  at.make_perch("Q", {.controllable = true});
  auto c = client();
  spawn_harness(c, "Q");

  LiveHost host(at.zezava);
  std::atomic<bool> stop{false};
  std::thread loop([&, settings = loop_settings(at, name_)] { run_live_host_loop(settings, host, stop); });
  // Kept in a bool and checked after the join: a fatal assertion here would return while the
  // thread is joinable, which terminates the program.
  const bool hosted = eventually([&] { return at.psyches("Q").size() == 1; });
  // Several rounds later there is still one psyche.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // At a 20 ms period, 200 ms leaves time for up to about ten rounds.
  EXPECT_EQ(at.psyches("Q").size(), 1u);
  stop = true;
  loop.join();
  EXPECT_TRUE(hosted);
  // The loop itself empties the table on its way out; nothing here calls stop_all.
  EXPECT_EQ(host.hosted_count(), 0u);
  EXPECT_TRUE(at.psyches("Q").empty());
}

TEST_F(LiveHostBrokerTest, WithoutABrokerTheLoopHostsNothing) {
  LiveHostHome at;
  at.make_perch("Q", {.controllable = true});
  LiveHost host(at.zezava);
  std::atomic<bool> stop{false};
  std::thread loop([&, settings = loop_settings(at, "kiv-daemon-broker-00000000000000b2.sock")] {
    run_live_host_loop(settings, host, stop);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  loop.join();
  EXPECT_EQ(host.hosted_count(), 0u);
  EXPECT_TRUE(at.psyches("Q").empty());
  // A failed pull is not an empty live set: an empty one would have turned the controllable Q
  // offline.
  EXPECT_EQ(at.info("Q")->status, "online");
}

}  // namespace
}  // namespace kiv::hosting
