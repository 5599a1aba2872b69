// The broker's sessions: the table of live sessions by id, and the requests
// that attach a client to a session's output ("subscribe", "unsubscribe")
// or list the sessions ("sessions").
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
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv/daemon/broker/conn.hpp"
#include "kiv/daemon/broker/dispatch.hpp"
#include "kiv/daemon/broker/outlog.hpp"
#include "kiv/daemon/ipc/msg.hpp"

namespace kiv::daemon::broker {

// One session of the table. The pseudo-terminal, the input writer, the
// output reader and the translation handle of a program session join these
// fields; a session made without them still has all its output behaviour.
struct Session {
  std::uint64_t id = 0;
  std::string endpoint;  // empty when the session has none
  std::shared_ptr<SessionLog> log;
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

  // For each id, in order, that the table still holds: removes the sinks of
  // `conn` from that session's log, holding the table's lock throughout.
  void detach_conn(std::span<const std::uint64_t> ids, const ConnWriter& conn);

 private:
  mutable std::mutex lock_;  // guards the map
  std::unordered_map<std::uint64_t, std::shared_ptr<const Session>> sessions_;
  std::atomic<std::uint64_t> next_id_{1};
};

// One row of "sessions-reply": the id and endpoint, and under the log's lock
// its delivered cursor as `resume_seq` and its controller's label.
ipc::SessionInfo session_info_row(const Session& session);

inline constexpr std::string_view NO_SUCH_SESSION = "no such session {}";

// "subscribe": settles the attach (kiv/daemon/broker/outlog.hpp), answers
// "subscribed" with the outcome and books the session on the connection,
// whatever the outcome. An unknown id fails with "no such session {}".
HandlerResult handle_subscribe(Broker& broker, ipc::SubscribeReq& request, const ConnHandle& conn);

// "unsubscribe": removes every sink of the connection from the session; no
// answer. An unknown id is no error: one "DBG unsubscribe: no session {}"
// line is logged.
HandlerResult handle_unsubscribe(Broker& broker, ipc::UnsubscribeReq& request, const ConnHandle& conn);

// "sessions": one row per session of the table. Never fails.
HandlerResult handle_sessions(Broker& broker, ipc::SessionsCommand& request, const ConnHandle& conn);

}  // namespace kiv::daemon::broker
