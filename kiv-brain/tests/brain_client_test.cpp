/*
 * Runs a real BrainClient against a scripted broker and checks both directions: the frames the
 * client writes, and what it makes of the events it reads. The broker's frames are pushed before
 * the client call that reads them, since those calls block the test's own thread. Events and
 * failures are compared as text, requests as whole envelopes in the order they were written. The
 * fold test is a table of steps on one client, so its cursors carry over between cases; the other
 * tests script their frames directly.
 */
#include "kiv/brain/client.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/base64.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/testing/scripted_broker.hpp"

namespace kiv::brain {
namespace {

using kiv::testing::ScriptedBroker;

using namespace std::chrono_literals;
using ipc::Envelope;
using ipc::Json;

// The parse result is dereferenced unchecked, so the text must be valid JSON. Payloads meant to be
// refused are valid JSON with wrong or missing fields.
Json parsed(const char* text) {
  return *kiv::json::parse(text);
}

// Gives for example "invalid data: output gap: got seq 5 want 1", the form in which the step
// tables state failures.
std::string failure_text(const IoError& error) {
  return fmt::format("{}: {}", platform::to_string(error.kind), error.message);
}

// What one read gave: the event's debug form, or the failure's kind and text.
std::string read_text(const std::expected<BrokerEvent, IoError>& event) {
  return event ? debug_text(*event) : failure_text(event.error());
}

class BrainClientTest : public ::testing::Test {
 protected:
  // A client of a scripted broker. Its reads are bounded, so a test that
  // goes wrong fails instead of hanging.
  BrainClient scripted_client() {
    // The client connects before the broker accepts, so a test gets its client with the connection
    // already in place on both sides.
    auto client = BrainClient::connect(name_, now_ms());
    EXPECT_TRUE(client) << client.error().message;
    broker_.accept_client();
    client->set_read_deadline(30s);
    return std::move(*client);
  }

