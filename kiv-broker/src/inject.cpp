/*
 * Delivers endpoint messages to a session, either raw into its input or through a translation
 * program that answers each message with key commands. handle_endpoint_input queues a message for
 * the session's worker thread, which writes it to the program and then types the commands that
 * come back until a commit or the deadline. Meanwhile the shared floor buffers operator input,
 * which is flushed behind the typed keys when the message ends. A fault sets a shared flag, and
 * later messages go raw.
 */
#include "kiv/broker/inject.hpp"

#include <algorithm>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/broker/state.hpp"
#include "kiv/broker/input.hpp"
#include "kiv/broker/session.hpp"
#include "kiv/ipc/trace.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/probes.hpp"
#include "detached.hpp"

namespace kiv::broker {

using channel::Offer;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often a worker waiting for a command looks whether its session is gone.
constexpr auto SESSION_GONE_POLL = 50ms;

// Static, because each detached worker thread holds a reference to it until its very end.
std::atomic<std::size_t> running_workers{0};

void answer(const Injection& injection, bool delivered) {
  ipc::send_to_conn(*injection.requester, ipc::endpoint_injected_envelope(injection.endpoint, delivered));
}

// After committed the worker takes the next message, uncommitted faults the translation, and
// session_gone shuts the program down without a fault.
enum class Cycle { committed, uncommitted, session_gone };

// Runs on one detached thread and shares the program, the floor and the fault flag with the
// InjectHandle. It holds the receiving end of events but no sender, so it can't itself hide that
// the session is gone.
struct Worker {
  channel::Receiver<Injection> events;
  std::shared_ptr<KeyCmdQueue> commands;
  std::shared_ptr<InputWriter> input;
  std::shared_ptr<TranslationChild> child;
  std::shared_ptr<SharedFloor> floor;
  std::shared_ptr<std::atomic<bool>> faulted;
  ToBinaryInit init;

  // Types the commands of one message until its commit or its deadline.
  Cycle type_one_message() {
    const auto deadline = Clock::now() + inject_commit_deadline();
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) {
        log::raw("WEDGE_TRACE: inject_worker: DEADLINE elapsed (no commit) → break → flush+fault");
        return Cycle::uncommitted;
      }
      // The cast rounds down, so the added 1ms keeps the last fraction of a millisecond from
      // becoming a zero wait that spins. With 120ms left the wait is min(121, 50) = 50ms; with
      // 0.4ms left it is 1ms.
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms;
      auto command = commands->recv_for(std::min<std::chrono::milliseconds>(remaining, SESSION_GONE_POLL));
      if (!command) {
        if (commands->disconnected()) {
          log::raw("WEDGE_TRACE: inject_worker: cmd_rx ended (Disconnected) → no commit → flush+fault");
          return Cycle::uncommitted;
        }
        // Looked at only when no command came, so commands already waiting are still typed after
        // the session has gone.
        if (events.senders_gone()) return Cycle::session_gone;
        if (Clock::now() >= deadline) {
          log::raw("WEDGE_TRACE: inject_worker: cmd_rx ended (Timeout) → no commit → flush+fault");
          return Cycle::uncommitted;
        }
        continue;
      }
      if (std::holds_alternative<term::Commit>(*command)) {
        log::raw("WEDGE_TRACE: inject_worker: COMMIT received → flush+release");
        return Cycle::committed;
      }
      apply(*command, deadline);
    }
  }

  void apply(const term::KeyCmd& command, Clock::time_point deadline) {
    // A key that has no byte form is skipped, and a command that matches no branch does nothing.
    // Commit never gets here, since type_one_message returns on it.
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, term::KeyPress>) {
            if (auto bytes = term::key_to_bytes(c.key)) input->enqueue(std::move(*bytes));
          } else if constexpr (std::is_same_v<T, term::TypeText>) {
            input->enqueue(c.text);
          } else if constexpr (std::is_same_v<T, term::Delay>) {
            // A delay can't outlast the message: 5000ms asked with 200ms left sleeps 200ms, and
            // the caller's next turn then finds the deadline reached. Past the deadline the sleep
            // is zero.
            const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
            std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(c.delay_ms), left));
          }
        },
        command);
  }

  // A fault: the floor was flushed; what still waits is answered not delivered.
  void fail(std::string_view reason) {
    // The flag goes up before the queue is closed, so new messages turn to raw input while the
    // ones already queued get their answer below.
    translation_fault(*faulted, *child, reason);
    for (const auto& left : events.close_and_take()) answer(left, false);
  }

  // Writes one line to the program within its deadline, giving up early
  // when the session has gone.
  std::expected<void, platform::IoError> send(const ToBinary& message) {
    return child->send(message, Clock::now() + STDIN_WRITE_DEADLINE, [this] { return events.senders_gone(); });
  }

  // Sends the init line, then handles one message at a time: open the command queue, hold the
  // floor, write the message, type the commands, close the queue, flush the floor. Each way out
  // after the floor is held passes through the flush, or buffered operator input would stay stuck.
  void run() {
    // The reader stops once the worker has gone, however it goes.
    struct Gone {
      KeyCmdQueue& commands;
      ~Gone() { commands.worker_gone(); }
    } gone{*commands};

    // An init line the program does not take in time faults the translation;
    // one it cannot take at all shows at the first message.
    if (auto written = send(init); !written && written.error().kind == platform::IoErrorKind::timed_out) {
      // A write also ends early when the session goes, which is an ordinary end and not a fault.
      if (events.senders_gone()) return child->shutdown();
      return fail("stdin write failed");
    }
    for (;;) {
      auto injection = events.recv();
      if (!injection) break;  // the session is gone
      // Commands from between messages never take effect.
      commands->open();
      // Held before the program sees the message, so operator input can't slip in ahead of the
      // first command it sends back.
      floor->lock()->hold();
      log::raw("WEDGE_TRACE: inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)");
      if (!send(ToBinaryEvent{injection->envelope})) {
        commands->close();
        flush_inject_floor(*floor, *input);
        answer(*injection, false);
        if (events.senders_gone()) return child->shutdown();
        return fail("stdin write failed");
      }
      // Delivered means that the program was handed the message, not that its keys were typed: a
      // missing commit afterwards doesn't change this answer.
      answer(*injection, true);
      const Cycle cycle = type_one_message();
      commands->close();
      // The typed commands are in the input queue by now, so the buffered operator bytes land
      // behind them.
      flush_inject_floor(*floor, *input);
      if (cycle == Cycle::session_gone) break;
      if (cycle == Cycle::uncommitted) return fail("no {commit} within INJECT_COMMIT_DEADLINE");
    }
    child->shutdown();
  }
};

}  // namespace

