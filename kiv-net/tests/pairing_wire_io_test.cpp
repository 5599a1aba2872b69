/*
 * Runs pairing frames through an in-memory stream and checks the bytes, the decoded frames and the
 * error texts. MemoryStream hands out its reader, writer and finisher as coroutine lambdas, and
 * run drives each task to its end on a fresh io_context. What the writer collected is copied to
 * the input and read back, with pos carrying on from one frame to the next. The failure test cuts
 * the input short or makes a chosen write fail.
 */
#include "kiv/net/pairing/wire_io.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kiv::net::pairing {
namespace {

using crypto::Bytes;

struct StreamError {
  std::string text;
  const std::string& to_string() const { return text; }
};

// One half of an in-memory stream: the bytes it holds, then its end (or,
// for a writer, a failure after `fail_after` writes).
struct MemoryStream {
  Bytes data;
  std::size_t pos = 0;
  Bytes written;
  int writes = 0;
  int fail_after = -1;
  bool finished = false;

  // The lambdas made here and in writer and finisher capture this, so the MemoryStream must stay
  // in place until the task using them is done.
  auto reader() {
    return [this](std::size_t n) -> asio::awaitable<std::expected<Bytes, StreamError>> {
      // A short read takes nothing. pos moves on success alone and stays within data.size(), so
      // the subtraction cannot wrap.
      if (data.size() - pos < n) co_return std::unexpected(StreamError{"stream ended early"});
      Bytes out(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
      co_return out;
    };
  }
  auto writer() {
    return [this](crypto::ByteView b) -> asio::awaitable<std::expected<void, StreamError>> {
      if (fail_after >= 0 && writes >= fail_after) co_return std::unexpected(StreamError{"stream reset"});
      ++writes;
      written.insert(written.end(), b.begin(), b.end());
      co_return std::expected<void, StreamError>{};
    };
  }
  auto finisher() {
    return [this]() -> asio::awaitable<void> {
      finished = true;
      co_return;
    };
  }
};

template <class T>
T run(asio::awaitable<T> task) {
  // io.run() returns once the coroutine has no work left, so the locals captured by reference
  // outlive it. The optional lets T do without a default constructor.
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(PairingWireIo, FramesGoOutAndComeBack) {
  MemoryStream s;
  ASSERT_TRUE(run(write_frame_bytes(s.writer(), encode_done(true))));
  ASSERT_TRUE(run(send_abort(s.writer(), s.finisher(), AbortCode::UnknownSubnet, 0)));
  EXPECT_TRUE(s.finished);
  // Length 2 covers tag 6 and its flag; length 10 covers tag 0, code 4 and an eight-byte value.
  EXPECT_EQ(s.written, (Bytes{0, 0, 0, 2, 6, 1, 0, 0, 0, 0x0a, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
  s.data = s.written;
  EXPECT_EQ(run(read_frame_bytes(s.reader())).value(), PairFrame(Done{true}));
  EXPECT_EQ(run(read_frame_bytes(s.reader())).value(), PairFrame(Abort{4, 0}));
  // The largest frame is read.
  Bytes big = encode_spake1(Bytes(65536 - 5, 7));
  MemoryStream b;
  ASSERT_TRUE(run(write_frame_bytes(b.writer(), big)));
  b.data = b.written;
  // One tag byte, four length bytes and 65531 payload bytes make a body of exactly 65536.
  EXPECT_EQ(std::get<Spake1>(run(read_frame_bytes(b.reader())).value()).msg.size(), 65531u);
}

TEST(PairingWireIo, StreamFailuresKeepTheStreamsText) {
  struct Case { const char* what; Bytes data; const char* text; };
  Bytes too_long{0, 1, 0, 1};
  // All 65537 body bytes are supplied, so the refusal comes from the length and not from a short
  // stream.
  too_long.resize(4 + 65537, 6);
  for (const auto& c : std::vector<Case>{
           {"ends after 2 length bytes", {0, 0}, "pairing wire io: read len: stream ended early"},
           {"length 0", {0, 0, 0, 0, 6, 1}, "pairing wire protocol error: frame length 0 out of range"},
           {"length 65,537", too_long, "pairing wire protocol error: frame length 65537 out of range"},
           {"body cut short", {0, 0, 0, 9, 6, 1}, "pairing wire io: read body: stream ended early"},
           {"body refused", {0, 0, 0, 1, 9}, "pairing wire protocol error: unknown frame tag 9"},
       }) {
    MemoryStream s;
    s.data = c.data;
    auto r = run(read_frame_bytes(s.reader()));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
  }
  MemoryStream w;
  w.fail_after = 0;
  EXPECT_EQ(run(write_frame_bytes(w.writer(), encode_done(true))).error().to_string(),
            "pairing wire io: write len: stream reset");
  // The failed write was not counted, so writes is still 0: this time the length goes out and the
  // body fails.
  w.fail_after = 1;
  EXPECT_EQ(run(send_abort(w.writer(), w.finisher(), AbortCode::Busy, 0)).error().to_string(),
            "pairing wire io: write body: stream reset");
  EXPECT_FALSE(w.finished);
}

}  // namespace
}  // namespace kiv::net::pairing
