// The pairing clock against SNTP servers on loopback: a scripted responder
// for the rules of the exchange, and a real chronyd (run under faketime for
// a skewed clock) for the protocol itself.
#include "kiv/net/pairing/ntp.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ranges>
#include <thread>

#include "kiv/base/crypto.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/identity.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/platform/udp.hpp"
#include "kiv/platform/udp_request.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::net::pairing {
namespace {

using namespace std::chrono_literals;
using platform::SocketAddress;

// A scripted SNTP server on 127.0.0.1: it counts requests and answers each
// with what `reply` makes of it (nothing: stays silent).
class TestResponder {
 public:
  using Reply = std::function<std::optional<crypto::Bytes>()>;

  // Port 0 lets the system choose a free port, which address() then reports. The socket is moved
  // into place before the thread starts, because serve() uses it at once.
  explicit TestResponder(Reply reply) : reply_(std::move(reply)) {
    auto s = platform::UdpSocket::bind(SocketAddress::loopback(platform::AddressFamily::ipv4, 0));
    EXPECT_TRUE(s) << s.error().text;
    socket_ = std::move(*s);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  std::string address() const { return socket_.local_address().to_string(); }
  int requests() const { return requests_.load(); }

  // A reply whose transmit time is the system clock plus `skew` seconds.
  static Reply skewed(std::int64_t skew) {
    // The time is worked out anew for each request, so a later query sees the clock as it is then,
    // still shifted by `skew`. The sum is moved from Unix to NTP seconds before it is cut to 32
    // bits.
    return [skew] {
      auto secs = static_cast<std::uint64_t>(static_cast<std::int64_t>(system_unix_secs()) + skew) + NTP_EPOCH_OFFSET;
      return transmit(static_cast<std::uint32_t>(secs), 48);
    };
  }
  static crypto::Bytes transmit(std::uint32_t secs, std::size_t size) {
    crypto::Bytes b(size, 0);
    b[0] = 0x24;
    // Writes the seconds big-endian into bytes 40 to 43: 2'208'988'801 is 0x83AA7E81 and goes out
    // as 83 AA 7E 81. The size check lets a test ask for a reply that is too short; with 43 bytes
    // the last one is left out.
    for (int i = 0; i < 4 && 40 + i < static_cast<int>(size); ++i)
      b[40 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
    return b;
  }

 private:
  void serve(std::stop_token stop) {
    std::array<std::uint8_t, 512> buf{};
    // A non-blocking socket, polled in short slices that re-check the stop.
    while (!stop.stop_requested()) {
      auto r = socket_.receive(buf);
      // Nothing waiting also arrives as a failed receive, so the loop naps for 2 ms and looks at
      // the stop token again instead of ending.
      if (!r) {
        platform::sleep_for(2ms);
        continue;
      }
      // Counted before the reply is made, so a silent server counts its requests too, and a client
      // that has its answer finds its request already in the count.
      ++requests_;
      if (auto bytes = reply_()) (void)socket_.send(r->from, *bytes, 0);
    }
  }

  Reply reply_;
  platform::UdpSocket socket_;
  std::atomic<int> requests_{0};
  // Declared last and so destroyed first: the jthread asks serve() to stop and joins it while the
  // socket, the counter and the reply function still exist.
  std::jthread thread_;
};

// Sets KIV_NTP_SERVER (or removes it) for one test, and restores it.
class ServerEnv {
 public:
  // The old value is saved in the initialiser, before the body changes the variable. The
  // environment belongs to the whole process, so tests that use this must not run side by side in
  // one process.
  explicit ServerEnv(std::optional<std::string> value) : saved_(platform::get_env(NTP_SERVER_ENV)) {
    if (value)
      platform::set_env(NTP_SERVER_ENV, *value);
    else
      platform::unset_env(NTP_SERVER_ENV);
  }
  ~ServerEnv() {
    if (saved_)
      platform::set_env(NTP_SERVER_ENV, *saved_);
    else
      platform::unset_env(NTP_SERVER_ENV);
  }

 private:
  std::optional<std::string> saved_;
};

// Resolves numeric addresses only; records every name asked for. No test
// sends a DNS query.
struct TestResolver {
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  NtpResolver fn() const {
    // Captures a copy of the shared pointer, not the resolver itself, so the function may outlive
    // this object and still write to the list the test reads.
    return [asked = asked](std::string_view name) {
      asked->emplace_back(name);
      return SocketAddress::parse(name);
    };
  }
};

// A monotonic clock the test moves.
struct FakeMonotonic {
  // Starts at 1000 s and moves only when a test adds to it. The clock function shares the counter,
  // so a change made after the NtpClock was built is seen by it.
  std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(1000);
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [s = secs] { return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load())); };
  }
};

