// The in-memory duplex pipe and the wake-up signal under it: order,
// back-pressure, how each side ends, and cancellation.
#include "kiv/net/pipe.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "kiv/net/notify.hpp"
#include "net_fixture.hpp"

namespace kiv::net::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Both ends are made on the fixture's ctx_, where the tests also spawn their coroutines. Tests
// that need a writer to wait pass a small buffer.
class PipeTest : public NetTest {
 protected:
  std::pair<PipeEnd, PipeEnd> pipe(std::size_t buffer = PIPE_BUFFER) {
    return make_duplex_pipe(ctx_.get_executor(), buffer);
  }
};

// Collects chunks until the other side ends. A read has three outcomes: an error, an empty
// optional for a clean end, or a chunk. On an error the bytes gathered so far are dropped and the
// error is returned.
awaitable<Result<Bytes>> read_all(PipeReader& reader, std::size_t max = kMaxReadChunk) {
  Bytes all;
  for (;;) {
    auto chunk = co_await reader.read(max);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return all;
    // EXPECT is needed here, because a fatal ASSERT contains a plain return, which a coroutine may
    // not have.
    EXPECT_LE((*chunk)->size(), max);
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

TEST_F(PipeTest, BothDirectionsCarryBytesInOrderAndEndIndependently) {
  auto [a, b] = pipe(1000);
  const auto data = pattern(300'000, 7);
  auto got = run([&]() -> awaitable<std::string> {
    // A writes more than the buffer holds while B reads in small pieces.
    auto write = a.writer.write(data, true);
    // Both operations have to run together: 300,000 bytes do not fit in a buffer of 1000, so a
    // write awaited on its own would wait for a reader that never starts.
    auto [written, read] = co_await (std::move(write) && read_all(b.reader, 333));
    EXPECT_TRUE(written.has_value());
    EXPECT_TRUE(read.has_value() && *read == data);
    // B answers after A's side has ended.
    auto answer_write = b.writer.write(text_bytes("ok"), true);
    auto back = co_await std::move(answer_write);
    EXPECT_TRUE(back.has_value());
    auto answer = co_await read_all(a.reader);
    co_return answer ? std::string(answer->begin(), answer->end()) : "error";
  }());
  EXPECT_EQ(got, "ok");
}

TEST_F(PipeTest, AFullBufferHoldsTheWriterUntilTheReaderTakesBytes) {
  auto [a, b] = pipe(16);
  std::atomic<bool> done{false};
  // The coroutine's lambda outlives it: it runs on while the test goes on.
  auto write_40 = [&]() -> awaitable<bool> {
    auto write = a.writer.write(Bytes(40, 1), false);
    auto written = co_await std::move(write);
    done = true;
    co_return written.has_value();
  };
  // Spawned without waiting, so that the test body can watch the blocked write. done is atomic
  // because the coroutine sets it while the test polls it.
  auto writer = asio::co_spawn(ctx_, write_40(), asio::use_future);
  // Nothing reads: the writer has put 16 bytes in and waits.
  EXPECT_FALSE(eventually([&] { return done.load(); }, 200ms));
  auto taken = run([&]() -> awaitable<std::size_t> {
    std::size_t n = 0;
    // With 16 bytes of room, 40 bytes need at least three reads, for example 16, 16 and 8. An
    // error or an early end leaves the loop, and the total below then fails.
    while (n < 40) {
      auto chunk = co_await b.reader.read(kMaxReadChunk);
      if (!chunk || !*chunk) break;
      EXPECT_LE((*chunk)->size(), 16u);
      n += (*chunk)->size();
    }
    co_return n;
  }());
  EXPECT_EQ(taken, 40u);
  EXPECT_TRUE(writer.get());
}

TEST_F(PipeTest, EachWayOfEndingReadsAsWhatItWas) {
  struct Case {
    const char* name;
    std::function<void(PipeEnd&)> end_writer;
    std::optional<NetError::Kind> error;  // none: a clean end
  };
  // The first case does nothing here, since its write already carries the finish flag. The third
  // replaces the writer with an empty one, which destroys the old writer while its side is still
  // open; the reader must see that as a reset.
  const Case cases[] = {
      {"finish", [](PipeEnd&) {}, std::nullopt},
      {"reset", [](PipeEnd& e) { e.writer.reset(5); }, NetError::Kind::StreamReset},
      {"dropped unfinished", [](PipeEnd& e) { e.writer = PipeWriter(); }, NetError::Kind::StreamReset},
  };
  for (const auto& c : cases) {
    auto [a, b] = pipe();
    auto result = run([&]() -> awaitable<Result<Bytes>> {
      // The write is awaited before anyone reads, so the buffer must hold all seven bytes. The
      // flag is true just for the case that expects a clean end.
      auto write = a.writer.write(text_bytes("partial"), c.error == std::nullopt);
      co_await std::move(write);
      c.end_writer(a);
      co_return co_await read_all(b.reader);
    }());
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(std::string(result->begin(), result->end()), "partial") << c.name;
    } else {
      // Bytes written before the end are read first, then the error: never a clean end.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, *c.error) << c.name;
    }
  }
}

TEST_F(PipeTest, WritesFailOnceTheReaderIsGoneOrTheSideHasEnded) {
  auto [a, b] = pipe();
  auto outcomes = run([&]() -> awaitable<std::vector<Result<void>>> {
    std::vector<Result<void>> out;
    auto first = a.writer.write(text_bytes("x"), true);
    out.push_back(co_await std::move(first));
    // The first write ended this side, so even with its reader still there a second write must
    // fail, and with StreamFinished, not StreamStopped.
    auto after_finish = a.writer.write(text_bytes("y"), false);
    out.push_back(co_await std::move(after_finish));
    co_return out;
  }());
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].has_value());
  ASSERT_FALSE(outcomes[1].has_value());
  EXPECT_EQ(outcomes[1].error().kind, NetError::Kind::StreamFinished);

  auto [c, d] = pipe();
  // Replacing the reader destroys it, which tells the writer that nobody will take its bytes.
  d.reader = PipeReader();
  auto stopped = run(c.writer.write(text_bytes("lost"), false));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, NetError::Kind::StreamStopped);
}

