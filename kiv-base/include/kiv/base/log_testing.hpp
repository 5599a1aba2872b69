// Test support for the log: a sink that receives the written lines instead
// of standard error, and the queue's bounds.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::log {

// How many lines, and how many bytes of text, the background queue holds.
inline constexpr std::size_t QUEUE_LINES = 4096;
inline constexpr std::size_t QUEUE_BYTES = std::size_t{1} << 20;
// Longer lines are cut to this many bytes, with a note of how much was cut.
inline constexpr std::size_t MAX_LINE_BYTES = 16 * 1024;

// Every written line (without its line feed) goes to `sink` from now on, on
// the thread that writes it; an empty function restores standard error.
void set_sink(std::function<void(std::string_view)> sink);

// Writes out the queue, ends the background writer and goes back to writing
// each line at once, so tests that follow in the same process see their
// lines synchronously. `start_background` may be called again afterwards.
void stop_background();

// Every line the log writes while the object lives, in place of standard
// error (one capture at a time).
class LogCapture {
 public:
  LogCapture() {
    set_sink([this](std::string_view line) {
      std::lock_guard guard(lock_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace kiv::log
