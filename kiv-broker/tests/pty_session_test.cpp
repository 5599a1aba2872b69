// Programs under the broker, over the real socket: spawn, input, resize,
// kill, the exit event and what is left behind afterwards.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/base64.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/broker/input.hpp"
#include "kiv/broker/session.hpp"
#include "kiv/runtime/harness.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/testing/broker_fixture.hpp"

namespace kiv::broker {
namespace {

using namespace fixture;
using kiv::testing::NothingLeftBehind;

// Fixes the terminal at 24 rows by 80 columns. The resize test's first "size" event and the
// harness test's "size 24x80" both depend on these two numbers.
ipc::SpawnReq program(std::string path, std::vector<std::string> args = {}, std::string endpoint = "") {
  ipc::SpawnReq request;
  request.program = std::move(path);
  request.args = std::move(args);
  request.rows = 24;
  request.cols = 80;
  request.endpoint = std::move(endpoint);
  return request;
}
ipc::SpawnReq shell(std::string script, std::string endpoint = "") {
  return program("/bin/sh", {"-c", std::move(script)}, std::move(endpoint));
}

// `bytes` are raw; the base64 the request carries is made here. Without an `op_id` the broker
// sends no "applied", even though `ack` defaults to true, so a test must not wait for one.
Envelope input(std::uint64_t session, std::string_view bytes, std::optional<std::uint64_t> op_id = std::nullopt,
               bool ack = true) {
  return ipc::envelope_of(ipc::InputReq{session, base64::encode_b64(bytes), op_id, ack});
}

// Everything one client has been sent, read until a condition holds.
struct Inbox {
  // Chunks are joined per session, so a text the terminal delivered in two pieces is still found
  // by shows() and count().
  std::map<std::uint64_t, std::string> output;
  std::vector<ipc::Spawned> spawned;
  std::vector<ipc::ExitEvent> exits;
  std::vector<ipc::ErrorEvent> errors;
  std::vector<ipc::AppliedEvent> applied;
  std::vector<ipc::SizeEvent> sizes;
  std::vector<ipc::SessionsReply> listings;
  std::size_t subscribed = 0;

  // Files one event under its kind. Kinds not named here are dropped without a failure, so a test
  // that needs a new kind must add a branch or until() will read past it.
  void take(ipc::Event event) {
    if (auto* chunk = std::get_if<ipc::OutputChunk>(&event)) {
      output[chunk->event.session_id] += chunk->bytes;
    } else if (auto* s = std::get_if<ipc::Spawned>(&event)) {
      spawned.push_back(*s);
    } else if (auto* e = std::get_if<ipc::ExitEvent>(&event)) {
      exits.push_back(*e);
    } else if (auto* e = std::get_if<ipc::ErrorEvent>(&event)) {
      errors.push_back(*e);
    } else if (auto* a = std::get_if<ipc::AppliedEvent>(&event)) {
      applied.push_back(*a);
    } else if (auto* z = std::get_if<ipc::SizeEvent>(&event)) {
      sizes.push_back(*z);
    } else if (auto* l = std::get_if<ipc::SessionsReply>(&event)) {
      listings.push_back(*l);
    } else if (std::holds_alternative<ipc::SubscribedReply>(event)) {
      ++subscribed;
    }
  }
  // Reads until `done` holds (the client's read time-out bounds each read).
  template <class Pred>
  void until(Client& client, Pred done) {
    // The condition is tested before the first read, so an event that is already in the inbox ends
    // the wait without blocking on a connection that may have nothing more to say.
    while (!done(*this)) {
      auto event = ipc::read_event(client.connection());
      // A failed ASSERT returns from until() alone and the caller carries on. That is why the
      // helpers below look again at what the inbox holds before they use back().
      ASSERT_TRUE(event) << "no event: " << event.error().message;
      take(std::move(*event));
    }
  }
  // A session that has printed nothing yet has no entry, which counts as not showing the text;
  // find() also avoids creating one.
  bool shows(std::uint64_t session, std::string_view text) const {
    auto it = output.find(session);
    return it != output.end() && it->second.find(text) != std::string::npos;
  }
  // Counts occurrences, overlapping ones too, because the search resumes one character after the
  // last hit: "aa" in "aaa" gives 2.
  std::size_t count(std::uint64_t session, std::string_view text) const {
    auto it = output.find(session);
    if (it == output.end()) return 0;
    std::size_t n = 0;
    for (auto at = it->second.find(text); at != std::string::npos; at = it->second.find(text, at + 1)) ++n;
    return n;
  }
};

// Runs a broker per test and gives request helpers that send, then read into an Inbox until the
// matching reply is there. Replies are recognised by a list growing, so one inbox can serve many
// requests.
class PtySessionTest : public BrokerTest {
 protected:
  PtySessionTest() { log::set_sink([](std::string_view) {}); }  // a trace line per input chunk
  ~PtySessionTest() override {
    // The broker goes down first, so the quiet sink is still in place for whatever it logs while
    // stopping. A test may have called stop() already, so a second call has to be harmless.
    stop();
    log::set_sink(nullptr);
  }

