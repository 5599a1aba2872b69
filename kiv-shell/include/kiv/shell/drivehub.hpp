// The drive hub: the daemon's one-frame mailbox of drive input per shell
// instance, and the requests that reach it on the drive socket.
//
// A drive (a stick position, a throttle) matters only in its newest value,
// and a value meant for an earlier launch of a shell must never reach the
// current one. So the hub keeps, per (owner, instance), at most one pending
// frame with the link token of the launch it was written for: a write
// replaces the pending frame whatever its token, a take hands the frame out
// once and only under that token, and a clear drops it. The hub lives in the
// daemon's memory only; a restart starts it empty.
//
// A take under another token hands out nothing. The slot is then thrown
// away when it belongs to a dead generation (its token is not the one the
// caller names as current, normally the instance's parked token), and kept
// when it belongs to the current one, so a stale process polling with its
// old token can never destroy the frame meant for its successor.
//
// Brain-side components reach the hub through one-way requests on the drive
// socket: a connection of their own, the hello in the brain role (no answer
// awaited), one "drive_write" or "drive_clear" frame, close. The shell
// program uses the same socket for two exchanges that are answered:
// "drive_take" {owner, shell_id, token} gets "drive_frame" {frame or null},
// and "shell_bind" {token} gets "shell_bound" {owner, shell_id, or nulls}.
//
// One lock guards the table; every hub operation takes it once and takes no
// other lock under it. The client functions share no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/base/json.hpp"
#include "kiv/base/record.hpp"
#include "kiv/shell/hubserver.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::shell {

inline constexpr std::string_view kDriveWriteKind = "drive_write";
inline constexpr std::string_view kDriveClearKind = "drive_clear";
inline constexpr std::string_view kDriveTakeKind = "drive_take";
inline constexpr std::string_view kDriveFrameKind = "drive_frame";
inline constexpr std::string_view kShellBindKind = "shell_bind";
inline constexpr std::string_view kShellBoundKind = "shell_bound";

// How long the shell's exchanges wait for the daemon's answer.
inline constexpr std::chrono::milliseconds kHubReplyWait{10'000};

// The key of a slot or a tunnel: owner and shell id kept apart, so that no
// two pairs share a key ("a/b" with "c" is not "a" with "b/c").
using LinkSlotKey = std::pair<std::string, std::string>;
LinkSlotKey link_slot_key(std::string_view owner, std::string_view shell_id);

// The largest drive frame the hub stores.
inline constexpr std::size_t kMaxDriveFrame = 65'536;

class DriveHub {
 public:
  // Replaces the key's slot, whatever it held.
  void write(std::string_view owner, std::string_view shell_id, std::string token,
             std::string frame);
  // The pending frame when its token equals `token` byte for byte; the slot
  // is then gone. On a mismatch nothing is handed out, and the slot is
  // dropped unless its token equals `current` (the generation still alive).
  std::optional<std::string> take(std::string_view owner, std::string_view shell_id,
                                  std::string_view token,
                                  std::optional<std::string_view> current = std::nullopt);
  void clear(std::string_view owner, std::string_view shell_id);
  bool has_slot(std::string_view owner, std::string_view shell_id) const;

 private:
  struct Slot {
    std::string token;
    std::string frame;
  };
  mutable std::mutex lock_;
  std::map<LinkSlotKey, Slot> slots_;
};

// ---- requests on the drive socket ------------------------------------------------------------

struct DriveWriteReq {
  std::string owner;
  std::string shell_id;
  std::string token;
  std::string frame;
  [[nodiscard]] static json::Result<DriveWriteReq> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const DriveWriteReq&, const DriveWriteReq&) = default;
};

// The payload of "drive_clear"; also of "tunnel_clear".
struct SlotClearReq {
  std::string owner;
  std::string shell_id;
  [[nodiscard]] static json::Result<SlotClearReq> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const SlotClearReq&, const SlotClearReq&) = default;
};
using DriveClearReq = SlotClearReq;

struct DriveTakeReq {
  std::string owner;
  std::string shell_id;
  std::string token;
  [[nodiscard]] static json::Result<DriveTakeReq> from_json(const json::Json& value);
  json::Json to_json() const;
};