  // Members are built in this order and destroyed in reverse, so the broker goes before the
  // environment and the folder. runtime_set_ exists for its initializer: the comma expression runs
  // the env call between env_ and broker_, and yields true.
  kiv::testing::TempDir runtime_{"kiv-rt"};
  kiv::testing::ScopedEnv env_;
  // Each test gets its own runtime folder, so socket names never meet across
  // tests; it is in place before the broker binds.
  const bool runtime_set_ = (env_.set("XDG_RUNTIME_DIR", runtime_.path().string()), true);
  const std::string name_ = "kiv-daemon-broker-00000000000000b2.sock";
  ScriptedBroker broker_{name_};
};

// ---- the fold ------------------------------------------------------------------------------

// A fold script: attach operations and checks on the client, frames the broker
// sends, and what the client's next read must give.
using Act = std::function<void(BrainClient&)>;
struct Read {
  // The exact text read_text must give for the next event the client returns. Frames the client
  // drops give no text, so a script can push more frames than it reads.
  std::string want;
};
using Step = std::variant<Act, Envelope, Read>;

Read read(std::string want) {
  return {std::move(want)};
}

// The bytes are made from the number, so chunk 5 carries "c5" and a chunk delivered under the
// wrong number shows up in the text.
Envelope out(std::uint64_t session, std::uint64_t seq) {
  return ipc::output_envelope(session, seq, fmt::format("c{}", seq));
}
// The counterpart of out: the text of the same chunk once the client has let it through.
Read took(std::uint64_t session, std::uint64_t seq) {
  return {fmt::format("Output {{ session_id: {}, seq: {}, bytes: b\"c{}\" }}", session, seq, seq)};
}
// `got` is the number that arrived and `want` the one the cursor stood at; a gap leaves the cursor
// there.
Read output_gap(std::uint64_t got, std::uint64_t want) {
  return {fmt::format("invalid data: output gap: got seq {} want {}", got, want)};
}
// Stream chunks carry "d" where session output carries "c", so the two families cannot be mistaken
// for each other in a failure message.
Envelope data(std::uint64_t stream, std::uint64_t seq) {
  return ipc::net_stream_data_envelope(stream, seq, fmt::format("d{}", seq));
}
Read took_data(std::uint64_t stream, std::uint64_t seq) {
  return {
      fmt::format("NetStreamData {{ stream_id: {}, seq: {}, bytes: b\"d{}\" }}", stream, seq, seq)};
}
// Only the number varies; the other fields are fixed and have to match the text in took_presence.
Envelope presence(std::uint64_t seq) {
  return ipc::presence_envelope({seq, "connected", 2, "cafe"});
}
Read took_presence(std::uint64_t seq) {
  return {
      fmt::format("NetPresence(NetPresenceEvent {{ seq: {}, kind: \"connected\", conn_id: 2, "
                  "remote_id_hex: \"cafe\" }})",
                  seq)};
}
Act expect_cursor(std::uint64_t session, std::optional<std::uint64_t> next) {
  return [=](BrainClient& client) {
    // The cursor may be null for a session the client holds none for. The ASSERT then leaves just
    // this lambda, which avoids the dereference, and the script's later steps still run.
    const auto* cursor = client.cursors().output(session);
    ASSERT_NE(cursor, nullptr) << "session " << session;
    EXPECT_EQ(cursor->next(), next) << "session " << session;
  };
}
// A value is the lowest number a snapping viewer still takes; nullopt means that the session is
// strict.
Act expect_snap(std::uint64_t session, std::optional<std::uint64_t> next) {
  return [=](BrainClient& client) {
    EXPECT_EQ(client.snap_cursor(session), next) << "session " << session;
  };
}
template <class Op>
Act act(Op op) {
  // The operation is copied into the step, because the step runs long after the expression that
  // made it. Its result only has to convert to bool, as std::expected does.
  return [op](BrainClient& client) { ASSERT_TRUE(op(client)); };
}

// Three outcomes are told apart: a number below the cursor is dropped silently, the expected one
// is taken, and a higher one is a gap for a strict cursor but a jump for a snapping viewer. With a
// viewer floor of 100, chunk 99 is dropped and 4504 is taken, which moves the cursor to 4505; a
// repeated 4504 is then dropped.
TEST_F(BrainClientTest, FoldAppliesEachFamilysNumberingAndEachAttachMode) {
  struct Case {
    std::string name;
    // The order counts: an attach placed after some frames changes how later frames are folded
    // only if the reads for the earlier ones come before it.
    std::vector<Step> steps;
  };
  // One client per case would need one broker per case; the cases run on
  // fresh sessions and streams of one client instead, presence last.
  const auto viewer_snap = [](std::uint64_t session, std::uint64_t from) {
    return act([=](BrainClient& c) { return c.attach_as_viewer_snap(session, from, "node-A"); });
  };
  // Attaching again from the number wanted is how a strict session recovers. Session 6 fails on 10
  // while it wants 3, attaches from 3 and takes 3, 4 and 5; attached from 6, it fails again when
  // the broker can only offer 9.
  const auto controller_from = [](std::uint64_t session, std::uint64_t from) {
    return act([=](BrainClient& c) {
      return c.attach_as(session, from, ipc::AttachIntent::Control, "node-A");
    });
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a session never attached is strict from 0",
       {out(1, 0), out(1, 5),
        took(1, 0), output_gap(5, 1), expect_cursor(1, 1)}},
      {"strict cursors are per session: a second session is taken from its own 0",
       {out(2, 0), out(2, 1), out(3, 0), out(2, 2), out(3, 1), out(3, 3),
        took(2, 0), took(2, 1), took(3, 0), took(2, 2), took(3, 1), output_gap(3, 2)}},
      {"a viewer at a floor drops below it, takes the first jump, then follows on",
       {viewer_snap(4, 100), expect_snap(4, 100),
        out(4, 99), out(4, 4504), out(4, 4505), out(4, 4504), out(4, 4506),
        took(4, 4504), expect_snap(4, 4505), took(4, 4505), took(4, 4506)}},
      {"skip to live takes the first number that comes, then drops the boundary re-sent",
       {act([](BrainClient& c) { return c.attach_skip_to_live(5, "node-A"); }), expect_snap(5, 0),
        out(5, 12), out(5, 13), out(5, 12), out(5, 14),
        took(5, 12), expect_snap(5, 13), took(5, 13), took(5, 14)}},
      {"a strict controller resumes after a gap and sees when it cannot catch up",
       {controller_from(6, 0),
        out(6, 0), out(6, 1), out(6, 2), out(6, 10),
        took(6, 0), took(6, 1), took(6, 2), output_gap(10, 3), expect_cursor(6, 3),
        expect_snap(6, std::nullopt),
        controller_from(6, 3),
        out(6, 3), out(6, 4), out(6, 5),
        took(6, 3), took(6, 4), took(6, 5), expect_cursor(6, 6),
        controller_from(6, 6),
        out(6, 9),
        output_gap(9, 6), expect_cursor(6, 6)}},
      {"a viewer elsewhere does not loosen a strict session",
       {viewer_snap(7, 0), act([](BrainClient& c) { return c.attach(8, 0); }),
        out(7, 3), out(8, 3),
        took(7, 3), output_gap(3, 0)}},
      {"a plain subscribe keeps the session's mode and moves its floor",
       {act([](BrainClient& c) { return c.subscribe(9, 2, ipc::AttachIntent::Control, std::nullopt); }),
        expect_snap(9, std::nullopt),
        out(9, 1), out(9, 3),
        output_gap(3, 2),
        viewer_snap(10, 0),
        act([](BrainClient& c) { return c.subscribe(10, 50, ipc::AttachIntent::Viewer, "node-A"); }),
        expect_snap(10, 50),
        out(10, 49), out(10, 60),
        took(10, 60)}},
      {"stream data: taken from its first number, strict after a subscribe, eof leaves the cursor",
       {data(1, 7), data(1, 8), data(1, 7), ipc::net_stream_eof_envelope(1, 9), data(1, 10),
        took_data(1, 7), took_data(1, 8), read("NetStreamEof { stream_id: 1, next_seq: 9 }"),
        read("invalid data: stream 1 gap: got seq 10 want 9"),
        act([](BrainClient& c) { return c.net_stream_subscribe(1, 0); }),
        data(1, 2), data(1, 0),
        read("invalid data: stream 1 gap: got seq 2 want 0"), took_data(1, 0)}},
      {"undecodable events fail the read and the client reads on",
       {Envelope::make("output", parsed(R"({"session_id":11,"data_b64":""})")),
        out(11, 0),
        Envelope::make("output", parsed(R"({"session_id":11,"seq":1,"data_b64":"aGVsbG8"})")),
        out(11, 1), out(11, 2),
        read("invalid data: missing field `seq`"),
        took(11, 0),
        read("invalid data: Invalid padding"),
        took(11, 1), took(11, 2)}},  // a chunk whose bytes do not decode takes no number
      {"kinds the brain does not fold come back whole",
       {Envelope::make("brain-restarted", parsed(R"({"honored":true})")),
        Envelope::make("from-a-newer-broker", parsed("[1]")),
        read(R"(Other(Envelope { protocol_version: 1, kind: "brain-restarted", payload: {"honored":true} }))"),
        read(R"(Other(Envelope { protocol_version: 1, kind: "from-a-newer-broker", payload: [1] }))")}},
      {"presence: the first number counts, then strict",
       {presence(9), presence(10), presence(9), presence(12),
        took_presence(9), took_presence(10), read("invalid data: presence gap: got seq 12 want 11")}},
  };
  // clang-format on

