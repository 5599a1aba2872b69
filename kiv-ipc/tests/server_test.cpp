#include "kiv/ipc/server.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/log_testing.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;
using kiv::testing::eventually;

std::string header_of(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

std::string hello_bytes() {
  BufferWriter out;
  EXPECT_TRUE(send_hello(out, Role::Brain));
  return std::string(out.data());
}

std::string frame_bytes(std::string_view kind) {
  return encode_frame(Envelope::make(std::string(kind), nullptr)).value();
}

// A server on a thread whose handler answers every "ping" with "pong",
// stops the server on "stop", and records how each connection ended.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = platform::get_env("XDG_RUNTIME_DIR");
    platform::set_env("XDG_RUNTIME_DIR", runtime_.path().string());
  }
  void TearDown() override {
    server_.reset();
    if (previous_) {
      platform::set_env("XDG_RUNTIME_DIR", *previous_);
    } else {
      platform::unset_env("XDG_RUNTIME_DIR");
    }
  }

  void start(ServeLimits limits) {
    limits.tag = "TEST_SERVER";
    auto bound = LocalServer::bind(name_, std::move(limits), [this](ServedConn& conn) {
      for (;;) {
        auto frame = conn.read_frame();
        if (!frame) {
          std::lock_guard guard(lock_);
          endings_.push_back(frame.error().kind);
          return;
        }
        if (frame->kind == "ping") (void)conn.send(Envelope::make("pong", nullptr));
        if (frame->kind == "stop") conn.stop_server();
      }
    });
    ASSERT_TRUE(bound) << bound.error().message;
    server_ = std::move(*bound);
    served_ = std::async(std::launch::async, [server = server_.get()] { return server->serve(); });
  }

  // A client that has sent `bytes`, reading with a generous time-out.
  platform::LocalStream client(const std::string& bytes = hello_bytes()) {
    auto c = connect(name_);
    EXPECT_TRUE(c) << c.error().message;
    EXPECT_TRUE(c->set_read_timeout(30s));
    if (!bytes.empty()) {
      EXPECT_TRUE(platform::write_all(*c, bytes));
    }
    return std::move(*c);
  }

  // True when the server closed the connection without a byte.
  static bool closed_unanswered(platform::LocalStream& c) {
    char byte;
    auto n = c.read(std::span<char>(&byte, 1));
    return n && *n == 0;
  }

  bool answers_ping() {
    auto c = client(hello_bytes() + frame_bytes("ping"));
    auto reply = read_frame(c);
    return reply && reply->kind == "pong";
  }

  std::vector<IoErrorKind> endings() {
    std::lock_guard guard(lock_);
    return endings_;
  }

  kiv::testing::TempDir runtime_{"kiv-rt"};
  std::optional<std::string> previous_;
  const std::string name_ = "kiv-test-server.sock";
  std::unique_ptr<LocalServer> server_;
  std::future<std::expected<void, IoError>> served_;
  std::mutex lock_;
  std::vector<IoErrorKind> endings_;
};

TEST_F(Served, ClientsWithoutAHelloHoldNoThreadAndTheOldestGoFirst) {
  ServeLimits limits;
  limits.max_waiting = 3;
  limits.hello_deadline = 60s;
  start(limits);
  std::vector<platform::LocalStream> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(client(""));
  // The two oldest make room for the newest; none has a thread.
  EXPECT_TRUE(closed_unanswered(silent[0]));
  EXPECT_TRUE(closed_unanswered(silent[1]));
  EXPECT_TRUE(eventually([&] { return server_->waiting_connections() == 3; }));
  EXPECT_EQ(server_->open_connections(), 0u);
  // A client with its hello is served meanwhile (and closes another).
  EXPECT_TRUE(answers_ping());
  EXPECT_TRUE(closed_unanswered(silent[2]));

  // A hello that is refused, or late, is closed without a word.
  server_.reset();
  limits.hello_deadline = 300ms;
  endings_.clear();
  start(limits);
  auto late = client(hello_bytes().substr(0, 5));
  auto wrong = client(frame_bytes("ping"));
  auto huge = client(header_of(MAX_HELLO_FRAME + 1));
  EXPECT_TRUE(closed_unanswered(late));
  EXPECT_TRUE(closed_unanswered(wrong));
  EXPECT_TRUE(closed_unanswered(huge));
  EXPECT_TRUE(endings().empty());  // no handler ever ran
}

