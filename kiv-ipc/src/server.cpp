#include "kiv/ipc/server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/ipc/transport.hpp"

namespace kiv::ipc {

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t frame_length(const char* header) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(header[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(header[3]));
}

IoError too_large(std::uint64_t length) {
  return IoError::make(IoErrorKind::invalid_data, fmt::format("frame too large: {} bytes", length));
}

// The bytes the frames still arriving on one server may hold together. A
// frame takes its length before its body is read and gives it back once
// the body is whole (or the frame failed).
class FrameBudget {
 public:
  FrameBudget(std::size_t total, platform::LocalWake& wake) : free_(total), wake_(wake) {}

  bool try_take(std::size_t bytes) {
    std::lock_guard guard(lock_);
    if (stopping_ || bytes > free_) return false;
    free_ -= bytes;
    return true;
  }

  // Waits for room until `deadline`; false when it passed or the server stops.
  bool take_by(std::size_t bytes, Clock::time_point deadline) {
    std::unique_lock guard(lock_);
    if (!room_.wait_until(guard, deadline, [&] { return stopping_ || bytes <= free_; })) return false;
    if (stopping_) return false;
    free_ -= bytes;
    return true;
  }

  void give(std::size_t bytes) {
    if (bytes == 0) return;
    {
      std::lock_guard guard(lock_);
      free_ += bytes;
    }
    room_.notify_all();
    // A hello that waits for room is the loop's: it looks again.
    if (loop_waits_.load(std::memory_order_acquire)) wake_.wake();
  }

  std::size_t taken(std::size_t total) {
    std::lock_guard guard(lock_);
    return total - free_;
  }

  void set_loop_waits(bool waits) { loop_waits_.store(waits, std::memory_order_release); }

  void stop() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    room_.notify_all();
  }

 private:
  std::mutex lock_;  // guards `free_` and `stopping_`
  std::condition_variable room_;
  std::size_t free_;
  bool stopping_ = false;
  std::atomic<bool> loop_waits_{false};
  platform::LocalWake& wake_;
};

