#include "kiv/shell/shellspool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/testing/broker_fixture.hpp"
#include "kiv/base/base64.hpp"
#include "kiv/brain/client.hpp"
#include "kiv/shell/linktoken.hpp"
#include "kiv/shell/shellchan.hpp"
#include "kiv/shell/shellhost.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/testing/proc.hpp"
#include "shell_fixture.hpp"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using namespace kiv::shell::testing;
using ipc::Envelope;
using kiv::testing::eventually;

// The ids of the rows still pending.
std::vector<std::int64_t> pending(const fs::path& folder) {
  std::vector<std::int64_t> ids;
  auto rows = store::peek_spool(folder);
  EXPECT_TRUE(rows) << rows.error().message;
  if (rows) {
    for (const auto& row : *rows) ids.push_back(row.id);
  }
  return ids;
}

std::string outcome(const std::expected<std::uint64_t, std::string>& delivered) {
  return delivered ? fmt::format("{} delivered", *delivered) : delivered.error();
}

class ShellSpoolTest : public broker::fixture::BrokerTest {
 protected:
  ShellSpoolTest() { folder_ = make_instance(zezava_, "a1", "s1"); }

  // Queues a stamped text frame; gives the line the shell should read for it.
  std::string enqueue(std::string_view text) {
    const auto frame = proto::stamp_frame(key_, shell_text_frame("a1", text));
    EXPECT_TRUE(enqueue_shell_frame(zezava_, "a1", "s1", frame));
    return frame + "\n";
  }

  // The outcome of one delivery through the broker, as text: "N delivered" or the error.
  std::string deliver(std::chrono::milliseconds row_deadline = kRowDeadline) {
    return outcome(deliver_shell_spool(name_, zezava_, "a1", "s1", row_deadline));
  }

  fs::path file(std::string_view name) const { return home_.path() / name; }
  std::string read(std::string_view name) const {
    return platform::read_file(file(name)).value_or("");
  }

  // Launches a1/s1 as a session of the broker whose program appends its
  // input to the file `out`, setting no terminal mode of its own (a shell's
  // session takes its input raw); `before` runs first. Returns once it runs.
  void launch_lines(std::string_view out, std::string_view before = "") {
    runtime::Shell shell;
    shell.spawn = fmt::format("/bin/sh -c \"touch {0}.ready; {1} exec cat >> {0}\"",
                              file(out).string(), before);
    auto pid = launch_via_broker(name_, zezava_, "a1", "s1", "Lines", shell);
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(file(std::string(out) + ".ready")); }));
  }

  const fs::path zezava_ = home_.path() / "zezava";
  fs::path folder_;
  const proto::LinkKey key_ = proto::link_key(proto::mint_link_token());
};

TEST_F(ShellSpoolTest, FramesReachTheShellAsLinesInQueueOrderOnce) {
  start();
  launch_lines("lines");
  std::string expected;
  for (const char* text : {"one", "two with spaces", "three\nlines"}) expected += enqueue(text);
  EXPECT_EQ(deliver(), "3 delivered");
  EXPECT_TRUE(eventually([&] { return read("lines") == expected; })) << read("lines");
  EXPECT_TRUE(pending(folder_).empty());

  // Nothing is sent twice.
  EXPECT_EQ(deliver(), "0 delivered");
  const auto more = enqueue("four");
  EXPECT_EQ(deliver(), "1 delivered");
  EXPECT_TRUE(eventually([&] { return read("lines") == expected + more; })) << read("lines");
}

TEST_F(ShellSpoolTest, AnEmptySpoolContactsNoBroker) {
  // No broker serves the name: only a spool with rows would find out.
  EXPECT_EQ(deliver(), "0 delivered");
  EXPECT_EQ(outcome(deliver_shell_spool(name_, zezava_, "a1", "gone")), "0 delivered");
  EXPECT_FALSE(fs::exists(store::shell_path(zezava_, "a1", "gone")));
  enqueue("x");
  EXPECT_TRUE(deliver().starts_with("broker connect: ")) << deliver();
  EXPECT_EQ(pending(folder_).size(), 1u);
  EXPECT_EQ(outcome(deliver_shell_spool(name_, zezava_, "../a1", "s1")),
            "peek spool: \"../a1\"/shells/\"s1\" names no shell instance folder");
}

