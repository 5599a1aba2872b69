// A bounded queue between one sending and one receiving side: how the drain
// hands frames to a sink's writer thread without ever waiting for it.
//
// `try_send` never blocks: it answers `accepted`, `full` (the item is
// dropped) or `closed` (the receiving side is gone; the item is dropped).
// `recv` blocks until an item is there, or answers nothing once the sending
// side is gone and every item sent before has been taken. Dropping the
// `QueueSender` closes the queue behind what it holds; dropping the
// `QueueReceiver` discards what it holds and makes later sends `closed`.
// `try_send` may be called from any number of threads at once (producers of
// a session's input share one sender); the receiving side is used by one
// thread at a time.
// A receiver with nothing to take stays awake for a few yields before it
// sleeps, so a steady stream of items costs the sender no wake-ups.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kiv::daemon::broker {

enum class Offer { accepted, full, closed };

// How often a receiver with an empty queue looks again, yielding in between,
// before it goes to sleep.
inline constexpr int QUEUE_POLLS_BEFORE_SLEEP = 64;

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t capacity) : capacity(capacity) {}
  std::mutex lock;  // guards everything below
  std::condition_variable ready;
  std::deque<T> items;
  const std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool receiver_waiting = false;  // the receiver sleeps on `ready`
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() { close(); }

  Offer try_send(T item) {
    std::unique_lock guard(state_->lock);
    if (state_->receiver_gone) return Offer::closed;
    if (state_->items.size() >= state_->capacity) return Offer::full;
    state_->items.push_back(std::move(item));
    // Waking a sleeping receiver is a system call; one that is awake finds
    // the item on its own.
    const bool wake = state_->receiver_waiting;
    guard.unlock();
    if (wake) state_->ready.notify_one();
    return Offer::accepted;
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->lock);
      state_->sender_gone = true;
    }
    state_->ready.notify_one();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The next item; nothing once the sender is gone and the queue is empty.
  // While items keep coming (a program printing), the next one is usually
  // there within a few looks, so the receiver stays awake a moment before it
  // sleeps and the sender seldom pays for waking it.
  std::optional<T> recv() {
    std::unique_lock guard(state_->lock);
    for (int look = 0; state_->items.empty() && !state_->sender_gone && look < QUEUE_POLLS_BEFORE_SLEEP; ++look) {
      guard.unlock();
      std::this_thread::yield();
      guard.lock();
    }
    state_->receiver_waiting = true;
    state_->ready.wait(guard, [&] { return !state_->items.empty() || state_->sender_gone; });
    state_->receiver_waiting = false;
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // The next item if one is queued now (never waits).
  std::optional<T> try_recv() {
    std::lock_guard guard(state_->lock);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // Closes the receiving side (later sends are `closed`) and hands over
  // what was still queued, so its owner can answer for each item.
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

  std::size_t size() const {
    std::lock_guard guard(state_->lock);
    return state_->items.size();
  }
  // The sender is gone (items may still be queued).
  bool sender_gone() const {
    std::lock_guard guard(state_->lock);
    return state_->sender_gone;
  }

 private:
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard guard(state_->lock);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A new queue of at most `capacity` items.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace kiv::daemon::broker
