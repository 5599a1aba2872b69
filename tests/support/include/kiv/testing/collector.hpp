// Output that another thread produces, collected for a test to wait on:
// chunks as they came, the text they make, and the mark of their end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/testing/proc.hpp"

namespace kiv::testing {

class OutputCollector {
 public:
  void append(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    chunks_.emplace_back(chunk);
    text_.append(chunk);
    changed_.notify_all();
  }
  // The producer is done; `error` says why when it failed.
  void end(std::string error = {}) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    error_ = std::move(error);
    changed_.notify_all();
  }

  // Waits (bounded) until the text holds `needle`.
  bool wait_for(const std::string& needle) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return text_.find(needle) != std::string::npos; });
  }
  // Waits (bounded) for the end.
  bool wait_end() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return ended_; });
  }

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::vector<std::string> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::string error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> chunks_;
  std::string text_;
  std::string error_;
  bool ended_ = false;
};

}  // namespace kiv::testing
