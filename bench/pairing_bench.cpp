// The pairing primitives on their hot paths: the corrected clock on a warm
// cache, read from 1 and 8 threads at once (every pairing step and every
// meet-endpoint rebind reads it; a warm read is a lock and two clock reads),
// the decoder on a full `Seed` frame (a roster as large as one frame
// holds), whole SPAKE2 exchanges with key confirmation (both sides, as one
// machine would run them against itself), and `meet_find` against a holder
// on loopback (its 50th and 99th percentile in milliseconds).
#include <benchmark/benchmark.h>

#include <asio.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "kiv/net/endpoint_asio.hpp"
#include "kiv/net/pairing/ntp.hpp"
#include "kiv/net/pairing/rendezvous.hpp"
#include "kiv/net/pairing/spake.hpp"
#include "kiv/net/pairing/stream.hpp"
#include "kiv/net/pairing/wire.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/probes.hpp"

namespace {

using namespace kiv::net::pairing;

// Every thread runs this whole function, but only thread 0 fills the cache. The library holds all
// threads at the start of the loop until the last arrives, so no timed read finds the cache cold.
void BM_corrected_now_warm(benchmark::State& state) {
  if (state.thread_index() == 0) {
    // No server is asked: the cache is filled once with the zero offset.
    kiv::platform::set_env(NTP_SERVER_ENV, "off");
    (void)corrected_now();
  }
  // Each thread has its own sum, so the threads share nothing here but the clock's own state, and
  // using the sum keeps the reads from being dropped.
  std::uint64_t sum = 0;
  for (auto _ : state) sum += corrected_now();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_corrected_now_warm)->Threads(1)->Threads(8)->UseRealTime();

// Finds the largest roster by trial: it adds one member, encodes the whole frame again and stops
// at the first that goes over the limit. The repeated encoding is slow but runs before the timed
// loop.
kiv::crypto::Bytes full_seed_frame(std::size_t* members_out) {
  std::vector<kiv::store::RosterEntry> members;
  std::vector<kiv::store::Tombstone> tombstones;
  TotpSeed seed{};
  for (int i = 0;; ++i) {
    kiv::store::RosterEntry e;
    // The suffix runs from 10 to 99, so it is always two digits and the key always 64 characters;
    // i = 0 and i = 90 both end in "10".
    e.pubkey_hex = std::string(62, 'a') + std::to_string(10 + i % 90);
    e.label = "workstation-" + std::to_string(i);
    e.machine_id = std::string(32, 'f');
    e.address = kiv::json::Json::parse(R"({"node":")" + e.pubkey_hex +
                                       R"(","addrs":["192.168.1.20:50000","[fd00::20]:50000"],"relay":null})");
    e.last_seen = "2026-12-17T21:00:00Z";
    e.lease_epoch = static_cast<std::uint64_t>(i);
    members.push_back(e);
    // The limit works out at 65,336 bytes. The tombstones are still empty while the size is
    // measured, and the 200 bytes held back leave room for the two added after the loop.
    if (encode_seed_frame(seed, 3, members, tombstones).size() > 65536 - 200) {
      // Takes back the member that crossed the limit, so the roster is the last one that fitted.
      members.pop_back();
      break;
    }
  }
  for (int i = 0; i < 2; ++i) tombstones.push_back({std::string(64, 'b'), "", "2026-12-01T00:00:00Z"});
  *members_out = members.size();
  return encode_seed_frame(seed, 3, members, tombstones);
}

