// The local message inbox: short text messages between endpoints of this
// machine, handed over live when the addressee listens, else spooled.
//
// An endpoint that takes messages live opens a `MsgListener`: a TCP socket
// on 127.0.0.1 whose "ip:port" it records, with its process id, in the agent
// address registry `<home>/zezava/.registry`. A sender (`deliver_local`)
// looks the target up, connects, writes one message frame (kiv/msg/wire.hpp)
// and settles with the listener who has it; when the listener does not take
// it the message goes into the target's `spool.db` instead.
//
// The hand-over after the frame, one byte each way:
//   listener -> sender  `kFrameHeld`       the whole frame is read;
//   sender -> listener  `kFrameConfirmed`  the sender counts it delivered;
//   listener -> sender  `kFrameTaken`      the listener hands it out.
// The listener hands a message out only after reading the confirmation, and
// the sender confirms only while it still waits (it spools only when it has
// not confirmed, or when the listener then resets instead of answering).
// Either side that gives up resets the connection, and the listener never
// ends a connection cleanly without handing the message out. So a message is
// handed out live or spooled, exactly once: each side's decision follows
// from one byte the other has or has not read, and a reset carries "not
// taken" to the side still waiting. A sender that reads a clean end instead
// of `kFrameHeld` met a listener that speaks only the frame, which closes
// once it has read it: that counts as delivered.
//
// Callers may rely on:
//   - `try_recv` waits at most its poll time-out for a connection, then at
//     most 2 s for the frame (in total, however slowly the bytes come) and
//     2 s for the confirmation, and never reports an error: refusals, bad
//     frames and time-outs give nothing;
//   - a connection from a socket of another user (asked of the kernel for
//     that one socket) is reset before a byte of it is read;
//   - `Delivered` means the listener handed the message out (or, for a
//     listener that speaks only the frame, read it whole); every other path
//     spools, and `SpoolFailed` says the spool could not be written either;
//   - discarding a listener removes its registry row only while the row still
//     names this listener's address and process, so a listener that took
//     over the endpoint's id keeps its row.
// `deliver_local` holds no lock and may run on any thread; a listener is
// polled by the one thread that owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/enumeration.hpp"
#include "kiv/msg/wire.hpp"
#include "kiv/platform/tcp.hpp"

namespace kiv::msg {

namespace fs = std::filesystem;

// How long a sender may wait to connect, and, after writing, for the
// listener to hold the frame; and how long a listener waits for the frame of
// a connection it accepted, and then for the sender's confirmation.
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kHandOverTimeout{2000};
inline constexpr std::chrono::milliseconds kReadDeadline{2000};
inline constexpr std::chrono::milliseconds kConfirmTimeout{2000};
// How long a sender that confirmed waits for the listener's answer. The
// listener answers at once; only a listener that stalls lets this run out,
// and the message then counts as delivered (see listener_took_frame).
inline constexpr std::chrono::milliseconds kSettleTimeout{5000};
// The hand-over bytes (see the top of this file).
inline constexpr char kFrameHeld = 0x06;
inline constexpr char kFrameConfirmed = 0x11;
inline constexpr char kFrameTaken = 0x04;
// The wait of `try_recv` for a listener without a poll time-out.
inline constexpr std::chrono::milliseconds kDefaultPollTimeout{500};
inline constexpr std::int64_t kMaxPollTimeoutMs = 2'147'483'647;

enum class DeliverOutcome {
  Delivered,        // the target's listener took it
  Spooled,          // put into the target's spool
  UnknownEndpoint,  // no such endpoint on this machine
  EmptyBody,        // nothing to send
  SpoolFailed,      // not delivered live, and the spool write failed
};

std::string_view to_string(DeliverOutcome outcome);

class MsgListener {
 public:
  MsgListener(MsgListener&& other) noexcept;
  MsgListener& operator=(MsgListener&& other) noexcept;
  MsgListener(const MsgListener&) = delete;
  MsgListener& operator=(const MsgListener&) = delete;
  // Removes the registry row while it is still this listener's, and closes.
  ~MsgListener();

  // One received message, or nothing (see the top of this file).
  std::optional<MsgFrame> try_recv();

  const std::string& endpoint_id() const { return endpoint_id_; }
  const fs::path& registry_folder() const { return registry_folder_; }
  // The registered "ip:port".
  const std::string& address() const { return address_; }
  std::optional<std::int32_t> poll_timeout_ms() const { return poll_timeout_ms_; }

 private:
  friend std::expected<MsgListener, std::string> listen(std::string_view endpoint_id,
                                                        std::chrono::milliseconds poll_timeout);
  MsgListener(std::string endpoint_id, fs::path registry_folder, platform::TcpListener socket, std::string address,
              std::uint32_t pid, std::optional<std::int32_t> poll_timeout_ms);
  void release();

  std::string endpoint_id_;
  fs::path registry_folder_;
  std::optional<platform::TcpListener> socket_;
  std::string address_;
  std::uint32_t pid_ = 0;
  std::optional<std::int32_t> poll_timeout_ms_;
};

// Binds 127.0.0.1 on a port the system chooses and registers it for
// `endpoint_id` (replacing any earlier row of the id) in the home's zezava
// folder. `poll_timeout` is taken in whole milliseconds, between 0 and
// 2,147,483,647. Errors: "Failed to bind TCP listener: {}", "Failed to get
// local address: {}", "Failed to register address: {}".
[[nodiscard]] std::expected<MsgListener, std::string> listen(std::string_view endpoint_id,
                                                             std::chrono::milliseconds poll_timeout);

// Hands `body` (trimmed of surrounding white space) from `from_id` to
// endpoint `target`: live through the listener recorded in the registry of
// `registry_folder`, else into the spool of the target's perch. Sender and
// body are texts; invalid UTF-8 in them is replaced by U+FFFD. A target that
// is not a valid endpoint id has no perch and gives `UnknownEndpoint`.
DeliverOutcome deliver_local(std::string_view target, std::string_view from_id, std::string_view body,
                             const fs::path& registry_folder);

}  // namespace kiv::msg

namespace kiv::record {

template <>
struct EnumNames<msg::DeliverOutcome> {
  static constexpr std::array<std::string_view, 5> text{"Delivered", "Spooled", "UnknownEndpoint", "EmptyBody",
                                                        "SpoolFailed"};
  static constexpr std::array<std::string_view, 5> display = text;
};

}  // namespace kiv::record