  BrainClient client = scripted_client();
  // A new case needs session and stream numbers of its own, or it starts from cursors an earlier
  // case has moved. Presence has no such number to keep cases apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& step : c.steps) {
      // The local `act` hides the function template of that name inside this loop.
      if (const auto* act = std::get_if<Act>(&step)) {
        (*act)(client);
      } else if (const auto* frame = std::get_if<Envelope>(&step)) {
        // This only queues the frame. The client folds it when a later Read step asks for an
        // event.
        broker_.push(*frame);
      } else {
        // Dropped frames are passed over inside recv_event. Stream chunks 7, 8 and 7 again,
        // followed by an eof, therefore need three reads, not four.
        EXPECT_EQ(read_text(client.recv_event()), std::get<Read>(step).want);
      }
    }
  }
}

// ---- requests --------------------------------------------------------------------------------

TEST_F(BrainClientTest, AttachOperationsWriteTheirSubscribeAndSetTheActiveSession) {
  BrainClient client = scripted_client();
  EXPECT_EQ(client.active(), std::nullopt);
  ASSERT_TRUE(client.attach(3, 7));
  ASSERT_TRUE(client.attach_as(4, 0, ipc::AttachIntent::Take, "node-A"));
  ASSERT_TRUE(client.attach_as_viewer_snap(5, 100, "node-B"));
  ASSERT_TRUE(client.attach_skip_to_live(6, "node-C"));
  // The last attach wins: four sessions were attached, and the active one is 6.
  EXPECT_EQ(client.active(), 6u);
  // Plain attach asks for Control and names no node. Skip to live has no start number of its own
  // and sends FROM_LIVE in that place.
  const std::vector<ipc::SubscribeReq> want = {
      {3, 7, ipc::AttachIntent::Control, std::nullopt},
      {4, 0, ipc::AttachIntent::Take, "node-A"},
      {5, 100, ipc::AttachIntent::Viewer, "node-B"},
      {6, ipc::FROM_LIVE, ipc::AttachIntent::Viewer, "node-C"},
  };
  for (const auto& request : want) {
    const auto frame = broker_.next_request();
    EXPECT_EQ(frame, ipc::envelope_of(request));
  }
}

