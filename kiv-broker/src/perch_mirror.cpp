/*
 * Writes the driver label and viewer count of an endpoint to its perch folder on a background
 * thread, so callers touch just an in-memory map. The setters keep the newest value per endpoint
 * in pending_, and run() takes the whole map and writes it with the lock released. handed_ counts
 * values given in and settled_ those dealt with, and flush() compares the two. The thread starts
 * with the first value and, once running, empties the map before the destructor returns.
 */
#include "kiv/broker/perch_mirror.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "kiv/base/log.hpp"
#include "kiv/ipc/conn.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker {

PerchPublisher::~PerchPublisher() {
  {
    // Set under the lock, or the thread could test the flag, miss the wake-up and sleep on while
    // join() waits.
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void PerchPublisher::driven_by(const std::string& endpoint, std::optional<std::string> label) {
  std::lock_guard guard(lock_);
  auto& slot = pending_[endpoint].driven_by;
  if (slot) ++settled_;  // the value it replaces is never written
  slot = std::move(label);
  handed_locked();
}

void PerchPublisher::viewer_count(const std::string& endpoint, std::uint32_t count) {
  std::lock_guard guard(lock_);
  auto& slot = pending_[endpoint].viewer_count;
  if (slot) ++settled_;
  slot = count;
  handed_locked();
}

void PerchPublisher::handed_locked() {
  ++handed_;
  if (!thread_.joinable() && !stopping_) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      // The values stay pending; the next one tries again.
      log::linef(ipc::BROKER_TAG, "no thread for the perch publisher ({})", e.what());
    }
  }
  wake_.notify_one();
}

bool PerchPublisher::flush(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  // Fixed on entry, so values handed in later do not raise the target.
  const auto target = handed_;
  return written_.wait_for(guard, limit, [&] { return settled_ >= target; });
}

void PerchPublisher::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and everything is written
    std::vector<std::pair<std::string, Pending>> batch;
    for (auto& entry : pending_) batch.emplace_back(entry.first, std::move(entry.second));
    // Moved-from optionals still count as set, so the map must be empty before the lock goes, or
    // the next setter would settle a taken value a second time.
    pending_.clear();
    guard.unlock();

    std::uint64_t done = 0;
    for (auto& [endpoint, values] : batch) {
      auto folder = store::checked_perch_dir(endpoint);
      if (values.driven_by) {
        if (folder) (void)store::set_info_driven_by(*folder, std::move(*values.driven_by));
        // Counted even with no valid folder or a failed write, otherwise flush() would wait for a
        // value that nobody tries again.
        ++done;
      }
      if (values.viewer_count) {
        if (folder) (void)store::set_info_viewer_count(*folder, *values.viewer_count);
        ++done;
      }
    }

    guard.lock();
    settled_ += done;
    written_.notify_all();
  }
}

}  // namespace kiv::broker
