/*
 * Exercises a local-socket channel that keeps one seed per parent process id and hands it out
 * once, along with the client calls that use it. Most tests run the real `serve` on a background
 * thread in a temporary home and talk to it through the client functions or through hand-written
 * frames. A scripted daemon then gives the client wrong answers or none, and the last tests drive
 * the server object directly. A serving thread has to be stopped and waited for before its name
 * can be bound again.
 */
#include "kiv/lifecycle/seed.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "kiv/platform/local_socket.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/testing/child.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ipc::Envelope;
using ipc::IoErrorKind;
using json::Json;
using kiv::testing::TempHome;

// `kSeedA` and `kSeedB` share the parent id 4321, so a put of one replaces the other; `kSeedC` has
// its own id and must stay untouched by both. `kSeedA` leaves its third member empty, which the
// wire test expects to be missing from the JSON.
const Seed kSeedA{4321, "s-1", std::nullopt, "0"};
const Seed kSeedB{4321, "s-2", "/work/b", "1"};
const Seed kSeedC{7, "s-3", "/work/c", "2"};

// A connection that speaks frames by hand.
struct RawClient {
  ipc::Connection connection;

  // Says hello at once, so callers start with their first request. The 30s read limit turns a
  // server that never answers into a failed read instead of a hang. EXPECT is used because gtest's
  // ASSERT macros cannot return from a function with a result.
  static RawClient open(const std::string& name, ipc::Role role = ipc::Role::Brain) {
    auto c = ipc::connect(name);
    EXPECT_TRUE(c.has_value()) << c.error().message;
    EXPECT_TRUE(c->set_read_timeout(30s).has_value());
    EXPECT_TRUE(ipc::send_hello(*c, role).has_value());
    return RawClient{std::move(*c)};
  }
  // A failed ASSERT here leaves only this helper; the test itself goes on to its next line.
  void send(std::string_view kind, Json payload) {
    ASSERT_TRUE(ipc::write_frame(connection, Envelope::make(std::string(kind), std::move(payload))).has_value());
  }
  std::expected<Envelope, IoError> read() { return ipc::read_frame(connection); }
};

// The seed channel served by `serve` on a thread, in a home folder of its own.
class SeedChannel : public ::testing::Test {
 protected:
  // Returns once a ping is answered, so tests can use the channel straight away. Up to 1500 tries
  // with 20ms between them give a slow start about 30 seconds.
  void SetUp() override {
    served_ = std::async(std::launch::async, [this] { return serve(name_, table_); });
    for (int i = 0; i < 1500 && !ping(name_); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ping(name_).has_value());
  }
  // Stops the server only if the test has not done so. The future comes from `std::async`, whose
  // destructor waits for the thread, so without this stop the fixture would hang on a `serve` that
  // never returns. After `get()` the future is no longer valid, hence the first check.
  void TearDown() override {
    if (served_.valid() && served_.wait_for(0s) != std::future_status::ready) (void)request_stop(name_);
  }

  // Declared first so that the temporary home is in place when `seed_socket_name()` runs for the
  // next member. Members go in reverse order, so `served_` waits for its thread while the table,
  // the name and the home still exist.
  TempHome home_;
  std::string name_ = seed_socket_name();
  std::shared_ptr<SeedMap> table_ = std::make_shared<SeedMap>();
  std::future<std::expected<void, IoError>> served_;
};

TEST_F(SeedChannel, PingIsAnsweredAndStopEndsServe) {
  auto client = RawClient::open(name_);
  client.send(kPingKind, nullptr);
  auto pong = client.read();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(ipc::encode_envelope(*pong).value(), R"({"protocol_version":1,"kind":"pong","payload":null})");

  // Returns only when pings have ceased to be answered, which is why the next line can check
  // without polling.
  ASSERT_TRUE(request_stop(name_).has_value());
  EXPECT_FALSE(ping(name_).has_value());  // at once, not eventually
  ASSERT_EQ(served_.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(served_.get().has_value());
  EXPECT_FALSE(ping(name_).has_value());
  EXPECT_FALSE(std::filesystem::exists(platform::local_socket_path(name_).value()));

  // A connection opened before the stop ended with it.
  auto ended = client.read();
  // The test still holds its end open, so the end of file comes from the server closing the
  // connection, not from the 30s read limit.
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, IoErrorKind::unexpected_eof);
}

