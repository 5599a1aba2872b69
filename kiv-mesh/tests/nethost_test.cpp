// The network host between hosts on loopback: start, dialling, admission by
// the seed proof, presence, streams and their subscribers, the op bound on
// both sides, the loopback connection with its pairs and tunnels, truncated
// sends, clients that stop reading, and what a closed connection frees.
#include "kiv/mesh/nethost.hpp"

#include <filesystem>
#include <fstream>
#include <optional>

#include "kiv/net/host_trace.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/testing/temp_home.hpp"

#include "kiv/testing/mesh_fixture.hpp"

namespace kiv::mesh {
namespace {

using mesh_testing::ClientLink;
using mesh_testing::eventually;
using mesh_testing::holding;
using mesh_testing::identity_of;
using mesh_testing::secret;
using namespace std::chrono_literals;

std::string hex_of(std::uint8_t key) { return proto::public_key_hex(identity_of(key).public_key()); }

// Drops the id of a successful open, so that open_stream's result can stand in one table with send
// and subscribe_stream, whose success carries no value. An error passes through unchanged, with
// its kind and message.
std::expected<void, IoError> void_of(const std::expected<std::uint64_t, IoError>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Threads of this process named `name`.
int threads_named(std::string_view name) {
  // Linux keeps each thread's name in its comm file, cut to 15 characters, so a longer `name`
  // would match nothing. A thread that ends between the listing and the read fails getline and is
  // not counted.
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// The helpers look at a host from outside, through its listing and a client's events. Streams
// arrive on the peer asynchronously, so accepted_stream polls, while stream_row looks once and
// must follow whatever makes the row exist.
class NetHostTest : public mesh_testing::MeshTest {
 protected:
  // The id of the one stream of `host` on `conn_id` that the peer opened.
  static std::uint64_t accepted_stream(NetHost& host, std::uint64_t conn_id, std::size_t nth = 0) {
    // The poll may run many times, so each round starts from an empty list. Sorting makes `nth`
    // count in ascending id order, whatever order the listing has: nth = 1 waits for two accepted
    // streams and gives the higher id. On a timeout the test is marked failed and 0 comes back;
    // ids of a host start at 1.
    std::vector<std::uint64_t> ids;
    EXPECT_TRUE(eventually([&] {
      ids.clear();
      for (const auto& s : host.streams()) {
        if (s.conn_id == conn_id && !s.initiated_locally) ids.push_back(s.stream_id);
      }
      return ids.size() > nth;
    }));
    std::ranges::sort(ids);
    return ids.size() > nth ? ids[nth] : 0;
  }

  // The row of `stream_id` in `host`'s streams listing, if it is there.
  static std::optional<ipc::NetStreamInfo> stream_row(const NetHost& host, std::uint64_t stream_id) {
    for (auto& row : host.streams()) {
      if (row.stream_id == stream_id) return row;
    }
    return std::nullopt;
  }

  // Chunks and the end of `stream`, as the client reads them.
  static std::pair<std::string, ipc::NetStreamEof> read_stream(ClientLink& client, std::uint64_t stream) {
    // Counts chunks from 0, so it suits only a subscriber that asked from seq 0. A gap, a repeat
    // or a chunk of another stream fails the test. The first end stops the reading, and so does an
    // event of another kind, which would otherwise leave the loop waiting for an end.
    std::string bytes;
    std::uint64_t want_seq = 0;
    for (;;) {
      auto event = client.next();
      if (auto* data = std::get_if<ipc::NetStreamChunk>(&event)) {
        EXPECT_EQ(data->event.stream_id, stream);
        EXPECT_EQ(data->event.seq, want_seq++);
        bytes += data->bytes;
      } else if (auto* eof = std::get_if<ipc::NetStreamEof>(&event)) {
        EXPECT_EQ(eof->stream_id, stream);
        return {bytes, *eof};
      } else {
        ADD_FAILURE() << "unexpected event, variant " << event.index();
        return {bytes, {}};
      }
    }
  }
};

TEST_F(NetHostTest, AFreshHostRunsOnTwoNamedThreadsAndLeavesNoneBehind) {
  // Other hosts in this process would use the same thread name, so the checks compare with the
  // count before the start. The last one runs straight after the reset, without polling: the
  // destructor may not return while its workers still run.
  const int before = threads_named(NET_THREAD_NAME);
  auto host = start_host(1);
  ASSERT_TRUE(host);
  // Each worker names itself as it starts.
  EXPECT_TRUE(eventually([&] { return threads_named(NET_THREAD_NAME) == before + 2; }));
  EXPECT_EQ(host->conn_count(), 0u);
  EXPECT_EQ(host->node_id_hex(), hex_of(1));
  EXPECT_EQ(host->dialable_addr()["id"], hex_of(1));
  host.reset();
  EXPECT_EQ(threads_named(NET_THREAD_NAME), before);
}

TEST_F(NetHostTest, HostsWithoutSecretsRegisterEveryConnectionAndPublishItsComingAndGoing) {
  auto a = start_host(1);
  auto b = start_host(2);
  auto pa = link();
  auto pb = link();
  ASSERT_TRUE(a->subscribe_presence(pa.writer, 0));
  ASSERT_TRUE(b->subscribe_presence(pb.writer, 0));

  // Connection ids are each host's own numbering: this one connection is 1 on A and also 1 on B.
  // An id from one host means nothing when passed to the other.
  auto dialed = a->dial(b->endpoint_addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(*dialed, (Dialed{1, hex_of(2)}));
  // Without secrets there is no subnet to prove, so the admitted set is empty, yet the connection
  // is registered all the same.
  EXPECT_EQ(a->conn_admitted(1), trust::Admitted{});
  EXPECT_EQ(a->remote_addr(1)["id"], hex_of(2));
  EXPECT_EQ(pa.next_as<ipc::NetPresenceEvent>(), (ipc::NetPresenceEvent{0, "connected", 1, hex_of(2)}));
  EXPECT_EQ(pb.next_as<ipc::NetPresenceEvent>(), (ipc::NetPresenceEvent{0, "connected", 1, hex_of(1)}));
  EXPECT_EQ(b->conn_count(), 1u);
  EXPECT_EQ(b->remote_id_hex(1), hex_of(1));

  // Both nodes dialling each other: two rows, nothing merged by peer.
  auto back = b->dial(a->endpoint_addr());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->conn_id, 2u);
  EXPECT_EQ(pa.next_as<ipc::NetPresenceEvent>(), (ipc::NetPresenceEvent{1, "connected", 2, hex_of(2)}));
  EXPECT_EQ(a->conn_count(), 2u);

  // The peer goes away: each row leaves with a "disconnected" naming it.
  b.reset();
  // The two connections may close in either order, so their ids go into a set, while the seqs must
  // still run on from the two "connected" events: 2, then 3. The count is read right after the
  // second event, so a row must be gone by the time its event reaches a client.
  std::set<std::uint64_t> gone;
  for (int i = 0; i < 2; ++i) {
    auto event = pa.next_as<ipc::NetPresenceEvent>();
    EXPECT_EQ(event.kind, "disconnected");
    EXPECT_EQ(event.remote_id_hex, hex_of(2));
    EXPECT_EQ(event.seq, 2u + i);
    gone.insert(event.conn_id);
  }
  EXPECT_EQ(gone, (std::set<std::uint64_t>{1, 2}));
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(a->remote_id_hex(1), std::nullopt);
}

TEST_F(NetHostTest, OnlyPeersProvingASharedSeedAreRegisteredAndTheirStreamsCarryTheAdmittedSubnets) {
  // The stranger's subnet has the same name as the others' but another seed, so a matching name
  // alone must not admit it. B also holds "work", which A lacks, so only "home" may appear as
  // admitted on either side.
  auto a = start_host(1, holding({secret("home", 5)}));
  auto b = start_host(2, holding({secret("home", 5), secret("work", 6)}));
  auto stranger = start_host(3, holding({secret("home", 9)}));
  auto pb = link();
  ASSERT_TRUE(b->subscribe_presence(pb.writer, 0));

  auto dialed = a->dial(b->endpoint_addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(a->conn_admitted(dialed->conn_id), trust::Admitted{"home"});
  EXPECT_EQ(pb.next_as<ipc::NetPresenceEvent>().conn_id, 1u);
  EXPECT_EQ(b->conn_admitted(1), trust::Admitted{"home"});

  auto refused = stranger->dial(b->endpoint_addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::IoErrorKind::other);
  EXPECT_EQ(refused.error().message, SEED_PROOF_FAILED);
  EXPECT_EQ(stranger->conn_count(), 0u);

  // The refused peer left no row on the acceptor: the next connection is 2
  // and its "connected" is the next event.
  ASSERT_TRUE(a->dial(b->endpoint_addr()));
  EXPECT_EQ(pb.next_as<ipc::NetPresenceEvent>(), (ipc::NetPresenceEvent{1, "connected", 2, hex_of(1)}));
  EXPECT_EQ(b->conn_count(), 2u);

  auto opened = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(a->send(*opened, "{}\n", false));  // the peer learns of a stream from its first bytes
  const auto on_b = accepted_stream(*b, 1);
  const auto row = stream_row(*b, on_b);
  ASSERT_TRUE(row) << "no row for stream " << on_b;
  EXPECT_EQ(row->admitted, (std::vector<std::string>{"home"}));
}

TEST_F(NetHostTest, AnAcceptedPeerThatProvesASeedLeavesTheAddressItCameFromInThePeerAddressFile) {
  kiv::testing::TempDir dir{"kiv-peeraddrs"};
  const auto file = dir.path() / "peer-addrs.json";
  auto a = start_host(1, holding({secret("home", 5)}));
  auto stranger = start_host(3, holding({secret("home", 9)}));
  auto b = NetHost::start(NetHostConfig{
      .relay = net::MeshRelay{net::MeshRelayKind::Disabled, {}},
      .identity = identity_of(2),
      .secrets_source = holding({secret("home", 5)}),
      .bind = BindMode::loopback_only(),
      .no_local_discovery = true,
      .peer_addrs_file = file,
  });
  ASSERT_TRUE(b) << b.error().message;
  // The stranger dials before A does. Once A's record is in the file, a record of the stranger
  // would have had its chance to be written too, which gives the size check below its meaning.
  ASSERT_FALSE(stranger->dial((*b)->endpoint_addr()));
  auto dialed = a->dial((*b)->endpoint_addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  // The record follows the registration; B's connection row says when.
  ASSERT_TRUE(eventually([&] { return store::load_peer_addrs(file).addrs.contains(hex_of(1)); }));
  auto stored = store::load_peer_addrs(file);
  EXPECT_EQ(stored.addrs.size(), 1u) << "the stranger that failed its proof is not recorded";
  const auto& addr = stored.addrs.at(hex_of(1));
  EXPECT_EQ(addr["id"], hex_of(1));
  ASSERT_EQ(addr["addrs"].size(), 1u);
  // Where A's packets came from: one of A's own loopback addresses.
  bool among = false;
  // A may list several addresses of its own, and the one its packets left from is not known
  // beforehand, so a match with one of them is enough.
  for (auto& own : a->endpoint_addr().addrs)
    among = among || (std::holds_alternative<net::IpAddr>(own) &&
                      addr["addrs"][0].value("Ip", "") == std::get<net::IpAddr>(own).addr);
  EXPECT_TRUE(among) << addr.dump();
}

TEST_F(NetHostTest, StreamBytesReachTheSubscriberInOrderAndEndWithOneEof) {
  auto a = start_host(1);
  auto b = start_host(2);
  ASSERT_TRUE(a->dial(b->endpoint_addr()));
  auto opened = a->open_stream(1);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, 1u);  // the first stream of a host
  ASSERT_TRUE(a->send(*opened, "x\n", false));
  const auto on_b = accepted_stream(*b, 1);
  EXPECT_EQ(on_b, 1u);

  auto reader = link();
  // "x\n" was sent before anyone subscribed and comes from the held chunks, while "y\n" goes out
  // later. The seq check in read_stream covers the join between the two.
  ASSERT_TRUE(b->subscribe_stream(on_b, reader.writer, 0));
  ASSERT_TRUE(a->send(*opened, "", false));  // nothing at all
  ASSERT_TRUE(a->send(*opened, "y\n", true));
  auto [bytes, eof] = read_stream(reader, on_b);
  EXPECT_EQ(bytes, "x\ny\n");
  EXPECT_EQ(eof.error, std::nullopt);

  // The finished stream is still listed, as its one row.
  const auto theirs = b->streams();
  ASSERT_EQ(theirs.size(), 1u);
  // next_seq is taken from the end event and not written as a number, because QUIC carries a byte
  // stream: how many chunks the two sends become depends on how the reads fall. The `true` is the
  // finished flag and the `false` says that the peer opened it.
  EXPECT_EQ(theirs[0], (ipc::NetStreamInfo{on_b, 1, hex_of(1), eof.next_seq, true, false, {}}));
  const auto mine = a->streams();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_TRUE(mine[0].initiated_locally);

  // A late subscriber gets the held chunks and the end again.
  auto late = link();
  ASSERT_TRUE(b->subscribe_stream(on_b, late.writer, 0));
  EXPECT_EQ(read_stream(late, on_b).first, "x\ny\n");

  // The calls run while the table is being built, and the loop only looks at their results. All
  // three give not_found, so only the message tells a missing stream from a missing connection.
  struct Miss {
    std::expected<void, IoError> got;
    const char* want;
  };
  const Miss misses[] = {
      {a->send(99, "z", false), "no such stream 99"},
      {a->subscribe_stream(99, reader.writer, 0), "no such stream 99"},
      {void_of(a->open_stream(99)), "no such conn 99"},
  };
  for (const auto& m : misses) {
    ASSERT_FALSE(m.got);
    EXPECT_EQ(m.got.error().kind, platform::IoErrorKind::not_found);
    EXPECT_EQ(m.got.error().message, m.want);
  }
}

TEST_F(NetHostTest, ASendOnAFinishedStreamIsRefusedEveryTimeWithoutCuttingIt) {
  auto a = start_host(1);
  auto b = start_host(2);
  ASSERT_TRUE(a->dial(b->endpoint_addr()));
  // One stream crosses the network and the other stays in process on the loopback connection; both
  // must refuse in the same way.
  auto quic = a->open_stream(1);
  auto loop = a->open_stream(a->dial_loopback().conn_id);
  ASSERT_TRUE(quic && loop);
  for (const auto stream : {*quic, *loop}) {
    ASSERT_TRUE(a->send(stream, "last\n", true)) << stream;
    // The first extra send asks for no end and the second does. Had the first one reset the
    // stream, the second would report a reset instead of the same "already finished" text.
    for (int i = 0; i < 2; ++i) {
      auto refused = a->send(stream, "more", i == 1);
      ASSERT_FALSE(refused) << stream;
      EXPECT_EQ(refused.error().message, "stream already finished") << stream << " send " << i;
    }
  }
}

// A host on loopback without secrets, with stream timings and budgets of the
// test's choosing.
std::shared_ptr<NetHost> host_with(std::uint8_t key, StreamTimings timings, ByteBudgets budgets = {}) {
  // Timings and budgets are part of the start configuration, so they are passed here, unlike the
  // op bound, which tests change on a running host. A failed start marks the test failed and
  // returns null.
  auto host = NetHost::start(NetHostConfig{
      .relay = net::MeshRelay{net::MeshRelayKind::Disabled, {}},
      .identity = identity_of(key),
      .secrets_source = nullptr,
      .bind = BindMode::loopback_only(),
      .no_local_discovery = true,
      .streams = timings,
      .budgets = budgets,
  });
  EXPECT_TRUE(host) << (host ? "" : host.error().message);
  return host ? *host : nullptr;
}

TEST_F(NetHostTest, StreamsThePeerOpensAndNobodyAnswersGiveTheirCreditBack) {
  auto a = start_host(1);
  // The grace is short so that B gives up its unanswered side quickly, and the linger is long so
  // that credit cannot depend on finished rows leaving the listing. Opens 0 to 99 use the initial
  // credit; open 100 succeeds only if an earlier stream has fully closed by then.
  auto b = host_with(2, {.unanswered_grace = 100ms, .finished_row_linger = 60s});
  ASSERT_TRUE(a->dial(b->endpoint_addr()));
  // Three times the 100 streams a peer may have open: each is a record and
  // its end, which nobody on B reads or answers.
  for (int i = 0; i < 300; ++i) {
    auto opened = a->open_stream(1);
    ASSERT_TRUE(opened) << "open " << i << ": " << opened.error().message;
    ASSERT_TRUE(a->send(*opened, "{}\n", true)) << i;
  }
}

TEST_F(NetHostTest, AnOpenThatWaitsForStreamCreditPastTheBoundSaysSo) {
  auto a = start_host(1);
  // With a 60 s grace no credit comes back while the test runs. The streams below send no bytes,
  // so B does not learn of them, yet each one uses up credit on A.
  auto b = host_with(2, {.unanswered_grace = 60s, .finished_row_linger = 60s});
  ASSERT_TRUE(a->dial(b->endpoint_addr()));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(void_of(a->open_stream(1))) << i;
  // Lowered only after the hundred opens, so that those run under the default bound and just the
  // one that must fail is cut short.
  a->set_op_bound(300ms);
  auto refused = a->open_stream(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no stream credit from the peer on conn 1");
}

TEST_F(NetHostTest, AStreamNobodyReadsHoldsItsSenderAtTheBudgetAndASubscriberFromZeroGetsAllOfIt) {
  // The log itself may hold 256 KiB beside the stream's 2 MiB window.
  constexpr std::size_t log_room = 256u << 10;
  // The pump reads on only while the window and one more full read still fit, so this budget
  // leaves log_room for what is held. The pump stops once the log holds more than 256 KiB, and the
  // read that crosses that line can add up to kMaxReadChunk. The limit on the received bytes
  // further down follows from this.
  auto a = start_host(1);
  auto b = host_with(2, {.unanswered_grace = 60s, .finished_row_linger = 60s},
                     {.per_log = net::kStreamReceiveWindow + net::kMaxReadChunk + log_room});
  ASSERT_TRUE(a->dial(b->endpoint_addr()));
  auto stream = a->open_stream(1);
  ASSERT_TRUE(stream);
  // The trace adds up over the whole process, so earlier tests may have raised it. Only the growth
  // from here on shows that the pump held in this test.
  const auto held_before = net::host_trace().total(net::kTracePumpHeld);
  a->set_op_bound(3s);
  std::size_t sent = 0;
  std::expected<void, IoError> last;
  // Stops at the first refused send; the limit of 64 keeps the loop finite if nothing ever pushes
  // back. `sent` counts only blocks accepted whole. The limit checked below is 2 MiB + 256 KiB + 1
  // MiB = 3.25 MiB, so at most three blocks may have gone through.
  for (int i = 0; i < 64 && last; ++i) {
    last = a->send(*stream, std::string(1 << 20, static_cast<char>('a' + i % 26)), false);
    if (last) sent += 1 << 20;
  }
  ASSERT_FALSE(last) << "64 MiB went to a stream nobody reads";
  EXPECT_EQ(last.error().message, op_bound_text(3s));
  EXPECT_LE(sent, net::kStreamReceiveWindow + log_room + (1u << 20));
  EXPECT_GT(net::host_trace().total(net::kTracePumpHeld), held_before);

  // Nothing was dropped: a subscriber from 0 gets every chunk, in order,
  // then the end of the stream the bound cut.
  const auto on_b = accepted_stream(*b, 1);
  auto reader = link();
  ASSERT_TRUE(b->subscribe_stream(on_b, reader.writer, 0));
  auto [bytes, eof] = read_stream(reader, on_b);
  EXPECT_LE(bytes.size(), net::kStreamReceiveWindow + log_room + net::kMaxReadChunk);
  // The first block is 1 MiB of 'a' and the next one is 'b', so the first other byte belongs at
  // offset 1,048,576. If the oldest chunks had been dropped it would come earlier.
  EXPECT_EQ(bytes.find_first_not_of('a'), std::min<std::size_t>(bytes.size(), 1 << 20)) << "chunk 0 is kept";
  EXPECT_TRUE(eof.error);
}

TEST_F(NetHostTest, RowsOfEndedStreamsLeaveOnceTheirEndIsTakenOrAfterTheLinger) {
  // On the loopback connection an open makes both ends of a pair and returns the higher id, so
  // `*op - 1` is the other end. Each end must be finished by its own send before the pair counts
  // as ended both ways.
  auto h = host_with(3, {.unanswered_grace = 60s, .finished_row_linger = 500ms});
  const auto loop = h->dial_loopback();
  auto reader = link();
  // Many pairs, each finished both ways and read to its end by a client.
  for (int i = 0; i < 300; ++i) {
    auto op = h->open_stream(loop.conn_id);
    ASSERT_TRUE(op);
    ASSERT_TRUE(h->send(*op, std::string(6000, 'p'), true));
    ASSERT_TRUE(h->send(*op - 1, "", true));
    ASSERT_TRUE(h->subscribe_stream(*op - 1, reader.writer, 0));
    ASSERT_TRUE(h->subscribe_stream(*op, reader.writer, 0));
    // Chunks of the two streams share one client connection and may interleave, so only the ends
    // are counted. Reading both before the next round keeps events of one pair from running into
    // the next.
    for (int ends = 0; ends < 2;) {
      if (std::holds_alternative<ipc::NetStreamEof>(reader.next())) ++ends;
    }
  }
  EXPECT_TRUE(eventually([&] { return h->streams().empty(); }, 30s)) << h->streams().size();
  EXPECT_EQ(h->conn_count(), 1u);  // the loopback row stays

  // A pair ended both ways whose ends nobody takes goes after the linger.
  auto op = h->open_stream(loop.conn_id);
  ASSERT_TRUE(op);
  ASSERT_TRUE(h->send(*op, "x", true));
  ASSERT_TRUE(h->send(*op - 1, "y", true));
  EXPECT_TRUE(eventually([&] { return stream_row(*h, *op) && stream_row(*h, *op)->finished; }));
  // Both rows must still be listed although their streams have ended, so this look has to fall
  // within the 500 ms linger.
  EXPECT_EQ(h->streams().size(), 2u);
  EXPECT_TRUE(eventually([&] { return h->streams().empty(); }, 30s));
}

TEST_F(NetHostTest, TheBoundTextWritesTheDurationShort) {
  // From one second up the text is in seconds without trailing zeros, so 1,250 ms gives "1.25s".
  // Below that it is in milliseconds, and zero is written in the smallest unit.
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {10'000ms, "10s"}, {1'500ms, "1.5s"}, {1'250ms, "1.25s"}, {1'000ms, "1s"}, {150ms, "150ms"}, {0ms, "0ns"},
  };
  for (const auto& [bound, written] : cases) {
    EXPECT_EQ(op_bound_text(bound), std::string("broker QUIC op exceeded the ") + written +
                                        " bound (peer unresponsive) — failing as an ordinary per-peer error");
  }
}

TEST_F(NetHostTest, TheOpBoundCutsADialToASilentAddress) {
  auto a = start_host(1);
  EXPECT_EQ(a->op_bound(), 10'000ms);
  a->set_op_bound(150ms);
  // The socket is bound but never read, so the dial's packets get no answer at all. A port without
  // a socket could bring back an ICMP error, and the dial might then end for another reason than
  // the bound.
  asio::ip::udp::socket silent(ctx_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  net::EndpointAddr addr{identity_of(9).public_key().to_bytes(),
                         {net::IpAddr{"127.0.0.1:" + std::to_string(silent.local_endpoint().port())}}};
  const auto start = std::chrono::steady_clock::now();
  auto dialed = a->dial(addr);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().kind, platform::IoErrorKind::other);
  EXPECT_EQ(dialed.error().message, op_bound_text(150ms));
  // The lower limit shows that the dial waited the bound out; the upper one shows that the 150 ms
  // set here applied and not the 10 s default.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(a->conn_count(), 0u);
}

TEST_F(NetHostTest, AnAcceptedConnectionThatDoesNotProveInTimeOrIsAPairingOneIsClosedUnregistered) {
  auto b = start_host(2, holding({secret("home", 5)}));
  b->set_op_bound(200ms);
  auto pb = link();
  ASSERT_TRUE(b->subscribe_presence(pb.writer, 0));
  auto raw = raw_endpoint(1);
  for (const auto alpn : {net::kMeshAlpn, PAIR_ALPN}) {
    // The raw peer never opens the proof stream (or asks for pairing, which
    // this host does not serve): the host closes the connection, at once for
    // pairing (the dial may not even complete), after the bound otherwise.
    auto closed = run([&]() -> asio::awaitable<bool> {
      // A failed dial is accepted only for pairing. With the mesh protocol the connection must
      // first come up, since it is the missing proof that gets it closed.
      auto dial = net::async_dial(raw, b->endpoint_addr(), std::string(alpn), asio::use_awaitable);
      auto conn = co_await std::move(dial);
      if (!conn) co_return alpn == PAIR_ALPN;
      (void)co_await net::async_closed(raw, *conn, asio::use_awaitable);
      co_return true;
    }());
    EXPECT_TRUE(closed) << alpn;
    EXPECT_EQ(b->conn_count(), 0u) << alpn;
  }
  // No presence event was sent: the first one the client reads is a later one.
  auto a = start_host(3, holding({secret("home", 5)}));
  ASSERT_TRUE(a->dial(b->endpoint_addr()));
  EXPECT_EQ(pb.next_as<ipc::NetPresenceEvent>().seq, 0u);
}

TEST_F(NetHostTest, TheLoopbackConnectionCarriesStreamPairsInProcess) {
  auto h = start_host(4);
  const auto loop = h->dial_loopback();
  // Dialling the loopback again returns the same connection and adds no row, so other tests can
  // call dial_loopback() inline wherever they need its id.
  EXPECT_EQ(h->dial_loopback(), loop);
  EXPECT_EQ(loop.remote_id_hex, hex_of(4));
  EXPECT_EQ(h->conn_count(), 1u);
  EXPECT_EQ(h->remote_addr(loop.conn_id), nullptr);

  auto op = h->open_stream(loop.conn_id);
  ASSERT_TRUE(op) << op.error().message;
  auto rows = h->streams();
  ASSERT_EQ(rows.size(), 2u);
  // The listing's order is not relied on. After sorting, row 0 is the peer end, `*op - 1`, and row
  // 1 is the end that open_stream returned.
  std::ranges::sort(rows, {}, &ipc::NetStreamInfo::stream_id);
  EXPECT_EQ(rows[1].stream_id, *op);
  EXPECT_TRUE(rows[1].initiated_locally);
  EXPECT_EQ(rows[0], (ipc::NetStreamInfo{*op - 1, loop.conn_id, hex_of(4), 0, false, false, {}}));

  ASSERT_TRUE(h->send(*op, "ping", false));
  // held_chunks gives an optional, and an empty one compares as less than any number, so a stream
  // that is not known cannot pass this check.
  EXPECT_TRUE(eventually([&] { return h->held_chunks(*op - 1) > 0u; }));
  ASSERT_TRUE(h->send(*op - 1, "pong", true));
  EXPECT_TRUE(eventually([&] {
    const auto row = stream_row(*h, *op);
    return row && row->finished;
  }));
  // Draining takes the chunks out of the log. The wait for `finished` comes first because an
  // earlier drain could return "pong" without the end, or nothing yet.
  EXPECT_EQ(h->drain_stream(*op), (Drained{"pong", true, std::nullopt}));

  auto tunnel = h->open_tunnel_pair();
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  const auto operator_row = stream_row(*h, tunnel->operator_id);
  ASSERT_TRUE(operator_row) << "no row for the tunnel's operator stream " << tunnel->operator_id;
  EXPECT_TRUE(operator_row->initiated_locally);
  EXPECT_EQ(operator_row->conn_id, loop.conn_id);
  const auto peer_row = stream_row(*h, tunnel->peer_id);
  ASSERT_TRUE(peer_row) << "no row for the tunnel's peer stream " << tunnel->peer_id;
  EXPECT_FALSE(peer_row->initiated_locally);
  EXPECT_EQ(peer_row->conn_id, loop.conn_id);
}

TEST_F(NetHostTest, ARetentiveTunnelHoldsItsSenderUntilItIsDrained) {
  auto h = start_host(5);
  h->set_op_bound(120s);  // the sender waits on purpose here
  auto tunnel = h->open_tunnel_pair();
  ASSERT_TRUE(tunnel);
  h->set_retentive(tunnel->operator_id, 4);
  h->set_retentive(tunnel->peer_id, 4);
  constexpr int chunks = 20;
  constexpr std::size_t size = 65536;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    // Each block is filled with its own index, so a lost, repeated or swapped block shows up in
    // the comparison at the end. Only the last of the 20 asks for the end of the stream.
    for (int i = 0; i < chunks; ++i) {
      ASSERT_TRUE(h->send(tunnel->operator_id, std::string(size, static_cast<char>(i)), i == chunks - 1));
      ++sent;
    }
  });
  EXPECT_TRUE(eventually([&] { return h->held_chunks(tunnel->peer_id) > 0u; }));
  // Nobody drains: the log stops at its cap and the sender waits.
  EXPECT_TRUE(eventually([&] { return h->held_chunks(tunnel->peer_id) == 4u; }));
  EXPECT_LE(*h->held_chunks(tunnel->peer_id), 4u);
  EXPECT_LT(sent.load(), chunks);

  std::string all;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Each drain empties the log and lets the pump read on, which in turn frees the waiting sender.
  // The cap of four chunks must hold at every step and not only while nobody drains. The deadline
  // keeps a tunnel that has stopped moving from looping here forever.
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    ASSERT_LE(*h->held_chunks(tunnel->peer_id), 4u);
    auto drained = h->drain_stream(tunnel->peer_id);
    ASSERT_TRUE(drained);
    all += drained->bytes;
    finished = drained->finished;
    std::this_thread::sleep_for(3ms);
  }
  sender.join();
  ASSERT_EQ(all.size(), chunks * size);
  // Compared by byte offset in the joined text, because the log's chunks need not match the blocks
  // as they were sent.
  for (int i = 0; i < chunks; ++i) {
    ASSERT_EQ(all.substr(i * size, size), std::string(size, static_cast<char>(i))) << "chunk " << i;
  }
  EXPECT_TRUE(finished);
}

TEST_F(NetHostTest, ASendCutShortResetsTheStreamSoThePeerSeesAnErrorNotACleanEnd) {
  auto h = start_host(6);
  auto tunnel = h->open_tunnel_pair();
  ASSERT_TRUE(tunnel);
  h->set_retentive(tunnel->peer_id, 1);  // the peer's pump takes one chunk and stops
  h->set_op_bound(300ms);
  auto cut = h->send(tunnel->operator_id, std::string(1 << 20, 'r'), true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, op_bound_text(300ms));

  // The stream is still known after the cut, so the refusal is of kind `other` and speaks of the
  // reset. It is neither not_found nor "already finished", although the cut send had asked for the
  // end.
  auto later = h->send(tunnel->operator_id, "more", true);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, platform::IoErrorKind::other);
  EXPECT_NE(later.error().message.find("reset"), std::string::npos) << later.error().message;

  // The peer reads what arrived, then an end that says the stream was reset.
  std::size_t got = 0;
  std::optional<Drained> last;
  // A drain hands each byte out once, so the sizes add up over the polls. Every drain also makes
  // room in the one-chunk log, without which the pump could not go on to the end.
  ASSERT_TRUE(eventually([&] {
    last = h->drain_stream(tunnel->peer_id);
    got += last->bytes.size();
    return last->finished;
  }));
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, std::size_t{1} << 20);
  EXPECT_EQ(last->error, "stream reset by peer (code 0)");
}

TEST_F(NetHostTest, AClientThatNeverReadsDoesNotStallAnotherClientsStream) {
  // The long bound lets the flood below wait on flow control. With the default of 10 s a waiting
  // send could be cut and its stream reset while the test is still running.
  auto a = start_host(1);
  auto b = start_host(2);
  a->set_op_bound(120s);
  ASSERT_TRUE(a->dial(b->endpoint_addr()));
  auto heavy = a->open_stream(1);
  auto light = a->open_stream(1);
  ASSERT_TRUE(heavy && light);
  // The peer sees a stream once bytes arrive on it.
  ASSERT_TRUE(a->send(*heavy, "h", false));
  // The heavy stream is looked up before the light one sends anything, so the first accepted id is
  // surely the heavy one, and index 1 is then the light one.
  const auto heavy_on_b = accepted_stream(*b, 1, 0);
  ASSERT_TRUE(a->send(*light, "l", false));
  const auto light_on_b = accepted_stream(*b, 1, 1);

  auto stuck = link();  // never reads
  auto reader = link();
  ASSERT_TRUE(b->subscribe_stream(heavy_on_b, stuck.writer, 0));
  ASSERT_TRUE(b->subscribe_stream(light_on_b, reader.writer, 0));

  std::atomic<bool> heavy_done{false};
  std::thread flood([&] {
    const std::string block(1 << 20, 'h');
    for (int i = 0; i < 48; ++i) {
      if (!a->send(*heavy, block, false)) break;
    }
    heavy_done = true;
  });
  // The flood fills the stuck client's queue and then waits on flow control.
  EXPECT_FALSE(eventually([&] { return heavy_done.load(); }, 300ms));

  // The same two hosts and the same connection carry this stream while the flood waits, so it
  // arrives whole only if the held pump blocks nothing but its own stream. The leading "l" is the
  // byte sent before the subscription.
  ASSERT_TRUE(a->send(*light, "hello\n", true));
  auto [bytes, eof] = read_stream(reader, light_on_b);
  EXPECT_EQ(bytes, "lhello\n");
  EXPECT_FALSE(heavy_done.load());

  // Once the stuck client is gone, its stream flows again.
  stuck.writer->close();
  b->release_client(*stuck.writer);
  EXPECT_TRUE(eventually([&] { return heavy_done.load(); }));
  flood.join();
}

TEST_F(NetHostTest, AClosedConnectionTakesItsStreamsAndOpIdsButTheLoopbackStays) {
  auto a = start_host(1);
  auto b = start_host(2);
  auto dialed = a->dial(b->endpoint_addr());
  ASSERT_TRUE(dialed);
  // Op ids are the caller's own numbers, tied here to the id that the operation produced. They are
  // looked up again after the close to see which of the ties survive.
  a->record_dial_op(5, dialed->conn_id);
  auto opened = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(opened);
  a->record_stream_open_op(6, *opened);
  auto loop_stream = a->open_stream(a->dial_loopback().conn_id);
  ASSERT_TRUE(loop_stream);
  a->record_stream_open_op(7, *loop_stream);
  // Three rows: the one stream to B, plus both ends of the loopback pair. When B goes, only the
  // pair is left, which gives the two rows awaited below.
  EXPECT_EQ(a->streams().size(), 3u);

  b.reset();
  EXPECT_TRUE(eventually([&] { return a->streams().size() == 2u; }));
  EXPECT_EQ(a->conn_count(), 1u);  // the loopback row
  EXPECT_EQ(a->conn_for_dial_op(5), std::nullopt);
  EXPECT_EQ(a->stream_for_open_op(6), std::nullopt);
  EXPECT_EQ(a->stream_for_open_op(7), *loop_stream);
  // Once its connection is gone a stream is forgotten, so a send gets the same not_found as for an
  // id that never existed, and not a reset error.
  auto gone = a->send(*opened, "x", false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, platform::IoErrorKind::not_found);
}

}  // namespace
}  // namespace kiv::mesh
