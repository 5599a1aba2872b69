// The link host: the actions a shell's owner asks for, carried out on the
// node that hosts the shell instance.
//
// "relink" launches the instance anew with a fresh link token (an online
// instance is left alone: it already has its link). "cmd" checks an op and
// its argument words against the shell's vocabulary and act gate, stamps the
// command frame with the parked link token, spools it and, for a shell that
// takes commands on standard input, delivers the spool at once. "drive"
// hands a drive frame to the drive hub while the instance is online and
// drops it otherwise: drives are never spooled and never wake a shell.
//
// An instance is found among the owner's shells by folder name or alias; the
// owner's endpoint type plays no part, so any other owner finds nothing.
// Every request is answered twice: an `ActionStatus` for the local caller and
// a reply record for the shell link.
//
// A "cmd" never loses its command to a relaunch: a persistent instance that
// is neither online nor running a program is woken first, and the command is
// then stamped with the token parked at that moment, so the woken program
// verifies it. A program that runs but has not bound yet is not started a
// second time.
//
// Requests that arrive from peers pass `serve_link_request` first: the owner
// must be an endpoint id and the shell reference one plain name, and the
// peer (its proven node id, never a field of the request) must be this node
// or a node that a registry snapshot of a subnet the connection was admitted
// for names as hosting the owner. A refusal is answered exactly as a foreign
// owner is, and logged as "SHELL_LINK_REFUSED:<peer>: <reason>".
//
// Everything runs on the caller's thread; the link host keeps no state. A
// relink, and a command's wake of a shell that is down, decide under the
// instance lock (instance.hpp), so they never launch an instance twice.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/base/json.hpp"
#include "kiv/lifecycle/presence.hpp"
#include "kiv/shell/actgate.hpp"
#include "kiv/shell/shellhost.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/store/shellinfo.hpp"

namespace kiv::shell {

namespace fs = std::filesystem;

inline constexpr std::string_view kRelinkAction = "relink";
inline constexpr std::string_view kCmdAction = "cmd";
inline constexpr std::string_view kDriveAction = "drive";

inline constexpr std::string_view kOutcomeOk = "ok";
inline constexpr std::string_view kOutcomeNoShell = "no_shell";
inline constexpr std::string_view kOutcomeNeedsApproval = "needs_approval";
inline constexpr std::string_view kOutcomeFail = "fail";

inline constexpr std::string_view kLinkRefusedTag = "SHELL_LINK_REFUSED";
// The longest shell reference a peer may send.
inline constexpr std::size_t kMaxShellRefBytes = 255;

// The instance, its record and its adapter's `[shell]` section.
struct ResolvedShell {
  std::string id;  // the folder name, also when the request used the alias
  store::ShellInfo info;
  runtime::Shell shell;
};

struct ShellLinkError {
  enum class Kind : std::uint8_t {
    NoShell,              // "no such instance for that owner"
    AdapterUnregistered,  // "adapter {text} is not registered/active"
    ReceiptUnsupported,   // "command_receipt=http is not implemented yet"
    NoLink,               // "no link token parked (never launched)"
    Vocab,                // the text
    Failed,               // the text
    AlreadyOnline,        // "already online — relink is the online switch"
    NeedsApproval,        // "op '{capability}' needs approval (ungranted)"
  };
  Kind kind = Kind::Failed;
  std::string text;             // the adapter name or the message, where the kind has one
  std::optional<ActHold> hold;  // NeedsApproval: the ask and the allow-always flag

  std::string display() const;
  friend bool operator==(const ShellLinkError&, const ShellLinkError&) = default;
};

template <class T>
using LinkResult = std::expected<T, ShellLinkError>;

// The answer for the local caller.
struct ActionStatus {
  enum class Kind : std::uint8_t { Refused, Ok, Failed, BadRequest };
  Kind kind = Kind::Failed;
  std::string text;  // empty for Refused
  friend bool operator==(const ActionStatus&, const ActionStatus&) = default;
};

// The record of a shell-link stream. The request's first record carries
// "kind":"request" with `owner` and `shell_ref`; the reply is
// {"kind":"reply","outcome":…,"detail":…}. Reading finds "kind" anywhere,
// passes over unknown members and needs every member of the form.
struct ShellLinkRecord {
  struct Request {
    std::string owner;
    std::string shell_ref;
    std::string action;
    std::vector<std::string> args;
    std::string op_id;
    friend bool operator==(const Request&, const Request&) = default;
  };
  struct Reply {
    std::string outcome;
    std::string detail;
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  std::variant<Request, Reply> value;

