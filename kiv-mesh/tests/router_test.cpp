// The stream router between hosts on loopback: which handler a stream
// reaches and with what, which streams are refused and how, the streams it
// gives back to a client, the loopback connection, pushed files, messages
// from other nodes and the serving probe.
#include "kiv/mesh/router.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "kiv/base/base64.hpp"
#include "kiv/base/log.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/base/text.hpp"
#include "kiv/mesh/probe.hpp"
#include "kiv/mesh/wanmsg.hpp"
#include "kiv/mesh/xfer.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/store/access.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/mesh_fixture.hpp"

namespace kiv::mesh {
namespace {

using mesh_testing::ClientLink;
using mesh_testing::eventually;
using mesh_testing::holding;
using mesh_testing::secret;
using namespace std::chrono_literals;

// The tests start hosts on loopback, put a StreamRouter on the receiving one and write raw lines
// from the other side, so the router sees the same bytes a remote node could send. Results are
// checked from three places: what a handler stored in a shared Seen, what the sender can drain
// back from its own stream, and what was logged. Handlers must be registered before the first
// send, because a stream whose family has none is refused. Routing runs alongside the test, so
// checks wait for a reply, a count or a log line first. The xfer and peer-gate fixtures further
// down swap the recording handler for the real ones.
const std::string kRestLine = R"({"kind":"request","endpoint":"agent-1","event":"suspend","op_id":"a:1"})";

// What the handlers of a test saw.
struct Seen {
  // Guards the three containers below. A test may read them without it only after waiting for
  // something the handler does last, such as its reply or its recorded end.
  std::mutex lock;
  std::vector<RoutedStream> streams;
  // Bytes after the first line, joined over all chunks of a stream. The first line itself is in
  // RoutedStream::first_line and never lands here.
  std::map<std::uint64_t, std::string> data;
  // A key exists once on_end has run; the inner nullopt then means a clean end. Since operator[]
  // on a missing id also yields nullopt, check with ended() or wait for the reply before reading a
  // value.
  std::map<std::uint64_t, std::optional<std::string>> ends;

  std::size_t count() {
    std::lock_guard guard(lock);
    return streams.size();
  }
  bool ended(std::uint64_t id) {
    std::lock_guard guard(lock);
    return ends.contains(id);
  }
};

// Holds Seen by shared_ptr, so a handler that is still alive when the test body returns writes to
// valid memory.
class Recorder final : public StreamHandler {
 public:
  Recorder(std::shared_ptr<Seen> seen, std::uint64_t id, StreamReply reply, std::string answer)
      : seen_(std::move(seen)), id_(id), reply_(std::move(reply)), answer_(std::move(answer)) {}
  void on_data(std::string_view bytes) override {
    std::lock_guard guard(seen_->lock);
    seen_->data[id_] += bytes;
  }
  // The end is stored before the answer goes out, so a test that has read the answer also finds
  // the entry in ends.
  void on_end(const std::optional<std::string>& error) override {
    {
      // The inner scope drops the mutex before the reply is sent; a test thread calling count()
      // never waits on network work.
      std::lock_guard guard(seen_->lock);
      seen_->ends[id_] = error;
    }
    // Only a clean end is answered. The `true` closes our side of the stream, without which
    // answer() would wait until its timeout. The result is dropped because the peer may already be
    // gone.
    if (!error) (void)reply_.send(answer_, true);
  }

 private:
  std::shared_ptr<Seen> seen_;
  std::uint64_t id_;
  StreamReply reply_;
  std::string answer_;
};

// Records each stream and answers `answer` once the peer has finished.
HandlerFactory recording(std::shared_ptr<Seen> seen, std::string answer = "done\n") {
  // Called once for each stream accepted for the family; the captured copies keep Seen and the
  // answer alive for as long as the router holds the factory.
  return [seen, answer](const RoutedStream& stream, const StreamReply& reply) -> std::unique_ptr<StreamHandler> {
    {
      std::lock_guard guard(seen->lock);
      // Stored before the Recorder exists, so count() rises as soon as a stream is routed, even if
      // no further byte follows the first line.
      seen->streams.push_back(stream);
    }
    return std::make_unique<Recorder>(seen, stream.stream_id, reply, answer);
  };
}

class RouterTest : public mesh_testing::MeshTest {
 protected:
  std::shared_ptr<StreamRouter> route(std::shared_ptr<NetHost> host, std::chrono::milliseconds bound = 10s) {
    RouterOptions options;
    // These two names are what a loopback stream is reported as admitted to; a stream from another
    // node gets the subnets proven on its connection instead.
    options.node_subnets = [] { return std::vector<std::string>{"home", "work"}; };
    // Limits the wait for a complete first line and also, as the 300 ms test shows, the silence of
    // a peer whose stream already has a handler. The 10 s default keeps it out of the way of tests
    // that are not about it.
    options.first_line_bound = bound;
    auto router = StreamRouter::start(std::move(host), std::move(options));
    EXPECT_TRUE(router) << router.error().message;
    return router ? *router : nullptr;
  }

