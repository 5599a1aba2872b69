// The scenarios, each written once against `Side`, `Run` and `Client`.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "broker_mux/mux.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/term/pty.hpp"

namespace kiv::bench::mux {
namespace {

constexpr double MiB = 1024.0 * 1024.0;
// A run that makes no progress for this long is over.
constexpr auto STALL_LIMIT = std::chrono::seconds(3);
// No run goes on for longer than this; a flow that reaches it is measured
// on what arrived by then (the multiplexer with many clients).
constexpr auto RUN_LIMIT = std::chrono::seconds(45);
constexpr std::uint64_t LATENCY_LINES = 3000;
constexpr std::uint64_t LINES_PER_SECOND = 1000;
constexpr int ROUND_TRIPS = 1000;
constexpr int WARM_UP_ROUND_TRIPS = 20;
constexpr std::uint64_t REPLAY_BYTES = 4 * 1024 * 1024;
// Enough scrollback for every line of the replay.
constexpr std::size_t REPLAY_SCROLLBACK = REPLAY_BYTES / LINE_BYTES + 1000;
// The slow client takes one piece every this long.
constexpr auto SLOW_PAUSE = std::chrono::milliseconds(10);
constexpr std::size_t FAST_CLIENTS = 7;

// Interrupts a run that outlives its limit, so no blocked read can hold the
// bench. Disarmed when it goes.
class Watchdog {
 public:
  Watchdog(Run& run, std::chrono::seconds limit)
      : thread_([&run, limit](std::stop_token stop) {
          std::mutex lock;
          std::condition_variable_any wake;
          std::unique_lock held(lock);
          // Returns at the limit or when the watchdog goes, whichever comes first.
          (void)wake.wait_for(held, stop, limit, [] { return false; });
          if (!stop.stop_requested()) run.interrupt();
        }) {}

 private:
  std::jthread thread_;
};

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// One client's share of a flow, written by its reader thread.
struct Share {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::int64_t> last_ns{0};
  std::atomic<bool> done{false};
};

struct FlowResult {
  std::vector<double> bytes;  // what each measured client received
  double seconds = 0;         // from the go to the last byte a measured client received
  double cpu_seconds = 0;     // the server's, from the go to the end
  std::size_t evictions = 0;  // of every client together

