// Pairing frames over a real QUIC stream between two loopback endpoints:
// frames in both directions whatever the transport's chunking, the exact
// bytes on the stream, and the endpoint's own errors kept in the pairing
// error's text.
#include "kiv/net/pairing/stream.hpp"

#include "net_fixture.hpp"

namespace kiv::net::testing {
namespace {

using namespace kiv::net::pairing;

class PairStreamTest : public NetTest {
 protected:
  void SetUp() override {
    joiner = bind(1, {std::string(PAIR_ALPN)});
    responder = bind(2, {std::string(PAIR_ALPN)});
    p = run(connect_pair(joiner, responder, std::string(PAIR_ALPN)));
    ASSERT_TRUE(p.dialled && p.accepted);
    EXPECT_EQ(p.dialled.alpn(), PAIR_ALPN);
  }
  void TearDown() override {
    p = Pair{};
    joiner = responder = Endpoint{};
  }

  // The joiner's stream (opened, with a first frame so the peer sees it) and
  // the responder's accepted one.
  awaitable<std::pair<Stream, Stream>> open_with(crypto::Bytes first) {
    auto s = co_await async_open_bi(joiner, p.dialled, use_awaitable);
    EXPECT_TRUE(s.has_value());
    if (!s) co_return std::pair<Stream, Stream>{};
    PairStream js(joiner, *s);
    auto w = co_await js.write_frame(std::move(first));
    EXPECT_TRUE(w.has_value()) << w.error().to_string();
    auto in = co_await async_accept_bi(responder, p.accepted, use_awaitable);
    EXPECT_TRUE(in.has_value());
    co_return std::pair{*s, in.value_or(Stream{})};
  }

  Endpoint joiner, responder;
  Pair p;
};

// A ceremony-shaped exchange: `Hello` one way; `Announce`, a `Seed` of the
// largest body a frame may have and `Done` written back to back the other,
// so the reader meets frames split across chunks and several in one chunk;
// then `Abort`, which finishes the stream.
TEST_F(PairStreamTest, FramesCrossInBothDirectionsWhateverTheChunking) {
  const PairFrame hello = Hello{"home", 5, PairIntro{"laptop", "m-1"}};
  store::RosterEntry member;
  member.pubkey_hex = std::string(64, 'a');
  member.label = std::string(200, 'l');
  std::vector<store::RosterEntry> members;
  Seed seed;
  seed.seed.fill(3);
  seed.epoch = 9;
  // Members until the body is just under the limit, then a tombstone whose
  // stamp fills it to exactly 65,536 bytes.
  while (encode_seed_frame(seed.seed, seed.epoch, members, {}).size() + 300 < MAX_FRAME_LEN) members.push_back(member);
  auto body_without_stamp = encode_seed_frame(seed.seed, seed.epoch, members, {{"b", "", ""}}).size();
  seed.members = members;
  seed.tombstones = {{"b", "", std::string(MAX_FRAME_LEN - body_without_stamp, 's')}};
  ASSERT_EQ(encode_frame(seed).size(), MAX_FRAME_LEN);

  const std::vector<PairFrame> replies{Announce{7}, seed, Done{true}};
  auto outcome = run([&]() -> awaitable<std::string> {
    auto streams = co_await open_with(encode_frame(hello));
    PairStream joiner_side(joiner, streams.first), responder_side(responder, streams.second);
    auto got_hello = co_await responder_side.read_frame();
    if (!got_hello) co_return "hello: " + got_hello.error().to_string();
    EXPECT_EQ(*got_hello, hello);

    for (const PairFrame& f : replies) {
      auto w = co_await responder_side.write_frame(encode_frame(f));
      if (!w) co_return "write: " + w.error().to_string();
    }
    for (const PairFrame& want : replies) {
      auto f = co_await joiner_side.read_frame();
      if (!f) co_return std::string(frame_kind_name(want)) + ": " + f.error().to_string();
      EXPECT_EQ(*f, want) << frame_kind_name(want);
    }
    auto aborted = co_await responder_side.send_abort(AbortCode::Backoff, 8);
    if (!aborted) co_return "abort: " + aborted.error().to_string();
    auto f = co_await joiner_side.read_frame();
    if (!f) co_return "abort read: " + f.error().to_string();
    EXPECT_EQ(abort_to_error(std::get<Abort>(*f).code, std::get<Abort>(*f).value, "home").to_string(),
              "pairing refused: pairing rate-limited — retry in 8s");
    // The abort finished the responder's half: nothing more comes.
    auto after = co_await joiner_side.read_frame();
    EXPECT_FALSE(after.has_value());
    if (!after) {
      EXPECT_EQ(after.error().to_string().rfind("pairing wire io: read len: ", 0), 0u) << after.error().to_string();
    }
    co_return "ok";
  }(), 20s);
  EXPECT_EQ(outcome, "ok");
}

// What the peer sees is the frame bytes and nothing else.
TEST_F(PairStreamTest, TheStreamCarriesExactlyTheFrameBytes) {
  auto bytes = run([&]() -> awaitable<Bytes> {
    auto streams = co_await open_with(encode_done(true));
    PairStream joiner_side(joiner, streams.first);
    EXPECT_TRUE((co_await joiner_side.send_abort(AbortCode::UnknownSubnet, 0)).has_value());
    auto all = co_await read_to_end(responder, streams.second, 1024);
    co_return all.value_or(Bytes{});
  }());
  EXPECT_EQ(bytes, (Bytes{0, 0, 0, 2, 6, 1, 0, 0, 0, 0x0a, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Bad lengths, a peer that resets its half in the middle of a body, and a
// write on a closed connection, each with the endpoint's text kept.
TEST_F(PairStreamTest, TransportFailuresAndBadLengthsBecomePairingErrors) {
  auto texts = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // GCC 12 takes neither braced byte lists nor structured bindings in
    // coroutines well: the bytes are made up front.
    const Bytes too_long{0, 1, 0, 1, 6};
    const Bytes cut_short{0, 0, 0, 9, 6};
    auto first = co_await open_with(encode_announce(1));
    PairStream responder_side(responder, first.second);
    (void)co_await responder_side.read_frame();
    // A length above the limit is refused before any body byte is read.
    (void)co_await async_write(joiner, first.first, too_long, false, use_awaitable);
    auto big = co_await responder_side.read_frame();
    out.push_back(big ? "read" : big.error().to_string());

    auto pair2 = co_await open_with(encode_announce(2));
    PairStream second(responder, pair2.second);
    (void)co_await second.read_frame();
    (void)co_await async_write(joiner, pair2.first, cut_short, false, use_awaitable);
    pair2.first.reset(7);
    auto cut = co_await second.read_frame();
    out.push_back(cut ? "read" : cut.error().to_string());

    p.dialled.close(3, "gone");
    (void)co_await async_closed(responder, p.accepted, use_awaitable);
    auto w = co_await second.write_frame(encode_done(false));
    out.push_back(w ? "written" : w.error().to_string());
    co_return out;
  }());
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "pairing wire protocol error: frame length 65537 out of range");
  EXPECT_EQ(texts[1], "pairing wire io: read body: stream reset by peer (code 7)");
  EXPECT_EQ(texts[2], "pairing wire io: write len: closed by peer (code 3): gone");
}

}  // namespace
}  // namespace kiv::net::testing
