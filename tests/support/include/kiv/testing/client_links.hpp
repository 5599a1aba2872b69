// Connections over a real local socket in a private runtime folder, for tests
// of what the broker's side sends: the broker's sending side as a
// `ipc::ConnWriter`, the client's side to read the events it was sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kiv/ipc/conn.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::testing {

// One end of a local connection as the broker holds it, and the client's end.
struct ClientLink {
  ipc::ConnHandle writer;
  ipc::Connection client;

  // The next event the client reads.
  ipc::Event next() {
    auto event = ipc::read_event(client);
    if (!event) {
      ADD_FAILURE() << "no event: " << event.error().message;
      return ipc::OtherEvent{};
    }
    return *event;
  }
  template <class T>
  T next_as() {
    auto event = next();
    if (auto* want = std::get_if<T>(&event)) return *want;
    ADD_FAILURE() << "unexpected event, variant " << event.index();
    return T{};
  }
};

// A listener in a runtime folder of its own (XDG_RUNTIME_DIR points there
// while this lives) that opens linked pairs.
class ClientLinks {
 public:
  explicit ClientLinks(std::string name) : name_(std::move(name)) {
    env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
    auto listener = ipc::bind(name_);
    EXPECT_TRUE(listener) << listener.error().message;
    if (listener) listener_.emplace(std::move(*listener));
  }

  ClientLink open(std::chrono::milliseconds send_timeout = std::chrono::seconds(60)) {
    auto client = ipc::connect(name_);
    EXPECT_TRUE(client) << client.error().message;
    auto server = ipc::accept(*listener_);
    EXPECT_TRUE(server) << server.error().message;
    EXPECT_TRUE(client->set_read_timeout(std::chrono::seconds(60)));
    auto [recv, send] = std::move(*server).split();
    (void)recv;
    return ClientLink{std::make_shared<ipc::ConnWriter>(std::move(send), send_timeout), std::move(*client)};
  }

 private:
  kiv::testing::TempDir runtime_{"kiv-rt"};
  kiv::testing::ScopedEnv env_;
  const std::string name_;
  std::optional<ipc::Listener> listener_;
};

}  // namespace kiv::testing
