// The brain side's one way to the session broker: a typed, synchronous
// client over one local IPC connection, driven by one thread.
//
// Every operation writes at most one request frame. Requests that do not
// wait (kill, resize, input, subscribe, stream subscribe) return once the
// frame is written; their answers ("applied", "subscribed") and what follows
// a subscription arrive through `recv_event`. Waiting operations (spawn,
// list_sessions, brain_restart and the network requests) read events on the
// caller's thread until their answer arrives, and are never pipelined.
//
// What callers may rely on:
//   - every event read passes through the fold of kiv/brain/event.hpp,
//     so output, stream and presence cursors advance even while a waiting
//     operation reads; the events it does not wait for are dropped, except
//     the output and "exit" of the session a `spawn` creates that arrive
//     ahead of its "spawned": those are kept, in order, for `recv_event`, so
//     a new session is seen whole from its first chunk;
//   - an "error" event ends a wait only when it names the request kind that
//     waits (`ErrorEvent::request_kind`), or names none (an older broker);
//     the wait then fails with kind other and the broker's message, and an
//     error naming another kind is dropped like any other event;
//   - with a read deadline set, no waiting operation and no `recv_event`
//     reads for longer than it; past it they fail with kind timed out and
//     "brain IPC read deadline elapsed". A deadline that runs out in the
//     middle of a frame keeps the bytes read so far, so the next read goes on
//     in step with the broker;
//   - an error event, a gap, a timed-out wait and an undecodable event each
//     leave the client usable (a broken connection does not); the broker's late answer to a failed
//     wait later arrives as an ordinary event;
//   - output cursors are per session; an attach operation chooses how the
//     session's cursor takes a forward jump (see each operation).
// Errors: transport errors unchanged; invalid data for undecodable events
// and sequence gaps; not found with "no active session"; other for a broker
// "error"; timed out for a read deadline.
//
// Not thread-safe: a client belongs to one thread at a time. Components that
// need the broker at the same time open one client each. Dropping a client
// closes its connection without a word to the broker.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/brain/event.hpp"
#include "kiv/ipc/cursor.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/platform/time.hpp"

namespace kiv::brain {

// The brain side's clock: whole milliseconds since the Unix epoch, 0 before it.
using platform::now_ms;

// An operation id minted from the clock: max(now_ms(), the last one + 1),
// one sequence for the whole process and every thread. Two ids minted in one
// millisecond, or across a step of the clock back, never repeat, so the
// broker never takes a new operation for a retry of an earlier one.
std::uint64_t clock_op_id();

inline constexpr std::string_view READ_DEADLINE_ELAPSED = "brain IPC read deadline elapsed";

class BrainClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Connects to the broker's socket `name` and sends the hello in the brain
  // role, without waiting for an answer. `connected_ms` is the caller's
  // `now_ms()` at the call, kept for the caller.
  [[nodiscard]] static std::expected<BrainClient, IoError> connect(std::string_view name,
                                                                   std::uint64_t connected_ms);
  // Takes a connection whose hello has been sent.
  BrainClient(ipc::Connection connection, std::uint64_t connected_ms);

  // ---- frames and events ------------------------------------------------------------

  // Writes one request envelope of `kind` with `payload`.
  [[nodiscard]] std::expected<void, IoError> send(std::string_view kind, ipc::Json payload);
  // Reads the next envelope, unfolded; gives up at `deadline` (see above).
  [[nodiscard]] std::expected<ipc::Envelope, IoError> read_envelope(
      std::optional<Deadline> deadline);
  // The next event: one kept by `spawn` first, else the next one the fold
  // yields from the broker (duplicates are read past).
  [[nodiscard]] std::expected<BrokerEvent, IoError> recv_next(std::optional<Deadline> deadline);
  // `recv_next` bounded by the read deadline, when one is set.
  [[nodiscard]] std::expected<BrokerEvent, IoError> recv_event();

  // ---- requests that do not wait -------------------------------------------------------

  // "kill" for the active session. Without one: not found, nothing written.
  [[nodiscard]] std::expected<void, IoError> kill_session();
  // "resize" of the active session. Without one: not found, nothing written.
  [[nodiscard]] std::expected<void, IoError> resize(std::uint16_t rows, std::uint16_t cols);
  // "input" of `bytes` to the active session under `op_id`, asking for
  // "applied". Without an active session: not found, nothing written.
  [[nodiscard]] std::expected<void, IoError> send_input(std::uint64_t op_id,
                                                        std::string_view bytes);
  // As `send_input`, asking for "applied" only when `ack` is set.
  [[nodiscard]] std::expected<void, IoError> send_input_with_ack(std::uint64_t op_id,
                                                                 std::string_view bytes, bool ack);
  // "subscribe" as given. Once it is written, the session's output cursor
  // expects `from_seq`, keeping the way it takes a jump (strict for a session
  // not attached before). Does not change the active session.
  [[nodiscard]] std::expected<void, IoError> subscribe(std::uint64_t session_id,
                                                       std::uint64_t from_seq,
                                                       ipc::AttachIntent intent,
                                                       std::optional<std::string> by);
  // "net-stream-subscribe"; once written, the stream's cursor expects `from_seq`.
  [[nodiscard]] std::expected<void, IoError> net_stream_subscribe(std::uint64_t stream_id,
                                                                  std::uint64_t from_seq);
  // "net-family-subscribe": streams of `family` ("Registry") that peers open
  // are offered to this client as `ipc::NetStreamOffered` events.
  [[nodiscard]] std::expected<void, IoError> net_family_subscribe(std::string_view family);

