// The broker's sessions: the table of live sessions by id, and the requests
// that start a program in a pseudo-terminal ("spawn"), end it ("kill"),
// resize its terminal ("resize"), attach a client to its output
// ("subscribe", "unsubscribe") or list the sessions ("sessions").
//
// A spawn makes the requester the session's controller before the program's
// first byte is read, enters the session in the table and starts its exit
// waiter, which sends "exit" to every attached connection when the program
// ends and then takes the session out of the table. The end of the program
// is the only way out of the table.
//
// A `Session` is made whole and never changed after it enters the table;
// what changes during its life lives behind its own locks (its output log).
// A session outlives the connections attached to it: a connection that
// closes only detaches its sinks (`SessionTable::detach_conn`), and the
// session can be subscribed to again.
//
// Lock order: the table's lock may be held while a session log's lock is
// taken (a closing connection detaches under both), never the reverse; the
// handlers here release the table before they take a log's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv/ipc/conn.hpp"
#include "kiv/broker/dispatch.hpp"
#include "kiv/broker/outlog.hpp"
#include "kiv/ipc/msg.hpp"

namespace kiv::term {
class PtySurface;
class OutputPump;
}  // namespace kiv::term

namespace kiv::broker {

class InputWriter;
struct InjectHandle;

// One session of the table. A program session holds its pseudo-terminal,
// its input writer and its output reader; a session made without them (in
// tests) still has all its output behaviour.
struct Session {
  std::uint64_t id = 0;
  std::string endpoint;  // empty when the session has none
  std::shared_ptr<SessionLog> log;
  std::shared_ptr<term::PtySurface> pty;
  std::shared_ptr<InputWriter> input;
  std::shared_ptr<term::OutputPump> reader;  // kept for the session's life, never joined
  // The translation program and inject worker; null when the spawn named no
  // translation program or it did not start (messages are injected raw).
  std::shared_ptr<InjectHandle> translation;
};

class SessionTable {
 public:
  // The next session id: 1, 2, 3 ... in the order of the calls, never reused.
  std::uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Enters a session under its id (replacing nothing: ids are unique).
  void insert(std::shared_ptr<const Session> session);
  [[nodiscard]] std::shared_ptr<const Session> find(std::uint64_t id) const;
  // True when the id was in the table.
  bool remove(std::uint64_t id);
  std::size_t count() const;
  // Every session, in no particular order.
  std::vector<std::shared_ptr<const Session>> list() const;

  // A session whose endpoint is `endpoint` (any one when several are), with
  // the number of sessions and when the table's lock was had. The empty
  // endpoint matches no session.
  struct EndpointLookup {
    std::shared_ptr<const Session> session;
    std::size_t count = 0;
    std::chrono::steady_clock::time_point locked_at;
  };
  EndpointLookup find_endpoint(std::string_view endpoint) const;

  // For each id, in order, that the table still holds: removes the sinks of
  // `conn` from that session's log, holding the table's lock throughout.
  void detach_conn(std::span<const std::uint64_t> ids, const ipc::ConnWriter& conn);

 private:
  mutable std::mutex lock_;  // guards the map
  std::unordered_map<std::uint64_t, std::shared_ptr<const Session>> sessions_;
  std::atomic<std::uint64_t> next_id_{1};
};

// One row of "sessions-reply": the id and endpoint, and under the log's lock
// its delivered cursor as `resume_seq` and its controller's label.
//
// `resume_seq` counts the frames written to the controller's socket, not
// those the controller has read: frames still in the socket's buffers when
// it closed are counted. A client that re-attaches does so from its own
// last seq + 1, not from `resume_seq`.
ipc::SessionInfo session_info_row(const Session& session);

inline constexpr std::string_view NO_SUCH_SESSION = "no such session {}";
inline constexpr std::string_view RESIZE_NOT_CONTROLLER =
    "resize is controller-exclusive: only the interactive controller may resize";

// "spawn": starts the program under a new pseudo-terminal, makes the
// requester its controller from seq 0, enters the session, starts its exit
// waiter and answers "spawned". A program that cannot start fails with
// "spawn failed: {}" and uses no id; a reader that cannot start fails with
// "drain failed: {}", and the program is killed and reaped.
HandlerResult handle_spawn(BrokerState& state, ipc::SpawnReq& request, const ipc::ConnHandle& conn);

// "kill": ends the session's program and every process of its session; no
// answer. "exit" follows from the exit waiter.
HandlerResult handle_kill(BrokerState& state, ipc::KillReq& request, const ipc::ConnHandle& conn);

// "resize": only the session's controller may resize; the viewers get
// "size", the requester nothing.
HandlerResult handle_resize(BrokerState& state, ipc::ResizeReq& request, const ipc::ConnHandle& conn);

// The body of a session's exit waiter: waits for the program, sends "exit"
// with its code to the controller and then each viewer (nothing when the wait
// fails), and removes the session from `table`.
void exit_waiter(const std::shared_ptr<term::PtySurface>& pty, const std::shared_ptr<SessionLog>& log,
                 SessionTable& table, std::uint64_t session_id);

// "subscribe": settles the attach (kiv/broker/outlog.hpp), answers
// "subscribed" with the outcome and books the session on the connection,
// whatever the outcome. An unknown id fails with "no such session {}".
HandlerResult handle_subscribe(BrokerState& state, ipc::SubscribeReq& request, const ipc::ConnHandle& conn);

// "unsubscribe": removes every sink of the connection from the session; no
// answer. An unknown id is no error: one "DBG unsubscribe: no session {}"
// line is logged.
HandlerResult handle_unsubscribe(BrokerState& state, ipc::UnsubscribeReq& request, const ipc::ConnHandle& conn);

// "sessions": one row per session of the table. Never fails.
HandlerResult handle_sessions(BrokerState& state, ipc::SessionsCommand& request, const ipc::ConnHandle& conn);

}  // namespace kiv::broker
