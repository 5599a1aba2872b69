// The broker's network requests, served by brokers bound with network hosts
// on loopback (two or three nodes in one process, each with its own socket,
// journal and host). A broker without a host: broker_test.cpp.
#include "kiv/broker/net.hpp"

#include <fmt/format.h>

#include "kiv/testing/broker_fixture.hpp"
#include "kiv/base/base64.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/testing/mesh_fixture.hpp"

namespace kiv::broker {
namespace {

using fixture::Client;
using mesh_testing::holding;
using mesh_testing::identity_of;
using mesh_testing::secret;
using namespace std::chrono_literals;

// The hex form under which the node started with this key number appears in replies: a client that
// dials node 2 expects hex_of(2) as the remote id.
std::string hex_of(std::uint8_t key) { return proto::public_key_hex(identity_of(key).public_key()); }

// The bytes of the next event, which must be a stream chunk.
std::string chunk_bytes(Client& c) {
  // Takes whatever event comes next. A wrong event is recorded as a failure and yields "?", which
  // is not empty, so a caller that loops until it has enough bytes still ends: waiting for 8 bytes
  // takes at most 8 wrong events.
  auto event = c.recv();
  auto* chunk = std::get_if<ipc::NetStreamChunk>(&event);
  if (!chunk) {
    ADD_FAILURE() << "expected net-stream-data, got variant " << event.index();
    return "?";
  }
  return chunk->bytes;
}

// Threads of this process.
std::size_t thread_count() {
  // Linux keeps one directory entry per live thread here. The count takes in the threads of every
  // broker and host in the process and the test's own, so it means something only against a
  // baseline taken earlier.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Takes the payload as raw JSON text, so a test can send what the typed request structs would not
// let it build, such as an address whose id is not hex.
ipc::Envelope request(std::string_view kind, const char* payload) {
  return ipc::Envelope::make(std::string(kind), fixture::parsed(payload));
}

// One node: a network host (or none) and the broker bound with it.
struct Node {
  // Shared with the broker and kept here so that a test can ask the host itself, for its
  // connection count or to change its operation bound.
  std::shared_ptr<mesh::NetHost> net;
  std::shared_ptr<Broker> broker;
  std::thread loop;
  std::string name;

  // The loop thread runs serve(), which returns once the broker is stopped, so stop() has to come
  // before join(). Destroying a std::thread that is still joinable would end the whole process.
  // Without a broker no loop was started.
  ~Node() {
    if (!broker) return;
    broker->stop();
    if (loop.joinable()) loop.join();
  }
  Client client() const { return Client::with_hello(name); }
};

// Builds nodes that live side by side in one process. The index goes into both the socket name and
// the default journal name, so two live nodes need different indexes; the hosts come from the base
// fixture.
class BrokerNetTest : public mesh_testing::MeshTest {
 protected:
  // A test passes `journal` when a later node must open the journal an earlier one left. Reusing
  // an index works only after the first node is destroyed, because the socket name is the same.
  std::unique_ptr<Node> node(int index, std::shared_ptr<mesh::NetHost> net,
                             std::optional<std::filesystem::path> journal = std::nullopt) {
    auto n = std::make_unique<Node>();
    // Copied before `net` is moved into the bind call below; after that the parameter is empty.
    n->net = net;
    n->name = fmt::format("kiv-daemon-broker-00000000000000e{}.sock", index);
    BrokerSettings settings{journal.value_or(home_.path() / fmt::format("effects-{}.log", index)),
                            ipc::DEFAULT_SEND_TIMEOUT, {}};
    auto bound = Broker::bind_with(n->name, settings, std::move(net));
    EXPECT_TRUE(bound) << bound.error().message;
    n->broker = std::move(*bound);
    // The thread holds its own reference to the broker, so the object outlives serve() whatever
    // happens to the Node's pointer.
    n->loop = std::thread([broker = n->broker] { (void)broker->serve(); });
    return n;
  }

  // The node's address as its "net-status" reports it.
  static ipc::Json address_of(const Node& n) {
    // Uses a connection of its own, so the status reply cannot get between the events another
    // client of the test is waiting for.
    auto c = n.client();
    c.send(ipc::request_envelope(ipc::RequestKind::NetStatus));
    auto status = c.recv_as<ipc::NetStatusReply>();
    EXPECT_TRUE(status.enabled);
    return status.addr;
  }

  // Waits for the success reply, so it suits only dials that should work. Tests of failing dials
  // send the request themselves and read the error.
  static ipc::NetDialed dial(Client& c, const ipc::Json& addr, std::optional<std::uint64_t> op_id) {
    c.send(ipc::envelope_of(ipc::NetDialReq{addr, op_id}));
    return c.recv_as<ipc::NetDialed>();
  }

  // Sends without reading an answer, because whether one comes depends on the call: with an op id
  // a NetSent follows, without one only a failure is answered. The caller reads what it expects.
  static void send(Client& c, std::uint64_t stream, std::string_view bytes, std::optional<std::uint64_t> op_id,
                   bool finish) {
    c.send(ipc::envelope_of(ipc::NetStreamSendReq{stream, base64::encode_b64(bytes), op_id, finish}));
  }

  // Holds the journals. Nodes are locals of the test body and are gone before the fixture's
  // members, so the folder outlives each broker that writes into it.
  kiv::testing::TempDir home_{"kiv-net-home"};
};

TEST_F(BrokerNetTest, TwoNodesDialOpenSendAndSubscribeWithEachOpAppliedOnce) {
  // Both hosts hold the subnet "home" with the same secret, 5, which lets them accept each other.
  // The next test gives one side 9 under the same name and is refused.
  auto a = node(1, start_host(1, holding({secret("home", 5)})));
  auto b = node(2, start_host(2, holding({secret("home", 5)})));
  auto watcher = b->client();
  watcher.send(request("net-presence-subscribe", R"({"from_seq":0})"));

  auto c = a->client();
  const auto first = dial(c, address_of(*b), 41);
  EXPECT_EQ(first.conn_id, 1u);
  EXPECT_EQ(first.remote_id_hex, hex_of(2));
  EXPECT_EQ(first.op_id, 41u);
  EXPECT_TRUE(first.applied_now);
  EXPECT_EQ(first.remote_addr["id"], hex_of(2));
  // The same op again names the same connection and dials nothing.
  const auto again = dial(c, address_of(*b), 41);
  // The answer repeats the connection id 1, and applied_now tells the caller that this request did
  // no work.
  EXPECT_EQ(again.conn_id, 1u);
  EXPECT_FALSE(again.applied_now);
  // Seen from B, the peer is node 1. Sequence number 0 makes this the first presence event B
  // recorded.
  EXPECT_EQ(watcher.recv_as<ipc::NetPresenceEvent>(), (ipc::NetPresenceEvent{0, "connected", 1, hex_of(1)}));
  // Counted on the dialed side: had the repeated op dialed again, B would hold 2 connections.
  EXPECT_EQ(b->net->conn_count(), 1u);

  // Op ids have a key space per kind: 41 opens a stream of its own.
  c.send(ipc::envelope_of(ipc::NetStreamOpenReq{1, 41}));
  const auto opened = c.recv_as<ipc::NetStreamOpened>();
  EXPECT_TRUE(opened.applied_now);
  EXPECT_EQ(opened.conn_id, 1u);
  c.send(ipc::envelope_of(ipc::NetStreamOpenReq{1, 41}));
  const auto reopened = c.recv_as<ipc::NetStreamOpened>();
  EXPECT_EQ(reopened.stream_id, opened.stream_id);
  EXPECT_FALSE(reopened.applied_now);

  send(c, opened.stream_id, "x\n", 51, false);
  EXPECT_EQ(c.recv_as<ipc::NetSent>(), (ipc::NetSent{opened.stream_id, 51, true}));
  // The repeat is still acknowledged, with the last field false, but must write nothing. The proof
  // comes at the end, where B has read "x\n" and not "x\nx\n".
  send(c, opened.stream_id, "x\n", 51, false);
  EXPECT_EQ(c.recv_as<ipc::NetSent>(), (ipc::NetSent{opened.stream_id, 51, false}));

  // On B, a client finds the stream, subscribes, and reads "x\n" once, then the end.
  auto reader = b->client();
  std::uint64_t on_b = 0;
  // The stream reaches B in its own time, so B is polled. Each round sends one request and reads
  // one reply, which keeps the connection in step for the requests that follow.
  ASSERT_TRUE(mesh_testing::eventually([&] {
    reader.send(ipc::request_envelope(ipc::RequestKind::NetStreams));
    auto listed = reader.recv_as<ipc::NetStreamsReply>();
    if (listed.streams.empty()) return false;
    // The stream is admitted under the subnet both nodes share, and it was A that opened it.
    EXPECT_EQ(listed.streams[0].admitted, (std::vector<std::string>{"home"}));
    EXPECT_FALSE(listed.streams[0].initiated_locally);
    on_b = listed.streams[0].stream_id;
    return true;
  }));
  // Subscribing from 0 also delivers the chunk that reached B before this request.
  reader.send(ipc::envelope_of(ipc::NetStreamSubscribeReq{on_b, 0}));
  send(c, opened.stream_id, "", std::nullopt, true);  // a send without op_id gets no answer
  std::string got;
  // How the bytes are cut into chunks is left open, so they are gathered until the end-of-stream
  // event, which must carry no error.
  for (;;) {
    auto event = reader.recv();
    if (auto* data = std::get_if<ipc::NetStreamChunk>(&event)) {
      got += data->bytes;
      continue;
    }
    auto* eof = std::get_if<ipc::NetStreamEof>(&event);
    ASSERT_TRUE(eof) << "variant " << event.index();
    EXPECT_EQ(eof->error, std::nullopt);
    break;
  }
  EXPECT_EQ(got, "x\n");

  // Nothing else came to the sender: the next answer is to the next request.
  c.send(ipc::request_envelope(ipc::RequestKind::NetDialLoopback));
  // A loopback connection leads back to the node itself, so the remote id is its own and there is
  // no address to report. Asking again returns the same connection.
  const auto loop = c.recv_as<ipc::NetDialed>();
  EXPECT_EQ(loop.remote_id_hex, hex_of(1));
  EXPECT_EQ(loop.remote_addr, nullptr);
  c.send(ipc::request_envelope(ipc::RequestKind::NetDialLoopback));
  EXPECT_EQ(c.recv_as<ipc::NetDialed>().conn_id, loop.conn_id);
}

TEST_F(BrokerNetTest, FailuresCarryTheHostsTextPrefixedOnlyWhenAnOpIdWasGiven) {
  auto a = node(1, start_host(1, holding({secret("home", 5)})));
  // Same subnet name but secret 9 instead of 5: knowing the name does not make a peer a member.
  auto stranger = node(3, start_host(3, holding({secret("home", 9)})));
  auto c = stranger->client();
  const auto addr = address_of(*a);

  // The same dial is sent with and without an op id. Only the first goes through the effect
  // journal, and its error text gains the "net-dial failed: " prefix.
  c.send(ipc::envelope_of(ipc::NetDialReq{addr, 7}));
  EXPECT_EQ(c.recv_error().message, "net-dial failed: seed-proof failed: peer is not a subnet member");
  c.send(ipc::envelope_of(ipc::NetDialReq{addr, std::nullopt}));
  EXPECT_EQ(c.recv_error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(a->net->conn_count(), 0u);

  // A failed effect is not applied: the same op id runs again (and fails again).
  c.send(ipc::envelope_of(ipc::NetDialReq{addr, 7}));
  EXPECT_EQ(c.recv_error().message, "net-dial failed: seed-proof failed: peer is not a subnet member");

  c.send(request("net-dial", R"({"addr":{"id":"nothex","addrs":[]}})"));
  // Only the start is compared, since the rest is the address parser's own wording.
  EXPECT_TRUE(c.recv_error().message.starts_with("bad net-dial addr: "));

  send(c, 99, "x", std::nullopt, false);
  EXPECT_EQ(c.recv_error().message, "no such stream 99");
  send(c, 99, "x", 8, false);
  EXPECT_EQ(c.recv_error().message, "net-stream-send failed: no such stream 99");
  c.send(ipc::envelope_of(ipc::NetStreamOpenReq{99, std::nullopt}));
  EXPECT_EQ(c.recv_error().message, "no such conn 99");
  c.send(request("net-stream-subscribe", R"({"stream_id":99,"from_seq":0})"));
  EXPECT_EQ(c.recv_error().message, "no such stream 99");
  c.send(request("pair-join", R"({"subnet":"home","code":"123456"})"));
  EXPECT_EQ(c.recv_error().message, "pair-join is not served by this build");

  // A silent address costs one op bound, then an ordinary error.
  stranger->net->set_op_bound(150ms);
  // The socket is bound but never read, so packets to its port vanish without a reply or a
  // refusal. Port 0 lets the system pick a free one, which is read back for the address below.
  asio::ip::udp::socket silent(ctx_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto silent_addr = net::endpoint_addr_to_json(net::EndpointAddr{
      identity_of(9).public_key().to_bytes(),
      {net::IpAddr{"127.0.0.1:" + std::to_string(silent.local_endpoint().port())}}});
  c.send(ipc::envelope_of(ipc::NetDialReq{silent_addr, std::nullopt}));
  EXPECT_EQ(c.recv_error().message, mesh::op_bound_text(150ms));
}

TEST_F(BrokerNetTest, AClientThatGoesAwayLeavesItsSubscriptionsAndItsWriterEnds) {
  auto n = node(1, start_host(1));
  // Taken once the node is up, so its accept loop and the host's threads are part of the baseline
  // and only the client's threads can differ.
  const auto baseline = thread_count();
  std::uint64_t op = 0, peer = 0;
  {
    auto c = n->client();
    c.send(ipc::request_envelope(ipc::RequestKind::NetDialLoopback));
    const auto loop = c.recv_as<ipc::NetDialed>();
    c.send(ipc::envelope_of(ipc::NetStreamOpenReq{loop.conn_id, std::nullopt}));
    op = c.recv_as<ipc::NetStreamOpened>().stream_id;
    // Both ends of a loopback stream live in this broker. The test relies on the accepting end
    // having the id just below the opening one: if op is 2, peer is 1.
    peer = op - 1;
    for (auto id : {op, peer}) c.send(ipc::envelope_of(ipc::NetStreamSubscribeReq{id, 0}));
    c.send(request("net-presence-subscribe", R"({"from_seq":0})"));
    send(c, op, "one\n", std::nullopt, false);
    // Reading this chunk proves the subscription was being served before the client leaves;
    // otherwise there might be no writer whose end could be seen.
    EXPECT_EQ(chunk_bytes(c), "one\n");
  }
  // Its connection thread and the writer of its stream and presence frames end.
  EXPECT_TRUE(mesh_testing::eventually([&] { return thread_count() == baseline; }))
      << thread_count() << " threads, " << baseline << " before";

  // The streams carry on for the next client, from what they hold.
  auto next = n->client();
  send(next, op, "two\n", std::nullopt, false);
  // From 0 the broker replays "one\n", sent while the earlier client was connected, and then gives
  // "two\n": 8 bytes in all, which is what the loop waits for.
  next.send(ipc::envelope_of(ipc::NetStreamSubscribeReq{peer, 0}));
  std::string got;
  while (got.size() < 8) got += chunk_bytes(next);
  EXPECT_EQ(got, "one\ntwo\n");
}

TEST_F(BrokerNetTest, TheLatestClientToAskForAFamilyIsOfferedItsStreams) {
  auto n = node(1, start_host(1));
  // The test calls offer() itself in place of an arriving stream. It returns whether a client took
  // the offer.
  auto offers = n->broker->state().family_offers();
  const ipc::NetStreamOffered offered{5, hex_of(2), {"home"}};
  EXPECT_FALSE(offers->offer("Registry", offered));

  // Asks are served in order on a connection: the status reply says the
  // ask before it was taken.
  const auto ask = [](Client& c, const char* payload) {
    c.send(request("net-family-subscribe", payload));
    c.send(ipc::request_envelope(ipc::RequestKind::NetStatus));
  };
  auto first = n->client();
  ask(first, R"({"family":"Notif"})");
  EXPECT_EQ(first.recv_error().message, "net-family-subscribe: no family Notif is offered to clients");
  (void)first.recv_as<ipc::NetStatusReply>();
  // The refused ask for another family must not have registered this client for anything.
  EXPECT_FALSE(offers->offer("Registry", offered));
  ask(first, R"({"family":"Registry"})");
  (void)first.recv_as<ipc::NetStatusReply>();
  ASSERT_TRUE(offers->offer("Registry", offered));
  EXPECT_EQ(first.recv_as<ipc::NetStreamOffered>(), offered);

  {
    // From its ask on, the second client replaces the first for this family. When it leaves at the
    // end of the block, the first is not put back.
    auto second = n->client();
    ask(second, R"({"family":"Registry"})");
    (void)second.recv_as<ipc::NetStatusReply>();
    const ipc::NetStreamOffered next{6, hex_of(3), {"home", "work"}};
    ASSERT_TRUE(offers->offer("Registry", next));
    EXPECT_EQ(second.recv_as<ipc::NetStreamOffered>(), next);
  }
  // The latest asker has gone: nobody is told, the earlier one neither.
  EXPECT_TRUE(mesh_testing::eventually([&] { return !offers->offer("Registry", offered); }));
}

TEST_F(BrokerNetTest, AnOpAppliedBeforeARestartIsNoLongerHeldAndDialsNothing) {
  auto b = node(2, start_host(2));
  // Both runs of node 1 open this one file, which is how the second run learns of ops 5 and 6.
  const auto journal = home_.path() / "effects-restart.log";
  {
    auto a = node(1, start_host(1), journal);
    auto c = a->client();
    EXPECT_TRUE(dial(c, address_of(*b), 5).applied_now);
    c.send(ipc::envelope_of(ipc::NetStreamOpenReq{1, 6}));
    EXPECT_TRUE(c.recv_as<ipc::NetStreamOpened>().applied_now);
  }
  // B must have seen the old connection go before the restart; only then does the count of 0 at
  // the end show that no new dial arrived.
  ASSERT_TRUE(mesh_testing::eventually([&] { return b->net->conn_count() == 0; }));
  auto a = node(1, start_host(1), journal);
  auto c = a->client();
  // The journal says op 5 was applied, so it must not run again, but the connection it made ended
  // with the old process. The broker can therefore neither dial nor name a connection, and answers
  // with an error. The stream opened under op 6 is treated alike.
  c.send(ipc::envelope_of(ipc::NetDialReq{address_of(*b), 5}));
  EXPECT_EQ(c.recv_error().message, DIAL_OP_NOT_HELD);
  c.send(ipc::envelope_of(ipc::NetStreamOpenReq{1, 6}));
  EXPECT_EQ(c.recv_error().message, OPEN_OP_NOT_HELD);
  EXPECT_EQ(b->net->conn_count(), 0u);
}

}  // namespace
}  // namespace kiv::broker
