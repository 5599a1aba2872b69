// The network host's logs: numbering, what an ordinary and a retentive log
// keep, what a subscriber gets on subscribe and live, when the read pump may
// read, and the presence ring. Frames land in a sink the test reads; the
// outbox test at the end carries them through a real client connection.
#include "kiv/mesh/logs.hpp"

#include "kiv/testing/mesh_fixture.hpp"

namespace kiv::mesh {
namespace {

using mesh_testing::ClientLink;
using mesh_testing::eventually;

// A subscriber that keeps the events pushed to it, and reports a full queue
// while `full` is set.
class FakeSink final : public ClientSink {
 public:
  explicit FakeSink(ipc::ConnHandle conn) : conn_(std::move(conn)) {}
  bool push(Frame frame) override {
    auto event = ipc::decode_event(std::string_view(*frame).substr(4));
    EXPECT_TRUE(event) << event.error().message;
    if (event) events.push_back(std::move(*event));
    return true;
  }
  bool ready_or_wake(std::uint64_t key, std::function<void()> wake) override {
    if (!full && (!limit || events.size() < *limit)) return true;
    waiting_key = key;
    waker = std::move(wake);
    return false;
  }
  const ipc::ConnWriter* writer() const override { return conn_.get(); }
  void superseded() override { ++superseded_calls; }

  // "d<seq>:<bytes>" per chunk, "eof<next_seq>" (with "!<error>") per end.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (auto* d = std::get_if<ipc::NetStreamChunk>(&e)) {
        out.push_back("d" + std::to_string(d->event.seq) + ":" + d->bytes);
      } else if (auto* eof = std::get_if<ipc::NetStreamEof>(&e)) {
        out.push_back("eof" + std::to_string(eof->next_seq) + (eof->error ? "!" + *eof->error : ""));
      } else if (auto* p = std::get_if<ipc::NetPresenceEvent>(&e)) {
        out.push_back("p" + std::to_string(p->seq) + ":" + p->kind);
      }
    }
    return out;
  }

  std::vector<ipc::Event> events;
  bool full = false;
  std::optional<std::size_t> limit;  // full once it holds this many events
  std::optional<std::uint64_t> waiting_key;
  std::function<void()> waker;
  int superseded_calls = 0;

 private:
  ipc::ConnHandle conn_;
};

class MeshLogs : public mesh_testing::MeshTest {
 protected:
  std::shared_ptr<FakeSink> sink() {
    links_.push_back(link());
    return std::make_shared<FakeSink>(links_.back().writer);
  }
  std::vector<ClientLink> links_;
};

std::string bytes_of(char c) { return std::string(1, c); }

void append_range(StreamLog& log, char from, char to) {
  for (char c = from; c <= to; ++c) log.append(bytes_of(c));
}

TEST_F(MeshLogs, AReaderThatGivesTheStreamBackLeavesEveryChunkForTheNextSubscriber) {
  StreamLog log(1, 3);
  auto reader = sink();
  log.subscribe(reader, 0);
  append_range(log, '0', '2');  // each pushed to the reader
  log.finish();
  EXPECT_TRUE(log.release(*reader));
  EXPECT_FALSE(log.release(*reader));
  EXPECT_FALSE(log.ever_subscribed());
  EXPECT_FALSE(log.end_taken());
  // Nothing counts as taken, so nothing gives way at the cap.
  log.make_room();
  EXPECT_EQ(log.held(), 3u);

  auto client = sink();
  log.subscribe(client, 0);
  EXPECT_EQ(client->seen(), (std::vector<std::string>{"d0:0", "d1:1", "d2:2", "eof3"}));
  EXPECT_EQ(reader->superseded_calls, 0);
  // The last to subscribe wins, and the one it replaces is told.
  auto other = sink();
  log.subscribe(other, 0);
  EXPECT_EQ(client->superseded_calls, 1);
  EXPECT_EQ(other->superseded_calls, 0);
}