TEST_F(BrainClientTest, RequestsOnTheActiveSessionNeedOneAndCarryIt) {
  BrainClient client = scripted_client();
  // Each refused call must give this same error, kind and message alike.
  const auto no_session = IoError::make(IoErrorKind::not_found, "no active session");
  EXPECT_EQ(client.kill_session().error(), no_session);
  EXPECT_EQ(client.send_input(1, "x").error(), no_session);
  EXPECT_EQ(client.send_input_with_ack(1, "x", false).error(), no_session);
  EXPECT_EQ(client.resize(24, 80).error(), no_session);

  ASSERT_TRUE(client.attach(9, 0));
  // The length is given because the text holds a NUL byte: without it the string would end after
  // 11 bytes instead of 19. The 0xff byte is not valid UTF-8, so the input must travel as bytes.
  const std::string bytes("\x1b[6n binary\0\xff bytes", 19);
  ASSERT_TRUE(client.send_input(41, bytes));
  ASSERT_TRUE(client.send_input_with_ack(42, "y", false));
  ASSERT_TRUE(client.resize(50, 132));
  ASSERT_TRUE(client.kill_session());
  // Names its stream itself, so the active session 9 does not appear in its frame.
  ASSERT_TRUE(client.net_stream_subscribe(4, 3));

  // The refused calls wrote nothing: the subscribe is the first frame.
  EXPECT_EQ(broker_.next_request().kind, "subscribe");
  // Plain send_input sets the last field to true, while the variant below passes on the false it
  // was given.
  EXPECT_EQ(broker_.next_request(),
            ipc::envelope_of(ipc::InputReq{9, base64::encode_b64(bytes), 41, true}));
  EXPECT_EQ(broker_.next_request(),
            ipc::envelope_of(ipc::InputReq{9, base64::encode_b64("y"), 42, false}));
  EXPECT_EQ(broker_.next_request(), ipc::envelope_of(ipc::ResizeReq{9, 50, 132}));
  EXPECT_EQ(broker_.next_request(), ipc::envelope_of(ipc::KillReq{9}));
  EXPECT_EQ(broker_.next_request(), ipc::envelope_of(ipc::NetStreamSubscribeReq{4, 3}));
}

