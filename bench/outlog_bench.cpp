// The session output path.
//
// BM_Append: what the drain pays per chunk of program output (the PTY
// reader's thread): the log's lock, the frame serialised once, the ring, one
// non-blocking offer per sink and the diagnostic line handed to the
// background log. Viewers are drained by threads of their own that wait on
// their queues, as their writers do; the ring is full, as in a session that
// has run a while. Args: viewers, chunk bytes.
//
// BM_BrokerToOneClient: bytes per second one client receives through the
// real broker socket (output hook, controller queue, writer thread, frame
// on the wire, the client's `read_event` and base64 decode), next to a bare
// local socket stream of the same chunk bytes, measured in the steady state
// of a session whose ring is full. Counters: broker_MBps, bare_MBps and
// ratio (broker over bare); arg: chunk bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kiv/base/log.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/broker/outlog.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/local_socket.hpp"
#include "scratch.hpp"

namespace {

using namespace kiv;
using namespace kiv::broker;
using Clock = std::chrono::steady_clock;

std::string chunk_of(std::size_t size) {
  std::mt19937 rng(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The diagnostic lines go to the background writer and are dropped there.
void quiet_background_log() {
  static const bool once = [] {
    kiv::log::set_sink([](std::string_view) {});
    kiv::log::start_background();
    return true;
  }();
  (void)once;
}

void BM_Append(benchmark::State& state) {
  quiet_background_log();
  const auto viewers = static_cast<std::size_t>(state.range(0));
  const std::string chunk = chunk_of(static_cast<std::size_t>(state.range(1)));
  auto log = std::make_unique<SessionLog>(1, "", 24, 80);
  // Steady state: a full ring, whose oldest frame goes as each new one comes.
  for (std::size_t i = 0; i < RING_CAP; ++i) broker_on_pty_output(*log, chunk);

  // Each viewer's queue is drained by a thread that waits on it, as a
  // sink's writer does.
  std::vector<channel::Receiver<Frame>> queues;
  {
    auto access = log->lock();
    for (std::size_t i = 0; i < viewers; ++i) {
      auto [sender, receiver] = channel::bounded<Frame>(VIEWER_QUEUE_DEPTH);
      access->add_viewer(ViewerSink{std::move(sender), nullptr, std::make_shared<std::atomic<bool>>(false)});
      queues.push_back(std::move(receiver));
    }
  }
  std::vector<std::thread> drains;
  for (auto& queue : queues) {
    drains.emplace_back([&queue] {
      while (queue.recv()) {
      }
    });
  }
  const auto all_drained = [&] {
    for (auto& queue : queues) {
      if (queue.size() > 0) return false;
    }
    return true;
  };

  std::size_t n = 0;
  for (auto _ : state) {
    broker_on_pty_output(*log, chunk);
    // No viewer may fall a queue behind (it would be evicted): let the
    // drains catch up now and then, off the clock.
    if (++n % 64 == 0 && viewers > 0) {
      state.PauseTiming();
      while (!all_drained()) std::this_thread::yield();
      state.ResumeTiming();
    }
  }
  const bool all_kept = log->lock()->viewer_count() == viewers;
  log.reset();  // closes the queues: the drains end
  for (auto& drain : drains) drain.join();
  if (!all_kept) state.SkipWithError("a viewer was evicted");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_Append)->ArgsProduct({{0, 1, 8, 32}, {1, 512, 8192}});

void BM_BrokerToOneClient(benchmark::State& state) {
  quiet_background_log();
  const std::string chunk = chunk_of(static_cast<std::size_t>(state.range(0)));
  constexpr std::uint64_t kChunksPerRound = 256;
  constexpr std::uint64_t kWindow = 256;  // chunks in flight, well inside the controller's queue

  static const kiv::bench::ScratchDir scratch("kiv-outlog-bench");
  kiv::platform::set_env("XDG_RUNTIME_DIR", scratch.path().string());
  const std::string name = "kiv-daemon-broker-00000000000000be.sock";
  BrokerSettings settings{scratch.path() / "daemon-effects.log", ipc::DEFAULT_SEND_TIMEOUT, {}};
  auto bound = Broker::bind_without_net(name, settings);
  if (!bound) {
    state.SkipWithError("bind failed");
    return;
  }
  auto broker = *bound;
  std::thread accept_loop([&] { (void)broker->serve(); });

  const auto id = broker->state().sessions().take_id();
  const auto session = std::make_shared<const Session>(
      Session{id, "", broker->state().make_session_log(id, "", 24, 80), nullptr, nullptr, nullptr});
  broker->state().sessions().insert(session);

  // The client: subscribes for live output, then reads and decodes chunks.
  auto client = ipc::open_client(name);
  if (!client || !ipc::write_frame(*client, ipc::envelope_of(ipc::SubscribeReq{id, ipc::FROM_LIVE,
                                                                                 ipc::AttachIntent::Control, {}}))) {
    state.SkipWithError("client failed");
    return;
  }
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> broken{false};
  std::thread reader([&] {
    std::uint64_t want = 0;
    for (;;) {
      auto event = ipc::read_event(*client);
      if (!event) return;
      const auto* output = std::get_if<ipc::OutputChunk>(&*event);
      if (!output) continue;
      if (output->event.seq != want || output->bytes.size() != chunk.size()) broken.store(true);
      benchmark::DoNotOptimize(output->bytes);
      received.store(++want);
      received.notify_one();
    }
  });
  while (!session->log->lock()->has_controller()) std::this_thread::yield();

  std::uint64_t appended = 0;
  const auto send_round = [&](std::uint64_t chunks) {
    for (std::uint64_t i = 0; i < chunks; ++i) {
      for (auto seen = received.load(); appended - seen >= kWindow; seen = received.load()) received.wait(seen);
      broker_on_pty_output(*session->log, chunk);
      ++appended;
    }
    for (auto seen = received.load(); seen < appended; seen = received.load()) received.wait(seen);
  };
  // Steady state: a full ring, whose oldest frame goes as each new one comes.
  send_round(RING_CAP);

  // The bare stream: the same chunk bytes over a local socket of their own.
  auto bare_listener = kiv::platform::LocalListener::bind("kiv-bench-bare-outlog.sock");
  if (!bare_listener) {
    state.SkipWithError("bare bind failed");
    return;
  }
  std::atomic<std::uint64_t> bare_received{0};
  std::thread bare_reader([&] {
    auto connection = bare_listener->accept();
    if (!connection) return;
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
      auto n = connection->read(buffer);
      if (!n || *n == 0) return;
      total += *n;
      bare_received.store(total);
      bare_received.notify_one();
    }
  });
  auto bare = kiv::platform::LocalStream::connect("kiv-bench-bare-outlog.sock");
  if (!bare) {
    state.SkipWithError("bare connect failed");
    return;
  }

  std::uint64_t bare_sent = 0;
  double broker_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    send_round(kChunksPerRound);
    const auto t1 = Clock::now();
    for (std::uint64_t i = 0; i < kChunksPerRound; ++i) {
      if (!kiv::platform::write_all(*bare, chunk)) state.SkipWithError("bare write failed");
    }
    bare_sent += kChunksPerRound * chunk.size();
    for (auto seen = bare_received.load(); seen < bare_sent; seen = bare_received.load()) bare_received.wait(seen);
    const auto t2 = Clock::now();
    broker_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (broken.load()) state.SkipWithError("the client saw a gap or a wrong chunk");
  const double bytes = static_cast<double>(state.iterations() * kChunksPerRound * chunk.size());
  state.counters["broker_MBps"] = broker_s > 0 ? bytes / broker_s / 1e6 : 0;
  state.counters["bare_MBps"] = bare_s > 0 ? bytes / bare_s / 1e6 : 0;
  state.counters["ratio"] = broker_s > 0 && bare_s > 0 ? bare_s / broker_s : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));

  broker->stop();  // ends the client's stream
  accept_loop.join();
  reader.join();
  bare = std::unexpected(kiv::platform::IoError{});
  bare_reader.join();
}
BENCHMARK(BM_BrokerToOneClient)->Arg(8192)->Arg(65536)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
