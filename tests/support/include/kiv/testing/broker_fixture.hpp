// The broker over the real socket, for tests: a bound broker serving on a
// thread of its own in a private runtime folder, and a client that speaks
// raw frames to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/broker/broker.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::broker::fixture {

using namespace std::chrono_literals;
using ipc::Envelope;
using ipc::Json;

inline Json parsed(const char* text) { return *kiv::json::parse(text); }

// Polls `done` until it holds, for at most a minute (a loaded machine may be slow).
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline std::string frame_of(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         std::string(body);
}

// Our own client: raw frames over the real socket.
class Client {
 public:
  static Client connect(const std::string& name) {
    auto connection = ipc::connect(name);
    EXPECT_TRUE(connection) << connection.error().message;
    EXPECT_TRUE(connection->set_read_timeout(60s));
    return Client(std::move(*connection));
  }
  static Client with_hello(const std::string& name) {
    Client client = connect(name);
    client.send_bytes(frame_of(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})"));
    return client;
  }

  void send(const Envelope& envelope) { ASSERT_TRUE(ipc::write_frame(connection_, envelope)); }
  void send_bytes(std::string_view bytes) { ASSERT_TRUE(platform::write_all(connection_, bytes)); }

  // The next event, read as every client reads it.
  ipc::Event recv() {
    auto event = ipc::read_event(connection_);
    if (!event) {
      ADD_FAILURE() << "no event: " << event.error().message;
      return ipc::OtherEvent{};
    }
    return *event;
  }

  // The next event, which must be a `T`.
  template <class T>
  T recv_as() {
    auto event = recv();
    if constexpr (std::is_same_v<T, ipc::OutputEvent>) {
      // Output arrives with its bytes decoded beside the record.
      if (auto* chunk = std::get_if<ipc::OutputChunk>(&event)) return chunk->event;
    } else {
      if (auto* want = std::get_if<T>(&event)) return *want;
    }
    ADD_FAILURE() << "expected " << T::KIND << ", got variant " << event.index();
    return T{};
  }

  ipc::ErrorEvent recv_error() {
    auto event = recv();
    if (auto* error = std::get_if<ipc::ErrorEvent>(&event)) return *error;
    ADD_FAILURE() << "expected an error event, got variant " << event.index();
    return {};
  }

  // True when the broker ends the connection without sending a byte.
  bool ends_without_reply() {
    char byte;
    auto n = connection_.read(std::span<char>(&byte, 1));
    return n && *n == 0;
  }

  ipc::Connection& connection() { return connection_; }

 private:
  explicit Client(ipc::Connection connection) : connection_(std::move(connection)) {}
  ipc::Connection connection_;
};

class BrokerTest : public ::testing::Test {
 protected:
  BrokerTest() { env_.set("XDG_RUNTIME_DIR", runtime_.path().string()); }
  ~BrokerTest() override { stop(); }

  void start(std::chrono::milliseconds send_timeout = ipc::DEFAULT_SEND_TIMEOUT, OutputLimits output = {}) {
    BrokerSettings settings{home_.path() / "daemon-effects.log", send_timeout, output};
    auto bound = Broker::bind_without_net(name_, settings);
    ASSERT_TRUE(bound) << bound.error().message;
    broker_ = std::move(*bound);
    accept_loop_ = std::thread([this] { served_ = broker_->serve(); });
  }

  // A session without a program, entered in the broker's table as a spawn
  // enters one; its output is what the test hands to `output`.
  std::shared_ptr<const Session> open_session(std::string endpoint = "", std::uint16_t rows = 24,
                                              std::uint16_t cols = 80) {
    const auto id = broker_->state().sessions().take_id();
    auto session = std::make_shared<const Session>(
        Session{id, endpoint, broker_->state().make_session_log(id, endpoint, rows, cols), nullptr, nullptr, nullptr, nullptr});
    broker_->state().sessions().insert(session);
    return session;
  }
  static void output(const Session& session, std::string_view bytes) {
    broker_on_pty_output(*session.log, std::span<const char>(bytes.data(), bytes.size()));
  }

  void stop() {
    if (!broker_) return;
    broker_->stop();
    if (accept_loop_.joinable()) accept_loop_.join();
  }

  kiv::testing::TempDir runtime_{"kiv-rt"};
  kiv::testing::TempDir home_{"kiv-home"};
  kiv::testing::ScopedEnv env_;
  const std::string name_ = "kiv-daemon-broker-00000000000000b1.sock";
  std::shared_ptr<Broker> broker_;
  std::thread accept_loop_;
  std::expected<void, IoError> served_;
};

}  // namespace kiv::broker::fixture