TEST_F(MeshLogs, AnOrdinaryLogKeepsTheLastChunksAndARetentiveOneKeepsAll) {
  StreamLog ordinary(1, 3);
  ordinary.subscribe(sink(), 0);
  append_range(ordinary, '0', '7');  // each pushed, so the oldest give way
  EXPECT_EQ(ordinary.next_seq(), 8u);
  EXPECT_EQ(ordinary.drain(), (Drained{"567", false, std::nullopt}));

  StreamLog retentive(2, 1);
  retentive.set_retentive(3);
  append_range(retentive, '0', '7');  // appends never block, whatever the cap
  EXPECT_EQ(retentive.drain(), (Drained{"01234567", false, std::nullopt}));
  EXPECT_EQ(retentive.drain(), (Drained{"", false, std::nullopt}));
  EXPECT_EQ(retentive.next_seq(), 8u);
}

TEST_F(MeshLogs, ASubscriberGetsTheHeldChunksFromItsSeqThenLiveOnesThenOneEnd) {
  struct Case {
    const char* name;
    std::uint64_t from_seq;
    bool finish_first;
    std::optional<std::string> error;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"from 0, finished", 0, true, std::nullopt, {"d0:a", "d1:b", "d2:c", "eof3"}},
      {"from 0, reset", 0, true, "stream reset by peer (code 0)",
       {"d0:a", "d1:b", "d2:c", "eof3!stream reset by peer (code 0)"}},
      {"from next_seq, finished", 3, true, std::nullopt, {"eof3"}},
      {"from next_seq, then live", 3, false, std::nullopt, {"d3:d", "eof4"}},
      {"from the middle, then live", 1, false, std::nullopt, {"d1:b", "d2:c", "d3:d", "eof4"}},
  };
  for (const auto& c : cases) {
    StreamLog log(7);
    append_range(log, 'a', 'c');  // held without a subscriber
    if (c.finish_first) log.finish(c.error);
    auto s = sink();
    log.subscribe(s, c.from_seq);
    log.append("d");
    log.finish();
    EXPECT_EQ(s->seen(), c.want) << c.name;
  }
}

TEST_F(MeshLogs, OnlyTheSubscribedConnectionDetachesAndTheLastSubscriberWins) {
  StreamLog log(3);
  auto first = sink();
  auto second = sink();
  log.subscribe(first, 0);
  log.subscribe(second, 0);  // the first is dropped without a word
  EXPECT_FALSE(log.detach(*first->writer()));
  log.append("x");
  EXPECT_TRUE(first->seen().empty());
  EXPECT_EQ(second->seen(), (std::vector<std::string>{"d0:x"}));
  EXPECT_TRUE(log.detach(*second->writer()));
  log.append("y");
  EXPECT_EQ(second->seen().size(), 1u);
  EXPECT_FALSE(log.has_subscriber());
}

TEST_F(MeshLogs, ThePumpWaitsForAFullRetentiveLogOrAFullSubscriber) {
  int woken = 0;
  const std::function<void()> wake = [&] { ++woken; };

  StreamLog retentive(4);
  retentive.set_retentive(2);
  EXPECT_EQ(retentive.has_room(wake), Hold::none);
  append_range(retentive, '0', '1');
  EXPECT_EQ(retentive.has_room(wake), Hold::retentive);
  (void)retentive.drain();
  EXPECT_EQ(retentive.has_room(wake), Hold::none);

  StreamLog ordinary(5);
  auto s = sink();
  ordinary.subscribe(s, 0);
  EXPECT_EQ(ordinary.has_room(wake), Hold::none);
  s->full = true;
  EXPECT_EQ(ordinary.has_room(wake), Hold::subscriber);
  EXPECT_EQ(s->waiting_key, 5u);  // the wake-up is left under the stream's id
  s->waker();
  EXPECT_EQ(woken, 1);
}

