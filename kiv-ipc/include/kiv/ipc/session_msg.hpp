// Session payloads: starting, ending, resizing and listing the broker's
// pseudo-terminal sessions, and the "spawned", "size", "exit", "error" and
// "sessions-reply" events. Member order and presence rules are fixed per
// field below (see payload.hpp for the rules' meaning); rows and columns are
// unsigned 16-bit, ids unsigned 64-bit.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/ipc/payload.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::ipc {

// "spawn": start `program` in a new pseudo-terminal session.
struct SpawnReq {
  static constexpr std::string_view KIND = "spawn";
  static constexpr std::string_view NAME = "SpawnReq";

  std::string program;                            // required
  std::vector<std::string> args;                  // default [], always written
  std::uint16_t rows = 0;                         // required
  std::uint16_t cols = 0;                         // required
  std::string endpoint;                           // default "", always written
  std::optional<std::string> cwd;                 // left out when absent
  std::map<std::string, std::string> env;         // left out when empty (names in byte order)
  std::optional<std::string> translation_binary;  // left out when absent

  Json to_json() const;
  [[nodiscard]] static json::Result<SpawnReq> from_json(const Json& value);
  friend bool operator==(const SpawnReq&, const SpawnReq&) = default;
};

// What a spawn's `endpoint` may name before the broker keeps a perch record
// under it: the empty text (no perch), an endpoint id, or an endpoint id
// followed by "/shells/" and a shell name that is one plain path component
// (not empty, no "/" or "\", no NUL, not "." or ".."). The text names a folder
// in the home, so anything else is refused with a message that says why.
[[nodiscard]] std::expected<void, std::string> validate_spawn_endpoint(std::string_view endpoint);

// "spawned": the answer to "spawn".
struct Spawned {
  static constexpr std::string_view KIND = "spawned";
  static constexpr std::string_view NAME = "Spawned";

  std::uint64_t session_id = 0;      // required
  std::optional<std::uint32_t> pid;  // null when absent

  Json to_json() const;
  [[nodiscard]] static json::Result<Spawned> from_json(const Json& value);
  friend bool operator==(const Spawned&, const Spawned&) = default;
};

// "kill": end the session's program (no answer on success).
struct KillReq {
  static constexpr std::string_view KIND = "kill";
  static constexpr std::string_view NAME = "KillReq";

  std::uint64_t session_id = 0;  // required

  Json to_json() const;
  [[nodiscard]] static json::Result<KillReq> from_json(const Json& value);
  friend bool operator==(const KillReq&, const KillReq&) = default;
};

// "resize": the controller changes the terminal size (no answer on success).
struct ResizeReq {
  static constexpr std::string_view KIND = "resize";
  static constexpr std::string_view NAME = "ResizeReq";

  std::uint64_t session_id = 0;  // required
  std::uint16_t rows = 0;        // required
  std::uint16_t cols = 0;        // required

  Json to_json() const;
  [[nodiscard]] static json::Result<ResizeReq> from_json(const Json& value);
  friend bool operator==(const ResizeReq&, const ResizeReq&) = default;
};

// "size": a session's terminal size, to a viewer.
struct SizeEvent {
  static constexpr std::string_view KIND = "size";
  static constexpr std::string_view NAME = "SizeEvent";

  std::uint64_t session_id = 0;  // required
  std::uint16_t rows = 0;        // required
  std::uint16_t cols = 0;        // required

  Json to_json() const;
  [[nodiscard]] static json::Result<SizeEvent> from_json(const Json& value);
  friend bool operator==(const SizeEvent&, const SizeEvent&) = default;
};

// "exit": the session's program ended.
//
// `code` is a signed 32-bit exit code. On this platform a program that exited
// normally reports its exit status, and one that a signal ended reports 128
// plus the signal's number (as shells do); see `exit_code_of`. A 32-bit status
// is taken bit for bit, so a status of 2^31 or more reads as status - 2^32.
struct ExitEvent {
  static constexpr std::string_view KIND = "exit";
  static constexpr std::string_view NAME = "ExitEvent";

  std::uint64_t session_id = 0;     // required
  std::optional<std::int32_t> code;  // null when absent

  Json to_json() const;
  [[nodiscard]] static json::Result<ExitEvent> from_json(const Json& value);
  friend bool operator==(const ExitEvent&, const ExitEvent&) = default;
};

// The code an "exit" reports for a finished child: its exit status, or 128 +
// the signal number for a death by signal; nothing when the status holds neither.
std::optional<std::int32_t> exit_code_of(const platform::ExitStatus& status);
// A 32-bit exit status taken bit for bit as a signed code (0xFFFFFFFF is -1).
std::int32_t exit_code_from_status(std::uint32_t status);

