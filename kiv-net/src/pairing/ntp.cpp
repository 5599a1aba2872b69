/*
 * Works out how far the system clock is from network time and hands out a corrected Unix time. One
 * background thread runs the query rounds; blocking callers and coroutines ask for a round under
 * the mutex, join one already under way, and receive its offset. A finished offset is reused while
 * it is fresh by the monotonic clock. When querying is switched off or no server answers, the
 * offset is 0 and the system time stands as it is.
 */
#include "kiv/net/pairing/ntp.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <limits>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/thread.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/platform/udp_request.hpp"

namespace kiv::net::pairing {

// One task waiting for a round: the clock's thread puts the offset into the
// channel, which keeps it when the task has not started waiting yet.
struct NtpClock::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, std::int64_t)> channel;
};

std::uint64_t system_unix_secs() { return platform::now_ms() / 1000; }

// Takes the whole seconds from bytes 40 to 43, big-endian; the fraction after them is not read, so
// 44 bytes are enough. A field of NTP_EPOCH_OFFSET + 100 gives 100. A smaller field than the
// offset is refused, as the unsigned subtraction would wrap.
std::optional<std::uint64_t> sntp_transmit_secs(std::span<const std::uint8_t> reply) {
  if (reply.size() < 44) return std::nullopt;
  std::uint64_t secs = std::uint64_t{reply[40]} << 24 | std::uint64_t{reply[41]} << 16 |
                       std::uint64_t{reply[42]} << 8 | std::uint64_t{reply[43]};
  if (secs < NTP_EPOCH_OFFSET) return std::nullopt;
  return secs - NTP_EPOCH_OFFSET;
}

std::optional<platform::SocketAddress> system_resolve(std::string_view host_port) {
  auto addrs = platform::resolve_ipv4(host_port);
  if (!addrs) return std::nullopt;
  return addrs->front();
}

std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout,
                                        const NtpResolver& resolve) {
  auto address = resolve(server);
  if (!address) return std::nullopt;
  // Leap indicator 0, version 4, mode 3 (client); the rest zero.
  std::array<std::uint8_t, 48> request{};
  request[0] = 0x23;
  std::array<std::uint8_t, 48> reply{};
  auto n = platform::udp_request(*address, request, reply, timeout);
  if (!n) return std::nullopt;
  // Only the bytes that arrived are passed on, so a short reply fails the length check instead of
  // being read as zeros.
  return sntp_transmit_secs(std::span<const std::uint8_t>(reply.data(), *n));
}

// ---- NtpClock ---------------------------------------------------------------------------

