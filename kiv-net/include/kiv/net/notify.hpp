// A wake-up signal for one waiting task on an Asio runtime.
//
// `notify` wakes the task waiting in `wait`, or, when none waits, keeps one
// wake-up for the next `wait` (several notifications while nobody waits
// count as one). `close` ends the wait in progress and every later one with
// false. Any thread may notify or close; one task at a time waits. A wait
// is cancelled through the awaiting coroutine's cancellation slot (it then
// answers false).
//
// This header includes Asio.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>

namespace kiv::net {

class Notify {
 public:
  explicit Notify(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify() { (void)channel_.try_send(asio::error_code{}, true); }
  void close() {
    closed_.store(true, std::memory_order_release);
    channel_.close();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // True when woken; false when closed or cancelled.
  asio::awaitable<bool> wait();

 private:
  // One wake-up at most is kept. (A bare error-code signature trips an
  // ambiguity of this Asio version's channel traits.)
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
  std::atomic<bool> closed_{false};
};

}  // namespace kiv::net
