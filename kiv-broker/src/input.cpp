#include "kiv/broker/input.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/broker/state.hpp"
#include "kiv/broker/effect.hpp"
#include "kiv/broker/inject.hpp"
#include "kiv/broker/session.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/term/pty.hpp"
#include "detached.hpp"

namespace kiv::broker {

using channel::Offer;
// The queue between the producers and the writer thread.
struct InputWriter::Queue {
  Queue(std::size_t depth, std::uint64_t max_bytes) : depth(depth), max_bytes(max_bytes) {}

  const std::size_t depth;
  const std::uint64_t max_bytes;
  std::mutex lock;  // guards everything below; held for no I/O
  std::condition_variable ready;  // a chunk, answers, or the close
  std::deque<std::string> chunks;
  std::uint64_t bytes = 0;     // in `chunks`
  bool closed = false;         // every `InputWriter` handle has gone
  bool writer_ended = false;   // offers are refused as closed
  bool answers = false;        // the terminal holds answers to write

  Offer offer(std::string chunk) {
    {
      std::lock_guard guard(lock);
      if (writer_ended) return Offer::closed;
      if (chunks.size() >= depth) return Offer::full;
      if (!chunks.empty() && chunk.size() > max_bytes - std::min(bytes, max_bytes)) return Offer::full;
      bytes += chunk.size();
      chunks.push_back(std::move(chunk));
    }
    ready.notify_one();
    return Offer::accepted;
  }

