// Local socket transport: how the daemon's local processes open connections
// by name and carry the hello as the first frame. The names come from
// kiv/ipc/names.hpp.
//
// A server binds its name once and serves it through the bounded loop of
// kiv/ipc/server.hpp, which takes each client's hello (`recv_hello`) before
// the client gets a thread of its own; a refused hello is closed without a
// word. A client connects, sends
// its hello in the brain role and goes on without waiting for an answer
// (`open_client`). Only processes of this user get a connection (see
// kiv/platform/local_socket.hpp). Every operation blocks and sets no time-out.
//
// A connection is used whole by one thread, or split into a `RecvHalf` that
// one thread reads and a `SendHalf` that any thread may send on: the half's
// writer lock makes each frame whole. The connection closes when the last
// half goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/platform/local_socket.hpp"

namespace kiv::ipc {

using Listener = platform::LocalListener;
using Connection = platform::LocalStream;
using RecvHalf = platform::LocalReadHalf;

// `bind(name)`: a listener holding the name. A function object, so that an
// unqualified call with a std::string is never taken over by std::bind.
struct BindFn {
  [[nodiscard]] std::expected<Listener, IoError> operator()(std::string_view name) const;
};
inline constexpr BindFn bind{};
[[nodiscard]] std::expected<Connection, IoError> accept(Listener& listener);
// Fails promptly when no listener holds the name.
[[nodiscard]] std::expected<Connection, IoError> connect(std::string_view name);

// Writes the hello of `role` as one frame.
[[nodiscard]] std::expected<void, IoError> send_hello(ByteWriter& connection, Role role);

// Reads the first frame and tests it as a hello for `expected`. Every refusal
// is invalid data: a first frame above `MAX_HELLO_FRAME` (refused before its
// body is read), a first frame of another kind ("expected hello frame, got
// kind {}"), a payload that is no `Hello`, or a `HandshakeError` (carried as
// the error's cause, see `handshake_error`). Nothing is written back.
[[nodiscard]] std::expected<Hello, IoError> recv_hello(ByteReader& stream, Role expected);

// The handshake refusal an error of `recv_hello` carries, if any.
const HandshakeError* handshake_error(const IoError& error);

// A client's opening: connect, then send the hello in the brain role (the
// connection is closed again when that fails).
[[nodiscard]] std::expected<Connection, IoError> open_client(std::string_view name);

// The sending half of a split connection. Copies share the half and its
// writer lock; each `send` writes one whole frame under the lock.
class SendHalf {
 public:
  explicit SendHalf(platform::LocalWriteHalf half);
  [[nodiscard]] std::expected<void, IoError> send(const Envelope& envelope) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

std::pair<RecvHalf, SendHalf> split(Connection&& connection);

}  // namespace kiv::ipc
