#include "kiv/mesh/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "kiv/base/log.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/platform/thread.hpp"

namespace kiv::mesh {

using Clock = std::chrono::steady_clock;

// ---- the reply ------------------------------------------------------------------------------

struct StreamReply::State {
  std::weak_ptr<NetHost> host;
  std::uint64_t stream_id = 0;
  std::atomic<bool> finished{false};
};

StreamReply::StreamReply(std::weak_ptr<NetHost> host, std::uint64_t stream_id)
    : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->stream_id = stream_id;
}

std::expected<void, IoError> StreamReply::send(std::string_view bytes, bool finish) const {
  auto host = state_->host.lock();
  if (!host) return std::unexpected(IoError::make(platform::IoErrorKind::other, "network host stopped"));
  auto sent = host->send(state_->stream_id, bytes, finish);
  if (finish) state_->finished.store(true, std::memory_order_release);
  return sent;
}

void StreamReply::finish() const {
  if (state_->finished.exchange(true)) return;
  if (auto host = state_->host.lock()) (void)host->send(state_->stream_id, {}, true);
}

bool StreamReply::finished() const { return state_->finished.load(std::memory_order_acquire); }

void StreamReply::stop_reading() const {
  if (auto host = state_->host.lock()) host->stop_stream(state_->stream_id);
}

// ---- the router's shared state ------------------------------------------------------------

namespace {

class Route;

struct Entry {
  HandlerFactory factory;  // empty for a family served in the brain
  BrainOffer offer;        // a family served in the brain: who is told of a stream
};

std::string bound_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return fmt::format("{} s", bound.count() / 1000);
  return fmt::format("{} ms", bound.count());
}

}  // namespace

struct StreamRouter::Core : std::enable_shared_from_this<StreamRouter::Core> {
  Core(std::weak_ptr<NetHost> host, RouterOptions options) : host(std::move(host)), options(std::move(options)) {}

  const std::weak_ptr<NetHost> host;
  const RouterOptions options;

  std::mutex table_lock;
  std::map<StreamFamily, Entry> table;
  std::optional<Entry> entry_of(StreamFamily family) {
    std::lock_guard guard(table_lock);
    auto it = table.find(family);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }

  // Streams with work to do, each at most once; the workers take them in turn.
  std::mutex run_lock;
  std::condition_variable run_ready;
  std::deque<std::shared_ptr<Route>> runnable;
  bool stopping = false;  // under run_lock
  std::vector<std::thread> workers;

  // When each stream is next due: its first line, or its handled idle bound.
  std::mutex timer_lock;
  std::condition_variable timer_wake;
  std::multimap<Clock::time_point, std::weak_ptr<Route>> deadlines;
  bool timer_stopping = false;  // under timer_lock
  std::thread timer;

  void on_stream(NetHost& host, const PeerStream& stream);
  void schedule(std::shared_ptr<Route> route);
  void add_deadline(Clock::time_point at, const std::shared_ptr<Route>& route);
  void work();
  void watch_deadlines();
  void stop();
};

namespace {

enum class Phase { first_line, handled, done };

// One routed stream: the host's log pushes its bytes here (the sink side,
// any thread, never blocking), and a worker reads them in order (`run`).
class Route final : public ClientSink, public std::enable_shared_from_this<Route> {
 public:
  Route(std::weak_ptr<StreamRouter::Core> core, PeerStream info, std::chrono::milliseconds bound,
        std::size_t queue_bytes)
      : core_(std::move(core)), info_(std::move(info)), bound_(bound), queue_bytes_(queue_bytes) {}

  // ---- the sink ----

  bool push(Frame) override { return true; }

  bool push_chunk(std::uint64_t, std::uint64_t, std::string_view bytes) override {
    bool wake_worker = false;
    {
      std::lock_guard guard(lock_);
      if (phase_ == Phase::done) return true;  // refused or given away: dropped
      chunks_.emplace_back(bytes);
      queued_ += bytes.size();
      last_active_ = Clock::now();
      wake_worker = !std::exchange(scheduled_, true);
    }
    if (wake_worker) schedule();
    return true;
  }

  bool push_end(std::uint64_t, std::uint64_t, const std::optional<std::string>& error) override {
    bool wake_worker = false;
    {
      std::lock_guard guard(lock_);
      if (phase_ == Phase::done || ended_) return true;
      ended_ = true;
      end_error_ = error;
      last_active_ = Clock::now();
      wake_worker = !std::exchange(scheduled_, true);
    }
    if (wake_worker) schedule();
    return true;
  }

