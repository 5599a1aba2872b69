// A broker client as the network host writes to it: stream chunks, stream
// ends and presence events go into the client's own outbound queue, and a
// writer thread of that client takes them to its connection through the
// broker's `ipc::ConnWriter` (one frame per lock hold, within the connection's
// send time-out). The host's runtime threads therefore never wait for a
// client: a client that reads slowly only fills its own queue, and one that
// stops reading is disconnected by its writer's time-out.
//
// The queue has a soft bound in bytes (8 MiB by default). `push` never
// refuses a frame while the writer runs (a presence event may go past the
// bound); the bound is what a stream log asks about before it pushes a chunk
// and what its read pump asks about before it reads the next one
// (`ready_or_wake`), so a replay goes out as the queue drains, and a slow
// client slows the peers of the streams it reads, through the transport's
// flow control, instead of losing chunks.
//
// `ClientOutbox` is the implementation the host uses; `ClientSink` is what
// the logs see of it. Two sinks are the same subscriber exactly when their
// writers are the same object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kiv/ipc/conn.hpp"

namespace kiv::mesh {

using ipc::ConnHandle;
using ipc::ConnWriter;

// One whole frame (length prefix and body), never changed once made.
using Frame = std::shared_ptr<const std::string>;

// Bytes of frames a client's queue holds before its stream logs and their
// read pumps wait.
inline constexpr std::size_t OUTBOX_SOFT_BYTES = 8u << 20;

class ClientSink {
 public:
  virtual ~ClientSink() = default;
  // Queues `frame`; never blocks. False when the client's writer has ended
  // (the frame is dropped).
  virtual bool push(Frame frame) = 0;
  // True when the queue is below its soft bound, or the writer has ended.
  // Otherwise `wake` is kept under `key` (replacing what that key held) and
  // called once the queue has room again or the writer ends. `wake` is
  // called from the writer's thread, without any lock of the sink held.
  virtual bool ready_or_wake(std::uint64_t key, std::function<void()> wake) = 0;
  virtual const ipc::ConnWriter* writer() const = 0;

  // A stream's chunk and its end. A client's sink takes them as the
  // "net-stream-data" and "net-stream-eof" frames (the defaults); a reader
  // in this process (the stream router) takes the bytes as they are.
  virtual bool push_chunk(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes);
  virtual bool push_end(std::uint64_t stream_id, std::uint64_t next_seq, const std::optional<std::string>& error);
  // Another subscriber took the stream this sink read (the last to
  // subscribe wins). Called under the log's lock: it must not block.
  virtual void superseded() {}
};

inline bool same_subscriber(const ClientSink& sink, const ipc::ConnWriter& conn) { return sink.writer() == &conn; }

class ClientOutbox final : public ClientSink {
 public:
  // Starts the writer thread; throws std::system_error when no thread can be
  // had (the caller turns that into an error).
  ClientOutbox(ipc::ConnHandle conn, std::size_t soft_bytes = OUTBOX_SOFT_BYTES);
  // Closes, then joins the writer.
  ~ClientOutbox() override;
  ClientOutbox(const ClientOutbox&) = delete;
  ClientOutbox& operator=(const ClientOutbox&) = delete;

  bool push(Frame frame) override;
  bool ready_or_wake(std::uint64_t key, std::function<void()> wake) override;
  const ipc::ConnWriter* writer() const override { return conn_.get(); }

  // Drops what is queued, ends the writer (after the frame it is writing, if
  // any) and wakes every waiter. Later pushes are refused. Idempotent.
  void close();
  // Frames waiting for the writer, and their bytes (for tests and diagnostics).
  std::size_t queued() const;
  std::size_t queued_bytes() const;

 private:
  void run();
  // Marks the outbox closed and hands back the waiters to wake; the lock is held.
  std::map<std::uint64_t, std::function<void()>> close_locked();

  const ipc::ConnHandle conn_;
  const std::size_t soft_bytes_;
  mutable std::mutex lock_;  // guards everything below but the thread
  std::condition_variable ready_;
  std::deque<Frame> frames_;
  std::size_t bytes_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiters_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace kiv::mesh
