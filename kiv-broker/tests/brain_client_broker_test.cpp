// The typed brain client against the real session broker.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/brain/client.hpp"
#include "kiv/brain/restart.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using brain::BrainClient;
using brain::Output;
using platform::IoError;
using platform::now_ms;

std::string failure_text(const IoError& error) {
  return fmt::format("{}: {}", platform::to_string(error.kind), error.message);
}

// ---- against the real broker -----------------------------------------------------------------

class BrainClientAgainstBrokerTest : public ::testing::Test {
 protected:
  BrainClientAgainstBrokerTest() {
    env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
    auto bound = Broker::bind_without_net(
        name_, BrokerSettings{home_.path() / "daemon-effects.log"});
    EXPECT_TRUE(bound) << bound.error().message;
    broker_ = std::move(*bound);
    accept_loop_ = std::thread([this] { (void)broker_->serve(); });
  }
  ~BrainClientAgainstBrokerTest() override {
    broker_->stop();
    accept_loop_.join();
  }

  kiv::testing::TempDir runtime_{"kiv-rt"};
  kiv::testing::TempDir home_{"kiv-home"};
  kiv::testing::ScopedEnv env_;
  const std::string name_ = "kiv-daemon-broker-00000000000000b3.sock";
  std::shared_ptr<Broker> broker_;
  std::thread accept_loop_;
};

TEST_F(BrainClientAgainstBrokerTest, ConnectsListsSessionsAndAsksForABrainRestart) {
  auto client = BrainClient::connect(name_, 1234);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->connected_ms(), 1234u);

  // The hello was accepted: the broker answers requests.
  auto sessions = client->list_sessions();
  ASSERT_TRUE(sessions) << sessions.error().message;
  EXPECT_TRUE(sessions->sessions.empty());

  // Without a wired signal the broker cannot relay the restart.
  EXPECT_EQ(client->brain_restart(), false);
  const auto signal = brain::new_restart_signal();
  ASSERT_TRUE(broker_->state().wire_restart_signal(signal));
  EXPECT_EQ(client->brain_restart(), true);
  EXPECT_TRUE(brain::take_restart_request(*signal));

  // The broker refuses a subscribe to a session it does not have; its
  // error names the subscribe, so the wait that follows passes over it.
  ASSERT_TRUE(client->attach(99, 0));
  sessions = client->list_sessions();
  ASSERT_TRUE(sessions) << sessions.error().message;
  EXPECT_TRUE(sessions->sessions.empty());
}

// What a client has read of its sessions: each one's output, whose chunks
// must come numbered from 0 without a hole, and the acknowledgements.
struct Seen {
  std::map<std::uint64_t, std::string> output;
  std::map<std::uint64_t, std::uint64_t> next_seq;
  std::vector<ipc::AppliedEvent> applied;

  // Reads events until `done` holds; false when a read fails first.
  bool read_until(BrainClient& client, const std::function<bool(const Seen&)>& done) {
    while (!done(*this)) {
      auto event = client.recv_event();
      if (!event) {
        ADD_FAILURE() << failure_text(event.error());
        return false;
      }
      if (const auto* chunk = std::get_if<Output>(&*event)) {
        EXPECT_EQ(chunk->seq, next_seq[chunk->session_id]) << "session " << chunk->session_id;
        next_seq[chunk->session_id] = chunk->seq + 1;
        output[chunk->session_id] += chunk->bytes;
      } else if (const auto* ack = std::get_if<ipc::AppliedEvent>(&*event)) {
        applied.push_back(*ack);
      }
    }
    return true;
  }
  bool shows(std::uint64_t session, std::string_view text) const {
    auto it = output.find(session);
    return it != output.end() && it->second.find(text) != std::string::npos;
  }
};

TEST_F(BrainClientAgainstBrokerTest, SpawnedSessionsTakeInputAndArriveWholeFromTheirFirstChunk) {
  auto client = BrainClient::connect(name_, now_ms());
  ASSERT_TRUE(client) << client.error().message;
  client->set_read_deadline(60s);
  const ipc::SpawnReq cat{"cat", {}, 24, 80, "", std::nullopt, {}, std::nullopt};
  auto first = client->spawn_session(cat);
  ASSERT_TRUE(first) << first.error().message;

  // Input is applied once and acknowledged; the program echoes it.
  Seen seen;
  ASSERT_TRUE(client->send_input(1, "first line\n"));
  ASSERT_TRUE(seen.read_until(
      *client, [&](const Seen& s) { return !s.applied.empty() && s.shows(*first, "first line"); }));
  EXPECT_EQ(seen.applied, (std::vector<ipc::AppliedEvent>{{*first, 1, true}}));

  // A second session on the same client is seen from its own chunk 0 on,
  // however far the first one has come.
  auto second = client->spawn_session(cat);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(client->active(), *second);
  ASSERT_TRUE(client->send_input_with_ack(2, "second line\n", false));
  ASSERT_TRUE(
      seen.read_until(*client, [&](const Seen& s) { return s.shows(*second, "second line"); }));
  EXPECT_EQ(seen.applied.size(), 1u);

  auto sessions = client->list_sessions();
  ASSERT_TRUE(sessions) << sessions.error().message;
  std::vector<std::uint64_t> ids;
  for (const auto& info : sessions->sessions) ids.push_back(info.session_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{*first, *second}));

  ASSERT_TRUE(client->kill_session());
  ASSERT_TRUE(client->send("kill", ipc::envelope_of(ipc::KillReq{*first}).payload));
}

}  // namespace
}  // namespace kiv::broker