  bool ready_or_wake(std::uint64_t, std::function<void()> wake) override {
    std::lock_guard guard(lock_);
    if (phase_ == Phase::done) return true;
    const std::size_t bound = phase_ == Phase::first_line ? kFirstLineMaxBytes : queue_bytes_;
    if (queued_ < bound) return true;
    wake_ = std::move(wake);
    return false;
  }

  void superseded() override { flag(&Route::superseded_); }

  const ipc::ConnWriter* writer() const override { return nullptr; }

  // ---- the router's side ----

  // The timer's call at a deadline: before the first line, its time is up;
  // with a handler, the stream is ended when the peer has sent nothing for
  // the bound while nothing here was waiting to be read. Says when to look
  // again, or nothing once the stream is done.
  std::optional<Clock::time_point> on_deadline(Clock::time_point now) {
    bool wake_worker = false;
    std::optional<Clock::time_point> again;
    {
      std::lock_guard guard(lock_);
      if (phase_ == Phase::done) return std::nullopt;
      const bool busy = scheduled_ || queued_ > 0;
      if (phase_ == Phase::first_line || (!busy && now - last_active_ >= bound_)) {
        expired_ = true;
        wake_worker = !std::exchange(scheduled_, true);
        again = now + bound_;  // for a first line that came just in time
      } else {
        again = busy ? now + bound_ : last_active_ + bound_;
      }
    }
    if (wake_worker) schedule();
    return again;
  }

  // Refused before any byte is read; the worker logs it and stops the stream.
  void refuse_at_once(std::string reason) {
    std::lock_guard guard(lock_);
    refusal_ = std::move(reason);
    scheduled_ = true;
  }

  const PeerStream& info() const { return info_; }

  // On a worker: takes what arrived, in order, until nothing is left.
  void run(StreamRouter::Core& core) {
    for (;;) {
      Batch batch;
      std::function<void()> wake;
      {
        std::lock_guard guard(lock_);
        const bool end_due = ended_ && !end_taken_;
        if (chunks_.empty() && !end_due && !superseded_ && !expired_ && !refusal_) {
          scheduled_ = false;
          return;
        }
        batch.chunks.swap(chunks_);
        queued_ = 0;
        wake = std::exchange(wake_, {});
        if (end_due) {
          end_taken_ = true;
          batch.end = true;
          batch.error = end_error_;
        }
        batch.superseded = std::exchange(superseded_, false);
        batch.expired = std::exchange(expired_, false);
        batch.refusal = std::exchange(refusal_, std::nullopt);
      }
      // The queue is empty again: the read pump may go on while this runs.
      if (wake) wake();
      step(core, batch);
    }
  }

 private:
  struct Batch {
    std::deque<std::string> chunks;
    bool end = false;
    std::optional<std::string> error;
    bool superseded = false;
    bool expired = false;
    std::optional<std::string> refusal;
  };

  void flag(bool Route::*which) {
    bool wake_worker = false;
    {
      std::lock_guard guard(lock_);
      if (phase_ == Phase::done) return;
      this->*which = true;
      wake_worker = !std::exchange(scheduled_, true);
    }
    if (wake_worker) schedule();
  }

  void schedule() {
    if (auto core = core_.lock()) core->schedule(shared_from_this());
  }

  Phase phase() {
    std::lock_guard guard(lock_);
    return phase_;
  }

  void set_phase(Phase phase) {
    std::function<void()> wake;
    {
      std::lock_guard guard(lock_);
      phase_ = phase;
      if (phase == Phase::done) {
        chunks_.clear();
        queued_ = 0;
        wake = std::exchange(wake_, {});
      }
    }
    if (wake) wake();
  }

  void step(StreamRouter::Core& core, Batch& batch) {
    const Phase now = phase();
    if (now == Phase::done) return;
    if (batch.refusal) return refuse(core, *batch.refusal);
    if (batch.superseded) {
      // A local client subscribed to this stream: it is theirs now.
      if (now == Phase::handled) end_handler(std::string("a local client took the stream over"));
      set_phase(Phase::done);
      return;
    }
    std::vector<std::string_view> rest;
    if (now == Phase::first_line) {
      bool got = false;
      for (const auto& chunk : batch.chunks) {
        const std::string_view view(chunk);
        if (got) {
          rest.push_back(view);
          continue;
        }
        const auto newline = view.find('\n');
        if (newline == std::string_view::npos) {
          first_.feed(view, [](std::string_view) {});
          if (first_.discarding()) return refuse(core, too_long());
          continue;
        }
        first_.feed(view.substr(0, newline + 1), [this](std::string_view line) { line_ = std::string(line); });
        // The buffer drops a line past its bound and passes nothing on.
        if (!line_) return refuse(core, too_long());
        got = true;
        if (newline + 1 < view.size()) rest.push_back(view.substr(newline + 1));
      }
      if (!got) {
        if (batch.expired) return refuse(core, fmt::format("no first line within {}", bound_text(bound_)));
        if (batch.end) {
          return refuse(core, batch.error ? fmt::format("the stream ended before its first line ({})", *batch.error)
                                          : std::string("the stream ended before its first line"));
        }
        return;
      }
      if (!dispatch(core)) return;
    } else {
      for (const auto& chunk : batch.chunks) rest.push_back(chunk);
    }
    for (auto piece : rest) handler_->on_data(piece);
    if (batch.end) return end_handler(batch.error);
    if (batch.expired && now == Phase::handled && batch.chunks.empty()) {
      // A peer that went silent holds nothing of ours for longer; it reads
      // an error, not a clean end.
      if (auto host = core.host.lock()) host->stop_stream(info_.stream_id);
      end_handler(fmt::format("the peer sent nothing for {}", bound_text(bound_)));
    }
  }

