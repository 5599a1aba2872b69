/*
 * Drives a broker without a network host over its local socket, using clients that send typed
 * envelopes or raw bytes. Each test calls start() first and then connects by name; a plain connect
 * leaves the hello to the test, while with_hello() has it done. The tests tell two kinds of
 * failure apart: a bad opening or an unreadable frame ends the connection without a reply, whereas
 * a readable request that fails gets an error and the connection goes on. Connections end on the
 * broker's own threads, so their count is polled until it settles, except after stop(), when it
 * must already be zero.
 */
#include "kiv/broker/broker.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/log_testing.hpp"
#include "kiv/broker/dispatch.hpp"
#include "kiv/ipc/trace.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/testing/broker_fixture.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using namespace fixture;
using ipc::Envelope;
using ipc::Json;

TEST_F(BrokerTest, BindOpensTheJournalAndRefusesASecondBrokerForTheName) {
  start();
  EXPECT_EQ(broker_->name(), name_);
  EXPECT_EQ(broker_->state().journal().path(), home_.path() / "daemon-effects.log");
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "daemon-effects.log"));
  auto second = Broker::bind_without_net(name_, BrokerSettings{home_.path() / "other.log"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, platform::IoErrorKind::addr_in_use);
  // A refused broker must leave no journal file behind, so the name has to be claimed before the
  // journal is created.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "other.log"));
}

TEST_F(BrokerTest, AClientWithoutAValidHelloGetsNoByteBack) {
  start();
  // Each opening breaks one rule of the handshake. The last is just a length prefix: its bytes
  // give 16777217 in either byte order, and as no body follows, the broker has to refuse on the
  // length alone. The string is built with an explicit size because a plain literal would stop at
  // its first zero byte.
  const std::vector<std::pair<std::string, std::string>> openings = {
      {"a request first", frame_of(R"({"protocol_version":1,"kind":"sessions","payload":null})")},
      {"the broker role",
       frame_of(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})")},
      {"version 0", frame_of(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})")},
      {"a hello without a role", frame_of(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})")},
      {"a body that is no envelope", frame_of("not json")},
      {"a length over the limit", std::string("\x01\x00\x00\x01", 4)},
  };
  for (const auto& [what, bytes] : openings) {
    SCOPED_TRACE(what);
    // Connects without a hello, so the bytes below are the first the broker sees.
    Client client = Client::connect(name_);
    client.send_bytes(bytes);
    EXPECT_TRUE(client.ends_without_reply());
  }
  {
    // A client that leaves in the middle of its hello.
    Client client = Client::connect(name_);
    // Ten bytes end inside the frame, so the broker is still waiting for the rest when the
    // connection closes.
    client.send_bytes(frame_of(R"({"protocol_version":1,"kind":"hello"})").substr(0, 10));
  }
  // Neither the refused clients nor the one that left halfway may stay counted as connections.
  EXPECT_TRUE(eventually([&] { return broker_->live_connections() == 0; }));

  // The broker goes on serving.
  Client good = Client::with_hello(name_);
  good.send(ipc::request_envelope(ipc::RequestKind::BrainRestart));
  EXPECT_TRUE(std::holds_alternative<ipc::BrainRestarted>(good.recv()));
}

