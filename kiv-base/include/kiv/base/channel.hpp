// An unbounded channel: any number of sending ends, one receiving end.
//
// `send` never blocks and never drops a value while the receiving end
// lives; it fails (and hands nothing on) once the receiving end has been
// dropped, which is how a producer learns that nobody listens any more.
// Values arrive in the order of the sends that took them. `recv` waits until
// a value is there, or answers nothing once every sending end is gone and
// every value sent before has been taken; `recv_for` waits at most a bound.
//
// The channel holds whatever its producers send: it is meant for producers
// whose own rate is bounded (a handful of changes, each made by a bounded
// piece of work), not for a stream that a slow receiver must hold back.
// Sending ends may be copied and used from any threads; the receiving end is
// used by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv::channel {

namespace detail {
template <class T>
struct State {
  std::mutex lock;  // guards everything below
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class Sender {
 public:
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

  // Queues the value for the receiver: false (the value is dropped) when the
  // receiving end is gone.
  [[nodiscard]] bool send(T value) const {
    {
      std::lock_guard guard(state_->lock);
      if (state_->receiver_gone) return false;
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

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
    state_->ready.wait(guard, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take();
  }

  // As `recv`, waiting at most `limit`; nothing when no value came in time.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock guard(state_->lock);
    state_->ready.wait_for(guard, limit,
                           [&] { return !state_->items.empty() || state_->senders == 0; });
    return take();
  }

  // True once every sending end is gone and every value has been taken:
  // nothing will ever come (tells a `recv_for` that came back empty from a
  // time-out).
  bool disconnected() const {
    std::lock_guard guard(state_->lock);
    return state_->items.empty() && state_->senders == 0;
  }

 private:
  std::optional<T> take() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    return out;
  }

  // What is still queued goes with the receiver; later sends fail.
  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard guard(state_->lock);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A new channel's two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kiv::channel