void BM_decode_full_seed_frame(benchmark::State& state) {
  std::size_t members = 0;
  auto body = full_seed_frame(&members);
  for (auto _ : state) {
    auto frame = decode_frame(body);
    if (!frame) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(frame);
  }
  // Throughput counts encoded bytes, not the size of the decoded members.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["members"] = static_cast<double>(members);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_decode_full_seed_frame);

// The same fill byte always gives the same key, so runs are repeatable, and different bytes give
// the two sides different identities.
kiv::proto::NodePublicKey key_of(std::uint8_t fill) {
  kiv::proto::NodeIdentity::Secret s{};
  s.fill(fill);
  return kiv::proto::NodeIdentity::from_secret(s).public_key();
}

// The steps must run in this order, since each needs the message before it: m1 goes to the
// responder, m2 and its tag come back, and the joiner's tag goes over last. One item is the work
// of both sides.
void BM_spake_exchange_both_sides(benchmark::State& state) {
  const TranscriptValues values{"home", 7, 59'000'000, key_of(1), key_of(2)};
  for (auto _ : state) {
    auto joiner = spake_start_initiator(values, "012345");
    auto responder = spake_start_responder(values, "012345", joiner->m1);
    // Finishing consumes the initiator's state, so each pass has to start a new exchange.
    auto done = spake_finish_initiator(std::move(*joiner), responder->m2, responder->responder_tag);
    // The order of the test matters: the joiner's tag may be read only once done is known to hold
    // a value.
    if (!done || !spake_verify_responder(responder->state, done->joiner_tag)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_spake_exchange_both_sides);

// ---- meet_find on loopback ------------------------------------------------------------

asio::awaitable<void> keep_until_closed(kiv::net::Endpoint e, kiv::net::Connection c) {
  (void)co_await kiv::net::async_closed(e, c, asio::use_awaitable);
}

// Each connection gets a coroutine of its own that holds it until it closes, so the loop can go
// straight back to accepting. A failed accept is passed over, and the loop ends when no incoming
// connection is returned.
asio::awaitable<void> accept_all(kiv::net::Endpoint e) {
  while (auto in = co_await kiv::net::async_accept_incoming(e, asio::use_awaitable)) {
    auto c = co_await kiv::net::async_accept(e, *in, asio::use_awaitable);
    if (c) asio::co_spawn(co_await asio::this_coro::executor, keep_until_closed(e, *c), asio::detached);
  }
}

// Relay and local discovery are off and the socket is bound to loopback, so the endpoints do not
// depend on an outside network. Different seeds give different identities.
kiv::net::BindOptions loopback(std::uint8_t seed, std::vector<std::string> alpns) {
  kiv::net::BindOptions o;
  o.secret.fill(seed);
  o.alpns = std::move(alpns);
  o.relay = kiv::net::MeshRelay{kiv::net::MeshRelayKind::Disabled, {}};
  o.skip_local_discovery = true;
  o.bind = kiv::net::MeshBind::loopback();
  return o;
}

void BM_meet_find_loopback(benchmark::State& state) {
  // A private runtime folder of our own: the machine-local directory there
  // holds only these endpoints.
  auto runtime = std::filesystem::temp_directory_path() /
                 ("kiv-bench-meet-" + std::to_string(kiv::platform::current_pid()));
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // Set before the first endpoint is bound, so that all of them start with the private folder.
  kiv::platform::set_env("XDG_RUNTIME_DIR", runtime.string());
  kiv::platform::set_env("KIV_LOCAL_DISCOVERY", "off");

  asio::io_context ctx;
  // Keeps run() from returning while nothing is queued. The benchmark thread blocks on futures and
  // never runs the context itself, so the workers must stay alive to complete them.
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { ctx.run(); });
  {
    auto main = kiv::net::bind_endpoint(ctx, loopback(1, {std::string(PAIR_ALPN)})).value();
    auto finder = kiv::net::bind_endpoint(ctx, loopback(2, {std::string(PAIR_ALPN)})).value();
    asio::co_spawn(ctx, accept_all(main), asio::detached);
    const std::uint64_t step = 59'000'000;
    // The holder and the finder must use the same name and step, or they would not meet.
    auto meet = meet_hold(ctx, "home", step, loopback(0, {})).value();
    auto served = asio::co_spawn(ctx, meet_serve(meet, main.addr(), {}), asio::use_future);

    std::vector<double> ms;
    for (auto _ : state) {
      auto started = std::chrono::steady_clock::now();
      auto c = asio::co_spawn(ctx, meet_find(finder, "home", step), asio::use_future).get();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      if (!c) {
        state.SkipWithError(c.error().to_string().c_str());
        break;
      }
      // Closing lets the accepting side's coroutine for this connection finish, so connections do
      // not pile up over the passes.
      c->close(0, "done");
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
      // With 200 sorted samples these are the entries at index 100 and 198.
      state.counters["p50_ms"] = ms[ms.size() / 2];
      state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    meet.close();
    main.close();
    finder.close();
    // Waits for meet_serve to end while the endpoints are still in scope; unlike get(), wait()
    // does not rethrow an exception from the coroutine.
    served.wait();
  }
  // Only without the guard can run() return once its work is done. The workers are joined before
  // the context is destroyed and before the folder goes.
  work.reset();
  for (auto& t : workers) t.join();
  std::error_code ec;
  std::filesystem::remove_all(runtime, ec);
}
// Real time is needed because the work happens on the worker threads while the calling thread
// sleeps, so its CPU time would show little.
BENCHMARK(BM_meet_find_loopback)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