TEST_F(Served, OneOverTheCapIsClosedUnansweredAndAnEndedConnectionIsFreedAtOnce) {
  ServeLimits limits;
  limits.max_open = 2;
  start(limits);
  kiv::log::LogCapture log;
  auto first = client();
  auto second = client();
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 2; }));
  auto over = client(hello_bytes() + frame_bytes("ping"));
  auto over_too = client(hello_bytes() + frame_bytes("ping"));
  EXPECT_TRUE(closed_unanswered(over));
  EXPECT_TRUE(closed_unanswered(over_too));
  // One line for the burst.
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("TEST_SERVER: 2 clients are connected to")) << log.lines()[0];

  // A client that goes is freed with no other client coming.
  first = client("");
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }));
  EXPECT_TRUE(answers_ping());
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(Served, EveryWaitForAFrameIsBounded) {
  ServeLimits limits;
  limits.idle_deadline = 300ms;
  limits.frame_deadline = 300ms;
  limits.max_frame = 1000;
  start(limits);
  struct Case {
    const char* what;
    std::string after_hello;
    IoErrorKind ending;
  };
  const Case cases[] = {
      {"idle", "", IoErrorKind::timed_out},
      {"a frame cut short", header_of(50) + "{\"proto", IoErrorKind::timed_out},
      {"a length cut short", header_of(50).substr(0, 2), IoErrorKind::timed_out},
      {"over the frame limit", header_of(1001), IoErrorKind::invalid_data},
      {"no envelope", header_of(3) + "abc", IoErrorKind::invalid_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = endings().size();
    auto conn = client(hello_bytes() + c.after_hello);
    EXPECT_TRUE(closed_unanswered(conn));
    ASSERT_TRUE(eventually([&] { return endings().size() == before + 1; }));
    EXPECT_EQ(endings().back(), c.ending);
  }
  // Without an idle deadline a client may stay silent: it ends only with
  // the server.
  server_.reset();
  limits.idle_deadline = std::nullopt;
  endings_.clear();
  start(limits);
  auto idle = client();
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }));
  std::this_thread::sleep_for(500ms);  // past every deadline of the server
  EXPECT_TRUE(endings().empty());
  server_.reset();
  EXPECT_TRUE(closed_unanswered(idle));
  EXPECT_EQ(endings(), std::vector<IoErrorKind>{IoErrorKind::unexpected_eof});
}

TEST_F(Served, AFrameThatDoesNotFitTheBudgetWaitsWithinItsDeadline) {
  ServeLimits limits;
  limits.arriving_budget = 100;
  limits.frame_deadline = 60s;
  start(limits);
  const std::string ping = frame_bytes("ping");
  const std::string body(90, ' ');
  // A frame of 90 bytes of which 10 have come holds 90 of the 100.
  auto holder = client(hello_bytes() + header_of(90) + body.substr(0, 10));
  ASSERT_TRUE(eventually([&] { return server_->arriving_bytes() == 90; }));
  // A ping of ~50 bytes waits for room, and is answered once it came.
  auto waiter = client(hello_bytes() + ping);
  auto reply = std::async(std::launch::async, [&] { return read_frame(waiter); });
  EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);
  holder = client("");  // the holder goes, and its room with it
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  auto got = reply.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->kind, "pong");

  // A frame that finds no room within its deadline ends its connection;
  // here a hello that arrives slowly (with a deadline of its own) holds it.
  server_.reset();
  limits.frame_deadline = 300ms;
  limits.hello_deadline = 60s;
  endings_.clear();
  start(limits);
  auto refused = client();
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }));
  auto slow_hello = client(header_of(90) + body.substr(0, 10));
  ASSERT_TRUE(eventually([&] { return server_->arriving_bytes() == 90; }));
  ASSERT_TRUE(platform::write_all(refused, ping));
  EXPECT_TRUE(closed_unanswered(refused));
  EXPECT_EQ(endings(), std::vector<IoErrorKind>{IoErrorKind::timed_out});
}

TEST_F(Served, AStopClosesEveryConnectionAndJoinsItsThread) {
  struct Case {
    const char* what;
    bool hold_name;
    bool from_a_connection;
  };
  for (const Case c : {Case{"stop from a connection, name held", true, true},
                       Case{"stop from outside, name released", false, false}}) {
    SCOPED_TRACE(c.what);
    ServeLimits limits;
    limits.hold_name = c.hold_name;
    endings_.clear();
    start(limits);
    auto idle = client();
    auto waiting = client("");
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1 && server_->waiting_connections() == 1; }));
    if (c.from_a_connection) {
      auto stopper = client(hello_bytes() + frame_bytes("stop"));
      EXPECT_TRUE(closed_unanswered(stopper));
    } else {
      server_->stop();
    }
    ASSERT_EQ(served_.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(served_.get());
    EXPECT_TRUE(closed_unanswered(idle));
    EXPECT_TRUE(closed_unanswered(waiting));
    EXPECT_EQ(server_->open_connections(), 0u);
    // A held name lets a late client wait for the server to go; otherwise
    // it is refused at once.
    auto late = connect(name_);
    EXPECT_EQ(late.has_value(), c.hold_name);
    server_.reset();
    if (late) {
      ASSERT_TRUE(late->set_read_timeout(30s));
      EXPECT_TRUE(closed_unanswered(*late));
    }
  }
}

}  // namespace
}  // namespace kiv::ipc