// Every request after the hello on one connection: unknown kinds, payloads
// that do not decode and handlers that fail each give one "error" naming the
// request kind, and the next request is served.
TEST_F(BrokerTest, ErrorsAnswerTheRequestAndTheConnectionCarriesOn) {
  start();
  Client client = Client::with_hello(name_);
  struct Case {
    Envelope request;
    std::string message;  // "" when the answer is not an error
  };
  // Kinds are matched exactly, so "Spawn" and "spawn " with a trailing blank are unknown, and so
  // is a second hello once the handshake is over. "aGk" is base64 for "hi" without its closing
  // "=", which the decoder insists on. Without a host, dialing and pairing answer with one text,
  // the stream and presence requests with another.
  const std::vector<Case> cases = {
      {Envelope::make("hello", parsed(R"({"protocol_version":1,"role":"brain"})")), "unknown command kind hello"},
      {Envelope::make("Spawn", nullptr), "unknown command kind Spawn"},
      {Envelope::make("spawn ", nullptr), "unknown command kind spawn "},
      {Envelope::make("kill", nullptr), "bad kill payload: invalid type: null, expected struct KillReq"},
      {Envelope::make("input", parsed(R"({"session_id":1,"data_b64":"aGk"})")), "bad input base64: Invalid padding"},
      {Envelope::make("spawn", parsed(R"({"program":"cat","cols":80})")), "bad spawn payload: missing field `rows`"},
      {Envelope::make("subscribe", parsed(R"({"session_id":1,"from_seq":0})")), "no such session 1"},
      {Envelope::make("kill", parsed(R"({"session_id":1})")), "no such session 1"},
      {Envelope::make("resize", parsed(R"({"session_id":1,"rows":1,"cols":1})")), "no such session 1"},
      {Envelope::make("net-dial", parsed(R"({"addr":{"id":"ab","addrs":[]},"op_id":9})")), std::string(NET_DISABLED_NO_HOST)},
      {Envelope::make("net-dial-loopback", nullptr), std::string(NET_DISABLED_NO_HOST)},
      {Envelope::make("pair-join", parsed(R"({"subnet":"s","code":"123456"})")), std::string(NET_DISABLED_NO_HOST)},
      {Envelope::make("net-streams", nullptr), std::string(NET_DISABLED)},
      {Envelope::make("net-stream-open", parsed(R"({"conn_id":1})")), std::string(NET_DISABLED)},
      {Envelope::make("net-stream-send", parsed(R"({"stream_id":1,"data_b64":""})")), std::string(NET_DISABLED)},
      {Envelope::make("net-stream-subscribe", parsed(R"({"stream_id":1,"from_seq":0})")), std::string(NET_DISABLED)},
      {Envelope::make("net-presence-subscribe", parsed(R"({"from_seq":0})")), std::string(NET_DISABLED)},
  };
  // All cases share one connection, so each one also shows that the case before it neither closed
  // the connection nor left an extra frame to be read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.kind);
    client.send(c.request);
    const auto error = client.recv_error();
    EXPECT_EQ(error.message, c.message);
    // The error repeats the kind just as it was sent, even an unknown one, so a client can match
    // it to its request.
    EXPECT_EQ(error.request_kind, c.request.kind);
  }

  // Requests that never fail, with any payload.
  client.send(Envelope::make("net-status", parsed(R"({"ignored":true})")));
  // A missing host is not an error here: the reply simply says that the network is not enabled.
  EXPECT_EQ(std::get<ipc::NetStatusReply>(client.recv()), (ipc::NetStatusReply{false, std::nullopt, nullptr, 0}));
  client.send(Envelope::make("sessions", parsed("{}")));
  EXPECT_EQ(std::get<ipc::SessionsReply>(client.recv()), ipc::SessionsReply{});
  client.send(Envelope::make("brain-restart", parsed("[1,2]")));
  // No signal has been wired in this test, so the request is answered with false rather than with
  // an error.
  EXPECT_EQ(std::get<ipc::BrainRestarted>(client.recv()), ipc::BrainRestarted{false});
}

TEST_F(BrokerTest, BrainRestartRaisesTheWiredSignalOncePerRequest) {
  start();
  const auto signal = brain::new_restart_signal();
  EXPECT_TRUE(broker_->state().wire_restart_signal(signal));
  const auto other = brain::new_restart_signal();
  EXPECT_FALSE(broker_->state().wire_restart_signal(other));  // the first wire wins
  // The refused second wiring must not have replaced the first signal.
  EXPECT_EQ(broker_->state().restart_signal(), signal);

  Client client = Client::with_hello(name_);
  // Taking the request clears the signal, so each round starts from a lowered one and the second
  // take in a round finds nothing.
  for (int round = 0; round < 3; ++round) {
    client.send(ipc::request_envelope(ipc::RequestKind::BrainRestart));
    EXPECT_EQ(std::get<ipc::BrainRestarted>(client.recv()), ipc::BrainRestarted{true});
    // Raised before the answer was written.
    EXPECT_TRUE(brain::take_restart_request(*signal));
    EXPECT_FALSE(brain::take_restart_request(*signal));
  }
  // Two requests before a take give one restart.
  client.send(ipc::request_envelope(ipc::RequestKind::BrainRestart));
  client.send(ipc::request_envelope(ipc::RequestKind::BrainRestart));
  (void)client.recv();
  (void)client.recv();
  EXPECT_TRUE(brain::take_restart_request(*signal));
  EXPECT_FALSE(brain::take_restart_request(*signal));
  EXPECT_FALSE(brain::take_restart_request(*other));
}