  // A pair that shares "home" only, A dialled to B.
  void pair() {
    // Both sides hold a secret named "work", but 6 differs from 7, so the name alone must not
    // admit anyone. "home" is 5 on both sides and is the one subnet A is admitted to.
    a = start_host(3, holding({secret("home", 5), secret("work", 6)}));
    b = start_host(4, holding({secret("home", 5), secret("work", 7)}));
    ASSERT_TRUE(a && b);
    auto dialed = a->dial(b->endpoint_addr());
    ASSERT_TRUE(dialed) << dialed.error().message;
    // A's number for the connection. B numbers its own side separately, so this id is only good
    // for calls on A.
    conn = dialed->conn_id;
  }

  // Opens a stream of A and sends `bytes` (and its end when `finish`). B
  // may ask A to stop sending once it has refused or answered the stream.
  std::uint64_t send(std::string_view bytes, bool finish = true) { return send_on(*a, conn, bytes, finish); }
  // Takes the host and connection explicitly for tests that do not use the pair. Returns 0 when no
  // stream could be opened, with the failure already recorded.
  static std::uint64_t send_on(NetHost& host, std::uint64_t conn_id, std::string_view bytes, bool finish) {
    auto stream = host.open_stream(conn_id);
    EXPECT_TRUE(stream) << stream.error().message;
    if (!stream) return 0;
    host.set_retentive(*stream, 4096);
    auto sent = host.send(*stream, bytes, finish);
    // A refusal can overtake the send: a first line of 70 KiB passes the 65536 byte limit before
    // its last byte is out. That one error is accepted, any other fails the test.
    EXPECT_TRUE(sent || sent.error().message.starts_with("stream stopped by peer")) << sent.error().message;
    return *stream;
  }

  // What came back on a stream of `host` up to its end.
  static Drained answer(NetHost& host, std::uint64_t stream) {
    // Each drain hands over only what is new, so bytes are appended, while finished and error are
    // taken from the latest drain.
    Drained all;
    EXPECT_TRUE(eventually([&] {
      auto drained = host.drain_stream(stream);
      // A failed drain counts as "not yet" and is tried again until eventually gives up.
      if (!drained) return false;
      all.bytes += drained->bytes;
      all.finished = drained->finished;
      all.error = drained->error;
      return all.finished;
    }));
    return all;
  }

  // The id B gave the stream A opened as its `nth`.
  std::uint64_t on_b(std::size_t nth = 0) {
    // Rebuilt on every try, so rows seen in an earlier try are not counted twice.
    std::vector<std::uint64_t> ids;
    EXPECT_TRUE(eventually([&] {
      ids.clear();
      for (const auto& s : b->streams()) {
        // Rows B opened itself are skipped; what remains are streams opened by the peer.
        if (!s.initiated_locally) ids.push_back(s.stream_id);
      }
      return ids.size() > nth;
    }));
    // streams() is not relied on for order. Ids grow in the order the streams arrive, so after
    // sorting, on_b(0) is A's first stream and on_b(1) its second.
    std::ranges::sort(ids);
    // 0 after a timeout; the EXPECT above has then already failed the test.
    return ids.size() > nth ? ids[nth] : 0;
  }