  // ---- attach operations ---------------------------------------------------------------
  // Each writes "subscribe" and, once it is written, makes the session the
  // active one and arms its output cursor. A failed write changes nothing.

  // Strict controller from `from_seq`, without a label: every chunk from
  // there must arrive, a jump is a gap.
  [[nodiscard]] std::expected<void, IoError> attach(std::uint64_t session_id,
                                                    std::uint64_t from_seq);
  // Strict, with the given intent and requester label. After a gap, attach
  // again from the session's cursor; a cursor that stays put across two such
  // resumes means the broker's ring has rolled past it.
  [[nodiscard]] std::expected<void, IoError> attach_as(std::uint64_t session_id,
                                                       std::uint64_t from_seq,
                                                       ipc::AttachIntent intent, std::string by);
  // Viewer from `from_seq`: chunks below it are dropped, a first chunk past
  // it (the ring rolled on) is taken, and the session is then followed on.
  [[nodiscard]] std::expected<void, IoError> attach_as_viewer_snap(std::uint64_t session_id,
                                                                   std::uint64_t from_seq,
                                                                   std::string by);
  // Viewer from the live edge (after an eviction): asks for no replay and
  // takes whatever number comes first.
  [[nodiscard]] std::expected<void, IoError> attach_skip_to_live(std::uint64_t session_id,
                                                                 std::string by);

  // ---- requests that wait for their answer --------------------------------------------

  // "spawn" until "spawned", which makes the new session the active one.
  [[nodiscard]] std::expected<ipc::Spawned, IoError> spawn(const ipc::SpawnReq& request);
  // As `spawn`, giving the session id.
  [[nodiscard]] std::expected<std::uint64_t, IoError> spawn_session(const ipc::SpawnReq& request);
  // "sessions" until "sessions-reply".
  [[nodiscard]] std::expected<ipc::SessionsReply, IoError> list_sessions();
  // "brain-restart" until "brain-restarted": whether the broker relayed it.
  [[nodiscard]] std::expected<bool, IoError> brain_restart();
  // "net-dial" of `addr` (passed on unread) until the first "net-dialed".
  [[nodiscard]] std::expected<ipc::NetDialed, IoError> net_dial(ipc::Json addr,
                                                                std::optional<std::uint64_t> op_id);
  // "net-stream-open" until the first "net-stream-opened".
  [[nodiscard]] std::expected<ipc::NetStreamOpened, IoError> net_stream_open(
      std::uint64_t conn_id, std::optional<std::uint64_t> op_id);
  // "net-stream-send"; with `op_id` until the "net-sent" that echoes it,
  // without one nothing is awaited.
  [[nodiscard]] std::expected<std::optional<ipc::NetSent>, IoError> net_stream_send(
      std::uint64_t stream_id, std::string_view bytes, std::optional<std::uint64_t> op_id,
      bool finish);

  // ---- state -------------------------------------------------------------------------------

  // The session the client works on: set by a spawn or an attach, never cleared.
  std::optional<std::uint64_t> active() const { return active_; }
  const ipc::SeqCursors& cursors() const { return cursors_; }
  // The next number a viewer's (skip-ahead) cursor of the session takes;
  // nothing for a session without one.
  std::optional<std::uint64_t> snap_cursor(std::uint64_t session_id) const;

  // Bounds each waiting operation and each `recv_event` (nothing: no bound).
  void set_read_deadline(std::optional<std::chrono::milliseconds> limit) { read_deadline_ = limit; }
  std::optional<std::chrono::milliseconds> read_deadline() const { return read_deadline_; }

  std::uint64_t connected_ms() const { return connected_ms_; }

 private:
  // The deadline of a wait that starts now.
  std::optional<Deadline> wait_deadline() const;
  // The next folded event from the connection, past duplicates.
  [[nodiscard]] std::expected<BrokerEvent, IoError> next_from_broker(
      std::optional<Deadline> deadline);
  // Writes `request`, then reads until its answer or an error event for it.
  template <class R, class Pick>
  [[nodiscard]] std::expected<R, IoError> await_answer(const ipc::Envelope& request, Pick&& pick);
  [[nodiscard]] std::expected<void, IoError> write(const ipc::Envelope& envelope);
  [[nodiscard]] std::expected<std::uint64_t, IoError> require_active() const;
  [[nodiscard]] std::expected<void, IoError> attach_with(const ipc::SubscribeReq& request,
                                                         ipc::SeqMode mode,
                                                         std::uint64_t cursor_from);

  ipc::Connection connection_;
  // The bytes of a frame whose read ran out of time, read again first.
  std::string partial_frame_;
  // Whether the connection's read time-out is set (it is cleared for reads
  // without a deadline).
  bool read_timeout_set_ = false;
  std::optional<std::uint64_t> active_;
  ipc::SeqCursors cursors_;
  // Events a spawn kept for `recv_event`, oldest first.
  std::deque<BrokerEvent> kept_;
  std::optional<std::chrono::milliseconds> read_deadline_;
  std::uint64_t connected_ms_ = 0;
};

}  // namespace kiv::brain