  void wake(bool close) {
    {
      std::lock_guard guard(lock);
      (close ? closed : answers) = true;
    }
    ready.notify_one();
  }
};

namespace {

std::atomic<std::size_t> running_writers{0};

// The writer thread's body: each chunk whole, in queue order, with the
// terminal's waiting answers before it, until the queue is closed and empty.
void input_writer(const std::shared_ptr<term::SurfaceWriter>& terminal, InputWriter::Queue& queue) {
  std::unique_lock guard(queue.lock);
  for (;;) {
    queue.ready.wait(guard, [&] { return !queue.chunks.empty() || queue.answers || queue.closed; });
    queue.answers = false;
    if (queue.chunks.empty() && queue.closed) break;
    std::optional<std::string> chunk;
    if (!queue.chunks.empty()) {
      chunk = std::move(queue.chunks.front());
      queue.chunks.pop_front();
      queue.bytes -= chunk->size();
    }
    guard.unlock();
    if (chunk) {
      log::raw(fmt::format("WEDGE_TRACE: input_writer: write_input {} bytes to PTY", chunk->size()));
      (void)terminal->write_all(*chunk);  // a failed write loses this chunk only
    } else {
      (void)terminal->write_all({});  // the waiting answers only
    }
    chunk.reset();
    guard.lock();
  }
  queue.writer_ended = true;
  queue.chunks.clear();
}

}  // namespace

std::uint64_t parse_input_queue_depth(std::optional<std::string_view> value) {
  const auto depth = value ? text::parse_decimal_u64(*value) : std::nullopt;
  return depth && *depth > 0 ? *depth : DEFAULT_INPUT_QUEUE_DEPTH;
}

std::uint64_t input_queue_depth() {
  const auto value = platform::get_env(INPUT_QUEUE_DEPTH_ENV);
  return parse_input_queue_depth(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

std::expected<std::shared_ptr<InputWriter>, std::string> InputWriter::start(const term::PtySurface& pty,
                                                                            std::string endpoint) {
  return start(pty.shared_writer(), std::move(endpoint), input_queue_depth(), &stamp_perch_backpressure);
}

std::expected<std::shared_ptr<InputWriter>, std::string> InputWriter::start(
    std::shared_ptr<term::SurfaceWriter> terminal, std::string endpoint, std::uint64_t depth, Stamp stamp,
    std::uint64_t max_bytes) {
  // The queue holds its chunks in a deque that grows as they come, so a very
  // large depth costs nothing until it is used.
  const auto capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(depth, std::numeric_limits<std::size_t>::max()));
  auto queue = std::make_shared<Queue>(capacity, max_bytes);
  // Answers the output reader leaves behind wake the writer when it idles;
  // the terminal holds the queue weakly, so the writer still ends with it.
  terminal->on_answers_waiting([weak = std::weak_ptr<Queue>(queue)] {
    if (auto queue = weak.lock()) queue->wake(false);
  });
  const bool started =
      start_detached(running_writers, [terminal = std::move(terminal), queue]() { input_writer(terminal, *queue); });
  if (!started) return std::unexpected(std::string("no thread for the input writer"));
  return std::shared_ptr<InputWriter>(new InputWriter(std::move(queue), std::move(endpoint), std::move(stamp)));
}

InputWriter::~InputWriter() { queue_->wake(true); }

std::uint64_t InputWriter::queued_bytes() const {
  std::lock_guard guard(queue_->lock);
  return queue_->bytes;
}

Offer InputWriter::offer(std::string chunk) {
  const Offer offered = queue_->offer(std::move(chunk));
  switch (offered) {
    case Offer::accepted:
      if (backpressured_.exchange(false, std::memory_order_acq_rel)) stamp(false);
      break;
    case Offer::full:
      if (!backpressured_.exchange(true, std::memory_order_acq_rel)) stamp(true);
      break;
    case Offer::closed:
      break;
  }
  return offered;
}

void InputWriter::stamp(bool backpressured) {
  if (endpoint_.empty() || !stamp_) return;
  stamp_(endpoint_, backpressured);
}

void stamp_perch_backpressure(const std::string& endpoint, bool backpressured) {
  if (endpoint.empty()) return;
  auto folder = store::checked_perch_dir(endpoint);
  if (!folder) return;
  (void)store::set_info_input_backpressure(*folder, backpressured);
}

std::size_t running_input_writers() { return running_writers.load(std::memory_order_relaxed); }

HandlerResult handle_input(BrokerState& state, ipc::InputCommand& request, const ipc::ConnHandle& conn) {
  const auto sid = request.req.session_id;
  const auto session = state.sessions().find(sid);
  if (!session || !session->input) return std::unexpected(fmt::format(fmt::runtime(NO_SUCH_SESSION), sid));
  const std::shared_ptr<InputWriter> input = session->input;
  const std::shared_ptr<InjectHandle> translation = session->translation;

  // The translation program learns that the operator typed, never what.
  if (translation && !translation->faulted->load(std::memory_order_relaxed)) (void)translation->child->ping();

  // A chunk the queue refuses is not delivered: the request fails, so that
  // the client knows, and under an op id the key stays unapplied for a retry.
  auto refused = [](Offer offered) {
    return std::string(offered == Offer::full ? INPUT_QUEUE_FULL : INPUT_QUEUE_CLOSED);
  };

  if (!request.req.op_id) {
    if (dispatch_input(translation.get(), request.bytes)) return Booking{};
    const Offer offered = input->offer(std::move(request.bytes));
    if (offered != Offer::accepted) return std::unexpected(refused(offered));
    return Booking{};
  }

  const auto op_id = *request.req.op_id;
  Offer offered = Offer::accepted;
  auto applied = state.journal().apply_once(input_effect_key(sid, op_id), EffectKind::PtyWrite, [&]() -> EffectResult {
    if (dispatch_input(translation.get(), request.bytes)) return {};  // queued when the floor is flushed
    offered = input->offer(request.bytes);
    if (offered != Offer::accepted) return std::unexpected(IoError::make(platform::IoErrorKind::would_block, refused(offered)));
    return {};
  });
  if (!applied) {
    if (offered != Offer::accepted) return std::unexpected(refused(offered));
    return std::unexpected(fmt::format("input enqueue failed: {}", applied.error().message));
  }
  if (request.req.ack) {
    ipc::send_to_conn(*conn, ipc::envelope_of(ipc::AppliedEvent{sid, op_id, *applied == Outcome::Applied}));
  }
  return Booking{};
}

}  // namespace kiv::broker