TEST_F(SeedChannel, SeedsAreHandedOutOnceAndTheLastPutWins) {
  // A take that finds nothing is a success holding an empty optional, not an error.
  EXPECT_EQ(take_seed(name_, 4321).value(), std::nullopt);
  ASSERT_TRUE(put_seed(name_, kSeedA).has_value());
  ASSERT_TRUE(put_seed(name_, kSeedC).has_value());
  EXPECT_EQ(take_seed(name_, 4321).value(), kSeedA);
  EXPECT_EQ(take_seed(name_, 4321).value(), std::nullopt);

  ASSERT_TRUE(put_seed(name_, kSeedA).has_value());
  ASSERT_TRUE(put_seed(name_, kSeedB).has_value());
  // The second put replaced the first instead of queueing behind it: this take gives `kSeedB`, and
  // the next finds nothing.
  EXPECT_EQ(take_seed(name_, 4321).value(), kSeedB);
  EXPECT_EQ(take_seed(name_, 4321).value(), std::nullopt);
  EXPECT_EQ(take_seed(name_, 7).value(), kSeedC);  // another id was left alone
}

// Pins the exact reply text, on one connection that carries several requests. A put is answered
// with the stored seed, and a take that finds none with an empty object rather than a null seed.
TEST_F(SeedChannel, RepliesOnTheWire) {
  auto client = RawClient::open(name_);
  client.send(kSeedPutKind, kSeedA.to_json());
  EXPECT_EQ(ipc::encode_envelope(client.read().value()).value(),
            R"({"protocol_version":1,"kind":"seed_result","payload":{"seed":{"parent_pid":4321,"session_id":"s-1","created":"0"}}})");
  client.send(kSeedTakeKind, Json{{"parent_pid", 4321}});
  EXPECT_EQ(client.read().value().payload, (Json{{"seed", kSeedA.to_json()}}));
  client.send(kSeedTakeKind, Json{{"parent_pid", 4321}});
  EXPECT_EQ(ipc::encode_envelope(client.read().value()).value(),
            R"({"protocol_version":1,"kind":"seed_result","payload":{}})");
}

TEST_F(SeedChannel, UnknownKindsAreIgnoredAndTheConnectionGoesOn) {
  auto client = RawClient::open(name_);
  client.send("mystery", nullptr);
  client.send("Ping", nullptr);  // kinds compare exactly
  client.send(kPingKind, nullptr);
  // The first frame to come back is the pong, which shows that neither "mystery" nor "Ping" drew a
  // reply.
  auto reply = client.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, kPongKind);
  client.send(kSeedTakeKind, Json{{"parent_pid", 1}, {"extra", true}});
  EXPECT_EQ(client.read().value().kind, kSeedResultKind);
}

TEST_F(SeedChannel, WhatCannotBeServedIsClosedUnanswered) {
  struct Case {
    const char* what;
    std::optional<ipc::Role> hello;  // none: no hello at all
    std::string kind;
    Json payload;
  };
  // 4294967296 is 2^32, the first value that no longer fits a 32-bit id. In the last row the
  // session id alone is `kMaxSeedFrame` characters long, so the JSON around it pushes the frame
  // over the limit.
  const Case cases[] = {
      {"hello in the broker role", ipc::Role::Broker, std::string(kPingKind), nullptr},
      {"no hello", std::nullopt, std::string(kPingKind), nullptr},
      {"take without parent_pid", ipc::Role::Brain, std::string(kSeedTakeKind), Json::object()},
      {"take of a negative id", ipc::Role::Brain, std::string(kSeedTakeKind), Json{{"parent_pid", -1}}},
      {"take of an id beyond 32 bits", ipc::Role::Brain, std::string(kSeedTakeKind),
       Json{{"parent_pid", 4294967296ULL}}},
      {"put of a seed without session_id", ipc::Role::Brain, std::string(kSeedPutKind),
       Json{{"parent_pid", 1}, {"created", "0"}}},
      {"put of a seed over 64 KiB", ipc::Role::Brain, std::string(kSeedPutKind),
       Seed{5, std::string(kMaxSeedFrame, 's'), std::nullopt, "0"}.to_json()},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh connection, since the server closes the one it refuses.
    auto connection = ipc::connect(name_);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection->set_read_timeout(30s).has_value());
    if (c.hello) {
      ASSERT_TRUE(ipc::send_hello(*connection, *c.hello).has_value());
    }
    // A frame refused unread may be cut off while it is still being written.
    (void)ipc::write_frame(*connection, Envelope::make(c.kind, c.payload));
    auto reply = ipc::read_frame(*connection);
    ASSERT_FALSE(reply.has_value()) << c.what;
    // End of file, as opposed to a time-out, shows the connection was closed and not merely left
    // without an answer.
    EXPECT_EQ(reply.error().kind, IoErrorKind::unexpected_eof) << c.what;
  }
  // The client's view of a refused take is the read failure, not a seed.
  auto client = RawClient::open(name_);
  client.send(kSeedTakeKind, Json::object());
  EXPECT_FALSE(client.read().has_value());
  // The server outlived every refusal and still accepts new connections.
  EXPECT_TRUE(ping(name_).has_value());
}