TEST_F(ShellSpoolTest, FramesQueuedWhileTheShellIsOfflineArriveOnceItRuns) {
  start();
  std::string expected = enqueue("early");
  expected += enqueue("still pending");
  EXPECT_EQ(deliver(), "no broker session for a1/shells/s1 (shell offline?)");
  EXPECT_EQ(pending(folder_).size(), 2u);

  launch_lines("lines");
  expected += enqueue("late");
  EXPECT_EQ(deliver(), "3 delivered");
  EXPECT_TRUE(eventually([&] { return read("lines") == expected; })) << read("lines");
}

TEST_F(ShellSpoolTest, TheNewestSessionOfTheShellTakesTheFrames) {
  start();
  // An older generation still listed under the same name.
  auto client = brain::BrainClient::connect(name_, 0);
  ASSERT_TRUE(client);
  client->set_read_deadline(30s);
  ipc::SpawnReq older;
  older.program = "/bin/sh";
  older.args = {"-c", fmt::format("exec cat >> {}", file("old").string())};
  older.rows = 24;
  older.cols = 80;
  older.endpoint = "a1/shells/s1";
  ASSERT_TRUE(client->spawn(older));

  launch_lines("new");
  std::string expected = enqueue("for the new one");
  expected += enqueue("and this");
  EXPECT_EQ(deliver(), "2 delivered");
  EXPECT_TRUE(eventually([&] { return read("new") == expected; })) << read("new");
  EXPECT_EQ(read("old"), "");
}

TEST_F(ShellSpoolTest, AShellWhoseOutputRingRolledOnStillTakesFrames) {
  // A ring of two chunks: a chatty shell has rolled it on long before a flush.
  start(ipc::DEFAULT_SEND_TIMEOUT, {.ring_cap = 2});
  launch_lines("lines",
               "head -c 300000 /dev/zero | tr '\\0' x; touch " + file("spoke").string() + ";");
  ASSERT_TRUE(eventually([&] { return fs::exists(file("spoke")); }));
  std::string expected;
  for (const char* text : {"after", "the", "chatter"}) expected += enqueue(text);
  EXPECT_EQ(deliver(), "3 delivered");
  EXPECT_TRUE(eventually([&] { return read("lines") == expected; })) << read("lines");
}

TEST_F(ShellSpoolTest, AFullInputQueueLeavesTheRowPendingUntilTheShellReads) {
  env_.set("KIV_INPUT_QUEUE_DEPTH", "1");
  start();
  // Reads nothing until "go" exists; the first frame is more than the
  // terminal holds, so the broker's writer blocks on it and the queue of one
  // fills.
  launch_lines("lines",
               fmt::format("while [ ! -e {} ]; do sleep 0.02; done;", file("go").string()));
  std::string expected = enqueue(std::string(256 * 1024, 'a'));
  for (int i = 0; i < 5; ++i) expected += enqueue(fmt::format("small {}", i));
  ASSERT_EQ(pending(folder_).size(), 6u);

  // How far a delivery gets depends on how soon the writer takes a row from
  // the queue. Whatever it reaches, it marks the oldest rows and leaves the
  // rest pending, and a delivery that succeeds reports the rows it marked.
  const auto deliver_once = [&] {
    const auto before = pending(folder_);
    auto delivered = deliver_shell_spool(name_, zezava_, "a1", "s1");
    const auto after = pending(folder_);
    EXPECT_LE(after.size(), before.size());
    if (after.size() <= before.size()) {
      EXPECT_TRUE(std::ranges::equal(after, before | std::views::drop(before.size() - after.size())))
          << "left pending is not the tail of what was pending";
    }
    if (delivered) {
      EXPECT_EQ(*delivered, before.size() - after.size());
      EXPECT_TRUE(after.empty());
    }
    return delivered;
  };

  // The first row is taken; the writer blocks on it, the queue holds at most
  // the second, and the third finds it full.
  EXPECT_EQ(outcome(deliver_once()), "broker error: input queue full");
  const auto left = pending(folder_);
  EXPECT_GE(left.size(), 4u);
  EXPECT_LE(left.size(), 5u);

  std::ofstream(file("go")).flush();
  ASSERT_TRUE(eventually([&] { return deliver_once().has_value(); }));
  EXPECT_TRUE(pending(folder_).empty());
  // Every row reached the shell once, in queue order.
  EXPECT_TRUE(eventually([&] { return read("lines").size() >= expected.size(); }));
  EXPECT_EQ(read("lines"), expected);
}