  std::shared_ptr<NetHost> a;
  std::shared_ptr<NetHost> b;
  std::uint64_t conn = 0;
};

TEST_F(RouterTest, AStreamReachesItsFamilysHandlerWithThePeersProvenIdAndAdmission) {
  pair();
  auto seen = std::make_shared<Seen>();
  auto router = route(b);
  router->handle(StreamFamily::Rest, recording(seen));

  // The router cuts at the first newline: the text before it becomes first_line without its
  // newline, and "more\n" goes to on_data.
  const auto stream = send(kRestLine + "\nmore\n");
  const auto reply = answer(*a, stream);
  EXPECT_EQ(reply.bytes, "done\n");
  EXPECT_EQ(reply.error, std::nullopt);

  ASSERT_EQ(seen->count(), 1u);
  const auto& got = seen->streams[0];
  // The line sent holds no node id at all, so this value can only come from the connection.
  EXPECT_EQ(got.peer_id_hex, a->node_id_hex());
  // "work" is absent although both hosts hold a secret of that name, because the two secrets
  // differ.
  EXPECT_EQ(got.admitted, std::vector<std::string>{"home"});
  EXPECT_EQ(got.conn_id, 1u);
  EXPECT_EQ(got.stream_id, on_b());
  EXPECT_FALSE(got.loopback);
  EXPECT_EQ(got.family, StreamFamily::Rest);
  EXPECT_EQ(got.first_line, kRestLine);
  EXPECT_EQ(seen->data[got.stream_id], "more\n");
  // The "done\n" read above is sent from on_end after the entry is stored, so nullopt here means a
  // recorded clean end and not a missing key.
  EXPECT_EQ(seen->ends[got.stream_id], std::nullopt);
}

TEST_F(RouterTest, AFirstLineSplitOverThreeChunksIsClassifiedOnce) {
  pair();
  auto seen = std::make_shared<Seen>();
  auto router = route(b);
  router->handle(StreamFamily::Rest, recording(seen));

  // The line is 71 bytes long and is cut into 10, 30 and 31 bytes. The last piece also carries the
  // newline and the first data bytes, so one chunk has to be split between first_line and on_data.
  const std::vector<std::string> pieces = {kRestLine.substr(0, 10), kRestLine.substr(10, 30),
                                           kRestLine.substr(40) + "\nrest-1"};
  auto stream = a->open_stream(conn);
  ASSERT_TRUE(stream);
  a->set_retentive(*stream, 64);
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Only the last piece carries the end of the stream.
    ASSERT_TRUE(a->send(*stream, pieces[i], i + 1 == pieces.size()));
    // B has no row for the stream before something was sent on it, so the id is looked up after
    // the first piece and then kept.
    if (id == 0) id = on_b();
    // Each piece arrives as a chunk of its own before the next is sent.
    ASSERT_TRUE(eventually([&] {
      for (const auto& s : b->streams()) {
        // next_seq counts the chunks B has received: 1 after the first piece, 2 after the second,
        // 3 after the third. Without this wait the pieces could merge into one chunk and the test
        // would no longer cover a split line.
        if (s.stream_id == id) return s.next_seq >= i + 1;
      }
      return false;
    }));
  }
  EXPECT_EQ(answer(*a, *stream).bytes, "done\n");
  ASSERT_EQ(seen->count(), 1u);
  EXPECT_EQ(seen->streams[0].first_line, kRestLine);
  // Just the bytes after the newline; the pieces held back while the line was incomplete are not
  // handed over again as data.
  EXPECT_EQ(seen->data[id], "rest-1");
}

TEST_F(RouterTest, StreamsThatFitNoHandlerAreStoppedAndLoggedOnce) {
  pair();
  auto seen = std::make_shared<Seen>();
  // Long enough for every other case to arrive whole on a loaded machine.
  auto router = route(b, 3s);
  router->handle(StreamFamily::Rest, recording(seen));
  // Must exist before the first send, or an early refusal would be logged before anything listens.
  log::LogCapture capture;

  struct Case {
    std::string bytes;
    bool finish;
    std::string reason;  // the start of the logged reason
  };
  // Each case fails at a different step. 70 * 1024 is 71680 bytes, over the 65536 limit even
  // though a newline does follow. The fifth ends in the middle of its line, while the last stays
  // open with half a line, so that only the time limit can end it.
  const std::vector<Case> cases = {
      {R"({"kind":"nonsense"})" "\n", true, "first line fits no stream family"},
      {std::string(70 * 1024, 'x') + "\n", true, "first line longer than 65536 bytes"},
      {"not json\n", true, "first line is not JSON: "},
      {R"({"kind":"request","sync_id":"s"})" "\n", true, "no handler for Sync streams"},
      {"{\"kind\":", true, "the stream ended before its first line"},
      {R"({"kind":"request")", false, "no first line within 3 s"},
  };
  std::vector<std::uint64_t> streams;
  // All streams are opened before any is awaited, so the 3 s of the last case run while the others
  // are checked. The index in streams matches the index in cases.
  for (const auto& c : cases) streams.push_back(send(c.bytes, c.finish));

  const std::string tag = fmt::format("{}:{}: ", kStreamRefusedTag, a->node_id_hex());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Our side was reset: A reads an error, not a clean end.
    const auto reply = answer(*a, streams[i]);
    EXPECT_EQ(reply.bytes, "") << cases[i].reason;
    EXPECT_TRUE(reply.error.has_value()) << cases[i].reason;
    // The reset can reach A before the log line is written, so the line is waited for separately.
    ASSERT_TRUE(eventually([&] {
      (void)log::flush();
      const auto lines = capture.lines();
      // Compared by prefix, since some reasons end in the parser's own text, as after "first line
      // is not JSON: ".
      return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(tag + cases[i].reason); });
    })) << cases[i].reason;
  }
  // A refused stream never reaches the factory, not even the two cases that begin like a request.
  EXPECT_EQ(seen->count(), 0u);
  (void)log::flush();
  const auto lines = capture.lines();
  // The loop proved that each reason appears; the equal total proves that none was logged twice
  // and nothing else was refused.
  EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(tag); }),
            static_cast<std::ptrdiff_t>(cases.size()));
}

