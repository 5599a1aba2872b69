// The daemon's side of a hub socket (the drive socket, the tunnel socket): a
// listener that serves each client on a thread of its own.
//
// A client opens with the hello in the brain role and then sends request
// frames until it closes; a refused hello is closed without a word. Each
// frame goes to the hub's handler, which answers with a frame to write back,
// with nothing (the one-way requests), or with a refusal: an unknown kind or
// a payload that does not decode. A refusal, and a frame that is no envelope
// at all, is logged as one "<tag>: <text>" line and ends the connection.
// A client that sends nothing for `kHubReadDeadline` is dropped, so a silent
// client holds a thread for a bounded time only.
//
// `stop` stops accepting, ends every open connection and joins its thread;
// the socket file goes with the server. Connection threads that ended are
// joined as new clients come, so a long-running hub holds none of them.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/ipc/codec.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::shell {

// How long a hub waits for a client's next frame.
inline constexpr std::chrono::milliseconds kHubReadDeadline{2'000};

// A request's answer: the frame to write back (or nothing), or the refusal.
using HubHandler =
    std::function<std::expected<std::optional<ipc::Envelope>, std::string>(const ipc::Envelope&)>;

class HubServer {
 public:
  // Binds `name` (the errors of binding it); serving starts at `start`.
  [[nodiscard]] static std::expected<std::unique_ptr<HubServer>, platform::IoError> bind(
      std::string name, std::string bad_request_tag, HubHandler handler,
      std::chrono::milliseconds read_deadline = kHubReadDeadline);

  // Accepts on a thread of its own; the error of starting that thread.
  [[nodiscard]] std::expected<void, std::string> start();
  // See the top. Idempotent; the destructor stops as well.
  void stop();

  const std::string& name() const;

  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  struct State;

 private:
  explicit HubServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kiv::shell
