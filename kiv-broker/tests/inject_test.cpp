// Messages for a session's endpoint, over the real socket, with scripted
// translation programs: typing a message while the operator's bytes wait on
// the floor, the faults that fall back to raw injection, and the replies.
#include "kiv/broker/inject.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/base64.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/broker/translation.hpp"
#include "kiv/platform/memory_stream.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/testing/broker_fixture.hpp"

namespace kiv::broker {
namespace {

using namespace fixture;

// Every log line, for the tests that look for one.
class LogLines {
 public:
  LogLines() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard guard(lock_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::set_sink(nullptr); }
  bool has(std::string_view text) {
    std::lock_guard guard(lock_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() {
    std::lock_guard guard(lock_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }
  std::size_t count(std::string_view text) {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InjectTest : public BrokerTest {
 protected:
  InjectTest() { env_.set("COMPUTERNAME", " node-1 "); }
  ~InjectTest() override { stop(); }

  // A translation program: a shell script that logs each line it reads and
  // answers an event with `on_event` (shell commands; "$seen" holds the
  // count of events so far). It writes its pid first.
  std::string translator(std::string_view name, std::string_view on_event) {
    const auto path = home_.path() / name;
    std::ofstream(path) << fmt::format(
        "#!/bin/sh\n"
        "echo $$ > '{0}.pid'\n"
        "seen=0\n"
        "while IFS= read -r line; do\n"
        "  printf '%s\\n' \"$line\" >> '{0}.log'\n"
        "  case \"$line\" in\n"
        "    *'\"type\":\"event\"'*) seen=$((seen + 1)); {1} ;;\n"
        "  esac\n"
        "done\n",
        path.string(), on_event);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  std::vector<std::string> lines_read(const std::string& translator) {
    std::vector<std::string> out;
    std::ifstream in(translator + ".log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The program of the session: raw terminal, "READY", then its input back.
  ipc::SpawnReq echo_session(std::optional<std::string> translation) {
    ipc::SpawnReq request;
    request.program = kiv::testing::helper_program().string();
    request.args = {"raw", "print", "READY", "cat"};
    request.rows = 24;
    request.cols = 80;
    request.endpoint = "agent-a";
    request.translation_binary = std::move(translation);
    return request;
  }

  // Spawns and waits until the program is ready; the session's id.
  std::uint64_t spawn(Client& client, const ipc::SpawnReq& request) {
    client.send(ipc::envelope_of(request));
    std::uint64_t id = 0;
    until(client, [&] { return id != 0 && output_.find("READY") != std::string::npos; }, [&](ipc::Event& event) {
      if (auto* spawned = std::get_if<ipc::Spawned>(&event)) id = spawned->session_id;
    });
    output_.clear();
    return id;
  }

  // Reads events until `done`, keeping the output and the replies.
  template <class Done, class Other>
  void until(Client& client, Done done, Other other) {
    while (!done()) {
      auto read = ipc::read_event(client.connection());
      if (!read) {
        FAIL() << "no event: " << read.error().message << "; output so far: " << output_ << "\nlog:\n"
               << logged_.all();
      }
      ipc::Event event = std::move(*read);
      if (auto* chunk = std::get_if<ipc::OutputChunk>(&event)) {
        output_ += chunk->bytes;
      } else if (auto* injected = std::get_if<ipc::EndpointInjected>(&event)) {
        replies_.push_back(injected->delivered);
      } else if (auto* error = std::get_if<ipc::ErrorEvent>(&event)) {
        ADD_FAILURE() << "error: " << error->message;
        return;
      } else {
        other(event);
      }
    }
  }
  template <class Done>
  void until(Client& client, Done done) {
    until(client, done, [](ipc::Event&) {});
  }
  void until_output(Client& client, std::string_view text) {
    until(client, [&] { return output_.find(text) != std::string::npos; });
  }
  bool reply(Client& client) {
    const auto before = replies_.size();
    until(client, [&] { return replies_.size() > before; });
    return replies_.empty() ? false : replies_.back();
  }

  static Envelope message(std::string_view endpoint, std::string_view bytes) {
    return ipc::envelope_of(ipc::EndpointInputReq{std::string(endpoint), base64::encode_b64(bytes)});
  }
  static Envelope operator_input(std::uint64_t session, std::string_view bytes) {
    return ipc::envelope_of(ipc::InputReq{session, base64::encode_b64(bytes), std::nullopt, true});
  }
  void kill(Client& client, std::uint64_t session) {
    client.send(ipc::envelope_of(ipc::KillReq{session}));
    bool ended = false;
    until(client, [&] { return ended; }, [&](ipc::Event& event) { ended = std::holds_alternative<ipc::ExitEvent>(event); });
  }

  LogLines logged_;
  std::string output_;
  std::vector<bool> replies_;
};

TEST_F(InjectTest, TheMessageIsTypedAndTheOperatorsBytesFollowInOrder) {
  start();
  auto client = Client::with_hello(name_);
  // On an event: wait for the file "go", then type.
  const auto go = home_.path() / "go";
  const auto program = translator(
      "typist", fmt::format("while [ ! -e '{}' ]; do sleep 0.01; done; "
                            "printf '%s\\n' '{{\"text\":\"hello\"}}' '{{\"key\":\"enter\"}}' '{{\"commit\":true}}'",
                            go.string()));
  const auto id = spawn(client, echo_session(program));

  client.send(message("agent-a", "<EVENT type=\"msg\"/>"));
  EXPECT_TRUE(reply(client)) << "handed to the program";
  // The floor holds the operator's bytes while the program types.
  client.send(operator_input(id, "op1"));
  client.send(operator_input(id, "op2"));
  // Requests on one connection are served in order: once the listing is
  // back, both inputs were handled, and nothing reached the program.
  client.send(ipc::request_envelope(ipc::RequestKind::Sessions));
  bool listed = false;
  until(client, [&] { return listed; },
        [&](ipc::Event& event) { listed = std::holds_alternative<ipc::SessionsReply>(event); });
  EXPECT_EQ(output_, "");
  std::ofstream(go).flush();
  until_output(client, "op2");
  EXPECT_EQ(output_, "hello\rop1op2");

  // After the commit the floor is free: bytes pass straight through.
  client.send(operator_input(id, "later"));
  until_output(client, "later");

  ASSERT_TRUE(eventually([&] { return lines_read(program).size() >= 5; }));
  EXPECT_EQ(lines_read(program),
            (std::vector<std::string>{R"({"type":"init","endpoint_id":"agent-a","node":"node-1"})",
                                      R"({"type":"event","envelope":"<EVENT type=\"msg\"/>"})", R"({"type":"input"})",
                                      R"({"type":"input"})", R"({"type":"input"})"}));
  EXPECT_FALSE(logged_.has("TRANSLATION_FAULT"));
  kill(client, id);
  // The session's end shuts the program down.
  const auto pid = std::stol(read_file(program + ".pid"));
  EXPECT_TRUE(eventually([&] { return !kiv::testing::proc_entry(pid); }));
  EXPECT_TRUE(eventually([] { return running_inject_workers() == 0; }));
}

TEST_F(InjectTest, ASilentProgramFaultsAtTheDeadlineAndMessagesGoRawAfter) {
  env_.set(std::string(INJECT_COMMIT_DEADLINE_ENV), "300");
  start();
  auto client = Client::with_hello(name_);
  const auto program = translator("silent", ":");
  const auto id = spawn(client, echo_session(program));

  client.send(message("agent-a", "first"));
  client.send(message("agent-a", "second"));  // waits behind the first
  client.send(message("agent-a", "third"));
  client.send(operator_input(id, "typed"));
  // The first was handed on; the fault drops the two behind it.
  until(client, [&] { return replies_.size() == 3; });
  EXPECT_EQ(replies_, (std::vector<bool>{true, false, false}));
  until_output(client, "typed");  // the floor was flushed
  EXPECT_TRUE(logged_.has("WEDGE_TRACE: inject_worker: cmd_rx ended (Timeout) → no commit → flush+fault"));
  EXPECT_TRUE(logged_.has(
      "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, reverting to raw inject"));
  const auto pid = std::stol(read_file(program + ".pid"));
  EXPECT_TRUE(eventually([&] { return !kiv::testing::proc_entry(pid); }));

  // Raw from now on: the bytes as they are, no input pings.
  const auto lines = lines_read(program).size();
  output_.clear();
  client.send(message("agent-a", "raw\xff"));
  EXPECT_TRUE(reply(client));
  until_output(client, "raw\xff");
  client.send(operator_input(id, "x"));
  until_output(client, "x");
  EXPECT_EQ(lines_read(program).size(), lines);
  EXPECT_TRUE(logged_.has("ENDPOINT_INJECT:agent-a (4 bytes, idle-direct — activity not yet gated)"));
  kill(client, id);
}

TEST_F(InjectTest, EachWayAnInjectionEndsWithoutACommit) {
  struct Case {
    const char* name;
    const char* deadline;
    const char* on_event;
    const char* line;
  };
  const Case cases[] = {
      {"exits", "60000", "exit 0", "WEDGE_TRACE: inject_worker: cmd_rx ended (Disconnected) → no commit → flush+fault"},
      {"deadline0", "0", ":", "WEDGE_TRACE: inject_worker: DEADLINE elapsed (no commit) → break → flush+fault"},
      {"sleeper", "300", "printf '%s\\n' '{\"delay_ms\":60000}'",
       "WEDGE_TRACE: inject_worker: DEADLINE elapsed (no commit) → break → flush+fault"},
  };
  start();
  auto client = Client::with_hello(name_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set(std::string(INJECT_COMMIT_DEADLINE_ENV), c.deadline);
    const auto id = spawn(client, echo_session(translator(c.name, c.on_event)));
    const auto faults = logged_.count("TRANSLATION_FAULT: ");
    const auto ends = logged_.count(c.line);
    client.send(message("agent-a", "m"));
    EXPECT_TRUE(reply(client));
    ASSERT_TRUE(eventually([&] { return logged_.count("TRANSLATION_FAULT: ") > faults; }));
    EXPECT_EQ(logged_.count(c.line), ends + 1);
    kill(client, id);
  }
}

TEST_F(InjectTest, UnknownKeysAndBadLinesAreSkippedAndCommandsBetweenMessagesDropped) {
  start();
  auto client = Client::with_hello(name_);
  // The first message: blank and bad lines, an unknown key, then a command
  // after the commit that must not reach the next message. The second: "y".
  const auto program = translator(
      "mixed",
      "if [ $seen = 1 ]; then printf '%s\\n' '' '   ' 'secret plain words' '{\"key\":\"nope\"}' '{\"text\":\"x\"}' "
      "'{\"key\":\"ctrl+c\"}' '{\"commit\":false}' '{\"text\":\"stale\"}'; "
      "else printf '%s\\n' '{\"text\":\"y\"}' '{\"commit\":true}'; fi");
  const auto id = spawn(client, echo_session(program));
  client.send(message("agent-a", "m"));
  EXPECT_TRUE(reply(client));
  until_output(client, "\x03");
  client.send(message("agent-a", "n"));
  EXPECT_TRUE(reply(client));
  until_output(client, "y");
  EXPECT_EQ(output_, "x\x03y");
  EXPECT_EQ(logged_.count("TRANSLATION_BIN_BAD_LINE: "), 1u);
  EXPECT_FALSE(logged_.has("secret plain words")) << "a bad line is shown by its prefix only";
  EXPECT_TRUE(logged_.has("18 bytes starting \"secret plain wor\""));
  EXPECT_FALSE(logged_.has("TRANSLATION_FAULT"));
  kill(client, id);
}

TEST_F(InjectTest, WithoutAWorkingProgramMessagesAreRawAndUnknownEndpointsUndelivered) {
  start();
  auto client = Client::with_hello(name_);
  const auto id = spawn(client, echo_session((home_.path() / "no-such-translator").string()));
  EXPECT_TRUE(logged_.has("TRANSLATION_SPAWN_FAILED:" + (home_.path() / "no-such-translator").string() + ": "));
  client.send(message("agent-a", "as is\xc3("));
  EXPECT_TRUE(reply(client));
  until_output(client, "as is\xc3(");

  client.send(message("agent-b", "x"));
  EXPECT_FALSE(reply(client));
  kill(client, id);
}

TEST_F(InjectTest, TheProgramReadsInvalidUtf8AsReplacementCharacters) {
  start();
  auto client = Client::with_hello(name_);
  const auto program = translator("lossy", "printf '%s\\n' '{\"commit\":true}'");
  const auto id = spawn(client, echo_session(program));
  client.send(message("agent-a", "a\xff" "b"));
  EXPECT_TRUE(reply(client));
  ASSERT_TRUE(eventually([&] { return lines_read(program).size() >= 2; }));
  EXPECT_EQ(lines_read(program)[1], "{\"type\":\"event\",\"envelope\":\"a\xef\xbf\xbd" "b\"}");
  kill(client, id);
}

TEST_F(InjectTest, AStoppedBrokerLeavesNoTranslationProgramThatClosedItsInputBehind) {
  start();
  auto client = Client::with_hello(name_);
  // Closes its input and never exits by itself: no write to it can block, and
  // it does not notice the broker closing its end, so only the kill after the
  // grace ends it.
  const auto path = home_.path() / "stubborn";
  std::ofstream(path) << "#!/bin/sh\necho $$ > '" << path.string() << ".pid'\nexec sleep 1000 <&-\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  spawn(client, echo_session(path.string()));
  ASSERT_TRUE(eventually([&] { return !read_file(path.string() + ".pid").empty(); }));
  const auto pid = std::stol(read_file(path.string() + ".pid"));
  stop();
  EXPECT_EQ(running_inject_workers(), 0u);
  EXPECT_FALSE(kiv::testing::proc_entry(pid)) << "the translation program outlived the broker";
}

TEST(TranslationWire, LinesWrittenToTheProgram) {
  EXPECT_EQ(to_binary_line(ToBinaryInit{"agent-a", "node-1"}),
            "{\"type\":\"init\",\"endpoint_id\":\"agent-a\",\"node\":\"node-1\"}\n");
  EXPECT_EQ(to_binary_line(ToBinaryEvent{"<EVENT type=\"msg\"/>"}),
            "{\"type\":\"event\",\"envelope\":\"<EVENT type=\\\"msg\\\"/>\"}\n");
  EXPECT_EQ(to_binary_line(ToBinaryInput{}), "{\"type\":\"input\"}\n");
}

TEST(TranslationWire, TheReaderDecodesTrimmedLinesAndStopsAtBadUtf8) {
  log::set_sink([](std::string_view) {});
  const std::string too_long(MAX_COMMAND_LINE + 10, 'x');
  const std::string lines = " {\"text\":\"a\"}\r\n\n  \nnot json\n" + too_long + "\n{\"key\":\"b\"}\n" +
                            "{\"text\":\"\xff\"}\n{\"text\":\"never\"}\n";
  platform::MemoryReader output(lines);
  KeyCmdQueue commands;
  commands.open();
  read_translation_commands(output, commands);
  log::set_sink(nullptr);
  EXPECT_EQ(commands.recv_for(0ms), std::optional<term::KeyCmd>(term::TypeText{"a"}));
  EXPECT_EQ(commands.recv_for(0ms), std::optional<term::KeyCmd>(term::KeyPress{"b"}));
  EXPECT_EQ(commands.recv_for(0ms), std::nullopt) << "the line that is not UTF-8 ends the reading";
  EXPECT_TRUE(commands.disconnected());
}

TEST(KeyCmdQueue, BetweenInjectionsCommandsGoAtOnceAndDuringOneAtMostTheDepthWait) {
  constexpr int FLOOD = 100'000;
  KeyCmdQueue commands;
  std::atomic<int> pushed{0};
  const auto flood = [&] {
    for (int i = 0; i < FLOOD; ++i) {
      if (!commands.push(term::TypeText{"x"})) return;
      pushed.fetch_add(1);
    }
  };
  // Closed: nothing is kept, and the reader never waits.
  flood();
  EXPECT_EQ(pushed.load(), FLOOD);
  EXPECT_EQ(commands.size(), 0u);

  // Open: the reader fills the queue to its depth and then waits for room.
  pushed = 0;
  commands.open();
  std::thread reader(flood);
  ASSERT_TRUE(eventually([&] { return pushed.load() == static_cast<int>(KEY_COMMAND_QUEUE_DEPTH); }));
  std::this_thread::sleep_for(50ms);  // a reader that did not wait would run on meanwhile
  EXPECT_EQ(commands.size(), KEY_COMMAND_QUEUE_DEPTH);
  EXPECT_EQ(pushed.load(), static_cast<int>(KEY_COMMAND_QUEUE_DEPTH));
  // Taking one makes room for one.
  EXPECT_TRUE(commands.recv_for(0ms));
  ASSERT_TRUE(eventually([&] { return pushed.load() == static_cast<int>(KEY_COMMAND_QUEUE_DEPTH) + 1; }));
  EXPECT_EQ(commands.size(), KEY_COMMAND_QUEUE_DEPTH);
  // The injection ends: what waits goes, and the reader runs through the rest.
  commands.close();
  reader.join();
  EXPECT_EQ(pushed.load(), FLOOD);
  EXPECT_EQ(commands.size(), 0u);

  // The next injection starts empty; the worker's end stops the reader.
  commands.open();
  EXPECT_TRUE(commands.push(term::Commit{true}));
  EXPECT_EQ(commands.recv_for(0ms), std::optional<term::KeyCmd>(term::Commit{true}));
  commands.worker_gone();
  EXPECT_FALSE(commands.push(term::TypeText{"x"}));
  EXPECT_FALSE(commands.disconnected());
  commands.reader_ended();
  EXPECT_TRUE(commands.disconnected());
  EXPECT_EQ(commands.recv_for(10ms), std::nullopt);
}

// A program that keeps its input open and never reads it.
class NonReadingProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto path = home_.path() / "deaf";
    std::ofstream(path) << "#!/bin/sh\nexec sleep 1000\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    auto spawned = TranslationChild::spawn(path.string(), commands_);
    ASSERT_TRUE(spawned) << spawned.error().message;
    child_ = *spawned;
  }
  void TearDown() override {
    if (child_) child_->shutdown();
  }
  static std::chrono::steady_clock::time_point in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
  }

  kiv::testing::TempHome home_;
  std::shared_ptr<KeyCmdQueue> commands_ = std::make_shared<KeyCmdQueue>();
  std::shared_ptr<TranslationChild> child_;
};

TEST_F(NonReadingProgram, PingsAreDroppedOnceThePipeIsFullAndLinesMeetTheirDeadline) {
  EXPECT_FALSE(child_->ping()) << "no ping before the init line";
  ASSERT_TRUE(child_->send(ToBinaryInit{"agent-a", "node-1"}, in(2000ms)));
  // Far more pings than a pipe holds: each returns at once; the full pipe
  // drops the rest.
  int written = 0;
  for (int i = 0; i < 10'000; ++i) written += child_->ping();
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 10'000);
  EXPECT_FALSE(child_->ping());

  const std::string envelope(200'000, 'e');
  auto late = child_->send(ToBinaryEvent{envelope}, in(200ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, platform::IoErrorKind::timed_out);
  // Asked to give up, a line stops waiting before its deadline.
  auto given_up = child_->send(ToBinaryEvent{envelope}, in(60'000ms), [] { return true; });
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().kind, platform::IoErrorKind::timed_out);
}

TEST_F(NonReadingProgram, AShutdownNeverWaitsForALineBeingWritten) {
  ASSERT_TRUE(child_->send(ToBinaryInit{"agent-a", ""}, in(2000ms)));
  std::atomic<bool> writing{false};
  std::expected<void, platform::IoError> result;
  // Holds the input for as long as the program does not read, looking at
  // its give-up question every 50 ms.
  std::thread writer([&] {
    result = child_->send(ToBinaryEvent{std::string(1 << 20, 'e')}, in(60'000ms), [&] {
      writing = true;
      return false;
    });
  });
  ASSERT_TRUE(eventually([&] { return writing.load(); }));
  EXPECT_FALSE(child_->ping()) << "the input is taken: the ping is dropped, not queued";
  const auto pid = child_->pid();
  child_->shutdown();  // the grace, then the kill; never the writer's deadline
  EXPECT_FALSE(kiv::testing::proc_entry(pid));
  writer.join();  // the program is gone: the line fails at once
  EXPECT_FALSE(result);
}

TEST(InjectCommitDeadline, ParsesMillisecondsAndDefaultsTo5000) {
  using std::chrono::milliseconds;
  EXPECT_EQ(parse_inject_commit_deadline("0"), milliseconds(0));
  EXPECT_EQ(parse_inject_commit_deadline("+250"), milliseconds(250));
  for (auto bad : {"", " 5", "-5", "5ms", "abc"}) EXPECT_EQ(parse_inject_commit_deadline(bad), milliseconds(5000)) << bad;
  EXPECT_EQ(parse_inject_commit_deadline(std::nullopt), milliseconds(5000));
  EXPECT_GT(parse_inject_commit_deadline("18446744073709551615"), milliseconds(std::int64_t{1} << 40));
}

}  // namespace
}  // namespace kiv::broker