// Room taken from the budget, given back when it goes.
class Taken {
 public:
  Taken() = default;
  Taken(FrameBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
  Taken(Taken&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
  Taken& operator=(Taken&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~Taken() { release(); }
  void release() {
    if (budget_) budget_->give(bytes_);
    budget_ = nullptr;
  }

 private:
  FrameBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// A client whose hello has not arrived whole yet.
struct Waiting {
  platform::LocalStream stream;
  Clock::time_point deadline;
  std::string bytes;          // the length, then the body as it arrives
  std::size_t have = 0;       // bytes of `bytes` filled
  std::uint32_t length = 0;   // the body's, once the 4 length bytes are in
  bool room = false;          // the body's room is taken
  bool wants_room = false;    // the length is in, the room is not
  Taken taken;
};

// A client with a thread.
struct Open {
  std::thread thread;
  // Shuts the connection on a stop.
  platform::LocalWriteHalf closer;
};

}  // namespace

struct LocalServer::State {
  State(platform::LocalListener l, ServeLimits lim, ConnHandler h, platform::LocalWake w)
      : listener(std::move(l)),
        limits(std::move(lim)),
        handler(std::move(h)),
        wake(std::move(w)),
        budget(limits.arriving_budget, wake) {}

  platform::LocalListener listener;
  const ServeLimits limits;
  const ConnHandler handler;
  platform::LocalWake wake;
  FrameBudget budget;

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> waiting_count{0};

  mutable std::mutex lock;  // guards what follows
  std::condition_variable stopped_cv;
  bool running = false;
  bool stopped = false;  // `serve` ran and has finished
  std::map<std::uint64_t, Open> open;
  std::vector<std::uint64_t> ended;  // threads that ended, to join
  std::uint64_t next_id = 1;
  bool refusing = false;  // in a burst of clients over the cap
};

namespace {

using State = LocalServer::State;

// Reads what has arrived of a waiting client's hello, never past it (a
// request sent right behind it stays for the connection's thread): more to
// come, the hello whole, or a client to close (it went away or sent a
// length no hello has).
enum class Step { more, hello, close };

Step advance(State& state, Waiting& w) {
  for (;;) {
    if (w.wants_room) return Step::more;
    const std::size_t need = w.have < 4 ? 4 : 4 + std::size_t{w.length};
    if (w.have == need) {
      if (w.have == 4 && !w.room) {
        w.length = frame_length(w.bytes.data());
        if (w.length > std::min({MAX_HELLO_FRAME, state.limits.max_frame, MAX_FRAME})) return Step::close;
        if (!state.budget.try_take(w.length)) {
          w.wants_room = true;
          return Step::more;
        }
        w.taken = Taken(&state.budget, w.length);
        w.room = true;
        w.bytes.resize(4 + std::size_t{w.length});
        if (w.length > 0) continue;
      }
      return Step::hello;
    }
    auto n = w.stream.read_now(std::span<char>(w.bytes.data() + w.have, need - w.have));
    if (!n) return n.error().kind == IoErrorKind::would_block ? Step::more : Step::close;
    if (*n == 0) return Step::close;
    w.have += *n;
  }
}

}  // namespace

// ---- ServedConn -------------------------------------------------------------------------------

ServedConn::ServedConn(LocalServer& server, platform::LocalReadHalf reader, platform::LocalWriteHalf writer,
                       Hello hello)
    : server_(server), reader_(std::move(reader)), writer_(std::move(writer)), hello_(std::move(hello)) {}

std::expected<std::string, IoError> ServedConn::read_frame_body() {
  State& state = *server_.state_;
  const auto& limits = state.limits;
  char header[4];
  // The wait for the next frame's first byte.
  reader_.set_deadline(limits.idle_deadline ? std::optional(Clock::now() + *limits.idle_deadline) : std::nullopt);
  auto first = reader_.read(std::span<char>(header, 4));
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first == 0) return std::unexpected(IoError::make(IoErrorKind::unexpected_eof, "end of stream"));
  // From the first byte on, the whole frame has one deadline.
  const auto deadline = Clock::now() + limits.frame_deadline;
  reader_.set_deadline(deadline);
  if (auto rest = platform::read_exact(reader_, std::span<char>(header + *first, 4 - *first)); !rest) {
    return std::unexpected(std::move(rest.error()));
  }
  const std::uint32_t length = frame_length(header);
  if (length > std::min(limits.max_frame, MAX_FRAME)) return std::unexpected(too_large(length));
  if (!state.budget.take_by(length, deadline)) {
    if (state.stop.load()) return std::unexpected(IoError::make(IoErrorKind::unexpected_eof, "the server stops"));
    return std::unexpected(IoError::make(IoErrorKind::timed_out, "no room for the frame in time"));
  }
  Taken taken(&state.budget, length);
  std::string body = text::unset_string(length);
  if (auto ok = platform::read_exact(reader_, body); !ok) return std::unexpected(std::move(ok.error()));
  return body;
}

std::expected<Envelope, IoError> ServedConn::read_frame() {
  auto body = read_frame_body();
  if (!body) return std::unexpected(std::move(body.error()));
  auto envelope = decode_envelope(*body);
  if (!envelope) return std::unexpected(IoError::make(IoErrorKind::invalid_data, envelope.error().message));
  return std::move(*envelope);
}

std::expected<void, IoError> ServedConn::send(const Envelope& envelope) {
  writer_.set_deadline(Clock::now() + server_.state_->limits.write_deadline);
  return write_frame(writer_, envelope);
}

void ServedConn::stop_server() { server_.stop(); }

// ---- LocalServer ------------------------------------------------------------------------------

LocalServer::LocalServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<LocalServer>, IoError> LocalServer::bind(std::string_view name, ServeLimits limits,
                                                                       ConnHandler handler) {
  auto wake = platform::LocalWake::create();
  if (!wake) return std::unexpected(std::move(wake.error()));
  auto listener = platform::LocalListener::bind(name);
  if (!listener) return std::unexpected(std::move(listener.error()));
  return std::unique_ptr<LocalServer>(new LocalServer(
      std::make_unique<State>(std::move(*listener), std::move(limits), std::move(handler), std::move(*wake))));
}

void LocalServer::stop() {
  state_->stop.store(true);
  if (!state_->limits.hold_name) state_->listener.interrupt();
  state_->wake.wake();
}

bool LocalServer::stop_requested() const { return state_->stop.load(); }

void LocalServer::wait_stopped() {
  std::unique_lock guard(state_->lock);
  state_->stopped_cv.wait(guard, [&] { return !state_->running; });
}

std::size_t LocalServer::open_connections() const {
  std::lock_guard guard(state_->lock);
  return state_->open.size() - state_->ended.size();
}

std::size_t LocalServer::waiting_connections() const { return state_->waiting_count.load(); }

std::size_t LocalServer::arriving_bytes() const { return state_->budget.taken(state_->limits.arriving_budget); }

const std::string& LocalServer::name() const { return state_->listener.name(); }

LocalServer::~LocalServer() {
  stop();
  wait_stopped();
}

namespace {

// Joins the threads that ended; their connections were shut already.
void join_ended(State& state) {
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(state.lock);
    for (auto id : state.ended) {
      auto it = state.open.find(id);
      if (it == state.open.end()) continue;
      threads.push_back(std::move(it->second.thread));
      state.open.erase(it);
    }
    state.ended.clear();
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace

std::expected<void, IoError> LocalServer::serve() {
  State& state = *state_;
  {
    std::lock_guard guard(state.lock);
    if (state.running || state.stopped) return {};
    state.running = true;
  }
  std::expected<void, IoError> result;
  std::deque<Waiting> waiting;  // oldest first

  // A client whose hello arrived: a thread, or closed over the cap.
  auto open_one = [&](Waiting&& w) {
    BufferReader bytes{std::string_view(w.bytes)};
    auto hello = recv_hello(bytes, Role::Brain);
    w.taken.release();
    if (!hello) return;
    std::lock_guard guard(state.lock);
    if (state.open.size() - state.ended.size() >= state.limits.max_open) {
      if (!state.refusing) {
        log::linef(state.limits.tag, "{} clients are connected to {}; new ones are closed unanswered until one ends",
                   state.limits.max_open, state.listener.name());
      }
      state.refusing = true;
      return;
    }
    state.refusing = false;
    const auto id = state.next_id++;
    auto [reader, writer] = std::move(w.stream).split();
    Open& open = state.open.emplace(id, Open{std::thread(), writer}).first->second;
    try {
      open.thread = std::thread([this, id, reader = std::move(reader), writer = std::move(writer),
                                 hello = std::move(*hello)]() mutable {
        {
          ServedConn conn(*this, std::move(reader), writer, std::move(hello));
          state_->handler(conn);
        }
        writer.shutdown();
        {
          std::lock_guard ended_guard(state_->lock);
          state_->ended.push_back(id);
        }
        state_->wake.wake();
      });
    } catch (const std::system_error& e) {
      log::linef(state.limits.tag, "no thread for a client of {} ({}); closing it", state.listener.name(), e.what());
      state.open.erase(id);
    }
  };

  for (;;) {
    join_ended(state);
    if (state.stop.load()) break;
    const auto now = Clock::now();
    // Late hellos are closed; hellos that wait for room try again.
    bool wants_room = false;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->deadline <= now) {
        it = waiting.erase(it);
        continue;
      }
      if (it->wants_room && state.budget.try_take(it->length)) {
        it->wants_room = false;
        it->taken = Taken(&state.budget, it->length);
        it->room = true;
        it->bytes.resize(4 + std::size_t{it->length});
      }
      wants_room = wants_room || it->wants_room;
      ++it;
    }
    state.budget.set_loop_waits(wants_room);
    state.waiting_count.store(waiting.size());

    std::vector<const platform::LocalStream*> watched;
    std::vector<std::size_t> positions;
    std::optional<Clock::time_point> until;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      until = until ? std::min(*until, waiting[i].deadline) : waiting[i].deadline;
      if (waiting[i].wants_room) continue;
      watched.push_back(&waiting[i].stream);
      positions.push_back(i);
    }
    auto ready = platform::wait_local(state.listener, watched, state.wake, until);
    if (!ready) {
      result = std::unexpected(std::move(ready.error()));
      break;
    }
    if (state.stop.load()) break;

    // Hellos first, then new clients (which may close the oldest waiting).
    std::vector<std::size_t> done;
    std::vector<std::size_t> hellos;
    for (auto index : ready->streams) {
      const auto i = positions[index];
      switch (advance(state, waiting[i])) {
        case Step::more: break;
        case Step::hello: hellos.push_back(i); [[fallthrough]];
        case Step::close: done.push_back(i); break;
      }
    }
    for (auto i : hellos) open_one(std::move(waiting[i]));
    std::sort(done.begin(), done.end());
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(*it));
    }

    if (ready->listener) {
      // What waits now, in one round; more wake the next wait.
      for (std::size_t n = 0; n < state.limits.max_waiting; ++n) {
        auto client = state.listener.try_accept();
        if (!client) {
          if (client.error().kind != IoErrorKind::interrupted) result = std::unexpected(std::move(client.error()));
          state.stop.store(true);
          break;
        }
        if (!*client) break;
        waiting.push_back(Waiting{std::move(**client), Clock::now() + state.limits.hello_deadline,
                                  std::string(4, '\0'), 0, 0, false, false, Taken()});
        if (waiting.size() > state.limits.max_waiting) waiting.pop_front();
      }
    }
  }

  // Stop: every connection closed, every thread joined.
  waiting.clear();
  state.waiting_count.store(0);
  state.budget.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(state.lock);
    for (auto& [id, open] : state.open) open.closer.shutdown();
    for (auto& [id, open] : state.open) threads.push_back(std::move(open.thread));
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard guard(state.lock);
  state.open.clear();
  state.ended.clear();
  state.running = false;
  state.stopped = true;
  state.stopped_cv.notify_all();
  return result;
}

}  // namespace kiv::ipc
