/*
 * Runs the output pump against made-up terminals and checks what comes out on both sides: the
 * chunks handed to the sink and the cursor answers written back. Data goes from a byte source
 * through the pump to a sink on the pump's thread, while answers go through a SurfaceWriter shared
 * with whoever else writes input. The fakes share state between the pump's thread and the test's,
 * so results are read under a lock, after a join, or through a Collected sink. The last test
 * repeats the exchange with a real program under a pty.
 */
#include "kiv/term/reader.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kiv/platform/memory_stream.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"
#include "pty_fixture.hpp"

namespace kiv::term {
namespace {

using kiv::term::testing::Collected;
using kiv::testing::NothingLeftBehind;
using platform::IoError;
using platform::IoErrorKind;

// ESC [ 6 n asks a terminal for its cursor position, and the reply has the form ESC [ row ; column
// R. The answer expected here is row 1, column 1, and its six bytes are the unit for the sizes
// checked further down.
const std::string kQuery = "\x1b[6n";
const std::string kAnswer = "\x1b[1;1R";

// A byte source that gives out the scripted reads one by one (a chunk, or a
// failure of some kind), then the end of output.
class ScriptedReader final : public platform::ByteReader {
 public:
  using Step = std::variant<std::string, IoErrorKind>;
  // The steps are copied into a deque because each read takes one from the front.
  explicit ScriptedReader(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer) override {
    // A spent script reads as zero bytes, which means end of output. A scripted empty string gives
    // the same result while later steps still remain.
    if (steps_.empty()) return 0;
    auto step = std::move(steps_.front());
    steps_.pop_front();
    // The failing step has already been removed, so a pump that retries gets the following step
    // and not the same failure again.
    if (auto* kind = std::get_if<IoErrorKind>(&step)) return std::unexpected(IoError::make(*kind, "scripted"));
    auto& chunk = std::get<std::string>(step);
    // A chunk is never split over two reads, so a scripted chunk has to fit the buffer the pump
    // offers.
    EXPECT_LE(chunk.size(), buffer.size());
    std::copy(chunk.begin(), chunk.end(), buffer.begin());
    return chunk.size();
  }

 private:
  std::deque<Step> steps_;
};

// What the pump writes back; read on the pump's thread (from the sink) or
// after the pump has ended.
class RecordingWriter final : public platform::ByteWriter {
 public:
  [[nodiscard]] std::expected<std::size_t, IoError> write(std::span<const char> bytes) override {
    written.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  // Takes everything at once, so with this writer no answer is left waiting and the text recorded
  // at each chunk is exact.
  [[nodiscard]] std::expected<std::size_t, IoError> write_now(std::span<const char> bytes) override {
    return write(bytes);
  }
  [[nodiscard]] std::expected<void, IoError> flush() override {
    ++flushes;
    return {};
  }
  std::string written;
  int flushes = 0;
};

// A terminal input whose program does not read: it has no room for a write
// that must not wait, and holds a write that may wait until it is opened.
class StuckTerminal final : public platform::ByteWriter {
 public:
  // Held by shared_ptr because the writer itself disappears into a SurfaceWriter, while the test
  // still has to open the terminal and look at its writes.
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> writes;
    bool open = false;
    bool inside = false;
  };
  explicit StuckTerminal(std::shared_ptr<State> state) : state_(std::move(state)) {}

  [[nodiscard]] std::expected<std::size_t, IoError> write(std::span<const char> bytes) override {
    std::unique_lock guard(state_->lock);
    // Set before the wait and under the lock, so a test that sees it knows the writer is being
    // held inside this call. The wait then gives up the lock, which lets the test set `open`; once
    // open, later writes pass straight through.
    state_->inside = true;
    state_->changed.notify_all();
    state_->changed.wait(guard, [&] { return state_->open; });
    state_->writes.emplace_back(bytes.data(), bytes.size());
    return bytes.size();
  }
  // Zero bytes taken without an error means "no room now". It stays so even when `open` is set, so
  // an answer offered this way has to be queued.
  [[nodiscard]] std::expected<std::size_t, IoError> write_now(std::span<const char>) override { return 0; }