// A missing value, or one that doesn't parse as a decimal number, gives the default; "250" gives
// 250ms.
std::chrono::milliseconds parse_inject_commit_deadline(std::optional<std::string_view> value) {
  const auto ms = value ? text::parse_decimal_u64(*value) : std::nullopt;
  if (!ms) return DEFAULT_INJECT_COMMIT_DEADLINE;
  // Beyond what a duration holds the wait is for ever in all but name.
  constexpr auto most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*ms, most)));
}

// Read from the environment again for each message, as type_one_message calls it when it starts.
std::chrono::milliseconds inject_commit_deadline() {
  const auto value = platform::get_env(INJECT_COMMIT_DEADLINE_ENV);
  return parse_inject_commit_deadline(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// Returns null when the program or the worker thread can't be started, and the session then takes
// its messages raw. On success the handle keeps the sending end of the queue and the worker the
// receiving end.
std::shared_ptr<InjectHandle> start_translation(const std::string& endpoint, std::shared_ptr<InputWriter> input,
                                                const std::string& binary) {
  auto commands = std::make_shared<KeyCmdQueue>();
  auto child = TranslationChild::spawn(binary, commands);
  if (!child) {
    log::raw(fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} — degrading to raw inject", binary, child.error().message));
    return nullptr;
  }

  auto [events_tx, events_rx] = channel::bounded<Injection>(INJECT_QUEUE_DEPTH);
  // Built before the worker, which must share this very floor and fault flag: with copies of its
  // own, dispatch_input would never see the floor held.
  auto handle = std::make_shared<InjectHandle>(InjectHandle{std::move(events_tx), std::make_shared<SharedFloor>(),
                                                            *child, std::make_shared<std::atomic<bool>>(false)});
  // The worker writes the init line, so that no connection waits on the program.
  Worker worker{std::move(events_rx), std::move(commands), std::move(input), *child, handle->floor,
                handle->faulted, ToBinaryInit{endpoint, platform::machine_name().value_or("")}};
  if (!start_detached(running_workers, [worker = std::move(worker)]() mutable { worker.run(); })) {
    log::raw(fmt::format("TRANSLATION_SPAWN_FAILED:{}: no thread for the inject worker — degrading to raw inject",
                         binary));
    (*child)->shutdown();
    return nullptr;
  }
  return handle;
}

// Takes the floor's lock anew for each chunk and enqueues after letting it go, so callers of
// dispatch_input wait for one drain step at most, not for the whole flush.
void flush_inject_floor(SharedFloor& floor, InputWriter& input) {
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = floor.lock()->drain_next();
    if (!chunk) break;
    total += chunk->size();
    input.enqueue(std::move(*chunk));
  }
  log::raw(fmt::format(
      "WEDGE_TRACE: flush_inject_floor: enqueued {} buffered controller bytes to InputWriter (0 = nothing was "
      "buffered/flushed)",
      total));
}

// Relaxed order is enough because the flag guards no other data: a message queued just before it
// was seen is still answered when the worker closes the queue.
void translation_fault(std::atomic<bool>& faulted, TranslationChild& child, std::string_view reason) {
  faulted.store(true, std::memory_order_relaxed);
  log::raw(fmt::format("TRANSLATION_FAULT: {} — terminating binary, reverting to raw inject", reason));
  child.shutdown();
}

// True means that the floor took the bytes, so the caller must not write them as well. Without a
// translation it is false.
bool dispatch_input(const InjectHandle* translation, std::string_view bytes) {
  const bool buffered = translation && translation->floor->lock()->offer(bytes);
  log::raw(fmt::format(
      "WEDGE_TRACE: dispatch_input: {} bytes → buffered_in_floor={} (false = passes straight to write_input)",
      bytes.size(), buffered));
  return buffered;
}

// Broker::stop polls this after ending the sessions, to give the workers time to shut their
// programs down.
std::size_t running_inject_workers() { return running_workers.load(std::memory_order_relaxed); }

// Answers the requester exactly once on each path: here for an unknown endpoint, a full queue or
// raw input, and from the worker for a message it accepted.
HandlerResult handle_endpoint_input(BrokerState& state, ipc::EndpointInputCommand& request, const ipc::ConnHandle& conn) {
  const std::string& endpoint = request.req.endpoint;
  const bool tracing = ipc::wedge_trace_enabled();
  if (tracing) {
    log::raw(fmt::format("WEDGE_TRACE inject ENTER endpoint={} drain_appends={}", endpoint,
                         ipc::drain_appends.load(std::memory_order_relaxed)));
  }
  const auto start = Clock::now();
  const auto found = state.sessions().find_endpoint(endpoint);
  if (tracing) {
    log::raw(fmt::format(
        "WEDGE_TRACE inject LOCK endpoint={} sessions_lock_wait_us={} sessions_n={} endpoint_present={}", endpoint,
        std::chrono::duration_cast<std::chrono::microseconds>(found.locked_at - start).count(), found.count,
        found.session != nullptr));
  }
  if (!found.session) {
    if (tracing) {
      log::raw(fmt::format("WEDGE_TRACE inject ACK delivered=false endpoint={} (None-branch: endpoint NOT resolved → "
                           "registration/visibility race or reaped)",
                           endpoint));
    }
    ipc::send_to_conn(*conn, ipc::endpoint_injected_envelope(endpoint, false));
    return Booking{};
  }

  const auto& session = *found.session;
  if (session.translation && !session.translation->faulted->load(std::memory_order_relaxed)) {
    const auto size = request.bytes.size();
    // The message gets its own converted text and request.bytes stays whole, since the raw path
    // below still needs it if the worker has ended.
    const Offer offered =
        session.translation->events.try_send(Injection{text::utf8_lossy(request.bytes), endpoint, conn});
    if (offered == Offer::accepted) {
      // The worker answers once it has handed the message on.
      log::raw(fmt::format("ENDPOINT_INJECT:{} ({} bytes → translation binary)", endpoint, size));
      return Booking{};
    }
    // Refused instead of sent raw, which would put this message ahead of those already queued.
    if (offered == Offer::full) {
      ipc::send_to_conn(*conn, ipc::endpoint_injected_envelope(endpoint, false));
      return Booking{};
    }
    // The worker has ended: raw, as after a fault.
  }

  log::raw(fmt::format("ENDPOINT_INJECT:{} ({} bytes, idle-direct — activity not yet gated)", endpoint,
                       request.bytes.size()));
  // A session without an input writer, or one whose writer refuses the bytes, is reported as not
  // delivered.
  const bool queued = session.input && session.input->enqueue(std::move(request.bytes));
  ipc::send_to_conn(*conn, ipc::endpoint_injected_envelope(endpoint, queued));
  return Booking{};
}

}  // namespace kiv::broker
