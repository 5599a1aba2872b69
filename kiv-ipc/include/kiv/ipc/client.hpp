// The client's side of the session requests: spawn a session, end the
// client's active session, list the broker's sessions.
//
// A `SessionClient` is one connection to the broker, opened with the hello in
// the brain role and driven by one thread. Waiting operations read events on
// the caller's thread until their answer or an "error" arrives and drop every
// other event meanwhile (the broker may send a new session's first output, or
// even its "exit", ahead of "spawned"). A waiting operation has no time-out
// of its own: it ends when the broker answers or the connection ends.
//
// Errors: transport errors as the connection reports them; an "error" event
// is kind other with the broker's message; an event payload that does not
// decode is invalid data; "no active session" is kind not found.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/transport.hpp"

namespace kiv::ipc {

inline constexpr std::string_view NO_ACTIVE_SESSION = "no active session";

class SessionClient {
 public:
  // Connects to the broker's socket `name` and sends the hello.
  [[nodiscard]] static std::expected<SessionClient, IoError> connect(std::string_view name);
  // Takes a connection whose hello has been sent.
  explicit SessionClient(Connection connection) : connection_(std::move(connection)) {}

  // Writes one request envelope.
  [[nodiscard]] std::expected<void, IoError> send(const Envelope& envelope);
  // Reads and decodes the next event.
  [[nodiscard]] std::expected<Event, IoError> recv_event();

  // "spawn", then events until "spawned" (which makes its session the active
  // one) or "error".
  [[nodiscard]] std::expected<Spawned, IoError> spawn_session(const SpawnReq& request);
  // "kill" for the active session; does not wait. Without an active session
  // it sends nothing and fails with "no active session".
  [[nodiscard]] std::expected<void, IoError> kill_session();
  // "sessions", then events until "sessions-reply" or "error".
  [[nodiscard]] std::expected<std::vector<SessionInfo>, IoError> list_sessions();

  std::optional<std::uint64_t> active() const { return active_; }

 private:
  Connection connection_;
  std::optional<std::uint64_t> active_;
};

}  // namespace kiv::ipc
