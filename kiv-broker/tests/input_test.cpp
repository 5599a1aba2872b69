// A session's input queue and writer, over a terminal input the test holds:
// back-pressure and its stamps, the order of queued chunks, the queue depth
// setting.
#include "kiv/broker/input.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/log_testing.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/term/pty.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::broker {

using channel::Offer;
namespace {

using kiv::testing::eventually;

// A terminal input that records each write and, while shut, holds the
// writer inside its next write.
class GatedTerminal final : public platform::ByteWriter {
 public:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> writes;
    std::size_t passes = 0;  // writes let through; SIZE_MAX: open
    bool inside = false;     // the writer waits in a write
  };

  explicit GatedTerminal(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::expected<std::size_t, platform::IoError> write(std::span<const char> bytes) override {
    std::unique_lock guard(state_->lock);
    state_->inside = true;
    state_->changed.notify_all();
    state_->changed.wait(guard, [&] { return state_->passes > 0; });
    if (state_->passes != SIZE_MAX) --state_->passes;
    state_->inside = false;
    state_->writes.emplace_back(bytes.data(), bytes.size());
    state_->changed.notify_all();
    return bytes.size();
  }

 private:
  std::shared_ptr<State> state_;
};

struct Stamps {
  std::mutex lock;
  std::vector<std::pair<std::string, bool>> seen;
  InputWriter::Stamp stamp() {
    return [this](const std::string& endpoint, bool flag) {
      std::lock_guard guard(lock);
      seen.emplace_back(endpoint, flag);
    };
  }
  std::vector<std::pair<std::string, bool>> taken() {
    std::lock_guard guard(lock);
    return seen;
  }
};

class InputWriterTest : public ::testing::Test {
 protected:
  // One trace line per written chunk: kept off the test's output.
  InputWriterTest() { log::set_sink([](std::string_view) {}); }
  ~InputWriterTest() override { log::set_sink(nullptr); }

  std::shared_ptr<InputWriter> start(std::uint64_t depth, std::string endpoint = "ep-a",
                                     std::uint64_t max_bytes = INPUT_QUEUE_BYTES) {
    auto writer = InputWriter::start(terminal_, std::move(endpoint), depth, stamps_.stamp(), max_bytes);
    EXPECT_TRUE(writer) << writer.error();
    return writer ? *writer : nullptr;
  }
  // Lets `n` more writes through.
  void pass(std::size_t n) {
    std::lock_guard guard(gate_->lock);
    gate_->passes = gate_->passes == SIZE_MAX ? SIZE_MAX : gate_->passes + n;
    gate_->changed.notify_all();
  }
  void open() {
    std::lock_guard guard(gate_->lock);
    gate_->passes = SIZE_MAX;
    gate_->changed.notify_all();
  }
  // Waits until the writer is held inside a write having written `done` chunks.
  void wait_held_after(std::size_t done) {
    std::unique_lock guard(gate_->lock);
    ASSERT_TRUE(gate_->changed.wait_for(guard, std::chrono::seconds(60),
                                        [&] { return gate_->inside && gate_->writes.size() == done; }));
  }
  std::vector<std::string> writes() {
    std::lock_guard guard(gate_->lock);
    return gate_->writes;
  }

