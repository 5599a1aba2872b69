// The session broker: the daemon's long-lived local server.
//
// The broker serves its local socket through the bounded loop of
// kiv/ipc/server.hpp: a client's hello (the brain role, a supported version)
// is awaited without a thread, and only then does the client get a thread
// of its own, at most 256 at a time (one over is closed unanswered). That
// thread reads one request frame at a time, hands it to the handler of its
// kind (kiv/broker/dispatch.hpp) and goes on with the next frame only when
// that handler has returned. Replies and events leave through the
// connection's `ipc::ConnWriter`. It owns the state the handlers work on
// (kiv/broker/state.hpp: the session table, the effect journal, the optional
// network host, the slot for the brain supervisor's restart signal). A client that
// goes away is detached from every session it spawned or subscribed to, and
// from the streams and presence it subscribed to; the sessions go on, and
// its connection and thread are freed at once.
//
// What a client sees:
//   - a failed hello (another kind first, the broker role, version 0, a
//     broken frame) or no hello within 5 s ends the connection without a
//     byte sent back;
//   - an unknown kind, a payload that does not decode and a handler's
//     failure each give one "error" event (naming the request kind) and the
//     connection carries on;
//   - a frame that cannot be read (end of stream, broken or over-long frame,
//     a body that is no envelope, a frame not whole within 10 s of its first
//     byte) ends the connection, with nothing sent. A client may stay idle
//     between frames as long as it likes.
//
// Threads: `serve` is the loop and blocks its caller. `stop` makes `serve`
// close every connection and join their threads, waits for that, then
// kills every session's program and waits for the exit waiters; nothing of
// a stopped broker runs on, and no program outlives it. `stop` may be called
// from any thread but a client's; the last handle to the broker must go
// only after `serve` has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kiv/broker/effect.hpp"
#include "kiv/broker/outlog.hpp"
#include "kiv/broker/state.hpp"
#include "kiv/ipc/conn.hpp"
#include "kiv/ipc/server.hpp"
#include "kiv/ipc/transport.hpp"

namespace kiv::mesh {
class NetHost;
}

namespace kiv::broker {

inline constexpr std::string_view EFFECT_JOURNAL_FILE = "daemon-effects.log";

// How the broker's socket is served: 256 clients at once, which may stay
// idle between frames.
ipc::ServeLimits broker_serve_limits();

struct BrokerSettings {
  std::filesystem::path effect_journal_path;
  // How long one frame to a client may take before the client is dropped.
  std::chrono::milliseconds send_timeout = ipc::DEFAULT_SEND_TIMEOUT;
  // The bounds of every session's output log.
  OutputLimits output{};
};

// The journal "daemon-effects.log" in the home folder.
BrokerSettings broker_default_settings();

class Broker {
 public:
  // Binds `name` with the default settings.
  [[nodiscard]] static std::expected<std::shared_ptr<Broker>, IoError> bind(std::string_view name);
  // Binds the listener, then opens the journal; no network host.
  [[nodiscard]] static std::expected<std::shared_ptr<Broker>, IoError> bind_without_net(std::string_view name,
                                                                                         const BrokerSettings& settings);
  // The same with `net` (may be null) as the broker's network host for its
  // whole life. A bind that fails drops the host with the broker.
  [[nodiscard]] static std::expected<std::shared_ptr<Broker>, IoError> bind_with(std::string_view name,
                                                                                  const BrokerSettings& settings,
                                                                                  std::shared_ptr<mesh::NetHost> net);

  // The serving loop. Returns success after `stop`, or the error that
  // ended it (every connection is closed then).
  [[nodiscard]] std::expected<void, IoError> serve();

  // Ends `serve`, which closes every client connection and joins their
  // threads, waits for that, then ends the sessions. Idempotent.
  void stop();

  // What the handlers work on: sessions, journal, network host, restart
  // signal, perch publisher, exit waiters.
  BrokerState& state() { return state_; }
  const std::string& name() const { return server_->name(); }

  // Client threads still running (for tests and diagnostics).
  std::size_t live_connections() const { return server_->open_connections(); }

  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

 private:
  Broker(std::shared_ptr<EffectJournal> journal, BrokerSettings settings, std::shared_ptr<mesh::NetHost> net);

  void serve_conn(ipc::ServedConn& conn);

  const BrokerSettings settings_;
  BrokerState state_;
  // Set once by `bind_with`; its connection threads use `state_`, so it is
  // declared after it and goes first.
  std::unique_ptr<ipc::LocalServer> server_;
  std::mutex stop_lock_;  // orders `stop` calls
  bool stopped_ = false;
};

}  // namespace kiv::broker
