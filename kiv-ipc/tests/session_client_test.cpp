#include "kiv/ipc/client.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::ipc {
namespace {

// A broker stand-in that serves one connection the way the catalogue says:
// undecodable and unknown requests get "error" and the next frame is read.
// "spawn" of "cat" answers an early output chunk, then "spawned"; any other
// program fails. "sessions" lists what was spawned; "kill" is recorded.
class FakeBroker {
 public:
  explicit FakeBroker(std::string name) : listener_(bind(name).value()) {
    thread_ = std::jthread([this] { serve(); });
  }

  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve() {
    auto connection = accept(listener_);
    if (!connection) return;
    if (!recv_hello(*connection, Role::Brain)) return;
    std::uint64_t next_id = 1;
    std::vector<SessionInfo> sessions;
    for (;;) {
      auto frame = read_frame(*connection);
      if (!frame) return;
      {
        std::lock_guard lock(mu_);
        received_.push_back(frame->kind);
      }
      auto request = decode_request(*frame);
      if (!request) {
        if (!write_frame(*connection, error_envelope(request.error()))) return;
        continue;
      }
      if (auto* spawn = std::get_if<SpawnReq>(&*request)) {
        if (spawn->program != "cat") {
          (void)write_frame(*connection, error_envelope("spawn failed: program not found"));
          continue;
        }
        const auto id = next_id++;
        sessions.push_back(SessionInfo{id, spawn->endpoint, 0, std::nullopt});
        (void)write_frame(*connection, output_envelope(id, 0, "early"));
        (void)write_frame(*connection, Envelope::make("from-a-newer-broker", nullptr));
        (void)write_frame(*connection, envelope_of(Spawned{id, 4242}));
      } else if (std::holds_alternative<SessionsCommand>(*request)) {
        (void)write_frame(*connection, envelope_of(SessionsReply{sessions}));
      } else if (auto* kill = std::get_if<KillReq>(&*request)) {
        std::lock_guard lock(mu_);
        received_.back() += " " + std::to_string(kill->session_id);
      }
    }
  }

  Listener listener_;
  std::mutex mu_;
  std::vector<std::string> received_;
  std::jthread thread_;
};

class SessionClientTest : public ::testing::Test {
 protected:
  // Each test gets its own runtime folder, so socket names never meet across tests.
  SessionClientTest() { env_.set("XDG_RUNTIME_DIR", runtime_.path().string()); }
  kiv::testing::TempDir runtime_{"kiv-rt"};
  kiv::testing::ScopedEnv env_;
};

TEST_F(SessionClientTest, UnknownKindsAndFailuresLeaveTheConnectionServing) {
  const std::string name = "kiv-daemon-broker-00000000000000c1.sock";
  FakeBroker broker(name);
  auto client = SessionClient::connect(name);
  ASSERT_TRUE(client) << client.error().message;

  // Without an active session nothing is sent.
  auto no_kill = client->kill_session();
  ASSERT_FALSE(no_kill);
  EXPECT_EQ(no_kill.error(), IoError::make(IoErrorKind::not_found, "no active session"));

  // A kind outside the catalogue, then a payload that does not decode.
  ASSERT_TRUE(client->send(Envelope::make("attach-v9", nullptr)));
  auto unknown = client->recv_event();
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_EQ(std::get<ErrorEvent>(*unknown).message, "unknown command kind attach-v9");
  ASSERT_TRUE(client->send(Envelope::make("kill", nullptr)));
  auto bad = client->recv_event();
  ASSERT_TRUE(bad);
  EXPECT_EQ(std::get<ErrorEvent>(*bad).message, "bad kill payload: invalid type: null, expected struct KillReq");

  // A failed spawn is kind other with the broker's text and sets no session.
  auto failed = client->spawn_session(SpawnReq{"nope", {}, 24, 80, "", {}, {}, {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), IoError::make(IoErrorKind::other, "spawn failed: program not found"));
  EXPECT_EQ(client->active(), std::nullopt);

  // Output and unknown events ahead of "spawned" are dropped.
  auto spawned = client->spawn_session(SpawnReq{"cat", {}, 24, 80, "north-b", {}, {}, {}});
  ASSERT_TRUE(spawned) << spawned.error().message;
  EXPECT_EQ(*spawned, (Spawned{1, 4242}));
  EXPECT_EQ(client->active(), 1u);

  auto rows = client->list_sessions();
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<SessionInfo>{SessionInfo{1, "north-b", 0, std::nullopt}}));

  ASSERT_TRUE(client->kill_session());
  // The broker has seen the kill once the next answered request comes back.
  ASSERT_TRUE(client->list_sessions());
  EXPECT_EQ(broker.received(),
            (std::vector<std::string>{"attach-v9", "kill", "spawn", "spawn", "sessions", "kill 1", "sessions"}));
}

}  // namespace
}  // namespace kiv::ipc