  // The bytes each client received, on average, per second of the run: a
  // client that was dropped early counts with what it got.
  double per_client_rate() const { return seconds > 0 ? mean(bytes) / MiB / seconds : 0; }
  double delivered_fraction(std::uint64_t payload) const {
    return mean(bytes) / static_cast<double>(payload);
  }
  double delivered_MiB() const { return mean(bytes) * static_cast<double>(bytes.size()) / MiB; }
};

// The payload written once and read by `clients` clients, each on a thread
// of its own; the client at `slow` (if any) pauses after every piece and is
// not measured. Over when every measured client has it all, when nothing
// moves for `STALL_LIMIT`, or at `RUN_LIMIT`.
std::expected<FlowResult, std::string> flow(Side& side, Bench& bench, std::size_t clients,
                                            std::optional<std::size_t> slow,
                                            Writer writer = Writer::blocks) {
  auto pipe = bench.pipe();
  if (!pipe) return std::unexpected(pipe.error());
  auto run = side.start(SessionSpec{.argv = {bench.self.string(), std::string(role_of(writer)),
                                             pipe->path().string(), std::to_string(bench.payload)},
                                    .clients = clients});
  if (!run) return std::unexpected(run.error());

  std::vector<Share> shares(clients);
  std::atomic<std::uint64_t> progress{0};
  std::vector<std::jthread> readers;
  for (std::size_t i = 0; i < clients; ++i) {
    readers.emplace_back([&, i] {
      Client& client = (*run)->client(i);
      Share& share = shares[i];
      const bool paced = slow == i;
      while (true) {
        const Piece piece = client.next(false);
        if (piece.bytes > 0) {
          share.last_ns.store(steady_ns(), std::memory_order_relaxed);
          share.bytes.fetch_add(piece.bytes, std::memory_order_relaxed);
          progress.fetch_add(1, std::memory_order_relaxed);
        }
        if (piece.ended || share.bytes.load(std::memory_order_relaxed) >= bench.payload) break;
        if (paced) std::this_thread::sleep_for(SLOW_PAUSE);
      }
      share.done.store(true, std::memory_order_release);
    });
  }

  const auto cpu_before = cpu_seconds(side.server_pid());
  const auto own_before = cpu_seconds(platform::current_pid());
  const std::int64_t go_ns = steady_ns();
  if (auto sent = pipe->go(SETUP_LIMIT); !sent) {
    (*run)->interrupt();
    return std::unexpected(sent.error());
  }
  const auto started = Clock::now();
  auto moved = started;
  std::uint64_t seen = 0;
  while (true) {
    bool all_done = true;
    for (std::size_t i = 0; i < clients; ++i) {
      if (slow != i && !shares[i].done.load(std::memory_order_acquire)) all_done = false;
    }
    const auto now = Clock::now();
    if (const auto p = progress.load(std::memory_order_relaxed); p != seen) {
      seen = p;
      moved = now;
    }
    if (all_done || now - moved > STALL_LIMIT || now - started > RUN_LIMIT) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto cpu_after = cpu_seconds(side.server_pid());
  const auto own_after = cpu_seconds(platform::current_pid());
  (*run)->interrupt();
  readers.clear();
  std::size_t evictions = 0;
  for (std::size_t i = 0; i < clients; ++i) evictions += (*run)->client(i).evictions();
  pipe->release();
  run->reset();

  FlowResult result;
  result.evictions = evictions;
  if (cpu_before && cpu_after) result.cpu_seconds = *cpu_after - *cpu_before;
  std::int64_t last_ns = go_ns;
  for (std::size_t i = 0; i < clients; ++i) {
    if (slow == i) continue;
    result.bytes.push_back(static_cast<double>(shares[i].bytes.load()));
    last_ns = std::max(last_ns, shares[i].last_ns.load());
  }
  result.seconds = static_cast<double>(last_ns - go_ns) / 1e9;
  // What the measuring clients cost beside what they measure: their CPU
  // must stay well below the server's for the rates to be the server's.
  std::fprintf(
      stderr,
      "broker_mux:   %s, %zu clients%s: %.1f of %.1f MiB in %.2f s; CPU s: server %.2f, clients "
      "%.2f; evictions %zu\n",
      std::string(side.name()).c_str(), clients, slow ? " (one slow)" : "", result.delivered_MiB(),
      static_cast<double>(bench.payload) / MiB * static_cast<double>(result.bytes.size()),
      result.seconds, result.cpu_seconds, own_before && own_after ? *own_after - *own_before : 0.0,
      result.evictions);
  return result;
}

// The same program in a pseudo-terminal of the same kind that the broker
// opens, read by this process alone in 8 KiB reads, as the broker's reader
// reads: MiB/s from the go to the payload's last byte. The pace of the
// terminal itself, which no server in front of it can beat.
std::expected<double, std::string> bare_reader(Bench& bench, Writer writer) {
  auto pipe = bench.pipe();
  if (!pipe) return std::unexpected(pipe.error());
  auto surface = term::spawn_under_pty(bench.self.string(),
                                       {std::string(role_of(writer)), pipe->path().string(),
                                        std::to_string(bench.payload)},
                                       term::pty_size(24, 80), std::nullopt, {});
  if (!surface) return std::unexpected("bare reader: " + surface.error().message());
  auto source = (*surface)->take_reader();
  if (!source) return std::unexpected("bare reader: " + source.error().message());
  if (auto sent = pipe->go(SETUP_LIMIT); !sent) return std::unexpected(sent.error());
  const auto started = Clock::now();
  std::vector<char> buffer(8192);
  std::uint64_t got = 0;
  while (got < bench.payload) {
    auto n = (*source)->read(buffer);
    if (!n || *n == 0) return std::unexpected("bare reader: the terminal ended after " + std::to_string(got));
    got += *n;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  pipe->release();
  (*surface)->kill();
  return seconds > 0 ? static_cast<double>(got) / MiB / seconds : 0;
}

}  // namespace

std::expected<Figures, std::string> throughput(Side& side, Bench& bench, std::size_t clients, Writer writer) {
  auto result = flow(side, bench, clients, std::nullopt, writer);
  if (!result) return std::unexpected(result.error());
  const double written_MiB = static_cast<double>(bench.payload) / MiB;
  Figures figures{
      {"per_client_MiB_per_s", result->per_client_rate()},
      {"server_cpu_s_per_MiB", result->cpu_seconds / written_MiB},
      {"server_cpu_s_per_MiB_delivered",
       result->delivered_MiB() > 0 ? result->cpu_seconds / result->delivered_MiB() : 0},
      {"delivered_fraction", result->delivered_fraction(bench.payload)},
      {"evictions", static_cast<double>(result->evictions)},
  };
  if (clients == 1) {
    // Measured right after the side's run, so both see the same machine.
    auto bare = bare_reader(bench, writer);
    if (!bare) return std::unexpected(bare.error());
    figures.push_back({"bare_reader_MiB_per_s", *bare});
    figures.push_back({"ratio_to_bare_reader", *bare > 0 ? result->per_client_rate() / *bare : 0});
  }
  return figures;
}

std::expected<Figures, std::string> slow_client(Side& side, Bench& bench) {
  auto alone = flow(side, bench, FAST_CLIENTS, std::nullopt);
  if (!alone) return std::unexpected(alone.error());
  auto beside = flow(side, bench, FAST_CLIENTS + 1, FAST_CLIENTS);
  if (!beside) return std::unexpected(beside.error());
  return Figures{
      {"fast_MiB_per_s_without_slow", alone->per_client_rate()},
      {"fast_MiB_per_s_with_slow", beside->per_client_rate()},
      {"fast_delivered_fraction_without_slow", alone->delivered_fraction(bench.payload)},
      {"fast_delivered_fraction_with_slow", beside->delivered_fraction(bench.payload)},
  };
}

std::expected<Figures, std::string> output_latency(Side& side, Bench& bench) {
  auto pipe = bench.pipe();
  if (!pipe) return std::unexpected(pipe.error());
  auto run = side.start(
      SessionSpec{.argv = {bench.self.string(), std::string(ROLE_LINES), pipe->path().string(),
                           std::to_string(LATENCY_LINES), std::to_string(LINES_PER_SECOND)}});
  if (!run) return std::unexpected(run.error());
  Watchdog watchdog(**run, RUN_LIMIT);
  if (auto sent = pipe->go(SETUP_LIMIT); !sent) return std::unexpected(sent.error());

  std::vector<double> latencies;
  std::string text;
  Client& client = (*run)->client(0);
  while (latencies.size() < LATENCY_LINES) {
    const Piece piece = client.next(true);
    const std::int64_t arrived = steady_ns();
    if (piece.ended) break;
    text += piece.data;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      // "T <ns>\r"
      const std::string_view line(text.data() + start, end - start);
      if (!line.starts_with("T ")) continue;
      const std::int64_t written = std::strtoll(line.data() + 2, nullptr, 10);
      latencies.push_back(static_cast<double>(arrived - written) / 1e6);
    }
    text.erase(0, start);
  }
  if (latencies.size() < LATENCY_LINES) {
    return std::unexpected(std::to_string(latencies.size()) + " of " +
                           std::to_string(LATENCY_LINES) + " lines arrived");
  }
  return Figures{{"p50_ms", percentile(latencies, 0.5)}, {"p99_ms", percentile(latencies, 0.99)}};
}

std::expected<Figures, std::string> input_round_trip(Side& side, Bench& bench) {
  auto pipe = bench.pipe();
  if (!pipe) return std::unexpected(pipe.error());
  auto run = side.start(
      SessionSpec{.argv = {bench.self.string(), std::string(ROLE_ECHO), pipe->path().string()}});
  if (!run) return std::unexpected(run.error());
  Watchdog watchdog(**run, RUN_LIMIT);
  // The program opens its pipe once its terminal is raw, so no key typed
  // after this is echoed by the terminal itself.
  if (auto sent = pipe->go(SETUP_LIMIT); !sent) return std::unexpected(sent.error());

  Client& client = (*run)->client(0);
  std::vector<double> trips;
  for (int i = 0; i < WARM_UP_ROUND_TRIPS + ROUND_TRIPS; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto typed = Clock::now();
    if (!client.type(key)) return std::unexpected(std::string("typing failed"));
    for (std::string seen; seen.find(key) == std::string::npos;) {
      const Piece piece = client.next(true);
      if (piece.ended)
        return std::unexpected("the echo of key " + std::to_string(i) + " never came");
      seen += piece.data;
    }
    if (i >= WARM_UP_ROUND_TRIPS)
      trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - typed).count());
  }
  return Figures{{"p50_ms", percentile(trips, 0.5)}, {"p99_ms", percentile(trips, 0.99)}};
}