NtpClock::NtpClock(NtpClockOptions options) : options_(std::move(options)) {
  // Started in the body, when the other members are built, since run() uses them at once.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

NtpClock::~NtpClock() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// Read at the start of a round, so a cached offset stays in use until it expires.
void NtpClock::set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

// Called by run() without the mutex. A valid environment value replaces the default list with that
// one server; otherwise the defaults are tried in order, and the first answer decides.
std::optional<std::int64_t> NtpClock::servers_offset() const {
  if (!enabled_.load(std::memory_order_relaxed)) return std::nullopt;
  auto env = platform::get_env(NTP_SERVER_ENV);
  if (env && *env == "off") return std::nullopt;
  std::vector<std::string> servers;
  if (env && text::is_valid_utf8(*env))
    servers.push_back(*env);
  else
    servers = options_.default_servers;
  for (const auto& server : servers) {
    auto secs = sntp_query(server, NTP_QUERY_TIMEOUT, options_.resolve);
    if (!secs) continue;
    // The system time is read after the answer came.
    return static_cast<std::int64_t>(*secs) - static_cast<std::int64_t>(system_unix_secs());
  }
  return std::nullopt;
}

// The caller holds mu_. A round under way makes the cache count as stale, so callers wait for its
// result.
bool NtpClock::fresh_locked() const {
  if (requested_ != completed_ || !computed_at_) return false;
  return options_.monotonic_now() - *computed_at_ < std::chrono::seconds(NTP_CACHE_SECS);
}

void NtpClock::request_round_locked() {
  if (requested_ != completed_) return;  // one round at a time; callers share it
  // The age runs from the request, so the time spent querying counts against the cache's life.
  computed_at_ = options_.monotonic_now();
  ++requested_;
  changed_.notify_all();
}

void NtpClock::run(std::stop_token stop) {
  platform::set_current_thread_name("kiv-ntp");
  std::unique_lock lock(mu_);
  // The wait gives false only when a stop was requested and no round is pending; a round asked for
  // earlier is still run.
  while (changed_.wait(lock, stop, [&] { return requested_ != completed_; })) {
    std::uint64_t round = requested_;
    // Queries can last for several timeouts. Without the lock held, other callers can join this
    // round meanwhile.
    lock.unlock();
    std::int64_t offset = servers_offset().value_or(0);
    if (offset != 0)
      log::linef("NTP_TOTP_OFFSET", "ceremony clock corrected by {}s (system clock skewed; OS clock untouched)",
                 offset);
    lock.lock();
    offset_ = offset;
    completed_ = round;
    // Taken under the same lock that publishes the result: a task queued during the query gets
    // this offset, and a later one lands in the emptied list for the next round.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    lock.unlock();
    changed_.notify_all();
    for (auto& w : waiters) w->channel.try_send(asio::error_code{}, offset);
    lock.lock();
  }
  // Stopping: nobody is left waiting for a round that will not run.
  completed_ = requested_;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  std::int64_t offset = offset_;
  lock.unlock();
  changed_.notify_all();
  for (auto& w : waiters) w->channel.try_send(asio::error_code{}, offset);
}

std::int64_t NtpClock::offset() {
  std::unique_lock lock(mu_);
  if (fresh_locked()) return offset_;
  request_round_locked();
  std::uint64_t round = requested_;
  // Tested with >= because a later round may have completed before this thread wakes.
  changed_.wait(lock, [&] { return completed_ >= round; });
  return offset_;
}

asio::awaitable<std::int64_t> NtpClock::async_offset() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (fresh_locked()) co_return offset_;
    request_round_locked();
    waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
  }
  asio::error_code ec;
  std::int64_t offset = co_await waiter->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // A wait that ends without a result, such as a cancelled one, falls back to the last stored
  // offset.
  if (ec) {
    std::lock_guard lock(mu_);
    co_return offset_;
  }
  co_return offset;
}

namespace {

std::uint64_t add_clamped(std::uint64_t secs, std::int64_t offset) {
  if (offset < 0) {
    // Negating the lowest int64 would overflow, so 1 is added before and again after. For -5 this
    // gives 4 + 1 = 5, and secs of 3 then clamps to 0.
    auto back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    return back > secs ? 0 : secs - back;
  }
  auto ahead = static_cast<std::uint64_t>(offset);
  return ahead > std::numeric_limits<std::uint64_t>::max() - secs ? std::numeric_limits<std::uint64_t>::max()
                                                                   : secs + ahead;
}

}  // namespace

std::uint64_t NtpClock::corrected_now() {
  // Read before the offset is asked for, so the result refers to the moment of the call even if a
  // round must be waited for.
  std::uint64_t secs = system_unix_secs();
  return add_clamped(secs, offset());
}

asio::awaitable<std::uint64_t> NtpClock::async_corrected_now() {
  std::uint64_t secs = system_unix_secs();
  co_return add_clamped(secs, co_await async_offset());
}

std::uint64_t NtpClock::rounds() const {
  std::lock_guard lock(mu_);
  return completed_;
}

// ---- the process-wide clock -------------------------------------------------------------

NtpClock& ntp_clock() {
  // Never destroyed: leaving the process does not wait for a query in flight.
  static NtpClock* clock = new NtpClock();
  return *clock;
}

void set_ntp_enabled(bool on) { ntp_clock().set_enabled(on); }
std::int64_t ntp_offset() { return ntp_clock().offset(); }
std::uint64_t corrected_now() { return ntp_clock().corrected_now(); }
asio::awaitable<std::uint64_t> async_corrected_now() { return ntp_clock().async_corrected_now(); }

}  // namespace kiv::net::pairing
