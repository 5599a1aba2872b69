// The sending side of one client connection of the broker.
//
// Every reply and event for a client leaves through its `ConnWriter`: the
// connection loop's replies, and later the session sinks, exit waiters and
// network subscriptions that hold handles to it. Each `send` writes one whole
// frame under the writer's lock, so frames from different threads never
// interleave; the lock is held for that one frame only. Two handles name the
// same connection exactly when they point to the same object.
//
// A frame must be written within the send time-out. A client that takes
// nothing for that long, or whose connection fails in the middle of a frame,
// is disconnected: the connection is shut both ways (its loop reads the end
// and cleans up) and every later send is refused at once, so one stuck client
// never holds up the threads that write to it for longer than one time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/ipc/codec.hpp"
#include "kiv/platform/local_socket.hpp"

namespace kiv::ipc {

inline constexpr std::chrono::milliseconds DEFAULT_SEND_TIMEOUT{10'000};
inline constexpr std::string_view BROKER_TAG = "BROKER";

class ConnWriter {
 public:
  ConnWriter(platform::LocalWriteHalf half, std::chrono::milliseconds send_timeout);

  // Writes `envelope` as one frame. False when it was not written: the
  // connection was closed, the envelope does not encode (nothing written,
  // the connection stays up), or the write failed or timed out (the
  // connection is closed; a time-out is logged).
  bool send(const ipc::Envelope& envelope);

  // Writes one frame already serialised (length prefix and body), under the
  // same lock, deadline and failure rules as `send`. A frame above the frame
  // limit is refused unwritten.
  bool send_frame(std::string_view frame);

  enum class Gated { written, failed, superseded };
  // `send_frame`, only while `epoch` still reads `mine`: the epoch is read
  // under the writer's lock, so once it has moved on no frame of the old
  // epoch reaches the connection after anything sent under the new one.
  Gated send_frame_at_epoch(std::string_view frame, const std::atomic<std::uint64_t>& epoch, std::uint64_t mine);

  // Shuts the connection both ways. Safe from any thread, also while a send
  // is blocked (it ends at once). Idempotent.
  void close();
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

 private:
  bool write_locked(std::string_view frame);

  std::mutex lock_;  // orders whole frames; held for exactly one frame
  platform::LocalWriteHalf half_;
  const std::chrono::milliseconds send_timeout_;
  std::atomic<bool> closed_{false};
};

using ConnHandle = std::shared_ptr<ConnWriter>;

// Sends one frame; the result is not reported (a client that went away just
// loses the frame).
void send_to_conn(ConnWriter& conn, const ipc::Envelope& envelope);

// Sends the "error" event with `message`, naming the request kind that
// failed when one is given.
void send_error(ConnWriter& conn, std::string message, std::optional<std::string> request_kind = std::nullopt);

}  // namespace kiv::ipc