// After the hello, a frame that cannot be read ends the connection; nothing
// is sent for it.
TEST_F(BrokerTest, AFrameThatCannotBeReadEndsTheConnectionSilently) {
  start();
  // Much the same bad input as before the hello, now on an accepted connection. The second body is
  // valid JSON but lacks the version and payload of an envelope.
  const std::vector<std::pair<std::string, std::string>> frames = {
      {"not JSON", frame_of("{nope")},
      {"JSON but no envelope", frame_of(R"({"kind":"sessions"})")},
      {"empty body", frame_of("")},
      {"over the limit", std::string("\x01\x00\x00\x01", 4)},
  };
  for (const auto& [what, bytes] : frames) {
    SCOPED_TRACE(what);
    Client client = Client::with_hello(name_);
    // One served request first shows that the connection worked, so the end that follows is due to
    // the bad frame.
    client.send(ipc::request_envelope(ipc::RequestKind::Sessions));
    EXPECT_TRUE(std::holds_alternative<ipc::SessionsReply>(client.recv()));
    client.send_bytes(bytes);
    EXPECT_TRUE(client.ends_without_reply());
  }
  EXPECT_TRUE(eventually([&] { return broker_->live_connections() == 0; }));
}

// A client that reads nothing is dropped after the send time-out; the
// others are served meanwhile.
TEST_F(BrokerTest, AClientThatStopsReadingIsDisconnectedAfterTheSendTimeout) {
  // A short send time-out keeps the test quick: the broker gives up on a blocked write after 200
  // ms.
  start(200ms);
  Client stuck = Client::with_hello(name_);
  // Pipelined requests whose answers fill the connection; the writer thread
  // ends when the broker shuts the connection.
  std::thread writer([&] {
    const std::string frame = frame_of(R"({"protocol_version":1,"kind":"net-status","payload":null})");
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += frame;
    // Up to 100 bursts of 1000 frames make 100,000 requests whose answers nobody reads. A write
    // that fails means the broker has closed the connection, and the thread is done.
    for (int i = 0; i < 100; ++i) {
      if (!platform::write_all(stuck.connection(), burst)) return;
    }
  });
  // Connects and is answered while the first client may be holding up its own connection, so one
  // slow reader must not block the accept loop or other clients.
  Client other = Client::with_hello(name_);
  other.send(ipc::request_envelope(ipc::RequestKind::Sessions));
  EXPECT_TRUE(std::holds_alternative<ipc::SessionsReply>(other.recv()));

  writer.join();
  // The one connection left is `other`; the stuck one has been dropped.
  EXPECT_TRUE(eventually([&] { return broker_->live_connections() == 1; }));
  // What was sent before the cut is still readable; then the stream ends.
  for (;;) {
    auto envelope = ipc::read_frame(stuck.connection());
    if (!envelope) {
      // The cut must look like a plain end of the stream between or within frames, not like some
      // other read error.
      EXPECT_EQ(envelope.error().kind, platform::IoErrorKind::unexpected_eof) << envelope.error().message;
      break;
    }
  }
  other.send(ipc::request_envelope(ipc::RequestKind::Sessions));
  EXPECT_TRUE(std::holds_alternative<ipc::SessionsReply>(other.recv()));
}