  // Spawns and reads until "spawned" has come (output and even "exit" may
  // come first); its session id.
  std::uint64_t spawn(Client& client, Inbox& inbox, const ipc::SpawnReq& request) {
    const auto before = inbox.spawned.size();
    client.send(ipc::envelope_of(request));
    // Any error in the inbox ends the wait, including one left from an earlier request, so
    // `inbox.errors` must be empty on entry.
    inbox.until(client, [&](const Inbox& in) { return in.spawned.size() > before || !in.errors.empty(); });
    if (inbox.spawned.size() == before) {
      ADD_FAILURE() << "spawn failed: " << inbox.errors.back().message;
      // The failure is not fatal and the test goes on with id 0; the first session a broker starts
      // gets id 1.
      return 0;
    }
    return inbox.spawned.back().session_id;
  }
  // The error a request is answered with; what comes before it goes to
  // `inbox` (output and exits of the client's sessions may).
  std::string refused(Client& client, const Envelope& request, Inbox&& inbox = {}) {
    client.send(request);
    // Counting after the send is fine: events enter the inbox through until(), so a quick answer
    // cannot have been counted yet.
    const auto before = inbox.errors.size();
    inbox.until(client, [&](const Inbox& in) { return in.errors.size() > before; });
    // After a read time-out the list may be empty; an empty message then fails the caller's
    // comparison instead of calling back() on nothing.
    return inbox.errors.empty() ? std::string() : inbox.errors.back().message;
  }
  // std::move is just a cast here. The other overload takes a reference and never moves from it,
  // so the events it reads stay in the caller's inbox.
  std::string refused(Client& client, const Envelope& request, Inbox& inbox) {
    return refused(client, request, std::move(inbox));
  }
  // Besides the sessions themselves, the reply shows that everything sent earlier on this
  // connection has been handled, since requests are served in order. The journal test uses it that
  // way.
  std::vector<ipc::SessionInfo> listing(Client& client, Inbox&& inbox = {}) {
    client.send(ipc::request_envelope(ipc::RequestKind::Sessions));
    const auto before = inbox.listings.size();
    inbox.until(client, [&](const Inbox& in) { return in.listings.size() > before; });
    return inbox.listings.empty() ? std::vector<ipc::SessionInfo>{} : inbox.listings.back().sessions;
  }
  std::vector<ipc::SessionInfo> listing(Client& client, Inbox& inbox) { return listing(client, std::move(inbox)); }
  // A client whose connection the broker has taken up (answered once).
  Client connected() {
    // Call this before any session is spawned, as the listing is expected to be empty. Tests with
    // a NothingLeftBehind guard connect first, so the connection is already up when the guard
    // begins.
    auto client = Client::with_hello(name_);
    EXPECT_TRUE(listing(client).empty());
    return client;
  }
  bool table_empty() {
    // Polls, so it can be called straight after an exit event, when the broker may still be
    // dropping the session or its exit waiter.
    return eventually([&] { return broker_->state().sessions().count() == 0 && broker_->state().live_exit_waiters() == 0; });
  }
};

TEST_F(PtySessionTest, CatEchoesInputAndKillEndsItOnEveryAttachedConnection) {
  start();
  auto controller = connected();
  auto viewer = connected();
  Inbox seen;
  {
    // The guard ends with this block, while the broker and both clients are still up, so it looks
    // at what the session left and not at the shutdown.
    NothingLeftBehind clean;
    const auto id = spawn(controller, seen, program("/bin/cat"));
    ASSERT_EQ(id, 1u);
    ASSERT_TRUE(seen.spawned.back().pid.has_value());
    EXPECT_TRUE(kiv::testing::proc_entry(*seen.spawned.back().pid).has_value());

    viewer.send(ipc::envelope_of(ipc::SubscribeReq{id, 0, ipc::AttachIntent::Viewer, std::nullopt}));
    Inbox watched;
    // The viewer must be attached before the kill is sent; otherwise the session could end first
    // and the viewer would have no exit to read.
    watched.until(viewer, [](const Inbox& in) { return in.subscribed == 1; });

    // The terminal's default input mode turns "\r" into a newline, which completes the line so
    // that cat gets to read it.
    controller.send(input(id, "hi\r"));
    seen.until(controller, [&](const Inbox& in) { return in.shows(id, "hi"); });

    const auto rows = listing(controller);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_id, id);
    EXPECT_EQ(rows[0].controller_by, std::nullopt);

    controller.send(ipc::envelope_of(ipc::KillReq{id}));
    seen.until(controller, [](const Inbox& in) { return !in.exits.empty(); });
    watched.until(viewer, [](const Inbox& in) { return !in.exits.empty(); });
    // Killed by SIGKILL: 128 + 9.
    EXPECT_EQ(seen.exits, (std::vector<ipc::ExitEvent>{{id, 137}}));
    EXPECT_EQ(watched.exits, (std::vector<ipc::ExitEvent>{{id, 137}}));
    EXPECT_TRUE(seen.errors.empty());

    // The refusals below need the session gone from the table. Asked too early, the broker could
    // still find id 1.
    ASSERT_TRUE(table_empty());
    EXPECT_EQ(refused(controller, ipc::envelope_of(ipc::KillReq{id})), "no such session 1");
    EXPECT_EQ(refused(controller, input(id, "late")), "no such session 1");
    EXPECT_TRUE(listing(controller).empty());
  }
  ASSERT_TRUE(eventually([] { return running_input_writers() == 0; }));
}

TEST_F(PtySessionTest, AProgramsEndGivesItsStatusAndASignalDeath128PlusTheSignal) {
  start();
  auto client = connected();
  NothingLeftBehind clean;
  struct Case {
    const char* script;
    std::int32_t code;
  };
  // The third script has the shell signal itself, so the expected code is 128 + 15 = 143. The last
  // one prints first, so output precedes the exit.
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -TERM $$", 128 + 15},
                        Case{"printf done; exit 7", 7}}) {
    // A fresh inbox for each case, because the wait below stops at the first exit it finds. A
    // short program's exit may have been read by spawn() already, and then nothing more is read.
    Inbox seen;
    const auto id = spawn(client, seen, shell(c.script));
    seen.until(client, [](const Inbox& in) { return !in.exits.empty(); });
    EXPECT_EQ(seen.exits.back().code, c.code) << c.script;
    EXPECT_EQ(seen.exits.back().session_id, id);
  }
  ASSERT_TRUE(table_empty());
  EXPECT_TRUE(listing(client).empty());
}