// Budgets: with 1,000-byte chunks, each budget below lets three chunks in
// (the read pump asks for room for a whole 65,536-byte read, and a log's own
// budget covers its transport window too). Past it the pump holds while no
// chunk went to a subscriber; once they went, the oldest give way, and a
// subscriber from 0 got every chunk the log took.
TEST_F(MeshLogs, PastABudgetOnlyPushedChunksGiveWayElseThePumpHolds) {
  constexpr std::size_t chunk = 1000, read = 65536, window = 5000;
  const std::string bytes(chunk, 'x');
  struct Case {
    const char* name;
    LogBudget budget;
  };
  const Case cases[] = {
      {"the log's own, its window included", {window + read + 2 * chunk, window, nullptr, nullptr}},
      {"its connection's, its window included",
       {SIZE_MAX, 0, std::make_shared<ByteAccount>(window + read + 2 * chunk, window), nullptr}},
      {"its peer's", {SIZE_MAX, 0, nullptr, std::make_shared<ByteAccount>(read + 2 * chunk)}},
  };
  int woken = 0;
  const std::function<void()> wake = [&] { ++woken; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamLog log(9, STREAM_LOG_CAP, c.budget);
    int taken = 0;
    while (log.has_room(wake) == Hold::none && taken < 100) {
      log.append(bytes);
      ++taken;
    }
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(log.has_room(wake), Hold::budget);  // nothing went anywhere: nothing gives way
    EXPECT_EQ(log.held_bytes(), 3 * chunk);
    auto s = sink();
    log.subscribe(s, 0);
    EXPECT_EQ(log.has_room(wake), Hold::none);
    log.append(bytes);
    EXPECT_EQ(s->seen().size(), 4u);  // seq 0 to 3: all it took
    EXPECT_EQ(log.has_room(wake), Hold::none);
    EXPECT_LE(log.held_bytes(), 3 * chunk);
    for (auto* account : {c.budget.conn.get(), c.budget.peer.get()}) {
      if (account) {
        EXPECT_EQ(account->held(), log.held_bytes());
      }
    }
  }
}

TEST_F(MeshLogs, ASharedBudgetWakesAHeldLogWhenAnotherGivesWayOrGoes) {
  auto conn = std::make_shared<ByteAccount>(65536 + 2000);
  int woken = 0;
  const std::function<void()> wake = [&] { ++woken; };
  auto first = std::make_unique<StreamLog>(1, STREAM_LOG_CAP, LogBudget{SIZE_MAX, 0, conn, nullptr});
  StreamLog second(2, STREAM_LOG_CAP, LogBudget{SIZE_MAX, 0, conn, nullptr});
  first->append(std::string(3000, 'a'));
  EXPECT_EQ(second.has_room(wake), Hold::budget);
  EXPECT_EQ(woken, 0);
  first->subscribe(sink(), 0);
  EXPECT_EQ(woken, 0);
  first->make_room();  // as the host asks of the logs beside a held one: pushed, so it gives way
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(conn->held(), 0u);
  EXPECT_EQ(second.has_room(wake), Hold::none);

  second.append(std::string(3000, 'b'));
  EXPECT_EQ(first->has_room(wake), Hold::budget);
  second.append("c");
  EXPECT_EQ(conn->held(), 3001u);
  (void)second.drain();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(conn->held(), 0u);
  first->append("d");
  first.reset();  // a log that goes gives its bytes back
  EXPECT_EQ(conn->held(), 0u);
}

TEST_F(MeshLogs, AReplayGoesOutAsTheSubscribersQueueHasRoomAndLiveChunksWaitTheirTurn) {
  StreamLog log(8);
  append_range(log, 'a', 'e');
  auto s = sink();
  s->limit = 2;
  log.set_wake([&] { log.flush(); });
  log.subscribe(s, 0);
  EXPECT_EQ(s->seen(), (std::vector<std::string>{"d0:a", "d1:b"}));
  log.append("f");
  log.finish();
  EXPECT_EQ(s->seen().size(), 2u);
  EXPECT_EQ(s->waiting_key, 8u);
  s->limit = 100;
  s->waker();
  EXPECT_EQ(s->seen(), (std::vector<std::string>{"d0:a", "d1:b", "d2:c", "d3:d", "d4:e", "d5:f", "eof6"}));
}