  std::shared_ptr<GatedTerminal::State> gate_ = std::make_shared<GatedTerminal::State>();
  std::shared_ptr<term::SurfaceWriter> terminal_ =
      std::make_shared<term::SurfaceWriter>(std::make_unique<GatedTerminal>(gate_));
  Stamps stamps_;
};

TEST_F(InputWriterTest, AFullQueueDropsAndStampsOncePerTransition) {
  auto writer = start(3);
  // The writer takes a first chunk and is held inside its write: from now on
  // nothing drains the queue.
  ASSERT_TRUE(writer->enqueue("plug"));
  wait_held_after(0);

  for (const char* chunk : {"a", "b", "c"}) EXPECT_TRUE(writer->enqueue(chunk)) << chunk;
  EXPECT_FALSE(writer->backpressured());
  EXPECT_TRUE(stamps_.taken().empty());

  EXPECT_EQ(writer->offer("d"), Offer::full);
  EXPECT_TRUE(writer->backpressured());
  EXPECT_FALSE(writer->enqueue("e"));
  EXPECT_EQ(stamps_.taken(), (std::vector<std::pair<std::string, bool>>{{"ep-a", true}}));

  // One chunk leaves the queue: the next is accepted and clears the mark.
  pass(1);
  wait_held_after(1);
  EXPECT_TRUE(writer->enqueue("f"));
  EXPECT_FALSE(writer->backpressured());
  EXPECT_EQ(stamps_.taken(), (std::vector<std::pair<std::string, bool>>{{"ep-a", true}, {"ep-a", false}}));

  open();
  ASSERT_TRUE(eventually([&] { return writes().size() == 5; }));
  EXPECT_EQ(writes(), (std::vector<std::string>{"plug", "a", "b", "c", "f"}));
}

TEST_F(InputWriterTest, TheQueueHoldsAtMostItsBytesButAnEmptyQueueTakesAnyChunk) {
  auto writer = start(4096, "ep-a", 16);
  ASSERT_TRUE(writer->enqueue(std::string(100, 'p')));  // taken by the writer at once: the queue is empty
  wait_held_after(0);
  // An empty queue takes a chunk past the bound; then the bound holds.
  EXPECT_TRUE(writer->enqueue(std::string(40, 'a')));
  EXPECT_EQ(writer->offer("b"), Offer::full);
  EXPECT_TRUE(writer->backpressured());
  EXPECT_EQ(writer->queued_bytes(), 40u);
  pass(1);
  wait_held_after(1);  // the 40 bytes left the queue for the terminal
  struct Step {
    std::size_t size;
    Offer expected;
  };
  const Step steps[] = {{10, Offer::accepted}, {6, Offer::accepted}, {1, Offer::full}, {0, Offer::accepted}};
  for (const auto& step : steps) EXPECT_EQ(writer->offer(std::string(step.size, 'c')), step.expected) << step.size;
  EXPECT_EQ(writer->queued_bytes(), 16u);
  EXPECT_EQ(stamps_.taken(), (std::vector<std::pair<std::string, bool>>{
                                 {"ep-a", true}, {"ep-a", false}, {"ep-a", true}, {"ep-a", false}}));
  open();
  ASSERT_TRUE(eventually([&] { return writer->queued_bytes() == 0 && writes().size() == 4; }));  // "" writes nothing
}

TEST_F(InputWriterTest, AnswersTheTerminalCouldNotTakeAreWrittenByTheIdleWriter) {
  auto writer = start(16);
  open();
  // The gated terminal has no room for a write that must not wait: the
  // answer waits, and the writer, idle, is woken to write it.
  EXPECT_TRUE(terminal_->post_answers("\x1b[1;1R"));
  ASSERT_TRUE(eventually([&] { return writes().size() == 1; }));
  EXPECT_EQ(writes(), (std::vector<std::string>{"\x1b[1;1R"}));
  EXPECT_EQ(terminal_->answers_waiting(), 0u);
}

TEST_F(InputWriterTest, ChunksReachTheTerminalWholeInQueueOrder) {
  const std::vector<std::string> chunks = {"first", "\x03", "PASTE-BLOCK-AAAA", "z", "\r", "PASTE-BLOCK-BBBB", "last"};
  auto writer = start(256);
  for (const auto& chunk : chunks) ASSERT_TRUE(writer->enqueue(chunk));
  open();
  ASSERT_TRUE(eventually([&] { return writes().size() == chunks.size(); }));
  EXPECT_EQ(writes(), chunks);
}

TEST_F(InputWriterTest, ManyProducersStampEachTransitionOnce) {
  auto writer = start(1);
  ASSERT_TRUE(writer->enqueue("plug"));
  wait_held_after(0);
  ASSERT_TRUE(writer->enqueue("fills the queue"));

  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) EXPECT_FALSE(writer->enqueue("dropped"));
    });
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(stamps_.taken(), (std::vector<std::pair<std::string, bool>>{{"ep-a", true}}));
  open();
}

