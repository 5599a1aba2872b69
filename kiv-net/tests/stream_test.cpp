// Streams: order, chunking, half-close, back-pressure, reset, cancellation.
#include "net_fixture.hpp"

namespace kiv::net::testing {
namespace {

awaitable<Result<Bytes>> read_all(Endpoint ep, Stream s, std::size_t* max_chunk = nullptr) {
  Bytes all;
  for (;;) {
    auto r = co_await async_read(ep, s, use_awaitable);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return all;
    if (max_chunk) *max_chunk = std::max(*max_chunk, (*r)->size());
    EXPECT_FALSE((*r)->empty());
    all.insert(all.end(), (*r)->begin(), (*r)->end());
  }
}

class StreamTest : public NetTest {
 protected:
  void SetUp() override {
    a = bind(1);
    b = bind(2);
    p = run(connect_pair(a, b));
    ASSERT_TRUE(p.dialled && p.accepted);
  }
  void TearDown() override { p = Pair{}; a = b = Endpoint{}; }
  Endpoint a, b;
  Pair p;
};

TEST_F(StreamTest, OneMebibyteEchoIsByteExactInBoundedChunks) {
  auto data = pattern(1 << 20, 1);
  std::size_t biggest = 0;
  auto echoed = run([&]() -> awaitable<Result<Bytes>> {
    auto s = co_await async_open_bi(a, p.dialled, use_awaitable);
    if (!s) co_return std::unexpected(s.error());
    EXPECT_TRUE(s->initiated_locally());
    auto w = co_await async_write(a, *s, data, true, use_awaitable);
    if (!w) co_return std::unexpected(w.error());
    // Echo side: accept, read everything, write it back and finish.
    auto in = co_await async_accept_bi(b, p.accepted, use_awaitable);
    if (!in) co_return std::unexpected(in.error());
    EXPECT_FALSE(in->initiated_locally());
    EXPECT_EQ(in->id(), s->id());
    auto got = co_await read_all(b, *in, &biggest);
    if (!got) co_return std::unexpected(got.error());
    auto w2 = co_await async_write(b, *in, std::move(*got), true, use_awaitable);
    if (!w2) co_return std::unexpected(w2.error());
    co_return co_await read_all(a, *s);
  }(), 30s);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_LE(biggest, kMaxReadChunk);
  EXPECT_GT(biggest, 0u);
  EXPECT_TRUE(*echoed == data);
}

TEST_F(StreamTest, DirectionsEndIndependently) {
  auto r = run([&]() -> awaitable<std::string> {
    auto s = co_await async_open_bi(a, p.dialled, use_awaitable);
    co_await async_write(a, *s, text_bytes("hi"), true, use_awaitable);  // A finishes first
    auto in = co_await async_accept_bi(b, p.accepted, use_awaitable);
    auto got = co_await read_all(b, *in);
    // B still writes after A's side has ended, in two writes, then finishes.
    co_await async_write(b, *in, text_bytes("ok"), false, use_awaitable);
    co_await async_write(b, *in, text_bytes("!"), false, use_awaitable);
    co_await async_write(b, *in, Bytes(), true, use_awaitable);
    auto back = co_await read_all(a, *s);
    // Writing after finish is refused.
    auto late = co_await async_write(a, *s, text_bytes("x"), false, use_awaitable);
    EXPECT_FALSE(late.has_value());
    co_return std::string(got->begin(), got->end()) + "|" + std::string(back->begin(), back->end());
  }());
  EXPECT_EQ(r, "hi|ok!");
}

TEST_F(StreamTest, ReaderThatStopsReadingStallsTheWriterUntilItResumes) {
  auto data = pattern(24 << 20, 2);
  std::atomic<bool> write_done{false};
  std::shared_ptr<Stream> sender = std::make_shared<Stream>();
  // The coroutine's captures live in the lambda, which must outlive it.
  auto write_all = [&]() -> awaitable<Result<void>> {
    auto s = co_await async_open_bi(a, p.dialled, use_awaitable);
    if (!s) co_return std::unexpected(s.error());
    *sender = *s;
    auto w = co_await async_write(a, *s, data, true, use_awaitable);
    write_done = true;
    co_return w;
  };
  auto writer = asio::co_spawn(ctx_, write_all(), asio::use_future);
  // Nobody reads: the writer must still be waiting well after the credit is used.
  auto in = run([&]() -> awaitable<Result<Stream>> {
    co_return co_await async_accept_bi(b, p.accepted, use_awaitable);
  }());
  ASSERT_TRUE(in.has_value());
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(write_done.load());
  auto got = run(read_all(b, *in), 60s);
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(writer.get().has_value());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == data);
}

TEST_F(StreamTest, ResetAndStopReachThePeer) {
  auto r = run([&]() -> awaitable<std::pair<NetError, NetError>> {
    auto s = co_await async_open_bi(a, p.dialled, use_awaitable);
    co_await async_write(a, *s, Bytes(1, 1), false, use_awaitable);
    auto in = co_await async_accept_bi(b, p.accepted, use_awaitable);
    auto first = co_await async_read(b, *in, use_awaitable);
    EXPECT_TRUE(first && *first && (*first)->size() == 1);
    s->reset(7);
    auto after = co_await async_read(b, *in, use_awaitable);
    NetError reset_seen = after ? NetError{} : after.error();
    // B stops reading a stream of its own; A's writes then fail.
    auto s2 = co_await async_open_bi(b, p.accepted, use_awaitable);
    co_await async_write(b, *s2, Bytes(1, 2), false, use_awaitable);
    auto in2 = co_await async_accept_bi(a, p.dialled, use_awaitable);
    in2->stop(9);
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(use_awaitable);
    Result<void> w;
    for (int i = 0; i < 50 && w; ++i) {
      w = co_await async_write(b, *s2, Bytes(1000, 3), false, use_awaitable);
      co_await t.async_wait(use_awaitable);
    }
    co_return std::make_pair(reset_seen, w ? NetError{} : w.error());
  }());
  EXPECT_EQ(r.first.kind, NetError::Kind::StreamReset);
  EXPECT_EQ(r.first.code, 7u);
  // The writer learns that the peer stopped reading (the code is known only
  // once the stream has closed on both sides).
  EXPECT_EQ(r.second.kind, NetError::Kind::StreamStopped) << r.second.message();
}

// The bytes that have reached the endpoint and wait there unread (run on
// its strand).
awaitable<std::size_t> count_unread(std::shared_ptr<detail::EndpointImpl> impl) {
  std::size_t n = 0;
  for (auto& c : impl->conns)
    for (auto& [id, s] : c->streams) n += s->rx_buffered;
  co_return n;
}

// Completes once at least `n` bytes wait unread at `e`.
awaitable<void> until_unread(Endpoint e, std::size_t n) {
  auto impl = detail::impl_of(e);
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (co_await asio::co_spawn(impl->strand, count_unread(impl), use_awaitable) < n) {
    t.expires_after(2ms);
    co_await t.async_wait(use_awaitable);
  }
}

// A write cut short by its bound leaves the stream usable: a later write
// with finish completes, and the peer reads the earlier bytes, a prefix of
// the cut write's bytes, the later ones, then the end. The bound passes
// while the transport still takes bytes, or once the peer holds a whole
// stream window; then nothing more goes out until the peer reads, so the
// finishing write and the peer's reading run together.
TEST_F(StreamTest, WriteCancelledByItsBoundTakesBackItsUnsentBytes) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    std::size_t bound_at;  // unread bytes at the peer when the bound passes
  };
  const Case cases[] = {
      {"mid-transfer", 64 << 10},
      {"window full", detail::kStreamWindow},
  };
  auto big = pattern(32 << 20, 3);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run([&]() -> awaitable<std::pair<Result<void>, Result<Bytes>>> {
      auto s = co_await async_open_bi(a, p.dialled, use_awaitable);
      co_await async_write(a, *s, text_bytes("a"), false, use_awaitable);
      // The peer does not read yet, so this write cannot finish within its bound.
      auto raced = co_await (async_write(a, *s, big, false, use_awaitable) || until_unread(b, c.bound_at));
      EXPECT_EQ(raced.index(), 1u);
      auto in = co_await async_accept_bi(b, p.accepted, use_awaitable);
      auto [w, got] = co_await (async_write(a, *s, text_bytes("z"), true, use_awaitable) && read_all(b, *in));
      co_return std::make_pair(std::move(w), std::move(got));
    }(), 30s);
    ASSERT_TRUE(r.first.has_value()) << r.first.error().message();
    ASSERT_TRUE(r.second.has_value()) << r.second.error().message();
    auto& got = *r.second;
    // 'a', then the part of `big` the transport had taken, then 'z'.
    ASSERT_GE(got.size(), c.bound_at + 1);
    EXPECT_LE(got.size(), detail::kStreamWindow + 1);
    EXPECT_EQ(got.front(), 'a');
    EXPECT_EQ(got.back(), 'z');
    EXPECT_TRUE(std::equal(got.begin() + 1, got.end() - 1, big.begin()));
  }
}

TEST_F(StreamTest, StreamsOfAClosedConnectionFailAfterTheirBufferedBytes) {
  auto r = run([&]() -> awaitable<std::pair<std::size_t, NetError>> {
    auto s = co_await async_open_bi(a, p.dialled, use_awaitable);
    co_await async_write(a, *s, Bytes(5000, 4), false, use_awaitable);
    auto in = co_await async_accept_bi(b, p.accepted, use_awaitable);
    // Wait for the bytes to arrive, then close under the reader.
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(use_awaitable);
    p.dialled.close(3, "bye");
    co_await async_closed(b, p.accepted, use_awaitable);
    std::size_t n = 0;
    for (;;) {
      auto c = co_await async_read(b, *in, use_awaitable);
      if (!c) co_return std::make_pair(n, c.error());
      if (!*c) co_return std::make_pair(n, NetError{});
      n += (*c)->size();
    }
  }());
  EXPECT_EQ(r.first, 5000u);
  EXPECT_EQ(r.second.kind, NetError::Kind::ApplicationClosed);
  EXPECT_EQ(r.second.code, 3u);
}

}  // namespace
}  // namespace kiv::net::testing
