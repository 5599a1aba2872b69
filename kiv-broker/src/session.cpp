/*
 * Keeps the table of sessions and answers the subscribe, unsubscribe and session list requests. A
 * handler copies a shared pointer out of the table under the table lock and then works under the
 * session's own log lock, so a session removed in the meantime stays valid until the handler lets
 * go. detach_conn takes a log lock while it holds the table lock, so code that holds a log lock
 * must not call into the table.
 */
#include "kiv/broker/session.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/broker/state.hpp"
#include "kiv/ipc/trace.hpp"

namespace kiv::broker {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t micros_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

std::string no_such_session(std::uint64_t id) { return fmt::format(fmt::runtime(NO_SUCH_SESSION), id); }

}  // namespace

void SessionTable::insert(std::shared_ptr<const Session> session) {
  std::lock_guard guard(lock_);
  const auto id = session->id;
  // An id already in the table gets the new session in place of the old one.
  sessions_.insert_or_assign(id, std::move(session));
}

std::shared_ptr<const Session> SessionTable::find(std::uint64_t id) const {
  std::lock_guard guard(lock_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool SessionTable::remove(std::uint64_t id) {
  // Locals are destroyed in reverse order, so this has to stay declared above the guard.
  std::shared_ptr<const Session> gone;  // dropped after the lock is released
  std::lock_guard guard(lock_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  gone = std::move(it->second);
  sessions_.erase(it);
  return true;
}

std::size_t SessionTable::count() const {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

// A snapshot: callers walk it without the table lock, and a session in it may have left the table
// by then.
std::vector<std::shared_ptr<const Session>> SessionTable::list() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<const Session>> out;
  out.reserve(sessions_.size());
  for (const auto& entry : sessions_) out.push_back(entry.second);
  return out;
}

SessionTable::EndpointLookup SessionTable::find_endpoint(std::string_view endpoint) const {
  std::lock_guard guard(lock_);
  // Count and time are taken under the same lock as the search, so they describe the same moment,
  // also when nothing is found.
  EndpointLookup out{nullptr, sessions_.size(), std::chrono::steady_clock::now()};
  // A session spawned without an endpoint has "" for one: it is no address.
  if (endpoint.empty()) return out;
  // A linear search; if two sessions share an endpoint, the first in the map's order is returned.
  for (const auto& entry : sessions_) {
    if (entry.second->endpoint == endpoint) {
      out.session = entry.second;
      break;
    }
  }
  return out;
}

void SessionTable::detach_conn(std::span<const std::uint64_t> ids, const ipc::ConnWriter& conn) {
  std::lock_guard guard(lock_);
  for (const auto id : ids) {
    // Sessions that have ended since the caller collected its ids are skipped.
    const auto it = sessions_.find(id);
    if (it != sessions_.end()) it->second->log->lock()->detach_conn(conn);
  }
}

ipc::SessionInfo session_info_row(const Session& session) {
  ipc::SessionInfo row{session.id, session.endpoint, 0, std::nullopt};
  // Held for both reads, so the cursor and the controller belong together.
  auto log = session.log->lock();
  row.resume_seq = log->delivered_cursor();
  row.controller_by = log->controller_by();
  return row;
}

HandlerResult handle_subscribe(BrokerState& state, ipc::SubscribeReq& request, const ipc::ConnHandle& conn) {
  // Read once, so a request is traced as a whole or not at all.
  const bool tracing = ipc::wedge_trace_enabled();
  const auto sid = request.session_id;

  auto start = Clock::now();
  auto session = state.sessions().find(sid);
  if (tracing) log::raw(fmt::format("WEDGE_TRACE subscribe sid={} sessions_lock_wait_us={}", sid, micros_since(start)));
  if (!session) return std::unexpected(no_such_session(sid));

  start = Clock::now();
  ipc::SubscribeOutcome outcome;
  std::uint64_t lock_wait_us = 0;
  Clock::time_point held;
  {
    auto log = session->log->lock();
    // Splits waiting from work: with start at 0 and the lock gained at 40 us, lock_wait_us is 40
    // and resolve_us counts from there.
    held = Clock::now();
    lock_wait_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(held - start).count());
    outcome = log->subscribe(conn, request.from_seq, request.intent, request.by);
  }
  if (tracing) {
    log::raw(fmt::format("WEDGE_TRACE subscribe sid={} log_lock_wait_us={} resolve_us={} drain_appends_so_far={}", sid,
                         lock_wait_us, micros_since(held), ipc::drain_appends.load(std::memory_order_relaxed)));
  }

  start = Clock::now();
  // The log lock is released by now, so other users of the log do not wait for this send.
  ipc::send_to_conn(*conn, ipc::subscribed_envelope(sid, std::move(outcome)));
  if (tracing) log::raw(fmt::format("WEDGE_TRACE subscribe sid={} reply_send_us={}", sid, micros_since(start)));
  Booking booked;
  booked.session = sid;
  return booked;
}

HandlerResult handle_unsubscribe(BrokerState& state, ipc::UnsubscribeReq& request, const ipc::ConnHandle& conn) {
  auto session = state.sessions().find(request.session_id);
  // Unlike subscribe, an unknown session is no error here: there is nothing left to detach from.
  if (!session) {
    log::raw(fmt::format("DBG unsubscribe: no session {}", request.session_id));
    return Booking{};
  }
  session->log->lock()->detach_conn(*conn);
  return Booking{};
}

HandlerResult handle_sessions(BrokerState& state, ipc::SessionsCommand&, const ipc::ConnHandle& conn) {
  ipc::SessionsReply reply;
  // Locks one log at a time, so rows can stem from slightly different moments.
  for (const auto& session : state.sessions().list()) reply.sessions.push_back(session_info_row(*session));
  ipc::send_to_conn(*conn, ipc::envelope_of(reply));
  return Booking{};
}

}  // namespace kiv::broker