  static std::string too_long() { return fmt::format("first line longer than {} bytes", kFirstLineMaxBytes); }

  // Classifies the first line and hands the stream on; true when a handler
  // now reads the rest.
  bool dispatch(StreamRouter::Core& core) {
    auto parsed = json::parse(*line_);
    if (!parsed) {
      refuse(core, fmt::format("first line is not JSON: {}", parsed.error().message));
      return false;
    }
    const StreamFamily family = net::mesh::classify_first_line(*parsed);
    if (family == StreamFamily::Unknown) {
      refuse(core, "first line fits no stream family");
      return false;
    }
    const auto entry = core.entry_of(family);
    if (!entry) {
      refuse(core, fmt::format("no handler for {} streams", net::mesh::family_name(family)));
      return false;
    }
    RoutedStream stream{info_.stream_id, info_.conn_id, info_.remote_id_hex, info_.admitted, info_.loopback,
                        family, std::move(*line_)};
    line_.reset();
    if (info_.loopback && core.options.node_subnets) stream.admitted = core.options.node_subnets();
    if (!entry->factory) {
      // Read in the brain: given back whole for a broker client, which is
      // then told of it; before, so that its subscription finds it free.
      set_phase(Phase::done);
      if (auto host = core.host.lock()) host->release_stream(info_.stream_id, *this);
      if (entry->offer && !entry->offer(stream)) {
        refuse(core, fmt::format("no client reads {} streams", net::mesh::family_name(family)));
      }
      return false;
    }
    reply_.emplace(core.host, info_.stream_id);
    handler_ = entry->factory(stream, *reply_);
    if (!handler_) {
      reply_->finish();
      set_phase(Phase::done);
      return false;
    }
    set_phase(Phase::handled);
    return true;
  }

  void end_handler(const std::optional<std::string>& error) {
    if (handler_) handler_->on_end(error);
    handler_.reset();
    if (reply_) reply_->finish();
    set_phase(Phase::done);
  }

  void refuse(StreamRouter::Core& core, const std::string& reason) {
    set_phase(Phase::done);
    log::line(fmt::format("{}:{}", kStreamRefusedTag, info_.remote_id_hex), reason);
    if (auto host = core.host.lock()) host->stop_stream(info_.stream_id);
  }

  const std::weak_ptr<StreamRouter::Core> core_;
  const PeerStream info_;
  const std::chrono::milliseconds bound_;
  const std::size_t queue_bytes_;

  std::mutex lock_;  // guards the members down to the worker's own
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;
  bool ended_ = false;
  bool end_taken_ = false;
  std::optional<std::string> end_error_;
  bool superseded_ = false;
  bool expired_ = false;
  std::optional<std::string> refusal_;
  bool scheduled_ = false;
  Phase phase_ = Phase::first_line;
  std::function<void()> wake_;
  Clock::time_point last_active_ = Clock::now();

  // The worker's own: one worker at a time runs a route.
  net::LineBuffer first_{kFirstLineMaxBytes};
  std::optional<std::string> line_;
  std::optional<StreamReply> reply_;
  std::unique_ptr<StreamHandler> handler_;
};

}  // namespace

// ---- the core -------------------------------------------------------------------------------

void StreamRouter::Core::on_stream(NetHost& host_ref, const PeerStream& stream) {
  const auto bound = options.first_line_bound.value_or(host_ref.op_bound());
  auto route = std::make_shared<Route>(weak_from_this(), stream, bound, options.queue_bytes);
  const bool admitted_nowhere = !stream.loopback && stream.admitted.empty();
  if (admitted_nowhere) route->refuse_at_once("the connection is admitted nowhere");
  if (!host_ref.subscribe_stream_in_process(stream.stream_id, route, 0)) return;
  if (admitted_nowhere) {
    schedule(route);
  } else {
    add_deadline(Clock::now() + bound, route);
  }
}