// A full table takes a new id only once a seed of an ended parent made
// room; `put_seed` of a seed that finds none fails.
TEST_F(SeedChannel, AFullTableDropsSeedsOfEndedParentsFirstAndRefusesTheRest) {
  // The table looks at whether a parent is still running, so the ids must belong to real
  // processes; the sleep of 60 seconds keeps them alive through the test.
  std::vector<platform::Child> parents;
  for (int i = 0; i < 4; ++i) {
    auto child = kiv::testing::spawn_child("/bin/sleep", {"60"});
    ASSERT_TRUE(child.has_value());
    parents.push_back(std::move(*child));
  }
  const auto seed_of = [&](std::size_t i, std::string session) {
    return Seed{parents[i].pid(), std::move(session), std::nullopt, "0"};
  };
  // A table used directly, with room for two seeds, apart from the one the fixture serves.
  SeedMap table(2);
  EXPECT_TRUE(table.put(seed_of(0, "a")));
  EXPECT_TRUE(table.put(seed_of(1, "b")));
  EXPECT_FALSE(table.put(seed_of(2, "c")));    // a new id, every parent alive
  EXPECT_TRUE(table.put(seed_of(1, "b2")));    // a stored id is replaced
  EXPECT_EQ(table.size(), 2u);
  // The wait that follows matters: a killed child that has not been reaped keeps its process id
  // and could still pass for alive.
  ASSERT_TRUE(parents[0].kill());
  (void)parents[0].wait();
  // Before this put the table holds parents 0 and 1 and is full; 0 has ended, so its seed goes and
  // the table holds 1 and 2.
  EXPECT_TRUE(table.put(seed_of(2, "c")));     // the ended parent's seed made room
  EXPECT_EQ(table.take(parents[0].pid()), std::nullopt);
  // Leaves only the seed of parent 2, so the next put fits without any parent having ended.
  EXPECT_EQ(table.take(parents[1].pid())->session_id, "b2");
  EXPECT_TRUE(table.put(seed_of(3, "d")));     // so did a take

  // Over the wire: the put that finds no room is closed unanswered.
  ASSERT_TRUE(request_stop(name_).has_value());
  // The first `serve` must have ended before the second starts, as both use the same socket name.
  ASSERT_EQ(served_.wait_for(30s), std::future_status::ready);
  // Room for a single seed, so the second parent's put over the wire is the one refused. The
  // serving lambda holds its own share of this table.
  auto small = std::make_shared<SeedMap>(1);
  served_ = std::async(std::launch::async, [this, small] { return serve(name_, small); });
  ASSERT_TRUE(kiv::testing::eventually([&] { return ping(name_).has_value(); }));
  ASSERT_TRUE(put_seed(name_, seed_of(1, "b")).has_value());
  auto refused = put_seed(name_, seed_of(2, "c"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::unexpected_eof);
  // The refusal left the stored seed in place, and replacing it needs no extra room.
  EXPECT_TRUE(put_seed(name_, seed_of(1, "b3")).has_value());
  EXPECT_EQ(take_seed(name_, parents[1].pid()).value()->session_id, "b3");
}

// ---- client against other answers --------------------------------------------------------------

// A stand-in daemon that answers each request with the kind (and null
// payload) its table names, or stays silent for kinds not in it. One
// connection at a time.
class FakeDaemon {
 public:
  // The process id keeps names apart between test processes, the serial between daemons in one
  // process. The socket is bound before the constructor returns, so a client can connect at once
  // without polling. The thread starts last because `run` uses the listener.
  explicit FakeDaemon(std::map<std::string, std::string> answers)
      : name_("kiv-test-seed-" + std::to_string(platform::current_pid()) + "-" + std::to_string(++serial_) + ".sock"),
        answers_(std::move(answers)) {
    auto listener = ipc::bind(name_);
    EXPECT_TRUE(listener.has_value());
    listener_.emplace(std::move(*listener));
    thread_ = std::jthread([this] { run(); });
  }
  // The flag is set first, then a throwaway connection wakes the blocking accept; `run` sees the
  // flag and returns. In the other order the loop could take that connection as a client and go
  // back to waiting. The jthread member joins afterwards.
  ~FakeDaemon() {
    stop_ = true;
    (void)ipc::connect(name_);
  }
  const std::string& name() const { return name_; }

 private:
  void run() {
    while (!stop_) {
      auto connection = ipc::accept(*listener_);
      if (!connection || stop_) return;
      if (!ipc::recv_hello(*connection, ipc::Role::Brain)) continue;
      // Serves this client until it closes or a write fails, then goes back to accept the next
      // one.
      while (auto frame = ipc::read_frame(*connection)) {
        auto answer = answers_.find(frame->kind);
        // The connection stays open without a reply, so the client runs into its own read limit
        // rather than an end of file.
        if (answer == answers_.end()) continue;
        if (!ipc::write_frame(*connection, Envelope::make(answer->second, nullptr))) break;
      }
    }
  }

  static inline int serial_ = 0;
  std::string name_;
  std::map<std::string, std::string> answers_;
  std::optional<ipc::Listener> listener_;
  std::atomic<bool> stop_{false};
  // Declared last and so destroyed first: the thread is joined while the listener, the answers and
  // the flag it uses still exist.
  std::jthread thread_;
};

TEST(SeedClient, UnexpectedRepliesAreInvalidData) {
  // Ping and stop each get the acknowledgement of the other, so a client that accepted just any
  // known kind would pass for correct here and fail the test.
  FakeDaemon fake({{"ping", "stopping"}, {"stop", "pong"}, {"seed_take", "seed_result"}, {"seed_put", "pong"}});
  auto pinged = ping(fake.name());
  ASSERT_FALSE(pinged.has_value());
  EXPECT_EQ(pinged.error(), IoError::make(IoErrorKind::invalid_data, "expected pong"));
  auto stopped = request_stop(fake.name());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), IoError::make(IoErrorKind::invalid_data, "expected stopping ack"));
  // A seed_result whose payload is null is no SeedResult.
  auto taken = take_seed(fake.name(), 1);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind, IoErrorKind::invalid_data);
  // Any answer at all completes a put.
  EXPECT_TRUE(put_seed(fake.name(), kSeedA).has_value());
}