 private:
  std::shared_ptr<State> state_;
};

struct Pumped {
  std::vector<std::string> chunks;
  std::vector<std::string> answered_before;  // what was written back when each chunk was handed on
  std::string written;
  std::uint64_t queries = 0;
  std::uint64_t bytes = 0;
};

// Runs a source to its end and returns all that was seen. `record` points into the writer that
// `shared` owns, and `shared` lives until this function returns, so the pointer stays valid for
// the sink and for the reads after the join.
Pumped pump_through(std::unique_ptr<platform::ByteReader> source) {
  auto writer = std::make_unique<RecordingWriter>();
  auto* record = writer.get();
  auto shared = std::make_shared<SurfaceWriter>(std::move(writer));
  Pumped out;
  // The sink runs on the pump's thread and fills `out` by reference. Nothing here touches `out`
  // again until the join below, which is what makes the unlocked access correct.
  auto pump = start_output_pump(std::move(source), shared, [&](std::span<const char> chunk) {
    out.chunks.emplace_back(chunk.data(), chunk.size());
    out.answered_before.push_back(record->written);
  });
  EXPECT_TRUE(pump.has_value());
  if (!pump) return out;
  pump->join();
  out.written = record->written;
  out.queries = pump->queries_answered();
  out.bytes = pump->bytes_read();
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(OutputPump, AnswersCursorQueriesBeforeHandingTheChunkOn) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<int> answers_before;  // answers written when each chunk was handed on
  };
  // The counts are cumulative. In "split over two reads" the first chunk ends inside the query, so
  // nothing is written yet (0), and the second completes it (1). The near misses end one literal
  // and start another before `6n` because `\x1b6` would be read as a single longer hex escape.
  const Case cases[] = {
      {"two queries in one chunk", {"a" + kQuery + "b" + kQuery}, {2}},
      {"split over two reads", {"x\x1b[", "6ny"}, {0, 1}},
      {"split over three reads", {"\x1b", "[6", "n"}, {0, 0, 1}},
      {"a second escape restarts the match", {"\x1b\x1b[6n"}, {1}},
      {"near misses", {"\x1b[6m\x1b[5n[6n\x1b" "6n\x1b[n"}, {0}},
      {"no queries", {"plain output\r\n"}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptedReader::Step> steps(c.chunks.begin(), c.chunks.end());
    auto got = pump_through(std::make_unique<ScriptedReader>(steps));
    EXPECT_EQ(got.chunks, c.chunks);  // unchanged, query bytes included
    ASSERT_EQ(got.answered_before.size(), c.answers_before.size());
    for (std::size_t i = 0; i < c.answers_before.size(); ++i) {
      EXPECT_EQ(got.answered_before[i], repeat(kAnswer, c.answers_before[i])) << "chunk " << i;
    }
    // No chunk follows the last one, so its cumulative count is also the total for the whole run.
    const int total = c.answers_before.back();
    EXPECT_EQ(got.written, repeat(kAnswer, total));
    EXPECT_EQ(got.queries, static_cast<std::uint64_t>(total));
    std::uint64_t bytes = 0;
    for (const auto& chunk : c.chunks) bytes += chunk.size();
    EXPECT_EQ(got.bytes, bytes);
  }
}

TEST(OutputPump, HandsOnEveryByteInReadOrderInChunksOfAtMost8192) {
  std::string output(20000, '\0');
  // A period of 253 does not divide 8192, so the second chunk starts at value 96 rather than 0 and
  // a swapped or repeated chunk would show. Each byte is one more than the last until it wraps, so
  // no query can occur and nothing is written back.
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<char>(i % 253);
  auto got = pump_through(std::make_unique<platform::MemoryReader>(output));
  // 20000 bytes make 8192 + 8192 + 3616.
  ASSERT_EQ(got.chunks.size(), 3u);
  EXPECT_EQ(got.chunks[0].size(), 8192u);
  EXPECT_EQ(got.chunks[1].size(), 8192u);
  std::string joined;
  for (const auto& chunk : got.chunks) joined += chunk;
  EXPECT_EQ(joined, output);
  EXPECT_EQ(got.bytes, output.size());
  EXPECT_EQ(got.written, "");
}

TEST(OutputPump, RetriesAnInterruptedReadAndEndsAtAnyOtherFailure) {
  struct Case {
    std::string name;
    std::vector<ScriptedReader::Step> steps;
    std::vector<std::string> chunks;
  };
  // Each script has a "b" after the event under test. It arrives only if the pump reads on, which
  // it does after an interruption but not after another failure or a read of zero bytes.
  const Case cases[] = {
      {"interrupted", {std::string("a"), IoErrorKind::interrupted, std::string("b")}, {"a", "b"}},
      {"other failure", {std::string("a"), IoErrorKind::other, std::string("b")}, {"a"}},
      {"end of output", {std::string("a"), std::string(), std::string("b")}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pump_through(std::make_unique<ScriptedReader>(c.steps));
    EXPECT_EQ(got.chunks, c.chunks);
  }
}

// A source whose first read waits until it is let go.
class GatedReader final : public platform::ByteReader {
 public:
  // Once opened it returns one byte on every call and never reports the end, so only a stop can
  // finish a pump that reads from it.
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer) override {
    std::unique_lock lock(mutex_);
    ++reads_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    buffer[0] = 'a';
    return 1;
  }
  // Returns once a read has begun, also when that happened before the call, since it tests the
  // count and not just the signal.
  void wait_for_read() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reads_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int reads_ = 0;
};

TEST(OutputPump, StopEndsItBeforeTheNextReadNotDuringOne) {
  auto source = std::make_unique<GatedReader>();
  auto* gate = source.get();
  Collected output;
  auto pump = start_output_pump(std::move(source),
                                std::make_shared<SurfaceWriter>(std::make_unique<RecordingWriter>()),
                                output.sink());
  ASSERT_TRUE(pump.has_value());
  gate->wait_for_read();
  // The stop has to come before the gate opens. In the other order the pump could start more reads
  // and hand on more than one "a".
  pump->stop();
  gate->open();  // the read in progress still completes and is handed on
  pump->join();
  EXPECT_EQ(output.chunks(), std::vector<std::string>{"a"});
  EXPECT_TRUE(output.released());
  EXPECT_EQ(pump->bytes_read(), 1u);
}

TEST(OutputPump, NeverWaitsOnAWriteThatHoldsTheTerminalItsAnswersFollowThatWrite) {
  auto stuck = std::make_shared<StuckTerminal::State>();
  auto terminal = std::make_shared<SurfaceWriter>(std::make_unique<StuckTerminal>(stuck));
  // A paste the program does not read holds the terminal.
  std::thread paste([&] { EXPECT_TRUE(terminal->write_all("paste")); });
  {
    std::unique_lock guard(stuck->lock);
    // Without this wait the pump could post its answers before the paste has taken the terminal,
    // and the test would not exercise the blocked case.
    ASSERT_TRUE(stuck->changed.wait_for(guard, std::chrono::seconds(60), [&] { return stuck->inside; }));
  }
  // The output goes on meanwhile, queries and all.
  const std::string printed = "a" + kQuery + "b" + kQuery + kQuery;
  Collected output;
  auto pump = start_output_pump(std::make_unique<platform::MemoryReader>(printed), terminal, output.sink());
  ASSERT_TRUE(pump.has_value());
  // The terminal is still shut at this point, so the sink can be released only if the pump
  // finished without waiting for the paste.
  EXPECT_TRUE(output.wait_released()) << "the pump waited on the input side";
  EXPECT_EQ(output.text(), printed);
  EXPECT_EQ(pump->queries_answered(), 3u);
  // Three queries give 3 * 6 = 18 queued bytes. They count as answered although none has reached
  // the terminal.
  EXPECT_EQ(terminal->answers_waiting(), 3 * kAnswer.size());
  // The paste's write lets go only after writing them.
  {
    std::lock_guard guard(stuck->lock);
    stuck->open = true;
    stuck->changed.notify_all();
  }
  paste.join();
  pump->join();
  // Both threads have been joined, so the list is read without the lock. The three answers arrive
  // as one write, after the paste and not inside it.
  EXPECT_EQ(stuck->writes, (std::vector<std::string>{"paste", repeat(kAnswer, 3)}));
  EXPECT_EQ(terminal->answers_waiting(), 0u);
}

TEST(SurfaceWriter, AnswersAFullTerminalCannotTakeWaitWakeTheWriterAndAreBounded) {
  auto stuck = std::make_shared<StuckTerminal::State>();
  stuck->open = true;  // writes that may wait go through
  SurfaceWriter terminal(std::make_unique<StuckTerminal>(stuck));
  int wakes = 0;
  terminal.on_answers_waiting([&] { ++wakes; });
  EXPECT_TRUE(terminal.post_answers(kAnswer));
  EXPECT_EQ(wakes, 1) << "the terminal had no room: the writer is told";
  EXPECT_EQ(terminal.answers_waiting(), kAnswer.size());
  // The writer's next write, even of nothing, puts them first.
  EXPECT_TRUE(terminal.write_all("next"));
  EXPECT_EQ(stuck->writes, (std::vector<std::string>{kAnswer, "next"}));
  EXPECT_TRUE(terminal.write_all({}));
  EXPECT_EQ(stuck->writes.size(), 2u) << "nothing waits: nothing is written";

  // A program that piles up queries without reading gets no more than the bound.
  std::size_t taken = 0;
  while (terminal.post_answers(kAnswer)) ++taken;
  // The queue was emptied above, so the count starts from nothing. An answer that would pass the
  // bound is refused whole: a bound of 20 bytes would take three answers of six, not three and a
  // part.
  EXPECT_EQ(taken, MAX_WAITING_ANSWERS / kAnswer.size());
  EXPECT_LE(terminal.answers_waiting(), MAX_WAITING_ANSWERS);
}

TEST(OutputPump, AProgramThatAsksForTheCursorGetsTheAnswer) {
  // Declared first and so destroyed last, after the pump and the surface have gone.
  NothingLeftBehind check;
  // The doubled backslash hands the helper the escape as text. It then reads six bytes, the length
  // of the answer, so it can finish only when the whole answer has arrived.
  auto surface = spawn_under_pty(kiv::testing::helper_program().string(),
                                 {"raw", "print", "\\x1b[6n", "readhex", "6"}, pty_size(24, 80), {}, {});
  ASSERT_TRUE(surface.has_value()) << surface.error().message();
  Collected output;
  auto pump = start_output_pump(**surface, output.sink());
  ASSERT_TRUE(pump.has_value()) << pump.error().message();
  EXPECT_TRUE(output.wait_for("hex:1b5b313b3152"));  // ESC [ 1 ; 1 R, as the program read it
  auto status = (*surface)->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0u);
  EXPECT_TRUE(output.wait_released());
  EXPECT_EQ(pump->queries_answered(), 1u);
  // Compared after the release, when no further chunk can change either side.
  EXPECT_EQ(pump->bytes_read(), output.text().size());
}

}  // namespace
}  // namespace kiv::term