TEST_F(RouterTest, AHandledStreamWhosePeerFallsSilentIsEndedAtTheBound) {
  pair();
  auto seen = std::make_shared<Seen>();
  auto router = route(b, 300ms);
  router->handle(StreamFamily::Rest, recording(seen));
  // The first line is complete, so a handler exists, and "part" is passed on although no newline
  // ends it. Leaving the stream open makes silence the only thing that can end it.
  const auto stream = send(kRestLine + "\npart", false);
  const auto reply = answer(*a, stream);
  EXPECT_TRUE(reply.error.has_value());
  ASSERT_EQ(seen->count(), 1u);
  const auto id = seen->streams[0].stream_id;
  // The stream is stopped first, then the handler hears of its end.
  ASSERT_TRUE(eventually([&] { return seen->ended(id); }));
  // Held over both reads below, as operator[] may insert into the maps.
  std::lock_guard guard(seen->lock);
  EXPECT_EQ(seen->data[id], "part");
  // A handler learns why its stream ended through this text, and Recorder sends no answer for it.
  EXPECT_EQ(seen->ends[id], std::optional<std::string>("the peer sent nothing for 300 ms"));
}

TEST_F(RouterTest, AStreamOfAConnectionAdmittedNowhereIsRefused) {
  // Hosts without subnet secrets admit every connection to no subnet.
  auto c = start_host(5);
  auto d = start_host(6);
  ASSERT_TRUE(c && d);
  auto seen = std::make_shared<Seen>();
  auto router = route(d);
  router->handle(StreamFamily::Rest, recording(seen));
  log::LogCapture capture;
  auto dialed = c->dial(d->endpoint_addr());
  ASSERT_TRUE(dialed);
  // The line itself would fit the Rest handler, which shows that admission is decided before a
  // handler is made.
  const auto stream = send_on(*c, dialed->conn_id, kRestLine + "\n", true);
  EXPECT_TRUE(answer(*c, stream).error.has_value());
  const auto line = fmt::format("{}:{}: the connection is admitted nowhere", kStreamRefusedTag, c->node_id_hex());
  EXPECT_TRUE(eventually([&] {
    (void)log::flush();
    // Exactly one match, so a refusal logged twice also fails.
    return std::ranges::count(capture.lines(), line) == 1;
  }));
  EXPECT_EQ(seen->count(), 0u);
}

