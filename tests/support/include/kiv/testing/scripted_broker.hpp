// The broker's side of one brain client connection, scripted by the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/transport.hpp"

namespace kiv::testing {

using namespace std::chrono_literals;

// The broker's side of one client connection, driven by the test's own
// thread: frames pushed ahead of a request wait in the socket until the
// client reads them, so every exchange is scripted without a second thread.
class ScriptedBroker {
 public:
  explicit ScriptedBroker(const std::string& name) : listener_(ipc::bind(name).value()) {}

  // Takes the client that has just connected and checks its hello.
  void accept_client() {
    auto connection = ipc::accept(listener_);
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE(connection->set_read_timeout(60s));
    auto hello = ipc::recv_hello(*connection, ipc::Role::Brain);
    ASSERT_TRUE(hello) << hello.error().message;
    connection_.emplace(std::move(*connection));
  }

  void push(const ipc::Envelope& envelope) { ASSERT_TRUE(ipc::write_frame(*connection_, envelope)); }
  void push_bytes(std::string_view bytes) { ASSERT_TRUE(platform::write_all(*connection_, bytes)); }

  // The next request the client wrote.
  ipc::Envelope next_request() {
    auto frame = ipc::read_frame(*connection_);
    EXPECT_TRUE(frame) << frame.error().message;
    return frame.value_or(ipc::Envelope{});
  }

 private:
  ipc::Listener listener_;
  std::optional<ipc::Connection> connection_;
};

}  // namespace kiv::testing
