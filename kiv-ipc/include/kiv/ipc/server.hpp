// The one way the daemon serves a local socket: an accept-and-serve loop
// whose every wait is bounded, shared by the broker, the seed channel and the
// hubs.
//
// A client that connects is held by the loop's own thread until its hello
// has arrived whole: it costs a descriptor and at most one hello frame, never
// a thread. At most `max_waiting` clients wait so (a new one closes the
// oldest), each for `hello_deadline` at most; a hello that is refused (see
// `recv_hello`) or late is closed without a word. A client whose hello came
// gets a thread of its own, which runs the server's handler, while fewer
// than `max_open` such threads run; one over is closed unanswered, and a
// burst of them is logged once ("<tag>: ..."). When the handler returns
// the connection is shut and its thread joined at once, not when the next
// client comes.
//
// The handler reads its frames through `ServedConn`, which bounds each:
// a frame must arrive whole within `frame_deadline` of its first byte, a
// connection may wait for its next frame at most `idle_deadline` (when set),
// and a frame longer than `max_frame` is refused before its body is read.
// Frames still arriving share `arriving_budget` bytes per server: a frame
// whose length does not fit waits for room, within its deadline, before a
// byte of it is read.
//
// `stop` (any thread, a connection's own included) makes `serve` close every
// waiting and open connection, wake every frame that waits for room, join
// every connection thread and return. A listener interrupted from outside
// stops the loop the same way. The listener stays bound until the server
// goes; after a stop it refuses new clients at once, or, for a server that
// holds its name (`hold_name`), lets them wait until the server goes and
// then sees their connections end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/platform/local_socket.hpp"

namespace kiv::ipc {

// 64 MiB: what the frames still arriving on one server may hold together.
inline constexpr std::size_t ARRIVING_BUDGET = 64u * 1024u * 1024u;

struct ServeLimits {
  // The tag of the server's log lines.
  std::string tag;
  // Connections with a thread (their hello arrived).
  std::size_t max_open = 64;
  // Connections whose hello has not arrived yet.
  std::size_t max_waiting = 256;
  std::chrono::milliseconds hello_deadline{5'000};
  // From a frame's first byte to its last.
  std::chrono::milliseconds frame_deadline{10'000};
  // How long a connection may wait for its next frame; nothing: as long as
  // it likes.
  std::optional<std::chrono::milliseconds> idle_deadline{};
  // The largest frame body the server reads (never more than `MAX_FRAME`).
  std::uint32_t max_frame = MAX_FRAME;
  // How long `ServedConn::send` may take to write one frame.
  std::chrono::milliseconds write_deadline{10'000};
  std::size_t arriving_budget = ARRIVING_BUDGET;
  // After a stop, clients that connect wait for the server to go instead
  // of being refused: its name still says it runs until it has finished.
  bool hold_name = false;
};

class LocalServer;

// One client whose hello arrived, as its handler sees it.
class ServedConn {
 public:
  const Hello& hello() const { return hello_; }

  // The next frame under the server's bounds. Errors: unexpected end when
  // the peer closed (between frames or within one) or the server stops,
  // timed out when the connection stayed idle too long or a frame did not
  // arrive (or find room) in time, invalid data for an over-long frame or a
  // body that is no envelope, otherwise what the stream reported.
  [[nodiscard]] std::expected<Envelope, IoError> read_frame();
  [[nodiscard]] std::expected<std::string, IoError> read_frame_body();

  // Writes one frame within the server's write deadline.
  [[nodiscard]] std::expected<void, IoError> send(const Envelope& envelope);

  // The sending half, for a handler that writes from other threads too
  // (with deadlines of its own). Shutting it ends the connection.
  const platform::LocalWriteHalf& writer() const { return writer_; }

  // Asks the server to stop (see `LocalServer::stop`); returns at once.
  void stop_server();

  ServedConn(LocalServer& server, platform::LocalReadHalf reader, platform::LocalWriteHalf writer, Hello hello);
  ServedConn(const ServedConn&) = delete;
  ServedConn& operator=(const ServedConn&) = delete;

 private:
  LocalServer& server_;
  platform::LocalReadHalf reader_;
  platform::LocalWriteHalf writer_;
  Hello hello_;
};

// Runs on the connection's thread from its hello until it returns; the
// connection is shut then.
using ConnHandler = std::function<void(ServedConn&)>;

class LocalServer {
 public:
  // Binds `name` (the errors of binding it); nothing is served before `serve`.
  [[nodiscard]] static std::expected<std::unique_ptr<LocalServer>, IoError> bind(std::string_view name,
                                                                                  ServeLimits limits,
                                                                                  ConnHandler handler);

  // The loop (see the top); blocks its caller. Success after a stop, or
  // the error that ended it (the connections are closed all the same).
  // Called at most once.
  [[nodiscard]] std::expected<void, IoError> serve();

  // Asks `serve` to end; returns at once. Any thread, any number of times.
  void stop();
  bool stop_requested() const;
  // Returns once `serve` has closed every connection and joined its thread
  // (at once when `serve` is not running). Not from a connection thread.
  void wait_stopped();

  // Connections with a thread, and connections waiting for their hello.
  std::size_t open_connections() const;
  std::size_t waiting_connections() const;
  // The room frames still arriving hold now.
  std::size_t arriving_bytes() const;
  const std::string& name() const;

  // Stops and waits (see `wait_stopped`); whoever runs `serve` returns
  // before the server goes.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  struct State;

 private:
  friend class ServedConn;
  explicit LocalServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kiv::ipc