// "error": the answer to any request that failed; the connection carries on.
// `request_kind` names the kind of the request that failed, as it was
// received, so a client can tell which of its waits the error ends; readers
// that do not know the member pass over it.
struct ErrorEvent {
  static constexpr std::string_view KIND = "error";
  static constexpr std::string_view NAME = "ErrorEvent";

  std::string message;                     // required
  std::optional<std::string> request_kind;  // left out when absent

  Json to_json() const;
  [[nodiscard]] static json::Result<ErrorEvent> from_json(const Json& value);
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

// One row of "sessions-reply". `resume_seq` counts the frames the broker
// wrote to the controller's socket, not those the controller read: a client
// re-attaches from its own last seq + 1.
struct SessionInfo {
  std::uint64_t session_id = 0;              // required
  std::string endpoint;                      // default "", always written
  std::uint64_t resume_seq = 0;              // default 0, always written
  std::optional<std::string> controller_by;  // null when absent

  Json to_json() const;
  [[nodiscard]] static json::Result<SessionInfo> from_json(const Json& value);
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// "sessions-reply": the answer to "sessions".
struct SessionsReply {
  static constexpr std::string_view KIND = "sessions-reply";
  static constexpr std::string_view NAME = "SessionsReply";

  std::vector<SessionInfo> sessions;  // default [], always written

  Json to_json() const;
  [[nodiscard]] static json::Result<SessionsReply> from_json(const Json& value);
  friend bool operator==(const SessionsReply&, const SessionsReply&) = default;
};

// Diagnostic forms: `SessionInfo { session_id: 7, endpoint: "e", resume_seq: 0,
// controller_by: none }` and `SessionsReply { sessions: [...] }`.
std::string debug_text(const SessionInfo& info);
std::string debug_text(const SessionsReply& reply);

}  // namespace kiv::ipc

// The records' declarations: each field's name, member and presence rule.
namespace kiv::record {

template <>
struct Record<ipc::SpawnReq> {
  using R = ipc::SpawnReq;
  static constexpr std::string_view name = "SpawnReq";
  static constexpr auto fields = std::tuple{
      required("program", &R::program),
      defaulted("args", &R::args),
      required("rows", &R::rows),
      required("cols", &R::cols),
      defaulted("endpoint", &R::endpoint),
      optional("cwd", &R::cwd),
      defaulted("env", &R::env, when_empty),
      optional("translation_binary", &R::translation_binary),
  };
};

template <>
struct Record<ipc::Spawned> {
  using R = ipc::Spawned;
  static constexpr std::string_view name = "Spawned";
  static constexpr auto fields = std::tuple{required("session_id", &R::session_id), defaulted("pid", &R::pid)};
};

template <>
struct Record<ipc::KillReq> {
  using R = ipc::KillReq;
  static constexpr std::string_view name = "KillReq";
  static constexpr auto fields = std::tuple{required("session_id", &R::session_id)};
};

template <>
struct Record<ipc::ResizeReq> {
  using R = ipc::ResizeReq;
  static constexpr std::string_view name = "ResizeReq";
  static constexpr auto fields =
      std::tuple{required("session_id", &R::session_id), required("rows", &R::rows), required("cols", &R::cols)};
};

template <>
struct Record<ipc::SizeEvent> {
  using R = ipc::SizeEvent;
  static constexpr std::string_view name = "SizeEvent";
  static constexpr auto fields =
      std::tuple{required("session_id", &R::session_id), required("rows", &R::rows), required("cols", &R::cols)};
};

template <>
struct Record<ipc::ExitEvent> {
  using R = ipc::ExitEvent;
  static constexpr std::string_view name = "ExitEvent";
  static constexpr auto fields = std::tuple{required("session_id", &R::session_id), defaulted("code", &R::code)};
};

template <>
struct Record<ipc::ErrorEvent> {
  using R = ipc::ErrorEvent;
  static constexpr std::string_view name = "ErrorEvent";
  static constexpr auto fields = std::tuple{required("message", &R::message), optional("request_kind", &R::request_kind)};
};

template <>
struct Record<ipc::SessionInfo> {
  using R = ipc::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields = std::tuple{
      required("session_id", &R::session_id),
      defaulted("endpoint", &R::endpoint),
      defaulted("resume_seq", &R::resume_seq),
      defaulted("controller_by", &R::controller_by),
  };
};

template <>
struct Record<ipc::SessionsReply> {
  using R = ipc::SessionsReply;
  static constexpr std::string_view name = "SessionsReply";
  static constexpr auto fields = std::tuple{defaulted("sessions", &R::sessions)};
};

}  // namespace kiv::record