  [[nodiscard]] static json::Result<ShellLinkRecord> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const ShellLinkRecord&, const ShellLinkRecord&) = default;
};

struct ActionAnswer {
  ActionStatus status;
  ShellLinkRecord::Reply reply;
  friend bool operator==(const ActionAnswer&, const ActionAnswer&) = default;
};

// A prepared drive: deliver `frame` under `token`, or dropped while offline.
struct DrivePrep {
  struct Deliver {
    std::string id;
    std::string token;
    std::string frame;
    friend bool operator==(const Deliver&, const Deliver&) = default;
  };
  struct DroppedOffline {
    std::string id;
    friend bool operator==(const DroppedOffline&, const DroppedOffline&) = default;
  };
  std::variant<Deliver, DroppedOffline> value;
  friend bool operator==(const DrivePrep&, const DrivePrep&) = default;
};

struct DriveOutcome {
  bool dropped = false;
  std::string id;
  std::string drive_type;
  friend bool operator==(const DriveOutcome&, const DriveOutcome&) = default;
};

// What the link host needs of the daemon around it.
struct LinkHostOptions {
  // The adapter registry; none: this home's `adapters` folder.
  std::optional<fs::path> adapters_root{};
  // The drive socket; none: this home's.
  std::optional<std::string> drive_socket{};
  // What launch (relink, wake) and stdin delivery need.
  ShellHostOptions host{};
};

[[nodiscard]] LinkResult<ResolvedShell> resolve_shell(const fs::path& zezava, std::string_view owner,
                                                      std::string_view shell_ref,
                                                      const LinkHostOptions& options = {});

// The instance id and the launched program's process id.
[[nodiscard]] LinkResult<std::pair<std::string, std::uint32_t>> relink(
    const fs::path& zezava, std::string_view owner, std::string_view shell_ref,
    const LinkHostOptions& options = {});

// Checks the op (receipt, parked token, vocabulary, act gate), then stamps
// the command with the parked token and spools it. Wakes nothing.
[[nodiscard]] LinkResult<std::pair<std::string, runtime::Shell>> prepare_command(
    const fs::path& zezava, std::string_view owner, std::string_view shell_ref, std::string_view op,
    std::span<const std::string> args, const LinkHostOptions& options = {});

[[nodiscard]] LinkResult<DrivePrep> prepare_drive(const fs::path& zezava, std::string_view owner,
                                                  std::string_view shell_ref,
                                                  std::string_view drive_type,
                                                  std::string_view payload,
                                                  const LinkHostOptions& options = {});

[[nodiscard]] LinkResult<DriveOutcome> run_drive(const fs::path& zezava, std::string_view owner,
                                                 std::string_view shell_ref,
                                                 std::string_view drive_type,
                                                 std::string_view payload,
                                                 const LinkHostOptions& options = {});

// Carries out one action for the owner on this node; never fails.
ActionAnswer run_action(const fs::path& zezava, std::string_view owner, std::string_view shell_ref,
                        std::string_view action, std::span<const std::string> args,
                        std::string_view op_id, const LinkHostOptions& options = {});

// ---- requests from peers --------------------------------------------------------------------

// The peer of a shell-link stream, as the connection proved it.
struct LinkPeer {
  std::string node;                   // its node id, 64 lower-case hex
  std::vector<std::string> admitted;  // the subnets the connection was admitted for
};

// What the peer check reads of this node.
struct LinkPeerView {
  std::string own_node;  // this node's id; empty when it has none
  lifecycle::RegistrySnapshots snapshots;
};

// This node's id and its subnets' registry snapshots, read now.
LinkPeerView link_peer_view();

// Why the peer may not ask this request, or nothing when it may.
std::optional<std::string> link_peer_refusal(const LinkPeer& peer, std::string_view owner,
                                             std::string_view shell_ref, const LinkPeerView& view);

// `run_action` for a peer's request once the peer check passes; a refused
// request touches nothing and is answered as a foreign owner.
ActionAnswer serve_link_request(const fs::path& zezava, const ShellLinkRecord::Request& request,
                                const LinkPeer& peer, const LinkPeerView& view,
                                const LinkHostOptions& options = {});

}  // namespace kiv::shell