TEST_F(RouterTest, AClientReadsABrainFamilyWholeAndMayTakeOverAHandledStream) {
  pair();
  auto seen = std::make_shared<Seen>();
  auto router = route(b);
  // No handler is made for this family; the router leaves the stream on the host until a local
  // client subscribes to it.
  router->serve_in_brain(StreamFamily::Registry);
  router->handle(StreamFamily::Rest, recording(seen));

  // Given back whole: a client from seq 0 reads the first line too.
  const std::string feed = std::string(R"({"subnet":"home","node":"n1","label":"desk"})") + "\n" +
                           std::string(300 * 1024, 'r') + "\n";
  (void)send(feed);
  const auto registry = on_b(0);
  // Waits until B holds the whole feed with nobody reading it. The client below then gets over 300
  // KiB purely from what was kept.
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : b->streams()) {
      if (s.stream_id == registry) return s.finished;
    }
    return false;
  }));
  auto client = link();
  // The last argument is the sequence number to start from; 0 asks for everything, including the
  // first line the router has already read.
  ASSERT_TRUE(b->subscribe_stream(registry, client.writer, 0));
  std::string got;
  std::uint64_t seq = 0;
  for (;;) {
    auto event = client.next();
    if (auto* data = std::get_if<ipc::NetStreamChunk>(&event)) {
      // Numbers must start at 0 and rise by one, so a lost, repeated or reordered chunk fails here
      // and not just in the byte comparison.
      EXPECT_EQ(data->event.seq, seq++);
      got += data->bytes;
      continue;
    }
    auto* eof = std::get_if<ipc::NetStreamEof>(&event);
    // Anything that is neither a chunk nor an end stops the test, which also keeps the loop from
    // running on.
    ASSERT_NE(eof, nullptr);
    EXPECT_EQ(eof->error, std::nullopt);
    break;
  }
  EXPECT_EQ(got, feed);

  // A client that subscribes to a handled stream takes it over: the
  // handler hears of it, the client gets the stream from its start.
  const auto rest = send(kRestLine + "\n", false);
  const auto on_rest = on_b(1);
  // Subscribing before the handler exists would not be a takeover, and the end awaited below would
  // never be recorded.
  ASSERT_TRUE(eventually([&] { return seen->count() == 1; }));
  auto taker = link();
  ASSERT_TRUE(b->subscribe_stream(on_rest, taker.writer, 0));
  ASSERT_TRUE(eventually([&] { return seen->ended(on_rest); }));
  EXPECT_EQ(seen->ends[on_rest], std::optional<std::string>("a local client took the stream over"));
  // Sent after the handler has heard of its end. The client must see these bytes follow the first
  // line without a gap.
  ASSERT_TRUE(a->send(rest, "after\n", true));
  std::string taken;
  for (;;) {
    auto event = taker.next();
    if (auto* data = std::get_if<ipc::NetStreamChunk>(&event)) {
      taken += data->bytes;
      continue;
    }
    // Any event other than a chunk ends the loop; the comparison below then decides whether the
    // stream was complete.
    break;
  }
  EXPECT_EQ(taken, kRestLine + "\nafter\n");
}

TEST_F(RouterTest, AnOfferedBrainFamilyIsToldToItsClientOrRefused) {
  pair();
  auto router = route(b);
  std::mutex lock;
  std::vector<RoutedStream> offered;
  // Read by the callback and changed by the test, both under `lock`, since they may run on
  // different threads.
  bool take = true;
  // The return value decides the stream's fate: true keeps it for a client to read, false has it
  // refused.
  router->serve_in_brain(StreamFamily::Registry, [&](const RoutedStream& stream) {
    std::lock_guard guard(lock);
    offered.push_back(stream);
    return take;
  });
  log::LogCapture capture;
  const std::string feed = std::string(R"({"subnet":"home","node":"n1","label":"desk"})") + "\n";

  // Told: the offer names the stream, the peer and its admission, and a
  // client then reads the stream from its start.
  (void)send(feed);
  const auto told = on_b(0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return offered.size() == 1;
  }));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(offered[0].stream_id, told);
    EXPECT_EQ(offered[0].peer_id_hex, a->node_id_hex());
    EXPECT_EQ(offered[0].admitted, std::vector<std::string>{"home"});
    EXPECT_EQ(offered[0].family, StreamFamily::Registry);
    // Set before the second feed is sent, so that feed is certain to meet a callback that says no.
    take = false;
  }
  auto client = link();
  ASSERT_TRUE(b->subscribe_stream(told, client.writer, 0));
  std::string got;
  for (;;) {
    auto event = client.next();
    if (auto* data = std::get_if<ipc::NetStreamChunk>(&event)) {
      got += data->bytes;
      continue;
    }
    break;
  }
  EXPECT_EQ(got, feed);

  // Nobody told: the stream is refused and logged.
  const auto refused = send(feed, false);
  EXPECT_TRUE(answer(*a, refused).error.has_value());
  const auto line = fmt::format("{}:{}: no client reads Registry streams", kStreamRefusedTag, a->node_id_hex());
  EXPECT_TRUE(eventually([&] {
    (void)log::flush();
    return std::ranges::count(capture.lines(), line) == 1;
  }));
}

