// The pairing clock: the system clock in whole Unix seconds plus an offset
// learned from an SNTP server, so that two machines whose clocks disagree
// still agree on the 30-second step of the pairing code. The operating
// system's clock is never changed.
//
// The offset is cached for 900 s. A due recompute runs on one thread of its
// own ("kiv-ntp"), never on the caller's: plain threads block until the one
// query in flight ends, tasks of the network runtime await it through
// `async_corrected_now` without holding a worker. No lock is held across the
// query. Servers: `KIV_NTP_SERVER` ("host:port"; "off" disables the
// correction), else two public defaults; each is given 1,500 ms to send and
// 1,500 ms to answer, and a server that is silent, unreachable or answers
// badly is skipped. When none answers the offset is 0 until the next
// recompute; failures are never reported.
//
// `NtpClock` is one cache with its own thread; the free functions use the
// process-wide one. Tests build their own with an injected resolver, server
// list and monotonic clock.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv/platform/socket_address.hpp"

namespace kiv::net::pairing {

inline constexpr std::uint64_t NTP_CACHE_SECS = 900;
inline constexpr std::chrono::milliseconds NTP_QUERY_TIMEOUT{1500};
inline constexpr std::uint64_t NTP_EPOCH_OFFSET = 2'208'988'800;
inline constexpr std::string_view NTP_SERVER_ENV = "KIV_NTP_SERVER";
inline constexpr std::string_view NTP_DEFAULT_SERVER_1 = "0.pool.ntp.org:123";
inline constexpr std::string_view NTP_DEFAULT_SERVER_2 = "1.pool.ntp.org:123";

// The system clock as whole Unix seconds; 0 for a clock before 1970.
std::uint64_t system_unix_secs();

// The Unix seconds of an SNTP reply's transmit time (bytes 40..43), or
// nothing for a reply shorter than 44 bytes or a time before 1970.
std::optional<std::uint64_t> sntp_transmit_secs(std::span<const std::uint8_t> reply);

// The first address the resolver gives for "host:port", or nothing.
using NtpResolver = std::function<std::optional<platform::SocketAddress>(std::string_view)>;
// The system resolver's first IPv4 address.
std::optional<platform::SocketAddress> system_resolve(std::string_view host_port);

// One SNTP client request to `server` ("host:port"): the server's Unix
// seconds, or nothing for any failure.
std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout,
                                        const NtpResolver& resolve = system_resolve);

struct NtpClockOptions {
  NtpResolver resolve = system_resolve;
  std::vector<std::string> default_servers{std::string(NTP_DEFAULT_SERVER_1), std::string(NTP_DEFAULT_SERVER_2)};
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
};

class NtpClock {
 public:
  explicit NtpClock(NtpClockOptions options = {});
  // Stops the thread; waits for a query in flight (at most 1,500 ms per
  // server), and wakes every waiter with the cached offset.
  ~NtpClock();
  NtpClock(const NtpClock&) = delete;
  NtpClock& operator=(const NtpClock&) = delete;

  // The correction switch, read when the offset is recomputed.
  void set_enabled(bool on);

  // The first answering server's seconds minus the system time read after
  // the answer, or nothing (switch off, "off", no server answered). Blocks
  // for the queries: the clock's thread calls it.
  std::optional<std::int64_t> servers_offset() const;

  // The cached offset, recomputed first when due (on the clock's thread;
  // this thread waits for it).
  std::int64_t offset();
  // The same for a task: it waits without holding its executor's thread.
  asio::awaitable<std::int64_t> async_offset();

  // The system seconds (read first) plus the offset, never below 0.
  std::uint64_t corrected_now();
  asio::awaitable<std::uint64_t> async_corrected_now();

  // How many recomputes have run (each one round of queries).
  std::uint64_t rounds() const;

 private:
  struct Waiter;
  // Under mu_: whether the cache holds a fresh offset and no round is running.
  bool fresh_locked() const;
  // Under mu_: asks the thread for a round unless one is running.
  void request_round_locked();
  void run(std::stop_token stop);

  NtpClockOptions options_;
  std::atomic<bool> enabled_{true};

  // Guards the cache and the round bookkeeping only: never held across a query.
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::int64_t offset_ = 0;
  std::optional<std::chrono::steady_clock::time_point> computed_at_;
  std::uint64_t requested_ = 0;  // rounds asked for
  std::uint64_t completed_ = 0;  // rounds finished
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::jthread thread_;  // last: started after, and stopped before, the rest goes
};

// The process-wide clock.
NtpClock& ntp_clock();
void set_ntp_enabled(bool on);
std::int64_t ntp_offset();
std::uint64_t corrected_now();
asio::awaitable<std::uint64_t> async_corrected_now();

}  // namespace kiv::net::pairing
