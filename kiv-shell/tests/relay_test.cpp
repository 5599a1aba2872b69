/*
 * Checks that a relay hands the messages of one perch to a sink, both those waiting in the spool
 * and those delivered live. The fixture makes perch a1 in a temporary home, and tests fill its
 * spool directly or through SQL. A relay then either drains once on the test's thread or runs
 * until a stop flag is set, while Collected records what arrives. The pending count afterwards
 * shows whether messages were really taken out of the spool.
 */
#include "kiv/shell/relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"
#include "shell_fixture.hpp"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using kiv::testing::eventually;
using Message = std::pair<std::string, std::string>;

// The messages a sink was handed, as (sender, body).
class Collected {
 public:
  // The sink keeps a pointer to this object, so the object must outlive the relay's use of it.
  // Sender and body are copied into strings, because views are handed in.
  RelaySink sink() {
    return [this](std::string_view from, std::string_view body) {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(from, body);
    };
  }
  // Returns a copy made under the lock, so a test can poll it while the relay's thread is still
  // adding.
  std::vector<Message> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
};

class RelayTest : public ::testing::Test {
 protected:
  // Inside kiv::shell the plain name testing means kiv::shell::testing, which is why the
  // GoogleTest base class is written with leading colons.
  void SetUp() override { testing::make_perch(store::zezava_dir(), "a1"); }
  void spool(const std::string& from, const std::string& body) {
    ASSERT_TRUE(store::spool_enqueue(perch_, from, body));
  }
  void sql(const std::string& statement) {
    auto db = store::open_spool(perch_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(statement));
  }
  // A failed count becomes -1, which cannot pass for an empty spool.
  std::int64_t pending() { return store::pending_spool_count(perch_).value_or(-1); }

  // Declared before perch_, so the temporary home exists by the time the perch path is looked up.
  kiv::testing::TempHome home_;
  const fs::path perch_ = store::perch_dir("a1");
};

TEST_F(RelayTest, ARunHandsOverTheBacklogEvenWhenStoppedBeforeItStarts) {
  spool("b1", "while nobody listened");
  auto relay = Relay::with_poll("a1", perch_, 20ms);
  ASSERT_TRUE(relay) << relay.error().message;
  Collected got;
  // The flag is set before run is called, so the relay must drain the spool once before it obeys
  // the flag.
  const std::atomic<bool> stop{true};
  relay->run(stop, got.sink());
  EXPECT_EQ(got.messages(), (std::vector<Message>{{"b1", "while nobody listened"}}));
  EXPECT_EQ(pending(), 0);
}

TEST_F(RelayTest, ARelayDroppedUnrunLeavesTheSpoolToTheNext) {
  spool("b1", "one");
  spool("b1", "two");
  {
    // Making a relay and letting it go must take nothing from the spool, or the two messages would
    // be lost with it.
    auto dropped = Relay::make("a1", perch_);
    ASSERT_TRUE(dropped) << dropped.error().message;
  }
  EXPECT_EQ(pending(), 2);
  auto next = Relay::make("a1", perch_);
  ASSERT_TRUE(next);
  Collected got;
  EXPECT_EQ(next->drain_to_sink(got.sink()), 2u);
  EXPECT_EQ(got.messages(), (std::vector<Message>{{"b1", "one"}, {"b1", "two"}}));
  EXPECT_EQ(pending(), 0);
  // An empty spool hands nothing and never calls the sink.
  EXPECT_EQ(next->drain_to_sink(got.sink()), 0u);
  EXPECT_EQ(got.messages().size(), 2u);
}

TEST_F(RelayTest, DeferredMessagesStayAndExpiredOnesArePurged) {
  spool("b1", "later");
  spool("b1", "now");
  sql("UPDATE messages SET deferred = 1 WHERE body = 'later'");
  // Created at 1 with a lifetime of 10, this message ran out long ago.
  sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('b1', 'stale', 1, 10)");
  auto relay = Relay::make("a1", perch_);
  ASSERT_TRUE(relay);
  Collected got;
  EXPECT_EQ(relay->drain_to_sink(got.sink()), 1u);
  EXPECT_EQ(got.messages(), (std::vector<Message>{{"b1", "now"}}));
  // The expired message is gone although the sink did not get it, and the deferred one is still
  // there.
  const auto left = store::peek_spool(perch_);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].body, "later");
}

TEST_F(RelayTest, LiveAndSpooledMessagesBothReachTheSinkUntilTheStop) {
  auto relay = Relay::with_poll("a1", perch_, 20ms);
  ASSERT_TRUE(relay);
  Collected got;
  std::atomic<bool> stop{false};
  // The thread uses relay, stop and got by reference and has to be joined before they go. The
  // checks in between are EXPECTs, as leaving the test with a joinable thread would end the whole
  // program.
  std::thread runner([&] { relay->run(stop, got.sink()); });

  // The relay's listener takes a message live; one left in the spool
  // meanwhile follows within a pass.
  EXPECT_EQ(msg::deliver_local("a1", "b1", "live", store::zezava_dir()), msg::DeliverOutcome::Delivered);
  spool("b2", "spooled");
  EXPECT_TRUE(eventually([&] { return got.messages().size() == 2; }));
  stop = true;
  runner.join();
  EXPECT_EQ(got.messages(), (std::vector<Message>{{"b1", "live"}, {"b2", "spooled"}}));
  EXPECT_EQ(pending(), 0);
}

}  // namespace
}  // namespace kiv::shell