TEST_F(RouterTest, TheLoopbackConnectionIsThisNodeAdmittedEverywhereButTunnelsStayTheirs) {
  // Only "home" has a secret here, yet the loopback stream below is admitted to "work" too: its
  // admission is taken from node_subnets, not from secrets.
  b = start_host(4, holding({secret("home", 5)}));
  ASSERT_TRUE(b);
  auto seen = std::make_shared<Seen>();
  auto router = route(b);
  router->handle(StreamFamily::Rest, recording(seen));

  auto tunnel = b->open_tunnel_pair();
  ASSERT_TRUE(tunnel);
  // Sends a line the Rest handler would accept, ahead of the loopback stream. If the router read
  // tunnels as well, count() would be 2 below.
  ASSERT_TRUE(b->send(tunnel->operator_id, kRestLine + "\n", true));
  const auto loop = b->dial_loopback();
  auto op = b->open_stream(loop.conn_id);
  ASSERT_TRUE(op);
  b->set_retentive(*op, 64);
  ASSERT_TRUE(b->send(*op, kRestLine + "\n", true));
  EXPECT_EQ(answer(*b, *op).bytes, "done\n");

  ASSERT_EQ(seen->count(), 1u);
  const auto& got = seen->streams[0];
  // Both ends of a loopback stream live on this host as two rows. The handler must get the peer's
  // row, whose id is one below the opener's.
  EXPECT_EQ(got.stream_id, *op - 1);  // the peer row of the pair
  EXPECT_EQ(got.peer_id_hex, b->node_id_hex());
  EXPECT_TRUE(got.loopback);
  EXPECT_EQ(got.admitted, (std::vector<std::string>{"home", "work"}));
  // The tunnel's peer row is the tunnel's to read.
  EXPECT_EQ(answer(*b, tunnel->peer_id).bytes, kRestLine + "\n");
}

// ---- pushed files ---------------------------------------------------------------------------

std::string push_line(std::string_view id, std::string_view path, std::uint64_t total, std::string_view content) {
  // The digest is computed from `content`, while the total is passed separately, so a case can
  // declare a size that does not match, as "big.bin" does.
  return net::encode_line(XferPush{std::string(kXferPush), std::string(id), std::string(path), total,
                                   text::to_hex(crypto::sha256(crypto::bytes_of(content)))});
}

std::string chunk_line(std::uint64_t offset, std::string_view bytes) {
  // The offset counts decoded bytes of the file, not base64 characters.
  return net::encode_line(XferChunk{offset, base64::encode_b64(bytes)});
}

std::string commit_line(std::uint64_t length) { return net::encode_line(XferCommit{length}); }

XferReply reply_of(const Drained& drained) {
  // Decodes the first line only. Without a newline, find returns npos and substr takes the whole
  // text, which is then decoded as it is.
  auto reply = net::decode_line<XferReply>(std::string_view(drained.bytes).substr(0, drained.bytes.find('\n')));
  EXPECT_TRUE(reply) << drained.bytes;
  // An empty reply on failure lets the caller's checks run and report as well, with no null to
  // handle.
  return reply ? *reply : XferReply{};
}

class RouterXfer : public RouterTest {
 protected:
  void SetUp() override {
    pair();
    router = route(b);
    // The check starts out null and is set on the next statement; xfer_handler gets the options
    // only after that.
    XferOptions options{files.path() / "xfer", nullptr};
    // A returned text refuses the push and is sent to the peer word for word, as the
    // "private/a.txt" case expects; nullopt allows it.
    options.may_push = [](const RoutedStream&, std::string_view path) -> std::optional<std::string> {
      if (path.starts_with("private/")) return "not for you";
      return std::nullopt;
    };
    router->handle(StreamFamily::Xfer, xfer_handler(options));
  }
  // Files land in a folder named by the sender's node id, so equal paths from two peers do not
  // collide.
  fs::path peer_root() const { return files.path() / "xfer" / a->node_id_hex(); }

  // Declared before the router, so the fixture's own hold on the router is released before the
  // folder is removed.
  kiv::testing::TempDir files;
  std::shared_ptr<StreamRouter> router;
};