TEST_F(PipeTest, ACancelledWriteLeavesWhatItHadPutInAndTheReaderGoesOn) {
  auto [a, b] = pipe(8);
  auto cut = run([&]() -> awaitable<bool> {
    asio::steady_timer timer(ctx_, 50ms);
    auto write = a.writer.write(text_bytes("0123456789abcdef"), true);
    // Whichever finishes first cancels the other. Eight of the 16 bytes fit and nobody reads, so
    // the timer wins after 50 ms and index 1 is expected. as_tuple makes the timer hand back its
    // error as a value and not throw it.
    auto first = co_await (std::move(write) || timer.async_wait(asio::experimental::as_tuple(use_awaitable)));
    co_return first.index() == 1;
  }());
  EXPECT_TRUE(cut);
  auto read = run([&]() -> awaitable<std::string> {
    // Only one read is made: it shows that the eight bytes already in the pipe outlive the
    // cancelled write, and says nothing of how the stream ends.
    auto chunk = co_await b.reader.read(kMaxReadChunk);
    co_return chunk && *chunk ? std::string((*chunk)->begin(), (*chunk)->end()) : "";
  }());
  EXPECT_EQ(read, "01234567");
}

TEST_F(PipeTest, NotifyKeepsOneWakeUpAndCloseEndsEveryWait) {
  Notify signal(ctx_.get_executor());
  // Both calls come before any wait, so the signal must remember them, but as a single wake-up and
  // not as a count.
  signal.notify();
  signal.notify();
  auto woken = run([&]() -> awaitable<std::vector<bool>> {
    std::vector<bool> out;
    out.push_back(co_await signal.wait());  // the kept wake-up
    asio::steady_timer timer(ctx_, 50ms);
    auto second = co_await (signal.wait() || timer.async_wait(asio::experimental::as_tuple(use_awaitable)));
    out.push_back(second.index() == 0);  // two notifications counted as one: this wait times out
    co_return out;
  }());
  EXPECT_EQ(woken, (std::vector<bool>{true, false}));

  // Closing ends a wait whether it began before or after the close.
  auto waiting = asio::co_spawn(ctx_, signal.wait(), asio::use_future);
  signal.close();
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(run(signal.wait()));
}

}  // namespace
}  // namespace kiv::net::testing