TEST_F(BrokerTest, StopEndsServeClosesEveryClientAndJoinsTheirThreads) {
  start();
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Client::with_hello(name_));
  clients.push_back(Client::connect(name_));  // still before its hello: no thread of its own
  for (int i = 0; i < 3; ++i) {
    clients[i].send(ipc::request_envelope(ipc::RequestKind::Sessions));
    EXPECT_TRUE(std::holds_alternative<ipc::SessionsReply>(clients[i].recv()));
  }
  // Only clients that completed the hello are counted, hence 3 and not 4.
  EXPECT_TRUE(eventually([&] { return broker_->live_connections() == 3; }));

  stop();
  // After the fixture's stop(), served_ holds what serve() returned: being stopped on request
  // counts as success.
  EXPECT_TRUE(served_) << served_.error().message;
  // Checked at once instead of polled, because stopping joins the connection threads before it is
  // done.
  EXPECT_EQ(broker_->live_connections(), 0u);
  // This includes the client that never sent a hello; it too must see its connection closed.
  for (auto& client : clients) EXPECT_TRUE(client.ends_without_reply());
  broker_->stop();  // a second stop is harmless
  broker_.reset();
}

TEST_F(BrokerTest, ThreadsOfClientsThatLeftAreJoined) {
  start();
  // Each client is destroyed at the end of its round, so 20 connections open and close one after
  // another while the broker keeps running.
  for (int i = 0; i < 20; ++i) {
    Client client = Client::with_hello(name_);
    client.send(ipc::request_envelope(ipc::RequestKind::Sessions));
    (void)client.recv();
  }
  EXPECT_TRUE(eventually([&] { return broker_->live_connections() == 0; }));
}

TEST_F(BrokerTest, WedgeTraceLinesFollowTheConnection) {
  env_.set(ipc::WEDGE_TRACE_ENV, "");
  // The switch is read once per process. If an earlier test caused it to be read while unset,
  // setting it now has no effect and there is nothing to check.
  if (!ipc::wedge_trace_enabled()) GTEST_SKIP() << "the switch was read earlier in this process";
  std::mutex lock;
  std::vector<std::string> lines;
  // Lines are logged from the broker's threads as well, so the vector is guarded by a mutex.
  log::set_sink([&](std::string_view line) {
    std::lock_guard guard(lock);
    lines.emplace_back(line);
  });
  start();
  // A fixed counter value makes the traced lines predictable enough to compare as whole strings.
  ipc::drain_appends.store(5);
  {
    Client client = Client::with_hello(name_);
    client.send(ipc::request_envelope(ipc::RequestKind::Sessions));
    (void)client.recv();
    // Session 3 does not exist, but the lines for reading and handling the subscribe are written
    // all the same. The sessions request before it leaves no line, which is why only 4 are
    // expected.
    client.send(Envelope::make("subscribe", parsed(R"({"session_id":3,"from_seq":0})")));
    (void)client.recv();
  }
  // Waits for the connection to end, so that its thread logs nothing more while the lines are
  // compared.
  EXPECT_TRUE(eventually([&] { return broker_->live_connections() == 0; }));
  env_.set(ipc::WEDGE_TRACE_ENV, "0");
  EXPECT_TRUE(ipc::wedge_trace_enabled());  // read once
  // The sink refers to locals of this test and has to be removed before they go out of scope.
  log::set_sink(nullptr);
  std::lock_guard guard(lock);
  ASSERT_EQ(lines.size(), 4u);
  // Cuts off what follows the last "=", so a wait of, say, 12 leaves "sessions_lock_wait_us=" and
  // the comparison does not depend on timing.
  lines[3].erase(lines[3].find_last_of('=') + 1);  // the wait, in microseconds
  EXPECT_EQ(lines, (std::vector<std::string>{"WEDGE_TRACE conn_open drain_appends=5",
                                             "WEDGE_TRACE conn_hello drain_appends=5",
                                             "WEDGE_TRACE conn_read kind=subscribe drain_appends_at_read=5",
                                             "WEDGE_TRACE subscribe sid=3 sessions_lock_wait_us="}));
}

}  // namespace
}  // namespace kiv::broker
