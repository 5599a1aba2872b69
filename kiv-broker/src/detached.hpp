// Threads of the broker that run detached: a sink writer may be stuck on a
// client for up to the send time-out and an input writer on a program that
// does not read, and joining either from the drain or a connection thread
// would pass that wait on. Whatever such a thread uses it owns or shares; a
// counter per kind tells tests and diagnostics how many still run.
#pragma once

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

namespace kiv::broker {

// Runs `body` on a detached thread counted in `running` until the body and
// its captures are gone. False (nothing runs, the body is dropped) when no
// thread can be started.
template <class Body>
bool start_detached(std::atomic<std::size_t>& running, Body body) {
  running.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([&running, body = std::move(body)]() mutable {
      {
        auto run = std::move(body);  // its captures go before the count does
        run();
      }
      running.fetch_sub(1, std::memory_order_relaxed);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    running.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
}

}  // namespace kiv::broker