// When no `mono` is given, the temporary default dies after the call, but the returned function
// keeps its counter alive. Time then stands still for that clock, so the result of a round does
// not age.
NtpClockOptions options(std::vector<std::string> defaults, const TestResolver& resolver,
                        const FakeMonotonic& mono = {}) {
  NtpClockOptions o;
  o.default_servers = std::move(defaults);
  o.resolve = resolver.fn();
  o.monotonic_now = mono.fn();
  return o;
}

// Keeps only the correction lines, so that other messages logged during a test do not disturb the
// comparison.
std::vector<std::string> offset_lines(log::LogCapture& capture) {
  std::vector<std::string> out;
  for (auto& l : capture.lines())
    if (l.starts_with("NTP_TOTP_OFFSET")) out.push_back(l);
  return out;
}

TEST(PairingNtp, TransmitSecondsOfAReply) {
  // 2'208'988'800 is the Unix epoch in NTP seconds and maps to 0. One second less has no Unix
  // value and gives nothing. 44 bytes are just enough to hold the seconds field; 43 are not.
  EXPECT_EQ(sntp_transmit_secs(TestResponder::transmit(2'208'988'800u, 48)), 0u);
  EXPECT_EQ(sntp_transmit_secs(TestResponder::transmit(2'208'988'801u, 44)), 1u);
  EXPECT_EQ(sntp_transmit_secs(TestResponder::transmit(0xffffffffu, 48)), 0xffffffffull - 2'208'988'800u);
  EXPECT_EQ(sntp_transmit_secs(TestResponder::transmit(2'208'988'799u, 48)), std::nullopt);
  EXPECT_EQ(sntp_transmit_secs(TestResponder::transmit(3'000'000'000u, 43)), std::nullopt);
  EXPECT_EQ(sntp_transmit_secs({}), std::nullopt);
}

TEST(PairingNtp, BadAnswersAndSilenceMoveOnToTheNextServer) {
  ServerEnv env(std::nullopt);
  TestResponder short_reply([] { return TestResponder::transmit(3'000'000'000u, 43); });
  // One second below the Unix epoch in NTP seconds: the reply has full length but yields no time.
  TestResponder before_1900([] { return TestResponder::transmit(2'208'988'799u, 48); });
  TestResponder silent([] { return std::nullopt; });
  TestResponder good(TestResponder::skewed(100));
  TestResolver resolver;
  NtpClock clock(options({short_reply.address(), before_1900.address(), silent.address(), good.address()}, resolver));
  log::LogCapture capture;
  auto started = std::chrono::steady_clock::now();
  auto offset = clock.offset();
  auto took = std::chrono::steady_clock::now() - started;
  // Both clocks are cut to whole seconds. If the second changes between the server's reading and
  // the client's, 100 shows as 99.
  EXPECT_TRUE(offset == 100 || offset == 99) << offset;
  // Exactly one request each: a bad or absent answer is not retried on the same server within the
  // round.
  EXPECT_EQ(short_reply.requests(), 1);
  EXPECT_EQ(before_1900.requests(), 1);
  EXPECT_EQ(silent.requests(), 1);
  EXPECT_EQ(good.requests(), 1);
  // The silent server had its whole time-out before the next was asked.
  EXPECT_GE(took, NTP_QUERY_TIMEOUT);
  EXPECT_EQ(offset_lines(capture),
            std::vector<std::string>{fmt::format(
                "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)", offset)});
}

TEST(PairingNtp, NothingIsSentWhenTheCorrectionIsOff) {
  TestResponder server(TestResponder::skewed(50));
  TestResolver resolver;
  log::LogCapture capture;
  {
    ServerEnv env("off");
    NtpClock clock(options({server.address()}, resolver));
    // Each block uses a clock of its own and restores the variable at its end, so the three ways
    // of getting no correction do not affect each other.
    EXPECT_EQ(clock.offset(), 0);
  }
  {
    ServerEnv env(std::nullopt);
    NtpClock clock(options({server.address()}, resolver));
    clock.set_enabled(false);
    EXPECT_EQ(clock.offset(), 0);
    // With an offset of 0 the corrected time has to lie between two readings of the system clock
    // taken around it.
    auto before = system_unix_secs();
    auto now = clock.corrected_now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, system_unix_secs());
  }
  {
    // A server named in the variable replaces the defaults. The resolver takes numeric addresses
    // only, so this name fails, and `server` is not asked in its place. The failed round still
    // counts as one.
    ServerEnv env("nowhere.invalid:123");
    NtpClock clock(options({server.address()}, resolver));
    EXPECT_EQ(clock.offset(), 0);
    EXPECT_EQ(clock.rounds(), 1u);
  }
  // Only the third clock got as far as resolving a name; the two that were switched off stopped
  // before that.
  EXPECT_EQ(*resolver.asked, std::vector<std::string>{"nowhere.invalid:123"});
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(offset_lines(capture).empty());
}

TEST(PairingNtp, OneRoundPer900Seconds) {
  TestResponder server(TestResponder::skewed(-3));
  ServerEnv env(server.address());
  TestResolver resolver;
  FakeMonotonic mono;
  NtpClock clock(options({}, resolver, mono));
  auto first = clock.offset();
  EXPECT_TRUE(first == -3 || first == -4) << first;
  *mono.secs += 899;
  // At 899 s the first round's result is still used and nothing is sent. One more second makes 900
  // and starts the second round.
  EXPECT_EQ(clock.offset(), first);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(clock.rounds(), 1u);
  *mono.secs += 1;
  (void)clock.offset();
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(clock.rounds(), 2u);
}

TEST(PairingNtp, CallersShareTheOneQueryInFlight) {
  TestResponder silent([] { return std::nullopt; });
  ServerEnv env(silent.address());
  TestResolver resolver;
  NtpClock clock(options({}, resolver));
  std::vector<std::jthread> callers;
  std::atomic<int> zero{0};
  // A caller that comes late finds the finished round instead of joining it. The fake monotonic
  // clock does not move, so the count stays at one query however the threads are scheduled.
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] { zero += clock.offset() == 0 ? 1 : 0; });
  // Destroying the jthreads joins them, so all six results are in before the checks. Without an
  // answer from the server, the offset each caller gets is 0.
  callers.clear();
  EXPECT_EQ(zero.load(), 6);
  EXPECT_EQ(silent.requests(), 1);
  EXPECT_EQ(clock.rounds(), 1u);
}

// A task that awaits the clock while its server stays silent holds no
// worker: with a single worker thread, a timer set after it still fires
// while the query waits.
TEST(PairingNtp, AwaitingTheClockBlocksNoWorker) {
  TestResponder silent([] { return std::nullopt; });
  ServerEnv env(silent.address());
  TestResolver resolver;
  NtpClock clock(options({}, resolver));
  asio::io_context io(1);
  std::atomic<bool> query_done{false};
  std::atomic<bool> timer_fired_during_query{false};
  std::optional<std::uint64_t> now;
  // co_spawn keeps the lambda object until its coroutine ends, so the captured references stay
  // usable across suspensions. The locals they refer to outlive io.run().
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    now = co_await clock.async_corrected_now();
    query_done = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    // Records whether the query was still open when the timer fired. If the await had blocked the
    // only thread, the timer could run only after query_done was set.
    timer_fired_during_query = !query_done.load();
  }, asio::detached);
  // Returns once both coroutines have ended, so the flags and `now` are final from here on.
  io.run();
  EXPECT_TRUE(timer_fired_during_query.load());
  ASSERT_TRUE(now.has_value());
  // The silent server gives no correction, so the result is plain system time and cannot be later
  // than a reading taken now.
  EXPECT_LE(*now, system_unix_secs());
  EXPECT_EQ(silent.requests(), 1);
}

// ---- against chronyd --------------------------------------------------------------------

std::optional<std::filesystem::path> find_chronyd() {
  // The first variable that is set decides the folder. If chronyd is not in it, the later
  // variables are not tried.
  std::filesystem::path cache;
  if (auto d = platform::get_env("KIV_DEPS_CACHE"))
    cache = *d;
  else if (auto x = platform::get_env("XDG_CACHE_HOME"))
    cache = std::filesystem::path(*x) / "kiv-deps";
  else if (auto h = platform::get_env("HOME"))
    cache = std::filesystem::path(*h) / ".cache" / "kiv-deps";
  auto p = cache / "chrony" / "usr" / "sbin" / "chronyd";
  std::error_code ec;
  // Without the check for an empty cache path, the relative path would be looked up in the working
  // directory. The error_code overload makes an unreadable path count as absent instead of
  // throwing.
  if (!cache.empty() && std::filesystem::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

std::optional<std::filesystem::path> on_path(std::string_view name) {
  auto path = platform::get_env("PATH").value_or("/usr/bin:/bin");
  // The first folder with a regular file of that name wins. An empty entry, as in
  // "/usr/bin::/bin", gives a path relative to the working directory.
  for (const auto part : std::views::split(path, ':')) {
    auto p = std::filesystem::path(std::string_view(part)) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// chronyd on 127.0.0.1 serving its own clock at stratum 8, under faketime
// with the given offset ("+42s"); stopped by the pid in its own pidfile.
class Chronyd {
 public:
  // Gives the reason to skip, or nothing when chronyd can be run. Ask before constructing a
  // Chronyd: the constructor uses both lookups without checking them.
  static std::optional<std::string> missing() {
    if (!find_chronyd()) return "chronyd is not unpacked (scripts/deps.sh unpacks it into the deps cache)";
    if (!on_path("faketime")) return "faketime is not installed (scripts/deps.sh installs it)";
    if (!platform::is_elevated()) return "chronyd runs as root here (-u root) and this test is not root";
    return std::nullopt;
  }

  explicit Chronyd(std::string_view skew) {
    // A free UDP port: the system picks one, the socket lets it go.
    {
      auto probe = platform::UdpSocket::bind(SocketAddress::loopback(platform::AddressFamily::ipv4, 0));
      EXPECT_TRUE(probe);
      port_ = probe->local_address().port();
    }
    pidfile_ = dir_.path() / "chronyd.pid";
    auto conf = dir_.path() / "chrony.conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before chronyd is started to read it.
    std::ofstream(conf) << "port " << port_ << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
                        << "cmdport 0\npidfile " << pidfile_.string() << "\n";
    platform::Command cmd;
    cmd.program = on_path("faketime")->string();
    // The first `-f` belongs to faketime and carries the offset; the second is chronyd's and names
    // the configuration. `-x` keeps chronyd from adjusting the system clock.
    cmd.args = {"-f", std::string(skew), find_chronyd()->string(), "-d", "-x", "-u", "root", "-f", conf.string()};
    auto child = platform::Child::spawn(cmd);
    EXPECT_TRUE(child) << child.error().message;
    if (child) child_.emplace(std::move(*child));
  }

  ~Chronyd() {
    // Runs before the members are destroyed, so the temporary folder and the pidfile are still
    // there. If chronyd never wrote the file, the read fails and only the spawned child's tree is
    // killed.
    std::ifstream in(pidfile_);
    std::uint32_t pid = 0;
    if (in >> pid && pid > 0) (void)platform::kill_process_tree(pid);
    if (child_) child_->kill_tree();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits, in short probes and at most 20 s, until the server answers.
  bool ready() const {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Any usable reply will do, whatever time it gives. The query goes to the server directly
      // and not through an NtpClock, so it uses up no round of the clock under test.
      if (sntp_query(address(), 200ms, [](std::string_view s) { return SocketAddress::parse(s); })) return true;
      platform::sleep_for(50ms);
    }
    return false;
  }

 private:
  kiv::testing::TempDir dir_{"kiv-chronyd"};
  std::filesystem::path pidfile_;
  std::uint16_t port_ = 0;
  std::optional<platform::Child> child_;
};

TEST(PairingNtp, OffsetFromChronyd) {
  if (auto why = Chronyd::missing()) GTEST_SKIP() << *why;
  struct Case { const char* skew; std::int64_t offset; };
  for (auto [skew, expected] : {Case{"+0s", 0}, Case{"+42s", 42}, Case{"-7s", -7}}) {
    Chronyd server(skew);
    ASSERT_TRUE(server.ready()) << "chronyd " << skew << " never answered";
    // Declared after the server and so undone before it: the variable stops naming this port
    // before chronyd is killed and the next skew begins.
    ServerEnv env(server.address());
    TestResolver resolver;
    NtpClock clock(options({}, resolver));
    log::LogCapture capture;
    auto offset = clock.offset();
    // Whole seconds, the system clock read after the reply: one less may show.
    EXPECT_TRUE(offset == expected || offset == expected - 1) << skew << ": " << offset;
    auto lines = offset_lines(capture);
    // Branches on the measured offset, not the expected one: with "+0s" a change of second can
    // give -1, and then a line for -1s is due. Only an offset of 0 logs nothing.
    if (offset == 0) {
      EXPECT_TRUE(lines.empty()) << skew;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{fmt::format("NTP_TOTP_OFFSET: ceremony clock corrected by {}s "
                                                            "(system clock skewed; OS clock untouched)", offset)})
          << skew;
    }
  }
}

}  // namespace
}  // namespace kiv::net::pairing
