// A notification feed carried by a real mesh stream between two network
// hosts on loopback: the receiving side judges it by the peer id the
// connection proved and the subnets its seed proof admitted.
#include <gtest/gtest.h>

#include <string>

#include "kiv/feeds/notifsync.hpp"
#include "kiv/testing/mesh_fixture.hpp"
#include "notif_rows.hpp"

namespace kiv::feeds {
namespace {

using namespace kiv::mesh_testing;

using notif_testing::member;
using notif_testing::row;

class NotifStream : public MeshTest {};

TEST_F(NotifStream, APeersFeedCrossesAMeshStreamAndIsJudgedByItsProvenIdAndAdmission) {
  // A proves the seed of "home" only; both know "work" by name.
  auto a = start_host(3, holding({secret("home", 5), secret("work", 6)}));
  auto b = start_host(4, holding({secret("home", 5), secret("work", 7)}));
  ASSERT_TRUE(a && b);

  kiv::testing::TempDir dir;
  auto at_a = std::move(*store::open_notifs_db(dir.path() / "a" / "notifs.db"));
  auto at_b = std::move(*store::open_notifs_db(dir.path() / "b" / "notifs.db"));
  const std::string minted = a->node_id_hex() + ":";
  for (const auto& r : {row(minted + "1", "home", 1), row(minted + "2", "home", 2), row(minted + "3", "work", 3)}) {
    ASSERT_TRUE(store::insert_notif_row(at_a, r));
  }
  // One stream, the home feed and a "work" line behind it.
  const std::string bytes = *notif_feed(at_a, "home") + *notif_feed(at_a, "work");

  auto dialed = a->dial(b->endpoint_addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  auto stream = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(a->send(*stream, bytes, true));

  std::optional<ipc::NetStreamInfo> inbound;
  ASSERT_TRUE(eventually([&] {
    for (const auto& info : b->streams()) {
      if (!info.initiated_locally) inbound = info;
    }
    return inbound.has_value();
  }));
  EXPECT_EQ(inbound->remote_id_hex, a->node_id_hex());
  EXPECT_EQ(inbound->admitted, (std::vector<std::string>{"home"}));

  FeedView view;
  view.subnets = {"home", "work"};
  for (const char* subnet : {"home", "work"}) view.roster.members.push_back(member(inbound->remote_id_hex, subnet));
  view.admitted = inbound->admitted;
  NotifFeedReceiver receiver(at_b, inbound->remote_id_hex, view);

  bool finished = false;
  ASSERT_TRUE(eventually([&] {
    auto drained = b->drain_stream(inbound->stream_id);
    if (!drained) return false;
    EXPECT_TRUE(receiver.receive(drained->bytes));
    finished = drained->finished;
    return finished;
  }));
  EXPECT_EQ(receiver.tally(), (NotifFeedTally{.inserted = 2, .dropped_untrusted = 1}));
  EXPECT_EQ(store::list(at_b, "home").value(), store::list(at_a, "home").value());
  EXPECT_TRUE(store::list(at_b, "work")->empty());
}

}  // namespace
}  // namespace kiv::feeds