TEST(SeedClient, StopBarrierGivesUpWhenPingsAreStillAnswered) {
  // The stop is acknowledged but pings go on being answered, so the client cannot conclude that
  // the daemon has gone.
  FakeDaemon fake({{"ping", "pong"}, {"stop", "stopping"}});
  const auto started = std::chrono::steady_clock::now();
  auto stopped = request_stop(fake.name());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), IoError::make(IoErrorKind::timed_out,
                                           "daemon acked stopping but kept answering past the stop barrier"));
  // The lower bound rules out a client that gives up after its first answered ping; it also means
  // this test runs for at least five seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
}

TEST(SeedClient, ASilentDaemonIsAnErrorAfterTheReplyWait) {
  // An empty table: the daemon accepts, reads the ping and says nothing, so the failure is a
  // time-out and not a refused connection.
  FakeDaemon fake({});
  auto pinged = ping(fake.name());
  ASSERT_FALSE(pinged.has_value());
  EXPECT_EQ(pinged.error().kind, IoErrorKind::timed_out);
}

TEST(SeedClient, NothingListeningFailsEveryOperation) {
  TempHome home;
  const auto name = seed_socket_name();
  EXPECT_FALSE(ping(name).has_value());
  EXPECT_FALSE(put_seed(name, kSeedA).has_value());
  EXPECT_FALSE(take_seed(name, 1).has_value());
  // With no daemon there, a stop is reported as an error, not as already done.
  EXPECT_FALSE(request_stop(name).has_value());
}