std::expected<Figures, std::string> ring_replay(Side& side, Bench& bench) {
  auto pipe = bench.pipe();
  if (!pipe) return std::unexpected(pipe.error());
  auto run = side.start(SessionSpec{.argv = {bench.self.string(), std::string(ROLE_WRITE),
                                             pipe->path().string(), std::to_string(REPLAY_BYTES)},
                                    .scrollback_lines = REPLAY_SCROLLBACK});
  if (!run) return std::unexpected(run.error());
  Watchdog watchdog(**run, RUN_LIMIT);
  if (auto sent = pipe->go(SETUP_LIMIT); !sent) return std::unexpected(sent.error());

  // The first client reads all of it, so everything is in the session's
  // past before the late client comes.
  Client& client = (*run)->client(0);
  for (std::uint64_t bytes = 0; bytes < REPLAY_BYTES;) {
    const Piece piece = client.next(false);
    if (piece.ended)
      return std::unexpected("the first client got " + std::to_string(bytes) + " bytes");
    bytes += piece.bytes;
  }
  auto replay = (*run)->replay_to_late_client();
  if (!replay) return std::unexpected(replay.error());
  return Figures{{"replay_ms", replay->seconds * 1e3},
                 {"replayed_MiB", static_cast<double>(replay->bytes) / MiB}};
}

}  // namespace kiv::bench::mux