TEST_F(InputWriterTest, WithoutAnEndpointTheFlagMovesButNothingIsStamped) {
  auto writer = start(1, "");
  ASSERT_TRUE(writer->enqueue("plug"));
  wait_held_after(0);
  ASSERT_TRUE(writer->enqueue("x"));
  EXPECT_FALSE(writer->enqueue("y"));
  EXPECT_TRUE(writer->backpressured());
  pass(1);
  wait_held_after(1);
  EXPECT_TRUE(writer->enqueue("z"));
  EXPECT_FALSE(writer->backpressured());
  EXPECT_TRUE(stamps_.taken().empty());
  open();
}

TEST_F(InputWriterTest, TheWriterEndsOnceTheLastHolderLetsGoAfterWritingTheQueue) {
  // The writers of earlier tests end once their gates open.
  ASSERT_TRUE(eventually([] { return running_input_writers() == 0; }));
  const std::size_t before = 0;
  auto writer = start(16);
  EXPECT_EQ(running_input_writers(), 1u);
  for (const char* chunk : {"one", "two", "three"}) ASSERT_TRUE(writer->enqueue(chunk));
  writer.reset();
  open();
  ASSERT_TRUE(eventually([&] { return running_input_writers() == before; }));
  EXPECT_EQ(writes(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(InputQueueDepth, ParsesAPositiveDecimalAndFallsBackTo4096) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t depth;
  };
  const Case cases[] = {
      {"16", 16},
      {"+16", 16},
      {"1", 1},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 4096},  // above 2^64 - 1
      {"0", 4096},
      {"-5", 4096},
      {"+-5", 4096},
      {"++5", 4096},
      {"abc", 4096},
      {" 16", 4096},
      {"16 ", 4096},
      {"1 6", 4096},
      {"0x10", 4096},
      {"+", 4096},
      {"", 4096},
      {std::nullopt, 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_input_queue_depth(c.value), c.depth) << (c.value ? std::string(*c.value) : "(absent)");
  }
}

TEST(InputQueueDepth, IsReadFromTheEnvironmentEachTime) {
  kiv::testing::ScopedEnv env;
  env.set(std::string(INPUT_QUEUE_DEPTH_ENV), "7");
  EXPECT_EQ(input_queue_depth(), 7u);
  env.set(std::string(INPUT_QUEUE_DEPTH_ENV), "nope");
  EXPECT_EQ(input_queue_depth(), 4096u);
  env.unset(std::string(INPUT_QUEUE_DEPTH_ENV));
  EXPECT_EQ(input_queue_depth(), 4096u);
}

TEST(PerchBackpressure, SetsAndClearsTheFieldOfAValidEndpointOnly) {
  kiv::testing::TempDir home("kiv-home");
  kiv::testing::ScopedEnv env;
  env.set("KIV_HOME", home.path().string());
  auto folder = store::perch_dir("ep-b");
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(store::write_info(folder, store::InfoJson::make("ep-b", "2024-05-01T10:00:00Z", 1, "s1", "live_agent")));

  stamp_perch_backpressure("ep-b", true);
  EXPECT_EQ(store::read_info(folder)->input_backpressure, std::optional<bool>(true));
  stamp_perch_backpressure("ep-b", false);
  EXPECT_EQ(store::read_info(folder)->input_backpressure, std::nullopt);

  // Names that are no endpoint of their own write nothing anywhere.
  for (const char* endpoint : {"", "..", "../ep-b", "ep-b/shells/sh1"}) stamp_perch_backpressure(endpoint, true);
  EXPECT_EQ(store::read_info(folder)->input_backpressure, std::nullopt);
}

}  // namespace
}  // namespace kiv::broker
