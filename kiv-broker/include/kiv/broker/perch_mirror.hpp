// How a session's control state reaches its endpoint's perch record:
// `driven_by` (the controller's label) and `viewer_count`.
//
// A session's output log decides the values under its own lock, where nothing
// may wait: it hands them to a `PerchMirror`, which must return at once. The
// broker's mirror is the `PerchPublisher`: it keeps only the latest value of
// each field of each endpoint and one thread of its own writes them through
// the perch record's locked setters (kiv/store/info.hpp), so a slow disk or a
// record lock held by another process delays only the publisher, never the
// drain. Values that are replaced before the thread gets to them are never
// written; the last value of a field always is. Errors of the setters (no
// record, a lock or write failure) are ignored: the next change catches up.
// An endpoint id that could name a folder outside its perch is not written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kiv::broker {

class PerchMirror {
 public:
  virtual ~PerchMirror() = default;
  // Called under a log's lock: must not block.
  virtual void driven_by(const std::string& endpoint, std::optional<std::string> label) = 0;
  virtual void viewer_count(const std::string& endpoint, std::uint32_t count) = 0;
};

class PerchPublisher final : public PerchMirror {
 public:
  PerchPublisher() = default;
  // Writes what is pending, then ends the thread.
  ~PerchPublisher() override;
  PerchPublisher(const PerchPublisher&) = delete;
  PerchPublisher& operator=(const PerchPublisher&) = delete;

  void driven_by(const std::string& endpoint, std::optional<std::string> label) override;
  void viewer_count(const std::string& endpoint, std::uint32_t count) override;

  // Waits until every value handed over before the call has been written (or
  // replaced by a later one), at most `limit`; false when the limit passed.
  bool flush(std::chrono::milliseconds limit);

 private:
  struct Pending {
    std::optional<std::optional<std::string>> driven_by;
    std::optional<std::uint32_t> viewer_count;
  };

  void run();
  // With the lock held: counts a value handed over and wakes the thread,
  // starting it at the first value.
  void handed_locked();

  std::mutex lock_;  // guards everything below
  std::condition_variable wake_;     // the thread waits here for values
  std::condition_variable written_;  // `flush` waits here
  std::map<std::string, Pending> pending_;
  std::uint64_t handed_ = 0;   // values handed over
  std::uint64_t settled_ = 0;  // of those, written or replaced
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kiv::broker