void StreamRouter::Core::schedule(std::shared_ptr<Route> route) {
  {
    std::lock_guard guard(run_lock);
    if (stopping) return;
    runnable.push_back(std::move(route));
  }
  run_ready.notify_one();
}

void StreamRouter::Core::add_deadline(Clock::time_point at, const std::shared_ptr<Route>& route) {
  bool earliest = false;
  {
    std::lock_guard guard(timer_lock);
    if (timer_stopping) return;
    earliest = deadlines.empty() || at < deadlines.begin()->first;
    deadlines.emplace(at, route);
  }
  if (earliest) timer_wake.notify_one();
}

void StreamRouter::Core::work() {
  platform::set_current_thread_name("kiv-router");
  for (;;) {
    std::shared_ptr<Route> route;
    {
      std::unique_lock guard(run_lock);
      run_ready.wait(guard, [&] { return stopping || !runnable.empty(); });
      if (stopping) return;
      route = std::move(runnable.front());
      runnable.pop_front();
    }
    route->run(*this);
  }
}

void StreamRouter::Core::watch_deadlines() {
  platform::set_current_thread_name("kiv-router-time");
  std::unique_lock guard(timer_lock);
  while (!timer_stopping) {
    if (deadlines.empty()) {
      timer_wake.wait(guard, [&] { return timer_stopping || !deadlines.empty(); });
      continue;
    }
    const auto first = deadlines.begin();
    if (const auto at = first->first; at > Clock::now()) {
      timer_wake.wait_until(guard, at);  // a copy: the entry may go meanwhile
      continue;
    }
    auto route = first->second.lock();
    deadlines.erase(first);
    if (!route) continue;
    guard.unlock();
    const auto again = route->on_deadline(Clock::now());
    const std::weak_ptr<Route> weak = route;
    route.reset();  // a last reference goes outside the lock
    guard.lock();
    if (again && !timer_stopping) deadlines.emplace(*again, weak);
  }
}

void StreamRouter::Core::stop() {
  {
    std::lock_guard guard(run_lock);
    stopping = true;
    runnable.clear();
  }
  run_ready.notify_all();
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  {
    std::lock_guard guard(timer_lock);
    timer_stopping = true;
    deadlines.clear();
  }
  timer_wake.notify_all();
  if (timer.joinable()) timer.join();
}

// ---- the router -----------------------------------------------------------------------------

StreamRouter::StreamRouter(std::shared_ptr<NetHost> host, std::shared_ptr<Core> core)
    : host_(std::move(host)), core_(std::move(core)) {}

std::expected<std::shared_ptr<StreamRouter>, IoError> StreamRouter::start(std::shared_ptr<NetHost> host,
                                                                          RouterOptions options) {
  if (!host) return std::unexpected(IoError::make(platform::IoErrorKind::invalid_input, "no network host"));
  const std::size_t workers = std::max<std::size_t>(options.workers, 1);
  auto core = std::make_shared<Core>(host, std::move(options));
  std::shared_ptr<StreamRouter> router(new StreamRouter(host, core));
  try {
    for (std::size_t i = 0; i < workers; ++i) core->workers.emplace_back([c = core.get()] { c->work(); });
    core->timer = std::thread([c = core.get()] { c->watch_deadlines(); });
  } catch (const std::system_error& e) {
    core->stop();
    return std::unexpected(
        IoError::make(platform::IoErrorKind::other, fmt::format("cannot start the stream router: {}", e.what())));
  }
  // The host calls its hook only while it lives, so the hook may hold it
  // by reference.
  host->set_peer_stream_hook([weak = std::weak_ptr<Core>(core), raw = host.get()](const PeerStream& stream) {
    if (auto c = weak.lock()) c->on_stream(*raw, stream);
  });
  return router;
}

StreamRouter::~StreamRouter() { stop(); }

void StreamRouter::handle(StreamFamily family, HandlerFactory factory) {
  std::lock_guard guard(core_->table_lock);
  core_->table.insert_or_assign(family, Entry{std::move(factory), {}});
}

void StreamRouter::serve_in_brain(StreamFamily family) {
  std::lock_guard guard(core_->table_lock);
  core_->table.insert_or_assign(family, Entry{});
}

void StreamRouter::serve_in_brain(StreamFamily family, BrainOffer offer) {
  std::lock_guard guard(core_->table_lock);
  core_->table.insert_or_assign(family, Entry{{}, std::move(offer)});
}

void StreamRouter::stop() {
  if (!host_) return;
  host_->set_peer_stream_hook(nullptr);
  core_->stop();
  host_.reset();
}

}  // namespace kiv::mesh