TEST_F(BrainClientTest, SpawnKeepsTheNewSessionsEarlyOutputAndFailsOnlyOnItsOwnError) {
  BrainClient client = scripted_client();
  // Session 1 gives the wait another session's output to meet, and an active session that the
  // spawn must replace.
  ASSERT_TRUE(client.attach(1, 0));
  const ipc::SpawnReq request{"sh",      {"-c", "echo hi"}, 24, 80,
                              "north-b", std::nullopt,      {}, std::nullopt};

  // An error for another request does not end the wait; the new session's
  // output and exit ahead of "spawned" are kept, another session's are not.
  broker_.push(ipc::Envelope::make(
      "error", parsed(R"({"message":"no such session 3","request_kind":"input"})")));
  // Both chunks of session 2 arrive before the client knows that 2 is its new session, so the
  // spawn has to hold events back until "spawned" names it.
  broker_.push(out(2, 0));
  broker_.push(out(1, 0));
  broker_.push(ipc::Envelope::make("from-a-newer-broker", nullptr));
  broker_.push(out(2, 1));
  broker_.push(ipc::envelope_of(ipc::ExitEvent{2, 0}));
  broker_.push(ipc::envelope_of(ipc::Spawned{2, 4242}));
  // Queued behind the answer, so the spawn leaves it unread; it comes out after the events that
  // were kept back.
  broker_.push(out(1, 1));
  auto spawned = client.spawn(request);
  ASSERT_TRUE(spawned) << spawned.error().message;
  EXPECT_EQ(*spawned, (ipc::Spawned{2, 4242}));
  EXPECT_EQ(client.active(), 2u);
  // Kept events come first and in their order of arrival: chunks 0 and 1, then the exit.
  EXPECT_EQ(read_text(client.recv_event()), took(2, 0).want);
  EXPECT_EQ(read_text(client.recv_event()), took(2, 1).want);
  EXPECT_EQ(read_text(client.recv_event()), "Exit { session_id: 2, code: Some(0) }");
  // Session 1's chunk 0 passed the fold during the wait: 1 follows in order.
  EXPECT_EQ(read_text(client.recv_event()), took(1, 1).want);
  // The requests are read only now; the broker answered from its script without waiting for them.
  EXPECT_EQ(broker_.next_request().kind, "subscribe");
  EXPECT_EQ(broker_.next_request(), ipc::envelope_of(request));

  // An error naming the spawn, and one naming no request, end the wait;
  // the active session stays.
  for (const char* error : {R"({"message":"spawn failed: nope","request_kind":"spawn"})",
                            R"({"message":"spawn failed: nope"})"}) {
    broker_.push(ipc::Envelope::make("error", parsed(error)));
    auto failed = client.spawn_session(request);
    ASSERT_FALSE(failed);
    // The broker's message is passed on unchanged under the kind `other`.
    EXPECT_EQ(failed.error(), IoError::make(IoErrorKind::other, "spawn failed: nope"));
    EXPECT_EQ(client.active(), 2u);
  }

  // A gap found while waiting fails the wait; the client goes on.
  broker_.push(out(1, 5));
  // Session 1 has taken 0 and 1, so its cursor stands at 2 and chunk 5 is a gap, although the
  // caller is waiting for a spawn.
  EXPECT_EQ(failure_text(client.spawn_session(request).error()), output_gap(5, 2).want);
  // An answer without a process id is still a full answer; spawn_session returns just the session
  // number.
  broker_.push(ipc::envelope_of(ipc::Spawned{3, std::nullopt}));
  auto late = client.spawn_session(request);
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_EQ(*late, 3u);
}

TEST_F(BrainClientTest, WaitingOperationsTakeTheirOwnAnswer) {
  BrainClient client = scripted_client();
  // Names a request that none of the waits below made, so each of them has to read past it.
  const auto other_error =
      ipc::Envelope::make("error", parsed(R"({"message":"x","request_kind":"kill"})"));

  // The unrelated error lies ahead of the answer; a wait that stopped at the first error would
  // fail here.
  broker_.push(other_error);
  broker_.push(ipc::envelope_of(ipc::SessionsReply{{ipc::SessionInfo{4, "north-b", 7, "node-A"}}}));
  auto sessions = client.list_sessions();
  ASSERT_TRUE(sessions) << sessions.error().message;
  EXPECT_EQ(sessions->sessions, (std::vector<ipc::SessionInfo>{{4, "north-b", 7, "node-A"}}));

  broker_.push(ipc::endpoint_injected_envelope("north-b", true));
  broker_.push(other_error);
  broker_.push(ipc::envelope_of(ipc::BrainRestarted{false}));
  // Compares the value inside the result, so a failed call would not pass for false. A refused
  // restart is an ordinary answer, not an error.
  EXPECT_EQ(client.brain_restart(), false);
  // The kind is right but the field is a string. Such an answer ends the wait as invalid data
  // instead of being skipped until the deadline.
  broker_.push(ipc::Envelope::make("brain-restarted", parsed(R"({"honored":"yes"})")));
  EXPECT_EQ(client.brain_restart().error().kind, IoErrorKind::invalid_data);

  const auto addr = parsed(R"({"id":"ab","addrs":[]})");
  broker_.push(ipc::net_dialed_envelope(3, "cafe", 8, true, addr));
  auto dialed = client.net_dial(addr, 9);
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(dialed->conn_id, 3u);  // the first answer of its kind, whatever its op id

  broker_.push(ipc::envelope_of(ipc::NetStreamOpened{5, 3, 1, true}));
  auto opened = client.net_stream_open(3, 2);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, (ipc::NetStreamOpened{5, 3, 1, true}));

  // With neither a number nor the flag there is no answer to wait for: the call returns an empty
  // value though the broker has queued nothing.
  auto unacked = client.net_stream_send(5, "a", std::nullopt, false);
  ASSERT_TRUE(unacked) << unacked.error().message;
  EXPECT_EQ(*unacked, std::nullopt);
  // Same stream but number 6, while the send below uses 7, so the wait passes over it. The dial
  // error after it is passed over too, and the third frame is the answer.
  broker_.push(ipc::envelope_of(ipc::NetSent{5, 6, true}));
  broker_.push(
      ipc::Envelope::make("error", parsed(R"({"message":"y","request_kind":"net-dial"})")));
  broker_.push(ipc::envelope_of(ipc::NetSent{5, 7, false}));
  auto sent = client.net_stream_send(5, "b", 7, true);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, (ipc::NetSent{5, 7, false}));
  broker_.push(ipc::Envelope::make(
      "error", parsed(R"({"message":"unknown stream 5","request_kind":"net-stream-send"})")));
  // The number 8 alone makes this call wait for an answer, even with the flag false; the error
  // naming this kind of request ends that wait.
  EXPECT_EQ(client.net_stream_send(5, "c", 8, false).error(),
            IoError::make(IoErrorKind::other, "unknown stream 5"));

  // Two restart requests follow, because the call that got the malformed answer had written its
  // request as well.
  EXPECT_EQ(broker_.next_request(), ipc::request_envelope(ipc::RequestKind::Sessions));
  EXPECT_EQ(broker_.next_request(), ipc::request_envelope(ipc::RequestKind::BrainRestart));
  EXPECT_EQ(broker_.next_request(), ipc::request_envelope(ipc::RequestKind::BrainRestart));
  EXPECT_EQ(broker_.next_request(), ipc::envelope_of(ipc::NetDialReq{addr, 9}));
  EXPECT_EQ(broker_.next_request(), ipc::envelope_of(ipc::NetStreamOpenReq{3, 2}));
  // The data travels as base64: "a" becomes "YQ==" and "b" becomes "Yg==".
  EXPECT_EQ(broker_.next_request(),
            ipc::envelope_of(ipc::NetStreamSendReq{5, "YQ==", std::nullopt, false}));
  EXPECT_EQ(broker_.next_request(), ipc::envelope_of(ipc::NetStreamSendReq{5, "Yg==", 7, true}));
}