TEST_F(RouterXfer, APushInShuffledChunksLandsInThePeersFolderAndAReplayLeavesIt) {
  std::string content(1u << 20, '\0');
  // A fixed seed gives the same bytes and the same chunk order on every run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  for (auto& c : content) c = static_cast<char>(random());
  std::vector<std::uint64_t> offsets;
  // Steps by the largest allowed chunk. If the size were no multiple of it, substr below would
  // simply make the last chunk shorter.
  for (std::uint64_t at = 0; at < content.size(); at += kXferMaxChunk) offsets.push_back(at);
  std::ranges::shuffle(offsets, random);
  offsets.push_back(offsets[3]);  // one chunk twice

  std::string lines = push_line("x:1", "sub/f.bin", content.size(), content);
  for (auto at : offsets) lines += chunk_line(at, std::string_view(content).substr(at, kXferMaxChunk));
  lines += commit_line(content.size());
  // The second pass sends identical lines once the file is in place. It must get the same reply
  // and leave the same content.
  for (int pass = 0; pass < 2; ++pass) {
    const auto reply = reply_of(answer(*a, send(lines)));
    EXPECT_EQ(reply.outcome, kXferOk) << reply.detail;
    EXPECT_EQ(reply.detail, fmt::format("committed {} bytes to sub/f.bin", content.size()));
    EXPECT_EQ(kiv::testing::read_file(peer_root() / "sub" / "f.bin"), content);
    // The temporary file sits beside the target and is named after the transfer, with the colon of
    // "x:1" turned into "_". It must be gone after each commit.
    EXPECT_FALSE(fs::exists(peer_root() / "sub" / "f.bin.x_1.part"));
  }
}