TEST_F(PtySessionTest, SpawnRefusalsUseNoIdAndLeaveNothingBehind) {
  start();
  auto client = connected();
  NothingLeftBehind clean;
  Inbox seen;
  EXPECT_EQ(spawn(client, seen, program("/bin/true")), 1u);

  struct Case {
    Envelope request;
    std::string starts;
  };
  auto missing_cwd = program("/bin/true");
  missing_cwd.cwd = (home_.path() / "no-such-folder").string();
  Envelope no_rows = ipc::envelope_of(program("/bin/true"));
  // The field is taken out of the finished payload because the request type cannot express a
  // missing one; a zero would be a different case.
  no_rows.payload.erase("rows");
  Envelope no_cols = ipc::envelope_of(program("/bin/true"));
  no_cols.payload.erase("cols");
  // The prefix tells how far the request got: "bad spawn payload" is refused while it is being
  // decoded, "spawn failed" when the program is started. Just the start is compared, as the rest
  // carries details such as the system's own wording.
  const Case cases[] = {
      {ipc::envelope_of(program("/nonexistent/program")), "spawn failed: failed to spawn a child under the pty: "},
      {ipc::envelope_of(program("kiv-no-such-program-anywhere")), "spawn failed: "},
      {ipc::envelope_of(missing_cwd), "spawn failed: "},
      {no_rows, "bad spawn payload: "},
      {no_cols, "bad spawn payload: "},
      {ipc::envelope_of(program("/bin/true", {}, "../escape")), "bad spawn payload: endpoint "},
      {ipc::envelope_of(program("/bin/true", {}, "ep/shells/..")), "bad spawn payload: endpoint "},
  };
  for (const auto& c : cases) {
    // Uses a throwaway inbox on purpose. If these errors landed in `seen`, the next spawn() with
    // it would stop at once and report a failure.
    const auto message = refused(client, c.request);
    EXPECT_TRUE(message.starts_with(c.starts)) << message;
  }
  EXPECT_NE(refused(client, no_rows).find("rows"), std::string::npos);

  // The next program that starts takes the next number.
  EXPECT_EQ(spawn(client, seen, program("/bin/true")), 2u);
  ASSERT_TRUE(table_empty());
}

