/*
 * Queues frames for one client and writes them to its connection from a thread of its own, so a
 * caller that pushes does not wait for the connection. The queue has a soft limit: push still
 * accepts a frame above it, but a producer that asks first is told to wait and leaves a callback.
 * That callback runs once the queued bytes are below the limit again, or when the outbox closes.
 */
#include "kiv/mesh/sink.hpp"

namespace kiv::mesh {
namespace {

void wake_all(std::map<std::uint64_t, std::function<void()>>& waiters) {
  for (auto& [key, wake] : waiters) wake();
}

}  // namespace

ClientOutbox::ClientOutbox(ipc::ConnHandle conn, std::size_t soft_bytes)
    : conn_(std::move(conn)), soft_bytes_(soft_bytes) {
  thread_ = std::thread([this] { run(); });
}

ClientOutbox::~ClientOutbox() {
  close();
  if (thread_.joinable()) thread_.join();
}

bool ClientOutbox::push(Frame frame) {
  std::unique_lock guard(lock_);
  if (closed_) return false;
  bytes_ += frame ? frame->size() : 0;
  frames_.push_back(std::move(frame));
  guard.unlock();
  ready_.notify_one();
  return true;
}

// True means go on, also after a close, where the push that follows returns false. The check and
// the registration share one lock, so room made in between is not missed. A second call with the
// same key replaces the earlier callback.
bool ClientOutbox::ready_or_wake(std::uint64_t key, std::function<void()> wake) {
  std::lock_guard guard(lock_);
  if (closed_ || bytes_ < soft_bytes_) return true;
  waiters_.insert_or_assign(key, std::move(wake));
  return false;
}

std::map<std::uint64_t, std::function<void()>> ClientOutbox::close_locked() {
  closed_ = true;
  frames_.clear();
  bytes_ = 0;
  return std::exchange(waiters_, {});
}

// The callbacks run after the lock is released, so one that calls back into the outbox does not
// deadlock.
void ClientOutbox::close() {
  std::map<std::uint64_t, std::function<void()>> waiters;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    waiters = close_locked();
  }
  ready_.notify_one();
  wake_all(waiters);
}

std::size_t ClientOutbox::queued() const {
  std::lock_guard guard(lock_);
  return frames_.size();
}

std::size_t ClientOutbox::queued_bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

void ClientOutbox::run() {
  for (;;) {
    Frame frame;
    std::map<std::uint64_t, std::function<void()>> waiters;
    {
      std::unique_lock guard(lock_);
      ready_.wait(guard, [&] { return closed_ || !frames_.empty(); });
      if (closed_) return;
      frame = std::move(frames_.front());
      frames_.pop_front();
      bytes_ -= frame ? frame->size() : 0;
      // Room again: the waiting logs push on and their pumps read on while
      // this frame is written.
      if (bytes_ < soft_bytes_) waiters = std::exchange(waiters_, {});
    }
    wake_all(waiters);
    if (!conn_->send_frame(*frame)) {
      // The client is gone or was disconnected for taking nothing: what is
      // queued for it can never be read.
      {
        std::lock_guard guard(lock_);
        waiters = close_locked();
      }
      wake_all(waiters);
      return;
    }
  }
}

}  // namespace kiv::mesh
