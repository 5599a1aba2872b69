// The daemon's side of a hub socket (the drive socket, the tunnel socket),
// served through the bounded loop of kiv/ipc/server.hpp.
//
// A client opens with the hello in the brain role and then sends request
// frames until it closes; a refused hello, or none within 5 s, is closed
// without a word. Its thread comes only with its hello, and at most 64
// clients have one (one over is closed unanswered). Each frame goes to the
// hub's handler, which answers with a frame to write back, with nothing (the
// one-way requests), or with a refusal: an unknown kind or a payload that
// does not decode. A refusal, and a frame that is no envelope at all or is
// too long, is logged as one "<tag>: <text>" line and ends the connection.
// The hubs' clients are one-shot: one that waits `kHubReadDeadline` for its
// next frame, or whose frame is not whole that long after its first byte,
// or that takes no answer for that long, is dropped, so a silent or
// trickling client holds a thread for a bounded time only.
//
// `stop` stops accepting, ends every open connection and joins its thread;
// the socket file goes with the server. A connection whose thread ended is
// freed at once.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/server.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::shell {

// How long a hub waits for a client's next frame, for a frame to arrive
// whole from its first byte, and for an answer to be taken.
inline constexpr std::chrono::milliseconds kHubReadDeadline{2'000};

// A request's answer: the frame to write back (or nothing), or the refusal.
using HubHandler =
    std::function<std::expected<std::optional<ipc::Envelope>, std::string>(const ipc::Envelope&)>;

// How a hub's socket is served, with `deadline` for idle, frame and answer.
ipc::ServeLimits hub_serve_limits(std::chrono::milliseconds deadline = kHubReadDeadline);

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
  // Clients with a thread (for tests and diagnostics).
  std::size_t open_connections() const;

  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  struct State;

 private:
  explicit HubServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kiv::shell