TEST_F(PtySessionTest, OnlyTheControllerResizesAndViewersAreTold) {
  start();
  auto controller = Client::with_hello(name_);
  auto viewer = Client::with_hello(name_);
  auto stranger = Client::with_hello(name_);
  Inbox seen;
  // Prints the terminal's size on each line it reads.
  const auto id = spawn(controller, seen, shell("stty -echo; while read l; do stty size; done"));

  Inbox watched;
  viewer.send(ipc::envelope_of(ipc::SubscribeReq{id, 0, ipc::AttachIntent::Viewer, std::nullopt}));
  // Both the current size and the subscribe reply are awaited, without relying on which comes
  // first.
  watched.until(viewer, [](const Inbox& in) { return !in.sizes.empty() && in.subscribed == 1; });
  EXPECT_EQ(watched.sizes.back(), (ipc::SizeEvent{id, 24, 80}));

  // One client is attached as a viewer and the other not attached at all; neither may resize.
  for (Client* other : {&viewer, &stranger}) {
    EXPECT_EQ(refused(*other, ipc::envelope_of(ipc::ResizeReq{id, 10, 20})), RESIZE_NOT_CONTROLLER);
  }
  // Reads the size the broker itself holds, to show that the two refused requests for 10x20
  // changed nothing.
  EXPECT_EQ(broker_->state().sessions().find(id)->log->lock()->size(), (std::pair<std::uint16_t, std::uint16_t>{24, 80}));

  controller.send(ipc::envelope_of(ipc::ResizeReq{id, 30, 100}));
  // The first size came with the subscription, the second comes from the controller's resize.
  watched.until(viewer, [](const Inbox& in) { return in.sizes.size() == 2; });
  EXPECT_EQ(watched.sizes.back(), (ipc::SizeEvent{id, 30, 100}));

  // The program sees the new size; the controller got no "size".
  controller.send(input(id, "\r"));
  // The resize went out before this input on the same connection, so `stty size` runs after it and
  // prints rows, then columns.
  seen.until(controller, [&](const Inbox& in) { return in.shows(id, "30 100"); });
  EXPECT_TRUE(seen.sizes.empty());
  // An unknown session is reported as such, ahead of any question of who controls it.
  EXPECT_EQ(refused(stranger, ipc::envelope_of(ipc::ResizeReq{99, 1, 1})), "no such session 99");

  controller.send(ipc::envelope_of(ipc::KillReq{id}));
  seen.until(controller, [](const Inbox& in) { return !in.exits.empty(); });
}

