// A running io_context with two worker threads (as the network host has),
// endpoints bound on loopback, and a way to run a coroutine to its end. Each
// test has a private runtime folder of its own, so the machine-local
// endpoint directory holds only the test's endpoints.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine.hpp"
#include "kiv/base/crypto.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/net/endpoint_asio.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::net::testing {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

inline SecretKey secret_of(std::uint8_t seed) {
  SecretKey s{};
  s.fill(seed);
  return s;
}

// GCC 12 cannot take braced byte lists inside co_await expressions.
inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes pattern(std::size_t n, std::uint32_t salt = 0) {
  Bytes b(n);
  std::uint32_t x = 2463534242u ^ salt;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

class NetTest : public ::testing::Test {
 protected:
  NetTest() : work_(ctx_.get_executor()) {
    // Set before any thread runs: the environment is not safe to change
    // while other threads read it.
    env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] {
        ctx_.run();
        ++finished_;
      });
  }

  ~NetTest() override {
    // Every endpoint of the test has been dropped by now; its close runs on
    // the workers, which then run out of work. A stuck piece of work would
    // show as a slow teardown, not as a hang.
    work_.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (finished_ < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(finished_.load(), 2) << "io_context still had work after the test";
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  Endpoint bind(std::uint8_t seed, std::vector<std::string> alpns = {std::string(kMeshAlpn)},
                TransportTimings timings = {}, detail::TestHooks hooks = {}) {
    BindOptions o;
    o.secret = secret_of(seed);
    o.alpns = std::move(alpns);
    o.relay = MeshRelay{MeshRelayKind::Disabled, {}};
    o.skip_local_discovery = true;
    o.bind = MeshBind::loopback();
    o.timings = timings;
    auto e = detail::bind_endpoint_with(ctx_, std::move(o), hooks);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
    return e ? *e : Endpoint{};
  }

  template <class T>
  T run(awaitable<T> a, std::chrono::milliseconds limit = 10s) {
    // A strand: coroutines raced with `||` and `&&` must not run at once on
    // the two threads (Asio's cancellation signals are not thread-safe).
    auto fut = asio::co_spawn(asio::make_strand(ctx_), std::move(a), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return fut.get();
  }

  // Waits until `pred` holds, polling; false after `limit`.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  kiv::testing::TempDir runtime_{"kiv-net-run"};
  kiv::testing::ScopedEnv env_;
  asio::io_context ctx_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<int> finished_{0};
  std::vector<std::thread> threads_;
};

// `text` with every run of blanks (spaces, tabs) as one space: dig lines
// up its columns with either.
inline std::string squeeze_blanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\t';
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// A process that has ended and been reaped, with the start time it had: what
// a record of a dead process names.
struct DeadProcess {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
};
inline std::optional<DeadProcess> dead_process() {
  auto child = platform::Child::spawn(
      {.program = kiv::testing::helper_program().string(), .args = {"sleep", "30000"}});
  if (!child) return std::nullopt;
  DeadProcess d{child->pid(), 0};
  for (int i = 0; i < 1000 && d.start == 0; ++i) {
    d.start = platform::process_start_time(d.pid).value_or(0);
    if (d.start == 0) std::this_thread::sleep_for(5ms);
  }
  child->kill_tree();
  child = std::unexpected(platform::ProcessError{});  // reaped
  if (d.start == 0 || platform::pid_alive(d.pid)) return std::nullopt;
  return d;
}

// A dialled connection and the peer's accepted one.
struct Pair {
  Connection dialled;
  Connection accepted;
};

inline awaitable<Pair> connect_pair(Endpoint a, Endpoint b, std::string alpn = std::string(kMeshAlpn)) {
  using namespace asio::experimental::awaitable_operators;
  auto accept_one = [](Endpoint b) -> awaitable<Result<Connection>> {
    auto in = co_await async_accept_incoming(b, use_awaitable);
    if (!in) co_return std::unexpected(NetError{NetError::Kind::EndpointClosed, 0, {}});
    co_return co_await async_accept(b, *in, use_awaitable);
  };
  auto [d, acc] = co_await (async_dial(a, b.addr(), alpn, use_awaitable) && accept_one(b));
  Pair p;
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
  EXPECT_TRUE(acc.has_value()) << (acc ? "" : acc.error().message());
  if (d) p.dialled = *d;
  if (acc) p.accepted = *acc;
  co_return p;
}

}  // namespace kiv::net::testing
