/*
 * Runs the brain's side of one broker connection: requests are written as frames, and what comes
 * back is read, folded through the shared sequence cursors and handed out as events. Some requests
 * return once their frame is written, and any reply shows up later as an event. Others go through
 * a common wait loop that reads until the matching answer, a relevant error or the deadline. State
 * outlives single calls: the active session, the cursors, the bytes of a half-read frame, and
 * events set aside during a spawn, which are delivered before anything newer from the connection.
 */
#include "kiv/brain/client.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "kiv/base/base64.hpp"
#include "kiv/ipc/client.hpp"

namespace kiv::brain {

// Gives ids that strictly rise within this process, even when two calls fall in the same
// millisecond or the clock steps back. With the last id at 1000 and the clock still at 1000 the
// next is 1001; if the clock then reads 900, the one after is 1002.
std::uint64_t clock_op_id() {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t previous = last.load();
  std::uint64_t next = 0;
  // A failed exchange loads the value another thread stored into `previous`, so each round
  // computes from the newest id and no two callers can return the same one.
  do {
    next = std::max(now_ms(), previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return next;
}

namespace {

using Clock = std::chrono::steady_clock;
using RK = ipc::RequestKind;

// The same error for a deadline that has passed before a read and for a socket read that timed
// out. Its `timed_out` kind is what makes `read_envelope` keep the partial frame.
IoError deadline_elapsed() {
  return IoError::make(IoErrorKind::timed_out, std::string(READ_DEADLINE_ELAPSED));
}

// The connection as `read_frame` sees it during one frame read. Bytes kept
// from a read that ran out of time are served first; with a deadline, every
// byte taken from the connection is kept too, until the frame is whole,
// because the deadline may still cut this frame short. Each socket read waits
// no longer than what is left until the deadline.
class FrameReader final : public platform::ByteReader {
 public:
  // `kept` and `timeout_set` are held by reference and must outlive the reader, since they carry
  // state from one frame read to the next. `replayed_` starts at zero for each reader, so a
  // resumed frame is served from its first byte.
  FrameReader(ipc::Connection& connection, std::string& kept, bool& timeout_set,
              std::optional<Clock::time_point> deadline)
      : connection_(connection), kept_(kept), timeout_set_(timeout_set), deadline_(deadline) {}

  std::expected<std::size_t, IoError> read(std::span<char> buffer) override {
    // With 10 bytes kept and a 4-byte buffer, three calls return 4, 4 and 2 bytes, and the fourth
    // goes to the connection. Replay comes before the deadline check, so kept bytes are served
    // even when no time is left.
    if (replayed_ < kept_.size()) {
      const auto n = std::min(buffer.size(), kept_.size() - replayed_);
      std::memcpy(buffer.data(), kept_.data() + replayed_, n);
      replayed_ += n;
      return n;
    }
    if (deadline_) {
      // Rounded up, so 0.3 ms left becomes a 1 ms timeout and not zero. Zero or less then means
      // that the deadline has really passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) return std::unexpected(deadline_elapsed());
      if (auto set = connection_.set_read_timeout(left); !set) {
        return std::unexpected(std::move(set.error()));
      }
      // The timeout stays on the connection after this reader is gone. The flag, kept by the
      // client, tells a later read without a deadline that it has to clear it first; otherwise
      // that read could still time out.
      timeout_set_ = true;
    } else if (timeout_set_) {
      if (auto cleared = connection_.set_read_timeout(std::nullopt); !cleared) {
        return std::unexpected(std::move(cleared.error()));
      }
      timeout_set_ = false;
    }
    auto n = connection_.read(buffer);
    if (!n) {
      if (n.error().kind == IoErrorKind::timed_out) return std::unexpected(deadline_elapsed());
      return n;
    }
    // These bytes go to the caller now, so `replayed_` moves to the end of `kept_`. Without that,
    // the next call would serve them a second time within the same frame.
    if (deadline_) {
      kept_.append(buffer.data(), *n);
      replayed_ = kept_.size();
    }
    return n;
  }

 private:
  ipc::Connection& connection_;
  std::string& kept_;
  bool& timeout_set_;
  std::optional<Clock::time_point> deadline_;
  std::size_t replayed_ = 0;
};

// What a waiting operation's `pick` answers: nothing (read on), or the outcome.
template <class R>
using Picked = std::optional<std::expected<R, IoError>>;

// Null when the event holds another type. The pointer looks into the event itself, so it must not
// be used once the event is replaced or destroyed.
template <class T>
T* event_as(BrokerEvent& event) {
  return std::get_if<T>(&event);
}

}  // namespace

std::expected<BrainClient, IoError> BrainClient::connect(std::string_view name,
                                                         std::uint64_t connected_ms) {
  auto connection = ipc::open_client(name);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return BrainClient(std::move(*connection), connected_ms);
}

BrainClient::BrainClient(ipc::Connection connection, std::uint64_t connected_ms)
    : connection_(std::move(connection)), connected_ms_(connected_ms) {}

// ---- frames and events ----------------------------------------------------------------

std::expected<void, IoError> BrainClient::send(std::string_view kind, ipc::Json payload) {
  return write(ipc::Envelope::make(std::string(kind), std::move(payload)));
}

std::expected<void, IoError> BrainClient::write(const ipc::Envelope& envelope) {
  return ipc::write_frame(connection_, envelope);
}

// The reader lives for one call, while the partial bytes and the timeout flag live in the client.
// That is how a frame interrupted by one deadline can be completed by a later call, with or
// without a deadline of its own.
std::expected<ipc::Envelope, IoError> BrainClient::read_envelope(std::optional<Deadline> deadline) {
  FrameReader reader(connection_, partial_frame_, read_timeout_set_, deadline);
  auto envelope = ipc::read_frame(reader);
  // A frame cut short by the deadline is read again from its start next time;
  // after anything else the frame is behind us (or the stream is broken).
  if (envelope || envelope.error().kind != IoErrorKind::timed_out) partial_frame_.clear();
  return envelope;
}

// Reads past envelopes that fold to nothing, such as duplicates. The deadline is a fixed point in
// time, so a run of duplicates does not lengthen the wait. Events in `kept_` are not looked at
// here.
std::expected<BrokerEvent, IoError> BrainClient::next_from_broker(
    std::optional<Deadline> deadline) {
  for (;;) {
    auto envelope = read_envelope(deadline);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    auto event = fold_event(cursors_, std::move(*envelope));
    if (!event) return std::unexpected(std::move(event.error()));
    if (*event) return std::move(**event);
  }
}

// Kept events came before whatever is still on the connection, so they go first to preserve order.
// One is returned without reading the connection, even when the deadline has already passed.
std::expected<BrokerEvent, IoError> BrainClient::recv_next(std::optional<Deadline> deadline) {
  if (!kept_.empty()) {
    auto event = std::move(kept_.front());
    kept_.pop_front();
    return event;
  }
  return next_from_broker(deadline);
}

std::expected<BrokerEvent, IoError> BrainClient::recv_event() {
  return recv_next(wait_deadline());
}

// Turns the configured duration into a point in time, counted from this call. Without a configured
// duration there is no deadline, and a read may wait without limit.
std::optional<BrainClient::Deadline> BrainClient::wait_deadline() const {
  if (!read_deadline_) return std::nullopt;
  return Clock::now() + *read_deadline_;
}

// Writes `request`, then reads until `pick` gives the outcome or an error
// event ends the wait. `pick` sees every event but the errors and answers
// nothing (read on) or the outcome.
template <class R, class Pick>
std::expected<R, IoError> BrainClient::await_answer(const ipc::Envelope& request, Pick&& pick) {
  if (auto sent = write(request); !sent) return std::unexpected(std::move(sent.error()));
  // Taken after the write, so time spent sending does not count against the wait. It is taken once
  // for the whole loop: unrelated events do not restart it.
  const auto deadline = wait_deadline();
  for (;;) {
    // Reads past `kept_`, whose events stay there for `recv_event`. An event that `pick` neither
    // answers with nor stores is dropped when the loop goes round, so a caller that needs one must
    // save it inside `pick`.
    auto event = next_from_broker(deadline);
    if (!event) return std::unexpected(std::move(event.error()));
    // An error without a request kind cannot be matched to a request, so it ends the current wait.
    if (const auto* error = event_as<ipc::ErrorEvent>(*event)) {
      // An error that names another request answers one that did not wait.
      if (!error->request_kind || *error->request_kind == request.kind) {
        return std::unexpected(IoError::make(IoErrorKind::other, error->message));
      }
      continue;
    }
    // The two layers differ: an empty optional means read on, while an optional that holds an
    // error ends the wait with that error.
    std::optional<std::expected<R, IoError>> outcome = pick(*event);
    if (outcome) return std::move(*outcome);
  }
}

// ---- requests that do not wait ------------------------------------------------------------

std::expected<std::uint64_t, IoError> BrainClient::require_active() const {
  // Checked before a frame is built, so without an active session the caller gets `not_found` and
  // nothing is written. `attach_with` and `spawn` set the session.
  if (!active_) {
    return std::unexpected(
        IoError::make(IoErrorKind::not_found, std::string(ipc::NO_ACTIVE_SESSION)));
  }
  return *active_;
}

// Returns once the request is written and leaves `active_` as it was. The end of the session, or
// an error about the request, has to be picked up from the events.
std::expected<void, IoError> BrainClient::kill_session() {
  auto session = require_active();
  if (!session) return std::unexpected(std::move(session.error()));
  return write(ipc::envelope_of(ipc::KillReq{*session}));
}

std::expected<void, IoError> BrainClient::resize(std::uint16_t rows, std::uint16_t cols) {
  auto session = require_active();
  if (!session) return std::unexpected(std::move(session.error()));
  return write(ipc::envelope_of(ipc::ResizeReq{*session, rows, cols}));
}

std::expected<void, IoError> BrainClient::send_input(std::uint64_t op_id, std::string_view bytes) {
  return send_input_with_ack(op_id, bytes, true);
}

// Success means that the frame was written, not that the input was applied. The bytes are base64
// encoded because terminal input can hold any byte, while the payload is JSON text.
std::expected<void, IoError> BrainClient::send_input_with_ack(std::uint64_t op_id,
                                                              std::string_view bytes, bool ack) {
  auto session = require_active();
  if (!session) return std::unexpected(std::move(session.error()));
  return write(ipc::envelope_of(ipc::InputReq{*session, base64::encode_b64(bytes), op_id, ack}));
}

// Unlike the attach calls, this leaves the active session alone, so input, resize and kill still
// go to the earlier one.
std::expected<void, IoError> BrainClient::subscribe(std::uint64_t session_id,
                                                    std::uint64_t from_seq,
                                                    ipc::AttachIntent intent,
                                                    std::optional<std::string> by) {
  if (auto sent =
          write(ipc::envelope_of(ipc::SubscribeReq{session_id, from_seq, intent, std::move(by)}));
      !sent) {
    return sent;
  }
  // The mode is read from the old cursor before that cursor is replaced. A session followed with
  // `SkipAhead` that is subscribed again from 40 gets a cursor at 40, still in `SkipAhead`; a
  // session with no cursor starts as `Strict`.
  const auto* cursor = cursors_.output(session_id);
  cursors_.attach_output(session_id, from_seq, cursor ? cursor->mode() : ipc::SeqMode::Strict);
  return {};
}

std::expected<void, IoError> BrainClient::net_stream_subscribe(std::uint64_t stream_id,
                                                               std::uint64_t from_seq) {
  auto sent = write(ipc::envelope_of(ipc::NetStreamSubscribeReq{stream_id, from_seq}));
  // The cursor is set after a successful write, so a failed request leaves the stream's numbering
  // untouched.
  if (sent) cursors_.subscribe_stream(stream_id, from_seq);
  return sent;
}

std::expected<void, IoError> BrainClient::net_family_subscribe(std::string_view family) {
  return write(ipc::envelope_of(ipc::NetFamilySubscribeReq{std::string(family)}));
}

// ---- attach operations --------------------------------------------------------------------

std::expected<void, IoError> BrainClient::attach_with(const ipc::SubscribeReq& request,
                                                      ipc::SeqMode mode,
                                                      std::uint64_t cursor_from) {
  // If the write fails, the earlier active session and its cursor remain in force. The broker's
  // reply is not awaited here, so a refusal arrives later as an event.
  if (auto sent = write(ipc::envelope_of(request)); !sent) return sent;
  active_ = request.session_id;
  // The cursor's start is passed apart from the request's `from_seq` because the two can differ:
  // `attach_skip_to_live` asks for `FROM_LIVE` but starts its cursor at 0.
  cursors_.attach_output(request.session_id, cursor_from, mode);
  return {};
}

std::expected<void, IoError> BrainClient::attach(std::uint64_t session_id, std::uint64_t from_seq) {
  return attach_with(
      ipc::SubscribeReq{session_id, from_seq, ipc::AttachIntent::Control, std::nullopt},
      ipc::SeqMode::Strict, from_seq);
}

std::expected<void, IoError> BrainClient::attach_as(std::uint64_t session_id,
                                                    std::uint64_t from_seq,
                                                    ipc::AttachIntent intent, std::string by) {
  return attach_with(ipc::SubscribeReq{session_id, from_seq, intent, std::move(by)},
                     ipc::SeqMode::Strict, from_seq);
}

// Differs from `attach_as` in two ways: the intent is fixed to viewer, and the cursor runs in
// `SkipAhead` mode, which also makes its position visible through `snap_cursor`.
std::expected<void, IoError> BrainClient::attach_as_viewer_snap(std::uint64_t session_id,
                                                                std::uint64_t from_seq,
                                                                std::string by) {
  return attach_with(
      ipc::SubscribeReq{session_id, from_seq, ipc::AttachIntent::Viewer, std::move(by)},
      ipc::SeqMode::SkipAhead, from_seq);
}

std::expected<void, IoError> BrainClient::attach_skip_to_live(std::uint64_t session_id,
                                                              std::string by) {
  // The broker is asked for no replay; the cursor takes the first number that comes.
  return attach_with(
      ipc::SubscribeReq{session_id, ipc::FROM_LIVE, ipc::AttachIntent::Viewer, std::move(by)},
      ipc::SeqMode::SkipAhead, 0);
}

// ---- requests that wait for their answer -----------------------------------------------

std::expected<ipc::Spawned, IoError> BrainClient::spawn(const ipc::SpawnReq& request) {
  // The new session's controller writer starts before "spawned" is sent, so
  // its first output (even its "exit") may come first. Its id is not known
  // yet: hold every output and exit until it is, then keep the new
  // session's own for `recv_event`.
  std::vector<BrokerEvent> early;
  auto spawned = await_answer<ipc::Spawned>(
      ipc::envelope_of(request), [&](BrokerEvent& event) -> Picked<ipc::Spawned> {
        if (const auto* answer = event_as<ipc::Spawned>(event)) return *answer;
        if (event_as<Output>(event) || event_as<ipc::ExitEvent>(event)) {
          // Moving the event out is allowed because the wait loop does not use it again after an
          // empty answer.
          early.push_back(std::move(event));
        }
        return std::nullopt;
      });
  // When the spawn fails, the held events go away with `early`, and the active session does not
  // change.
  if (!spawned) return spawned;
  active_ = spawned->session_id;
  for (auto& event : early) {
    const auto* output = event_as<Output>(event);
    // `early` holds nothing but outputs and exits, so an event that is not an output must be an
    // exit.
    const auto session = output ? output->session_id : std::get<ipc::ExitEvent>(event).session_id;
    // Arrival order is kept. With events held for sessions 7, 9 and 7 and a spawned id of 7, the
    // first and third are queued and the one for 9 is dropped.
    if (session == spawned->session_id) kept_.push_back(std::move(event));
  }
  return spawned;
}

// Has all the effects of `spawn`: the new session becomes active and its early events wait in
// `kept_`. Just the process details of the answer are left out.
std::expected<std::uint64_t, IoError> BrainClient::spawn_session(const ipc::SpawnReq& request) {
  auto spawned = spawn(request);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return spawned->session_id;
}

std::expected<ipc::SessionsReply, IoError> BrainClient::list_sessions() {
  auto pick = [](BrokerEvent& event) -> Picked<ipc::SessionsReply> {
    if (auto* reply = event_as<ipc::SessionsReply>(event)) return std::move(*reply);
    return std::nullopt;
  };
  return await_answer<ipc::SessionsReply>(ipc::request_envelope(RK::Sessions), pick);
}

std::expected<bool, IoError> BrainClient::brain_restart() {
  // The fold passes "brain-restarted" on unread; its payload is read here.
  return await_answer<bool>(
      ipc::request_envelope(RK::BrainRestart), [](BrokerEvent& event) -> Picked<bool> {
        const auto* other = event_as<ipc::OtherEvent>(event);
        if (!other || other->envelope.kind != ipc::BrainRestarted::KIND) return std::nullopt;
        auto reply = ipc::decode_event_payload<ipc::BrainRestarted>(other->envelope.payload);
        if (!reply) return std::unexpected(std::move(reply.error()));
        // False is a successful reply saying that the restart was not honored. Errors are left for
        // a failed exchange or a payload that does not decode.
        return reply->honored;
      });
}

std::expected<ipc::NetDialed, IoError> BrainClient::net_dial(ipc::Json addr,
                                                             std::optional<std::uint64_t> op_id) {
  // The first answer of its kind, whatever op id it echoes.
  auto pick = [](BrokerEvent& event) -> Picked<ipc::NetDialed> {
    if (auto* dialed = event_as<ipc::NetDialed>(event)) return std::move(*dialed);
    return std::nullopt;
  };
  return await_answer<ipc::NetDialed>(ipc::envelope_of(ipc::NetDialReq{std::move(addr), op_id}),
                                      pick);
}

std::expected<ipc::NetStreamOpened, IoError> BrainClient::net_stream_open(
    std::uint64_t conn_id, std::optional<std::uint64_t> op_id) {
  // The first answer of its kind, whatever op id it echoes.
  return await_answer<ipc::NetStreamOpened>(
      ipc::envelope_of(ipc::NetStreamOpenReq{conn_id, op_id}),
      [](BrokerEvent& event) -> Picked<ipc::NetStreamOpened> {
        if (auto* opened = event_as<ipc::NetStreamOpened>(event)) return *opened;
        return std::nullopt;
      });
}

std::expected<std::optional<ipc::NetSent>, IoError> BrainClient::net_stream_send(
    std::uint64_t stream_id, std::string_view bytes, std::optional<std::uint64_t> op_id,
    bool finish) {
  const auto request =
      ipc::envelope_of(ipc::NetStreamSendReq{stream_id, base64::encode_b64(bytes), op_id, finish});
  // Without an op id no "net-sent" could be matched to this send, so it returns an empty optional
  // right after the write. An empty result therefore means "not confirmed", not "failed".
  if (!op_id) {
    if (auto sent = write(request); !sent) return std::unexpected(std::move(sent.error()));
    return std::nullopt;
  }
  // Only the "net-sent" that echoes this send's op id answers it.
  return await_answer<std::optional<ipc::NetSent>>(
      request, [&](BrokerEvent& event) -> Picked<std::optional<ipc::NetSent>> {
        if (const auto* sent = event_as<ipc::NetSent>(event); sent && sent->op_id == *op_id) {
          return *sent;
        }
        return std::nullopt;
      });
}

// ---- state ------------------------------------------------------------------------------------

std::optional<std::uint64_t> BrainClient::snap_cursor(std::uint64_t session_id) const {
  // Empty both for a session without a cursor and for one followed in `Strict` mode, so callers
  // cannot tell these two cases apart from the result.
  const auto* cursor = cursors_.output(session_id);
  if (!cursor || cursor->mode() != ipc::SeqMode::SkipAhead) return std::nullopt;
  return cursor->next();
}

}  // namespace kiv::brain