TEST_F(PtySessionTest, AnOpIdIsAppliedOnceAndAcknowledgedOnlyWhenAsked) {
  start();
  auto client = Client::with_hello(name_);
  Inbox seen;
  // The "got:" prefix separates the program's answer from the terminal's echo, so the counts below
  // hold even if input arrives before `stty -echo` has taken effect.
  const auto id = spawn(client, seen, shell("stty -echo; while read l; do echo \"got:$l\"; done"));

  client.send(input(id, "x\r", 5));
  client.send(input(id, "x\r", 5));
  client.send(input(id, "y\r", 6, false));  // no ack asked
  client.send(input(id, "z\r"));            // no op id: never acknowledged
  client.send(input(id, "end\r", 7));
  // Output and acknowledgements are awaited together because their relative order is not fixed.
  seen.until(client, [&](const Inbox& in) { return in.shows(id, "got:end") && in.applied.size() == 3; });
  // Op 5 is applied the first time (true) and recognised as a repeat the second (false), yet both
  // get an answer. Op 6 asked for none, "z" had no id, and op 7 closes the list.
  EXPECT_EQ(seen.applied, (std::vector<ipc::AppliedEvent>{{id, 5, true}, {id, 5, false}, {id, 7, true}}));
  EXPECT_EQ(seen.count(id, "got:x"), 1u);
  EXPECT_EQ(seen.count(id, "got:y"), 1u);
  EXPECT_EQ(seen.count(id, "got:z"), 1u);
  EXPECT_TRUE(seen.errors.empty());

  // A bad base64 text is reported before the unknown session.
  Envelope bad = input(77, "");
  // input() encodes whatever it is given, so invalid base64 has to be put into the payload
  // afterwards.
  bad.payload["data_b64"] = "***";
  EXPECT_TRUE(refused(client, bad).starts_with("bad input base64: "));

  client.send(ipc::envelope_of(ipc::KillReq{id}));
  seen.until(client, [](const Inbox& in) { return !in.exits.empty(); });
}