TEST_F(RouterXfer, RefusedPushesAreAnsweredAndCommitNothing) {
  struct Case {
    std::string lines;
    std::string detail;
  };
  // p4 asks for one byte over 1 GiB and is refused on its declared total alone. In p5 the chunk
  // starts at 2 and holds 3 bytes, so it ends at 5, past the declared 4. p6 commits with 2 of 4
  // bytes present, and p7 has all its bytes but never commits, which must not count as done.
  const std::vector<Case> cases = {
      {R"({"kind":"fetch","path":"a.txt","xfer_id":"f1"})" "\n", "fetch not supported"},
      {push_line("p1", "../escape.txt", 4, "abcd"), R"(refused path "../escape.txt": must be root-relative)"},
      {push_line("p2", "", 4, "abcd"), "refused empty path"},
      {push_line("p3", "private/a.txt", 4, "abcd"), "not for you"},
      {push_line("p4", "big.bin", kXferMaxTotal + 1, ""), "total 1073741825 is over the cap of 1073741824 bytes"},
      {push_line("p5", "a.txt", 4, "abcd") + chunk_line(2, "cde") + commit_line(4),
       "chunk [2, 5) ends past the declared total 4"},
      {push_line("p6", "a.txt", 4, "abcd") + chunk_line(0, "ab") + commit_line(4),
       "incomplete transfer p6: temp holds neither 4 bytes nor a committed final"},
      {push_line("p7", "a.txt", 4, "abcd") + chunk_line(0, "abcd"), "the stream ended before the commit"},
      {push_line("p8", "a.txt", 4, "abcd") + "{\"offset\":0}\n",
       "a bad chunk line: missing field `data_b64`"},
  };
  for (const auto& c : cases) {
    // Every refusal is a readable reply on its own stream, unlike the router's refusals, which
    // reset it.
    const auto drained = answer(*a, send(c.lines));
    const auto reply = reply_of(drained);
    EXPECT_EQ(reply.outcome, kXferFail) << c.detail;
    EXPECT_EQ(reply.detail, c.detail);
  }
  // p5 to p8 all aim at this name, so one wrong commit among them would leave the file behind.
  EXPECT_FALSE(fs::exists(peer_root() / "a.txt"));
  EXPECT_FALSE(fs::exists(peer_root() / "big.bin"));
  // "../escape.txt" would land in xfer/ when resolved from the peer's folder and one level higher
  // when resolved from xfer/, so both places are checked.
  EXPECT_FALSE(fs::exists(files.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(files.path() / "xfer" / "escape.txt"));
}

// ---- messages from other nodes and the serving probe ---------------------------------------

class RouterPeerGates : public RouterTest {
 protected:
  void SetUp() override {
    pair();
    store::SubnetStore subnets;
    for (const char* name : {"home", "work"}) {
      subnets.subnets.push_back({name, std::string(40, '1'), 1, std::nullopt, std::nullopt, "0", false});
    }
    ASSERT_TRUE(store::save_subnets(subnets));
    for (const char* id : {"agent-e", "agent-f"}) {
      // The info file makes an endpoint known on this node. Doubled braces are fmt's way of
      // writing a single one.
      kiv::testing::write_file(store::info_path(id), fmt::format(R"({{"id":"{}","pid":1,"state":"agent"}})", id));
    }
    store::AccessStore access;
    // agent-e accepts only the node of 64 c's, which is neither A nor B. agent-f gets no entry and
    // is therefore open to everyone.
    access.whitelist_node("agent-e", std::string(64, 'c'));
    ASSERT_TRUE(store::save_access(access));
    // B's own key in its home: its id passes every entry.
    kiv::testing::write_file(store::node_key_path(), text::to_hex(mesh_testing::identity_of(4).secret_bytes()));
    ASSERT_EQ(trust::local_node_hex(), b->node_id_hex());
    router = route(b);
    // Registered after the home's files are written, since of_home() points the handlers at that
    // home.
    router->handle(StreamFamily::WanMsg, wan_msg_handler(WanOptions::of_home()));
    router->handle(StreamFamily::ServeProbe, serve_probe_handler(trust::ServeFiles::of_home()));
  }

  std::string probe(std::string_view subnet) {
    const auto reply = answer(*a, send(fmt::format(R"({{"kind":"request","serve_probe":"{}"}})" "\n", subnet)));
    EXPECT_EQ(reply.error, std::nullopt) << subnet;
    // The raw line with its newline, so callers compare the exact bytes a peer would read.
    return reply.bytes;
  }

  kiv::testing::TempHome home;
  std::shared_ptr<StreamRouter> router;
};

TEST_F(RouterPeerGates, WanLinesReachTheInboxAsTheGateAllowsFromTheProvenPeer) {
  log::LogCapture capture;
  // The lambda takes target, body, from, while WanLine is filled as target, from, body.
  auto line = [](std::string_view target, std::string_view body, std::string_view from) {
    return net::encode_line(WanLine{std::string(target), std::string(from), std::string(body), "w1"});
  };
  // "from" names B itself, which would pass agent-e's entry: A is judged.
  const auto stream = send(line("agent-e", "denied", b->node_id_hex()) + line("agent-f", "open", "x"));
  const auto reply = answer(*a, stream);
  // A sender gets no answer for a WAN line, not even for a denied one; the denial shows only in
  // B's log.
  EXPECT_EQ(reply.bytes, "");
  EXPECT_EQ(reply.error, std::nullopt);
  std::vector<store::PeekedMessage> got;
  ASSERT_TRUE(eventually([&] {
    // If the spool cannot be read yet, value_or keeps the earlier result and the wait goes on.
    got = store::peek_spool(store::perch_dir("agent-f")).value_or(got);
    return !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  // The sender stored is A's proven id, not the "x" its line claimed.
  EXPECT_EQ(got[0].from_id, a->node_id_hex());
  EXPECT_EQ(got[0].body, "open");
  // The agent-e line came first on the same stream, so once agent-f's message is there it has
  // already been judged and this emptiness is final.
  EXPECT_TRUE(store::peek_spool(store::perch_dir("agent-e"))->empty());
  (void)log::flush();
  EXPECT_EQ(std::ranges::count(capture.lines(), fmt::format("WAN_MSG_DENIED:{}:agent-e", a->node_id_hex())), 1);
}

TEST_F(RouterPeerGates, AProbeIsAnsweredForTheSubnetsThePeerSharesAndServes) {
  EXPECT_EQ(probe("home"), "{\"kind\":\"reply\",\"serving\":true}\n");
  EXPECT_EQ(probe("work"), "{\"kind\":\"reply\",\"serving\":false}\n");  // B serves it, A is no member
  store::AttachmentStore attachment;
  store::set_detached(attachment, "home", true);
  ASSERT_TRUE(store::save_attachment(attachment));
  // The same router now answers differently, so the attachment file is read for each probe and not
  // once at start.
  EXPECT_EQ(probe("home"), "{\"kind\":\"reply\",\"serving\":false}\n");

  log::LogCapture capture;
  // The key picks the probe family, but a number is no subnet name, so the stream is refused
  // instead of answered with false.
  const auto refused = answer(*a, send(R"({"kind":"request","serve_probe":7})" "\n"));
  EXPECT_EQ(refused.bytes, "");
  EXPECT_TRUE(refused.error.has_value());
  (void)log::flush();
  const auto lines = capture.lines();
  // The capture began after the answered probes, so this one line belongs to the bad probe.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(fmt::format("{}:{}: a serving probe that is no probe: ", kStreamRefusedTag,
                                               a->node_id_hex())))
      << lines[0];
}

}  // namespace
}  // namespace kiv::mesh
