// A channel between threads: any number of sending ends, one receiving end,
// optionally bounded.
//
// `try_send` never blocks: it answers `accepted`, `full` (a bounded channel
// holds its limit; the value is dropped) or `closed` (the receiving end is
// gone; the value is dropped), which is how a producer learns that nobody
// listens any more. `send` is `try_send` answered as a yes or no. Values
// arrive in the order of the sends that took them. `recv` waits until a
// value is there, or answers nothing once every sending end is gone and every
// value sent before has been taken; `recv_for` waits at most a bound.
//
// An unbounded channel holds whatever its producers send: it is meant for
// producers whose own rate is bounded (a handful of changes, each made by a
// bounded piece of work). A stream that a slow receiver must hold back, or
// must not let grow without end, takes a bounded one.
//
// Sending ends may be copied and used from any threads; the receiving end is
// used by one thread at a time. Dropping the last sending end closes the
// channel behind what it holds; dropping the receiving end discards what it
// holds and makes later sends `closed` (`close_and_take` hands it over
// instead, so its owner can answer for each value).
//
// A sender wakes the receiver only when the receiver sleeps: one that is
// awake finds the value on its own. A receiver that finds nothing looks again
// a few times, yielding in between, before it sleeps, so a steady stream
// (a program printing) costs its sender few wake-ups.
//
// A bounded channel remembers that it refused a value for want of room:
// `recv_or_refusal` reports it once the values taken before it are out, so
// a receiver whose producer keeps what it could not send (the output ring)
// learns, without a race, that it has to fetch the rest itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kiv::channel {

enum class Offer { accepted, full, closed };

// How often `recv` looks again at an empty channel, yielding in between,
// before it sleeps.
inline constexpr int RECV_POLLS_BEFORE_SLEEP = 64;

namespace detail {
template <class T>
struct State {
  explicit State(std::size_t capacity) : capacity(capacity) {}
  std::mutex lock;  // guards everything below
  std::condition_variable ready;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_gone = false;
  bool receiver_waiting = false;  // the receiver sleeps on `ready`
  bool refused = false;           // a send found no room since `recv_or_refusal` last said so
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard guard(state_->lock);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value for the receiver (see the top).
  Offer try_send(T value) const {
    std::unique_lock guard(state_->lock);
    if (state_->receiver_gone) return Offer::closed;
    if (state_->items.size() >= state_->capacity) {
      // The receiver is awake (it sleeps only on an empty queue) and sees
      // the mark once it has taken what is queued.
      state_->refused = true;
      return Offer::full;
    }
    state_->items.push_back(std::move(value));
    // Waking a sleeping receiver is a system call; one that is awake finds
    // the value on its own.
    const bool wake = state_->receiver_waiting;
    guard.unlock();
    if (wake) state_->ready.notify_one();
    return Offer::accepted;
  }

  // The receiving end is gone: every later send is `closed`.
  bool closed() const {
    std::lock_guard guard(state_->lock);
    return state_->receiver_gone;
  }

  // `try_send`: true when the value was taken.
  [[nodiscard]] bool send(T value) const { return try_send(std::move(value)) == Offer::accepted; }

 private:
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard guard(state_->lock);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value when one is queued, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard guard(state_->lock);
    return take();
  }

  // The next value; nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock guard(state_->lock);
    for (int look = 0; look < RECV_POLLS_BEFORE_SLEEP && state_->items.empty() && state_->senders != 0;
         ++look) {
      guard.unlock();
      std::this_thread::yield();
      guard.lock();
    }
    sleep_while_empty([&](auto until) { state_->ready.wait(guard, until); });
    return take();
  }

  // What `recv_or_refusal` found: a value, or, with no value, whether a send
  // was refused (else every sender is gone and nothing is queued).
  struct Next {
    std::optional<T> value;
    bool refused = false;
  };

  // As `recv`, and also returns without a value, once, when the queue is
  // empty and a send was refused for want of room since the last time it
  // did so; a refusal comes before the report that the senders are gone.
  Next recv_or_refusal() {
    std::unique_lock guard(state_->lock);
    const auto idle = [&] { return state_->items.empty() && !state_->refused && state_->senders != 0; };
    for (int look = 0; look < RECV_POLLS_BEFORE_SLEEP && idle(); ++look) {
      guard.unlock();
      std::this_thread::yield();
      guard.lock();
    }
    if (idle()) {
      state_->receiver_waiting = true;
      state_->ready.wait(guard, [&] { return !idle(); });
      state_->receiver_waiting = false;
    }
    if (auto value = take()) return {std::move(value), false};
    return {std::nullopt, std::exchange(state_->refused, false)};
  }

  // As `recv`, waiting at most `limit`; nothing when no value came in time.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock guard(state_->lock);
    sleep_while_empty([&](auto until) { state_->ready.wait_for(guard, limit, until); });
    return take();
  }

  // True once every sending end is gone and every value has been taken:
  // nothing will ever come (tells a `recv_for` that came back empty from a
  // time-out).
  bool disconnected() const {
    std::lock_guard guard(state_->lock);
    return state_->items.empty() && state_->senders == 0;
  }

  // Every sending end is gone (values may still be queued).
  bool senders_gone() const {
    std::lock_guard guard(state_->lock);
    return state_->senders == 0;
  }

  // How many values are queued.
  std::size_t size() const {
    std::lock_guard guard(state_->lock);
    return state_->items.size();
  }

  // Closes the receiving end (later sends are `closed`) and hands over what
  // was still queued.
  std::deque<T> close_and_take() {
    std::deque<T> left;
    if (!state_) return left;
    {
      std::lock_guard guard(state_->lock);
      state_->receiver_gone = true;
      left.swap(state_->items);
    }
    state_.reset();
    return left;
  }

 private:
  // With the lock held: while the queue is empty and a sender remains,
  // sleeps through `sleep` (handed the wake condition), marked as sleeping
  // so that senders wake it.
  template <class Sleep>
  void sleep_while_empty(Sleep sleep) {
    auto until = [&] { return !state_->items.empty() || state_->senders == 0; };
    if (until()) return;
    state_->receiver_waiting = true;
    sleep(until);
    state_->receiver_waiting = false;
  }

  std::optional<T> take() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    return out;
  }

  // What is still queued goes with the receiver; later sends fail.
  void release() { (void)close_and_take(); }

  std::shared_ptr<detail::State<T>> state_;
};

// A new unbounded channel's two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::State<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(state), Receiver<T>(state)};
}

// A new channel of at most `capacity` queued values.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kiv::channel