TEST_F(PtySessionTest, ASessionsOpIdsLeaveTheJournalWhenItEnds) {
  start();
  auto client = Client::with_hello(name_);
  Inbox seen;
  // Programs that print nothing, so that the client may send without reading.
  const auto quiet = shell("stty -echo; echo READY; exec cat >/dev/null");
  const auto ended = spawn(client, seen, quiet);
  const auto running = spawn(client, seen, quiet);
  seen.until(client, [&](const Inbox& in) { return in.shows(ended, "READY") && in.shows(running, "READY"); });
  for (std::uint64_t op = 1; op <= 10'000; ++op) client.send(input(ended, "x", op, false));
  // Op id 1 was also used in the other session. The journal key includes the session, so this is a
  // separate entry and not a repeat.
  client.send(input(running, "y", 1, false));
  // Requests on one connection are served in order.
  EXPECT_EQ(listing(client, seen).size(), 2u);
  auto& journal = broker_->state().journal();
  // 10,000 entries for `ended` plus one for `running`.
  EXPECT_EQ(journal.applied_len(), 10'001u);

  client.send(ipc::envelope_of(ipc::KillReq{ended}));
  seen.until(client, [](const Inbox& in) { return !in.exits.empty(); });
  // Polled because the exit event may arrive before the journal has been cleared. The one entry
  // left belongs to the session still running.
  ASSERT_TRUE(eventually([&] { return journal.applied_len() == 1; }));
  EXPECT_TRUE(journal.is_applied(input_effect_key(running, 1)));
  EXPECT_FALSE(journal.is_applied(input_effect_key(ended, 10'000)));
  EXPECT_TRUE(journal.pending().empty());
  client.send(ipc::envelope_of(ipc::KillReq{running}));
  seen.until(client, [](const Inbox& in) { return in.exits.size() == 2; });
}

TEST_F(PtySessionTest, AFullQueueRefusesTheChunkAndARetryOfItsOpIdLandsLater) {
  kiv::testing::ScopedEnv env;
  // Both variables are set before the perch folder is looked up and before start(), so the test
  // and the broker work with the same home and a queue of one.
  env.set("KIV_INPUT_QUEUE_DEPTH", "1");
  env.set("KIV_HOME", home_.path().string());
  const auto folder = store::perch_dir("ep-full");
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(store::write_info(folder, store::InfoJson::make("ep-full", "2024-05-01T10:00:00Z", 1, "s1", "live_agent")));
  start();
  auto client = Client::with_hello(name_);
  Inbox seen;
  // Reads nothing until the file "go" appears, then echoes its lines.
  auto request = shell("stty raw -echo; while [ ! -e go ]; do sleep 0.02; done; stty -raw; "
                       "while read l; do echo \"got:$l\"; done",
                       "ep-full");
  // The script looks for "go" in its working directory, which therefore has to be the folder where
  // the test creates it later.
  request.cwd = home_.path().string();
  const auto id = spawn(client, seen, request);

  // A chunk larger than the terminal holds keeps the writer busy; the queue
  // of one then fills.
  // Each request is answered by its "applied" or by an error.
  auto answer = [&](std::uint64_t op, std::string_view bytes) -> std::optional<std::string> {
    client.send(input(id, bytes, op));
    const auto before = seen.applied.size();
    // Old errors are cleared so that an error found below belongs to this request. The result is
    // empty when the chunk was acknowledged, whether newly applied or a repeat, and otherwise
    // holds the refusal's text.
    seen.errors.clear();
    seen.until(client, [&](const Inbox& in) { return in.applied.size() > before || !in.errors.empty(); });
    if (!seen.errors.empty()) return seen.errors.back().message;
    EXPECT_EQ(seen.applied.back().op_id, op);
    return std::nullopt;
  };
  // 256 KiB is accepted into the queue, but the program is not reading, so the writer gets stuck
  // on it.
  ASSERT_EQ(answer(1, std::string(256 * 1024, 'a')), std::nullopt);
  std::uint64_t dropped = 2;
  std::optional<std::string> message;
  for (; dropped < 50 && !message; ++dropped) message = answer(dropped, "retry-me\r");
  // The loop's increment also runs after the refused op. If op 2 is queued and op 3 refused,
  // `dropped` is 4 when the loop ends, and this brings it back to 3, the id to retry.
  --dropped;
  ASSERT_EQ(message, std::optional<std::string>(INPUT_QUEUE_FULL));
  // Read without polling: the flag has to be in the perch record by the time the client sees the
  // refusal.
  EXPECT_TRUE(store::read_info(folder)->input_backpressure.value_or(false));

  // The program starts reading; the retry of the dropped op id lands.
  std::ofstream(home_.path() / "go").flush();
  // The queue may stay full for a while after "go" appears, so the same id is sent until it is
  // accepted. A refused chunk must not be recorded as applied, or this retry would be taken for a
  // repeat and its text lost.
  ASSERT_TRUE(eventually([&] { return !answer(dropped, "retry-me\r"); }));
  EXPECT_TRUE(seen.applied.back().applied_now);
  EXPECT_EQ(answer(dropped, "retry-me\r"), std::nullopt);
  EXPECT_FALSE(seen.applied.back().applied_now);
  // Once input flows again the field is absent from the record, not stored as false.
  EXPECT_EQ(store::read_info(folder)->input_backpressure, std::nullopt);
  client.send(ipc::envelope_of(ipc::KillReq{id}));
  seen = {};
  seen.until(client, [](const Inbox& in) { return !in.exits.empty(); });
}

// A harness endpoint's bring-up: the spawn prepared from the adapter's
// manifest goes to the broker unchanged and the program starts on a terminal
// with the injected variables.
TEST_F(PtySessionTest, APreparedHarnessSpawnRunsOnATerminalWithItsInjectedVariables) {
  const auto helper = kiv::testing::helper_program().string();
  // fmt fills in the single `{}` with the helper's path and turns each `{{id}}` style pair into
  // `{id}`, the placeholder form the manifest needs.
  const auto manifest = runtime::Manifest::parse(fmt::format(
      "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
      "[session.self]\ncommand = \"{} env KIV_ENDPOINT_ID env KIV_SESSION winsize cat\"\n"
      "[env.KIV_ENDPOINT_ID]\ndirection = \"inject\"\nvalue = \"{{id}}\"\n"
      "[env.KIV_SESSION]\ndirection = \"inject\"\nvalue = \"{{session_id}}\"\n",
      helper));
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  // This is a text id for the program's environment, unrelated to the number the broker gives the
  // session.
  const auto session_id = runtime::mint_session_id();
  const auto prepared = runtime::prepare_harness_spawn("agent-a", "h", session_id, *manifest, false);
  ASSERT_TRUE(prepared) << prepared.error();

  // The first token is the program and the others its arguments, so the prepared command line is
  // passed on without a shell splitting it again.
  ipc::SpawnReq request = program(prepared->tokens.front(),
                                  std::vector<std::string>(prepared->tokens.begin() + 1, prepared->tokens.end()),
                                  "agent-a");
  request.env.insert(prepared->env.begin(), prepared->env.end());
  request.translation_binary = prepared->translation_binary;

  start();
  auto client = Client::with_hello(name_);
  Inbox seen;
  const auto id = spawn(client, seen, request);
  // The helper is told to print both variables before the size, so once the size is visible the
  // two checks below need no further reading.
  seen.until(client, [&](const Inbox& in) { return in.shows(id, "size 24x80"); });
  // The terminal turns a newline into "\r\n". Matching the line end also rules out a longer value
  // that merely begins with the expected one.
  EXPECT_TRUE(seen.shows(id, "KIV_ENDPOINT_ID=agent-a\r\n"));
  EXPECT_TRUE(seen.shows(id, "KIV_SESSION=" + session_id + "\r\n"));
  client.send(ipc::envelope_of(ipc::KillReq{id}));
  seen.until(client, [](const Inbox& in) { return !in.exits.empty(); });
}

TEST_F(PtySessionTest, StoppingTheBrokerEndsEveryProgram) {
  start();
  auto client = Client::with_hello(name_);
  Inbox seen;
  spawn(client, seen, program("/bin/sleep", {"1000"}));
  // The shell puts one sleep in the background, so this session has more than a single process to
  // end.
  spawn(client, seen, shell("sleep 1000 & sleep 1000"));
  stop();
  // Checked without polling: stop() may return only when the session table and the exit waiters
  // are empty. The child processes below are given time to disappear.
  EXPECT_EQ(broker_->state().sessions().count(), 0u);
  EXPECT_EQ(broker_->state().live_exit_waiters(), 0u);
  EXPECT_TRUE(eventually([] { return kiv::testing::our_children().empty(); }));
}

}  // namespace
}  // namespace kiv::broker