TEST_F(MeshLogs, PresenceIsNumberedInEmitOrderAndTheRingKeepsTheLast4096) {
  PresenceLog presence;
  auto early = sink();
  presence.subscribe(early, 0);
  presence.emit("connected", 1, "aa");
  presence.emit("disconnected", 1, "aa");
  EXPECT_EQ(early->seen(), (std::vector<std::string>{"p0:connected", "p1:disconnected"}));

  for (int i = 2; i < 4097; ++i) presence.emit("connected", static_cast<std::uint64_t>(i), "bb");
  ASSERT_EQ(presence.events().size(), 4096u);
  EXPECT_EQ(presence.events().front().seq, 1u);
  EXPECT_EQ(presence.events().back().seq, 4096u);

  auto replay = sink();
  presence.subscribe(replay, 0);
  ASSERT_EQ(replay->events.size(), 4096u);
  EXPECT_EQ(replay->seen().front(), "p1:disconnected");

  auto live_only = sink();
  presence.subscribe(live_only, 9999);
  EXPECT_TRUE(live_only->seen().empty());
  presence.emit("connected", 9, "cc");
  EXPECT_EQ(live_only->seen(), (std::vector<std::string>{"p4097:connected"}));
  EXPECT_FALSE(presence.detach(*replay->writer()));
  EXPECT_TRUE(presence.detach(*live_only->writer()));
}

// ---- the outbox --------------------------------------------------------------------

TEST_F(MeshLogs, TheOutboxCarriesFramesInOrderAndWakesWaitersWhenItHasRoom) {
  auto client = link();
  // The outbox's thread asks the log to push on: the log is used under a lock.
  std::mutex lock;
  StreamLog log(6);
  log.set_wake([&] {
    std::lock_guard guard(lock);
    log.flush();
  });
  ClientOutbox outbox(client.writer, 2);  // bytes: room for one frame at a time
  // A stand-in for the outbox as the log's subscriber: the log pushes to it.
  struct Forward final : ClientSink {
    ClientOutbox& to;
    explicit Forward(ClientOutbox& to) : to(to) {}
    bool push(Frame f) override { return to.push(std::move(f)); }
    bool ready_or_wake(std::uint64_t k, std::function<void()> w) override { return to.ready_or_wake(k, std::move(w)); }
    const ipc::ConnWriter* writer() const override { return to.writer(); }
  };
  {
    std::lock_guard guard(lock);
    log.subscribe(std::make_shared<Forward>(outbox), 0);
    for (char c = 'a'; c <= 'e'; ++c) log.append(bytes_of(c));
    log.finish();
  }
  for (std::uint64_t seq = 0; seq < 5; ++seq) {
    auto chunk = client.next_as<ipc::NetStreamChunk>();
    EXPECT_EQ(chunk.event.seq, seq);
    EXPECT_EQ(chunk.bytes, bytes_of(static_cast<char>('a' + seq)));
  }
  EXPECT_EQ(client.next_as<ipc::NetStreamEof>().next_seq, 5u);

  // A client that is gone takes nothing more, and never holds a pump.
  client.writer->close();
  outbox.push(std::make_shared<const std::string>("x"));
  EXPECT_TRUE(eventually([&] { return !outbox.push(std::make_shared<const std::string>("y")); }));
  EXPECT_TRUE(outbox.ready_or_wake(1, [] {}));
  EXPECT_EQ(outbox.queued(), 0u);
}

}  // namespace
}  // namespace kiv::mesh