TEST(SeedRecords, DecodingRules) {
  struct Case {
    Json json;
    std::optional<std::uint32_t> take;  // TakeReq's id, none: refused
  };
  // 4294967295 is 2^32 - 1, the largest id accepted. A fraction and a number in quotes are
  // refused, not converted, while unknown members are ignored.
  const Case takes[] = {
      {Json{{"parent_pid", 5}}, 5},
      {Json{{"parent_pid", 4294967295ULL}, {"other", "x"}}, 4294967295u},
      {Json::object(), std::nullopt},
      {Json{{"parent_pid", -1}}, std::nullopt},
      {Json{{"parent_pid", 1.5}}, std::nullopt},
      {Json{{"parent_pid", "5"}}, std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& c : takes) {
    auto decoded = TakeReq::from_json(c.json);
    EXPECT_EQ(decoded ? std::optional(decoded->parent_pid) : std::nullopt, c.take) << c.json.dump();
  }
  EXPECT_EQ(TakeReq{9}.to_json().dump(), R"({"parent_pid":9})");

  // A missing seed, a null seed and an object with only unknown members all decode to "no seed". A
  // payload that is not an object, or a seed of the wrong type, is an error; that is why the
  // scripted daemon's null payload fails a take above.
  EXPECT_EQ(SeedResult::from_json(Json::object()).value(), SeedResult{});
  EXPECT_EQ(SeedResult::from_json(Json{{"seed", nullptr}}).value(), SeedResult{});
  EXPECT_EQ(SeedResult::from_json(Json{{"other", 1}}).value(), SeedResult{});
  EXPECT_EQ(SeedResult::from_json(Json{{"seed", kSeedB.to_json()}}).value(), SeedResult{kSeedB});
  EXPECT_FALSE(SeedResult::from_json(Json(nullptr)).has_value());
  EXPECT_FALSE(SeedResult::from_json(Json{{"seed", 3}}).has_value());
  EXPECT_EQ(SeedResult{}.to_json().dump(), "{}");
}

// ---- the daemon's server object ---------------------------------------------------------------

TEST(SeedServer, HoldsItsNameUntilItGoesAndASecondBindIsRefused) {
  TempHome home;
  const auto name = seed_socket_name();
  // Binding claims the name before anything is served, so the second bind below is refused
  // although no accept loop is running yet.
  auto server = SeedServer::bind(name, std::make_shared<SeedMap>());
  ASSERT_TRUE(server.has_value());
  auto second = SeedServer::bind(name, std::make_shared<SeedMap>());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, IoErrorKind::addr_in_use);

  auto served = std::async(std::launch::async, [&] { return (*server)->serve(); });
  for (int i = 0; i < 1500 && !ping(name); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ping(name).has_value());
  (*server)->stop();  // as on a termination signal
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  EXPECT_TRUE((*server)->stop_requested());

  // Stopped but not gone: a ping waits, and fails when the server goes.
  auto late = std::async(std::launch::async, [&] { return ping(name); });
  // Still waiting after 200ms: the stopped server holds its listener, so the ping can connect but
  // nobody answers it.
  EXPECT_EQ(late.wait_for(200ms), std::future_status::timeout);
  // Destroys the server itself, not the `expected` around it; this closes the listener and ends
  // the waiting ping.
  server->reset();
  ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(late.get().has_value());
  EXPECT_FALSE(std::filesystem::exists(platform::local_socket_path(name).value()));
  // The name can be bound again as soon as the old server has gone.
  EXPECT_TRUE(SeedServer::bind(name, std::make_shared<SeedMap>()).has_value());
}

// A stop from inside the process wakes the accept loop through its
// listener: it works also once the socket file is gone.
TEST(SeedServerStop, EndsServeWhenTheSocketFileIsGone) {
  TempHome home;
  auto server = SeedServer::bind(seed_socket_name(), std::make_shared<SeedMap>());
  ASSERT_TRUE(server.has_value());
  auto served = std::async(std::launch::async, [&] { return (*server)->serve(); });
  // One ping without polling is enough: the listener exists since the bind, so the connection
  // waits until the accept loop takes it.
  ASSERT_TRUE(ping(seed_socket_name()).has_value());
  auto path = platform::local_socket_path(seed_socket_name());
  ASSERT_TRUE(path.has_value());
  // From here no client can reach the server by its path, so a stop that relied on connecting to
  // itself would leave `serve` blocked.
  ASSERT_TRUE(fs::remove(*path));
  (*server)->stop();
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  EXPECT_TRUE((*server)->stop_requested());
}

}  // namespace
}  // namespace kiv::lifecycle