TEST_F(BrainClientTest, AReadDeadlineEndsAWaitAndTheNextReadGoesOnInStep) {
  BrainClient client = scripted_client();
  // Replaces the fixture's 30 s, as two waits in this test are meant to run out.
  client.set_read_deadline(300ms);
  const auto elapsed = IoError::make(IoErrorKind::timed_out, "brain IPC read deadline elapsed");

  // Nothing arrives.
  EXPECT_EQ(client.list_sessions().error(), elapsed);

  // An event that is not the answer, then only the start of the answer.
  broker_.push(out(1, 0));
  ipc::BufferWriter frame;
  ASSERT_TRUE(ipc::write_frame(frame, ipc::envelope_of(ipc::SessionsReply{})));
  const std::string framed = frame.take();
  // Seven bytes are less than the whole frame, so the deadline falls in the middle of it. The
  // client must keep them: if it dropped them, the next read would take the rest for the start of
  // a new frame.
  broker_.push_bytes(framed.substr(0, 7));
  EXPECT_EQ(client.list_sessions().error(), elapsed);

  // The rest of the frame completes the answer the next wait takes.
  broker_.push_bytes(framed.substr(7));
  // Without a deadline a lost byte would hang this wait, but the whole answer is already queued.
  client.set_read_deadline(std::nullopt);
  auto sessions = client.list_sessions();
  ASSERT_TRUE(sessions) << sessions.error().message;
  EXPECT_TRUE(sessions->sessions.empty());
  // Chunk 0 was counted once, so 1 is next, although the wait that read it ended in an error.
  EXPECT_EQ(client.cursors().output(1)->next(), 1u);
}

TEST_F(BrainClientTest, ConnectFailsWithoutABroker) {
  // The name differs from the fixture's, so no broker listens there.
  auto client = BrainClient::connect("kiv-daemon-broker-00000000000000ff.sock", 5);
  ASSERT_FALSE(client);
  // Either kind is accepted, since a missing socket and one without a listener are reported
  // differently.
  EXPECT_TRUE(client.error().kind == IoErrorKind::not_found ||
              client.error().kind == IoErrorKind::connection_refused)
      << client.error().message;
}

}  // namespace
}  // namespace kiv::brain
