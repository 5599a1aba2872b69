// The brain's reader of registry streams, against a scripted broker.
#include "kiv/feeds/registry_feed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "kiv/base/log.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/feeds/registry_wire.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/scripted_broker.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::feeds {
namespace {

using kiv::testing::eventually;
using namespace std::chrono_literals;

const std::string kSelf = std::string(64, 'a');
const std::string kPeer = std::string(64, 'b');

std::string row_line(const std::string& id, std::uint64_t epoch) {
  net::Instance instance;
  instance.node = kPeer;
  instance.epoch = epoch;
  return encode_registry_line(RegistryUpdate{"home", id, instance});
}

class RegistryFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::SubnetStore subnets;
    store::SubnetRecord home;
    home.name = "home";
    home.seed_hex = std::string(40, '0');
    subnets.subnets.push_back(home);
    ASSERT_TRUE(store::save_subnets(subnets));
    store::RosterStore roster;
    store::RosterEntry peer;
    peer.pubkey_hex = kPeer;
    peer.subnet = "home";
    roster.members.push_back(peer);
    ASSERT_TRUE(store::save_roster(roster));
  }

  void TearDown() override {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
  }

  void start() {
    RegistryFeedSettings settings{.broker_name = ipc::broker_socket_name(),
                                  .max_streams = 2,
                                  .stream_bound = 500ms,
                                  .tick = 20ms};
    reader_ = std::thread([this, settings] { run_registry_feed(settings, host_, stop_); });
    broker_.accept_client();
    const auto asked = broker_.next_request();
    EXPECT_EQ(asked.kind, "net-family-subscribe");
    EXPECT_EQ(asked.payload, json::Json::parse(R"({"family":"Registry"})"));
  }

  // The reader's next connection, asking for registry streams again.
  void expect_reconnect() {
    broker_.accept_client();
    const auto asked = broker_.next_request();
    EXPECT_EQ(asked.kind, "net-family-subscribe");
  }

  // Offers a stream and expects the reader to subscribe to it from 0.
  void offer(std::uint64_t stream, std::vector<std::string> admitted = {"home"}) {
    broker_.push(ipc::envelope_of(ipc::NetStreamOffered{stream, kPeer, std::move(admitted)}));
    const auto subscribed = broker_.next_request();
    EXPECT_EQ(subscribed.kind, "net-stream-subscribe");
    EXPECT_EQ(subscribed.payload, (json::Json{{"stream_id", stream}, {"from_seq", 0}}));
  }

  bool logged(std::string_view text) {
    (void)log::flush();
    const auto lines = capture_.lines();
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  kiv::testing::TempHome home_;
  log::LogCapture capture_;
  kiv::testing::ScriptedBroker broker_{ipc::broker_socket_name()};
  RegistryHost host_{kSelf, store::read_node_epoch(), home_.path() / "registry"};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

TEST_F(RegistryFeedTest, AStreamThatEndsCleanlyIsAppliedAndOneThatFailsIsNot) {
  start();
  // One batch over two chunks: applied at its end.
  offer(1);
  const std::string first = row_line("e1", 1) + "not json\n";
  broker_.push(ipc::net_stream_data_envelope(1, 0, first.substr(0, 10)));
  broker_.push(ipc::net_stream_data_envelope(1, 1, first.substr(10)));
  EXPECT_TRUE(host_.rows("home", "e1").empty());
  broker_.push(ipc::net_stream_eof_envelope(1, 2));
  ASSERT_TRUE(eventually([&] { return host_.rows("home", "e1").size() == 1; }));
  // The batch's line follows its merge.
  EXPECT_TRUE(eventually(
      [&] { return logged("REGISTRY_FEED:" + kPeer + ": 1 row(s) and 0 label(s), 1 admitted, 1 line(s) dropped"); }));

  // Ended with an error: dropped. Then a stream admitted elsewhere only.
  offer(2);
  broker_.push(ipc::net_stream_data_envelope(2, 0, row_line("e2", 1)));
  broker_.push(ipc::net_stream_eof_envelope(2, 1, "reset by peer"));
  offer(3, {"work"});
  broker_.push(ipc::net_stream_data_envelope(3, 0, row_line("e3", 1)));
  broker_.push(ipc::net_stream_eof_envelope(3, 1));
  offer(4);
  broker_.push(ipc::net_stream_data_envelope(4, 0, row_line("e4", 1)));
  broker_.push(ipc::net_stream_eof_envelope(4, 1));
  // Streams are taken in order, so the fourth applied means the others were seen.
  ASSERT_TRUE(eventually([&] { return host_.rows("home", "e4").size() == 1; }));
  EXPECT_TRUE(host_.rows("home", "e2").empty());
  EXPECT_TRUE(host_.rows("home", "e3").empty());
  EXPECT_TRUE(logged("stream 2 ended with an error (reset by peer), dropped unapplied"));
}

// A stream dropped for its bounds (too late, too long) takes the reader off
// its connection, so the broker stops sending it; the streams gathered
// beside it go too, and the reader comes back for new ones.
TEST_F(RegistryFeedTest, AStreamDroppedForItsBoundsTakesTheReaderOffTheConnectionAndItComesBack) {
  start();
  offer(5);
  offer(6);
  broker_.push(ipc::envelope_of(ipc::NetStreamOffered{7, kPeer, {"home"}}));
  ASSERT_TRUE(eventually([&] { return logged("stream 7 left unread, 2 streams are being read"); }));
  broker_.push(ipc::net_stream_data_envelope(5, 0, row_line("e5", 1)));
  ASSERT_TRUE(eventually([&] { return logged("stream 5 did not end within 500 ms, dropped unapplied"); }));
  EXPECT_TRUE(logged("stream 6 dropped unapplied with the connection"));
  expect_reconnect();

  // One line past the record bound ends the stream and the connection.
  offer(8);
  offer(9);
  std::string lines;
  for (std::size_t i = 0; i <= kMaxRegistryBatchRecords; ++i) lines += "x\n";
  broker_.push(ipc::net_stream_data_envelope(8, 0, lines));
  ASSERT_TRUE(eventually([&] { return logged("stream 8 over its bound, dropped unapplied"); }));
  EXPECT_TRUE(logged("stream 9 dropped unapplied with the connection"));
  expect_reconnect();

  // A stream within its bounds is read and applied; the dropped ones are not.
  offer(10);
  broker_.push(ipc::net_stream_data_envelope(10, 0, row_line("e10", 1)));
  broker_.push(ipc::net_stream_eof_envelope(10, 1));
  ASSERT_TRUE(eventually([&] { return host_.rows("home", "e10").size() == 1; }));
  EXPECT_TRUE(host_.rows("home", "e5").empty());
}

}  // namespace
}  // namespace kiv::feeds
