#include "kiv/base/log.hpp"

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/log_testing.hpp"

namespace kiv::log {
namespace {

using namespace std::chrono_literals;

// Collects what the writer writes; optionally holds the writer on its first
// line until released.
class Collector {
 public:
  explicit Collector(bool hold_first = false) : held_(hold_first) {
    set_sink([this](std::string_view line) { take(line); });
  }
  ~Collector() {
    release();
    set_sink(nullptr);
  }

  void release() {
    std::lock_guard guard(lock_);
    held_ = false;
    changed_.notify_all();
  }
  bool wait_until_holding() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 60s, [&] { return holding_; });
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  void take(std::string_view line) {
    std::unique_lock guard(lock_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !held_; });
    lines_.emplace_back(line);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool held_;
  bool holding_ = false;
  std::vector<std::string> lines_;
};

TEST(Log, BeforeTheBackgroundWriterARawLineIsWrittenAtOnceAndKeptOnOneLine) {
  ::testing::internal::CaptureStderr();
  raw("WEDGE_TRACE conn_open drain_appends=0\r\nsecond");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WEDGE_TRACE conn_open drain_appends=0  second\n");
}

TEST(Log, EveryControlCharacterIsWrittenEscaped) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {std::string_view("clear\x1b[2J\0end", 13), "clear\\x1b[2J\\x00end"},
      {"tab\tbell\adel\x7f", "tab\\x09bell\\x07del\\x7f"},
      {"csi \u009b2J next \u0085", "csi \\u009b2J next \\u0085"},
      {"lines\r\nstay one", "lines  stay one"},
      {"caf\u00e9 \u00a0 kept", "caf\u00e9 \u00a0 kept"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    line("TAG", c.text);
    raw(c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "TAG: " + std::string(c.written) + "\n" + std::string(c.written) + "\n");
  }
}

// Tests that move the log to its background writer move it back when done.
class BackgroundLog : public ::testing::Test {
 protected:
  ~BackgroundLog() override { stop_background(); }
};

TEST_F(BackgroundLog, LinesKeepTheirOrderAndFlushWaitsForThem) {
  Collector collector;
  const std::uint64_t dropped_before = dropped_count();
  start_background();
  start_background();  // idempotent
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) linef("T" + std::to_string(t), "{}", i);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(flush(60s));
  const auto lines = collector.lines();
  ASSERT_EQ(lines.size(), 400u);
  // Each thread's lines come out in the order it logged them.
  std::vector<int> next(4, 0);
  for (const auto& line : lines) {
    const int t = line[1] - '0';
    EXPECT_EQ(line, "T" + std::to_string(t) + ": " + std::to_string(next[t]++));
  }
  EXPECT_EQ(dropped_count(), dropped_before);

  // Stopped, the log writes each line at once again.
  stop_background();
  line("AFTER", "stop");
  EXPECT_EQ(collector.lines().back(), "AFTER: stop");
}

// A writer stuck on its output never holds up a caller: lines beyond the
// queue are dropped, counted, and the count is written once there is room.
TEST_F(BackgroundLog, AStuckWriterDropsAndCountsInsteadOfBlocking) {
  Collector collector(/*hold_first=*/true);
  start_background();
  line("FIRST", "held by the writer");
  ASSERT_TRUE(collector.wait_until_holding());
  const std::size_t extra = 500;
  const std::uint64_t dropped_before = dropped_count();
  for (std::size_t i = 0; i < QUEUE_LINES + extra; ++i) raw(std::to_string(i));
  EXPECT_EQ(dropped_count(), dropped_before + extra);
  collector.release();
  ASSERT_TRUE(flush(60s));
  // The count is written after the lines that were queued.
  const auto lines = collector.lines();
  ASSERT_EQ(lines.size(), QUEUE_LINES + 2);
  EXPECT_EQ(lines.front(), "FIRST: held by the writer");
  EXPECT_EQ(lines[1], "0");
  EXPECT_EQ(lines[QUEUE_LINES], std::to_string(QUEUE_LINES - 1));
  EXPECT_EQ(lines.back(), "LOG: 500 lines dropped (log queue full)");
}

TEST(Log, ALongLineIsCutWithANote) {
  Collector collector;
  const std::string text(MAX_LINE_BYTES + 100, 'x');
  line("BIG", text);
  const auto lines = collector.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::size_t kept = MAX_LINE_BYTES - 5;  // room for "BIG: "
  EXPECT_EQ(lines[0], "BIG: " + std::string(kept, 'x') + " ...[" + std::to_string(text.size() - kept) + " bytes cut]");
}

}  // namespace
}  // namespace kiv::log