// ---- a broker that answers as the test says -----------------------------------------------

// Serves one client on a thread: answers "sessions" with the given list and
// each "input" with the next list of envelopes (or nothing once they run
// out), and keeps what the client asked for.
class ScriptedBroker {
 public:
  ScriptedBroker(const std::string& name, ipc::SessionsReply sessions,
                 std::vector<std::vector<Envelope>> answers)
      : listener_(ipc::bind(name).value()) {
    thread_ = std::thread([this, sessions = std::move(sessions), answers = std::move(answers)] {
      auto connection = ipc::accept(listener_);
      if (!connection || !connection->set_read_timeout(60s) ||
          !ipc::recv_hello(*connection, ipc::Role::Brain))
        return;
      std::size_t next = 0;
      for (;;) {
        auto request = ipc::read_frame(*connection);
        if (!request) return;  // the client is done
        requests_.push_back(*request);
        std::vector<Envelope> replies;
        if (request->kind == "sessions") replies.push_back(ipc::envelope_of(sessions));
        if (request->kind == ipc::InputReq::KIND && next < answers.size())
          replies = answers[next++];
        for (const auto& reply : replies) {
          if (!ipc::write_frame(*connection, reply)) return;
        }
      }
    });
  }
  ~ScriptedBroker() {
    if (thread_.joinable()) thread_.join();
  }

  // What the client sent; read once the delivery has returned.
  std::vector<Envelope> requests() {
    thread_.join();
    return requests_;
  }

 private:
  ipc::Listener listener_;
  std::vector<Envelope> requests_;
  std::thread thread_;
};

ipc::SessionInfo session(std::uint64_t id, std::string endpoint) {
  ipc::SessionInfo info;
  info.session_id = id;
  info.endpoint = std::move(endpoint);
  return info;
}

TEST_F(ShellSpoolTest, DeliveryEndsAsTheBrokerAnswers) {
  const ipc::SessionsReply listed{{session(5, "a1/shells/s1"), session(9, "a1/shells/s1"),
                                   session(12, "a1/shells/s10"), session(3, "a2/shells/s1")}};
  const auto applied = [](std::uint64_t op) {
    return ipc::envelope_of(ipc::AppliedEvent{9, op, true});
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Envelope>> answers;
    std::string result;
    std::vector<std::int64_t> pending;  // of rows 1 and 2
  };
  const std::vector<Case> cases = {
      {"both applied, other ids and output passed over",
       {{ipc::output_envelope(9, 0, "echo"), applied(7), applied(1)}, {applied(2)}},
       "2 delivered",
       {}},
      {"the shell exits after the first",
       {{applied(1)}, {ipc::envelope_of(ipc::ExitEvent{9, 0})}},
       "shell binary exited mid-delivery",
       {2}},
      {"a broker error",
       {{ipc::envelope_of(ipc::ErrorEvent{"input queue full", "input"})}},
       "broker error: input queue full",
       {1, 2}},
      {"a silent broker", {}, "read: brain IPC read deadline elapsed", {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::remove_file(folder_ / store::kSpoolFileName);
    (void)fs::remove(folder_ / (std::string(store::kSpoolFileName) + "-wal"));
    (void)fs::remove(folder_ / (std::string(store::kSpoolFileName) + "-shm"));
    const auto first = enqueue("one");
    enqueue("two");
    ScriptedBroker broker(name_, listed, c.answers);
    EXPECT_EQ(deliver(300ms), c.result);
    EXPECT_EQ(pending(folder_), c.pending);

    // Always the newest session of the exact name, attached at the live
    // edge, each row sent under its id.
    const auto requests = broker.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].kind, "sessions");
    auto subscribe = ipc::SubscribeReq::from_json(requests[1].payload);
    ASSERT_TRUE(subscribe);
    EXPECT_EQ(subscribe->session_id, 9u);
    EXPECT_EQ(subscribe->from_seq, ipc::FROM_LIVE);
    EXPECT_EQ(subscribe->intent, ipc::AttachIntent::Control);
    auto input = ipc::InputReq::from_json(requests[2].payload);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->session_id, 9u);
    EXPECT_EQ(input->op_id, 1u);
    EXPECT_TRUE(input->ack);
    EXPECT_EQ(kiv::base64::decode_b64(input->data_b64).value_or(""), first);
  }
}

}  // namespace
}  // namespace kiv::shell