struct ShellBindReq {
  std::string token;
  [[nodiscard]] static json::Result<ShellBindReq> from_json(const json::Json& value);
  json::Json to_json() const;
};

// The instance a bind made online.
struct BoundShell {
  std::string owner;
  std::string shell_id;
  friend bool operator==(const BoundShell&, const BoundShell&) = default;
};

// ---- the daemon's side ------------------------------------------------------------------------

inline constexpr std::string_view kDriveHubBadRequestTag = "DRIVE_HUB_BAD_REQUEST";

// The drive socket's requests against `hub`, the shells found under
// `zezava`: "drive_write" and "drive_clear" apply to the hub and are not
// answered. A write is applied only for a real instance: an owner that is
// an endpoint id, a shell id that is one plain name, an instance folder
// whose parked token is the one presented, and a frame of at most
// `kMaxDriveFrame` bytes; any other write is refused (and so logged), so
// that nobody fills the hub with slots no shell will ever take.
// "drive_take" takes under the presented token with the
// instance's parked token as the current generation (an owner or shell id
// that names no instance folder takes nothing, before any folder is read);
// "shell_bind" binds by the token. Any other kind, and a payload that does
// not decode, is refused.
HubHandler drive_hub_handler(std::shared_ptr<DriveHub> hub, std::filesystem::path zezava);

// ---- clients --------------------------------------------------------------------------------

// One request frame on a connection of its own after the brain-role hello;
// nothing is read back. The first failure is returned as it is: connecting,
// the hello, the frame (among them the writer's size refusal).
[[nodiscard]] std::expected<void, platform::IoError> send_one_way(std::string_view socket,
                                                                  std::string_view kind,
                                                                  json::Json payload);

[[nodiscard]] std::expected<void, platform::IoError> drive_write(std::string_view socket,
                                                                 std::string_view owner,
                                                                 std::string_view shell_id,
                                                                 std::string_view token,
                                                                 std::string_view frame);
[[nodiscard]] std::expected<void, platform::IoError> drive_clear(std::string_view socket,
                                                                 std::string_view owner,
                                                                 std::string_view shell_id);

// The shell's fetch of its pending drive frame under its token; nothing when
// there is none for it. Waits at most `kHubReplyWait` for the answer.
[[nodiscard]] std::expected<std::optional<std::string>, platform::IoError> drive_take(
    std::string_view socket, std::string_view owner, std::string_view shell_id,
    std::string_view token);

// The shell's bind by its token: the instance now online, or nothing when no
// instance holds the token.
[[nodiscard]] std::expected<std::optional<BoundShell>, platform::IoError> shell_bind(
    std::string_view socket, std::string_view token);

}  // namespace kiv::shell

namespace kiv::record {

template <>
struct Record<shell::DriveWriteReq> {
  static constexpr std::string_view name = "DriveWriteReq";
  static constexpr auto fields = std::tuple{
      required("owner", &shell::DriveWriteReq::owner),
      required("shell_id", &shell::DriveWriteReq::shell_id),
      required("token", &shell::DriveWriteReq::token),
      required("frame", &shell::DriveWriteReq::frame),
  };
};

template <>
struct Record<shell::SlotClearReq> {
  static constexpr std::string_view name = "SlotClearReq";
  static constexpr auto fields = std::tuple{
      required("owner", &shell::SlotClearReq::owner),
      required("shell_id", &shell::SlotClearReq::shell_id),
  };
};

template <>
struct Record<shell::DriveTakeReq> {
  static constexpr std::string_view name = "DriveTakeReq";
  static constexpr auto fields = std::tuple{
      required("owner", &shell::DriveTakeReq::owner),
      required("shell_id", &shell::DriveTakeReq::shell_id),
      required("token", &shell::DriveTakeReq::token),
  };
};

template <>
struct Record<shell::ShellBindReq> {
  static constexpr std::string_view name = "ShellBindReq";
  static constexpr auto fields = std::tuple{
      required("token", &shell::ShellBindReq::token),
  };
};

}  // namespace kiv::record
