// Notifications on this node: raising one, its first fire at the most
// recently active visible endpoint, resurfacing at rest boundaries, the
// notification commands of opted-in shell adapters, and the notices of the
// update pipeline.
//
// A notification is one row of the node's notification store
// (kiv/store/notif.hpp). Raising it stores the row, then fires it once: the
// most recently active endpoint visible in the row's subnet, here or on
// another member (`mra_in_subnet`), is the target. A target on this node gets
// the notify frame through the local inbox, the row is marked seen by it and
// surfaced now, and the shell adapters attached to it that opted in render
// it. A target on another node, or none, leaves the row unmarked: the node
// that surfaces a notification owns its marks. Rows an endpoint has not seen
// are offered again when it becomes active (`resurface`).
//
// Callers may rely on:
// - nothing is held between calls: every fire reads the registry snapshots,
//   the perch records and the node key afresh; everything runs on the
//   caller's thread and blocks on the store and the files;
// - the marks are written whatever the delivery outcome, and only ever add
//   (seen) or move forward (last surfaced);
// - errors are texts made of the failing step's prefix ("notif produce: ",
//   "mark seen: ", "touch surfaced: ", "undismissed: ") and the store's
//   message; a delivery or a shell command never fails a fire;
// - a notification command never reaches a command interpreter with
//   notification text: values go to the program as its own arguments (no
//   shell), a command whose program is an interpreter and that names a
//   notification variable is not run, nor one whose program is named by
//   notification text, nor one whose values hold a NUL byte;
// - the notify frame is the `<EVENT type="notify">` envelope of the row with
//   every control character but tab and line breaks made visible, so text
//   from a peer's feed carries no terminal escape to an agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/hosting/psyrelay.hpp"
#include "kiv/lifecycle/presence.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/msg/listener.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/trust/consent.hpp"
#include "kiv/trust/grants.hpp"

namespace kiv::feeds {

namespace fs = std::filesystem;

inline constexpr std::string_view kNotifyEventType = "notify";
inline constexpr std::string_view kNotifShellRenderDropTag = "NOTIF_SHELL_RENDER_DROP";
inline constexpr std::string_view kUpdateNotifNoSubnetTag = "UPDATE_NOTIF_NO_SUBNET";
inline constexpr std::string_view kNotifRole = "notif";
inline constexpr std::string_view kUpdateSender = "kiv-update";
inline constexpr std::string_view kConsentKind = "consent";
inline constexpr std::string_view kRollbackKind = "rollback";
inline constexpr std::string_view kInterpreterRefusal =
    "notif command would pass notification text to a command interpreter";
inline constexpr std::string_view kProgramFromTextRefusal =
    "notif command would run a program named by notification text";
inline constexpr std::string_view kNulValueRefusal = "notification text holds a NUL byte";

// The visibility facts of the node: its subnet records with their "hide new
// endpoints" flags, in file order, and its visibility store.
using VisibilitySnapshot = lifecycle::VisibilitySnapshot;
using lifecycle::visibility_snapshot;

// The outcome of a first fire; shared with the psyche relay, which raises
// through this service.
using hosting::Fired;
using hosting::FireOutcome;
using hosting::NoTarget;
using hosting::RaisedNotif;
using hosting::RemoteTarget;

// `Fired { to: "a", delivery: Spooled }`, `RemoteTarget { to: "a", node: "n" }`, `NoTarget`.
std::string debug_text(const FireOutcome& outcome);

// False for a subnet the node is not a member of; else not hidden by the
// visibility store (the endpoint's override, else the subnet's flag, else
// the endpoint's default).
bool endpoint_visible_in(const VisibilitySnapshot& snapshot, std::string_view endpoint,
                         std::string_view subnet);

// The row's `<EVENT type="notify" from=… notif_id=… subnet=…>body</EVENT>`.
std::string notify_frame(const store::NotifRow& row);

// Stores a new row (`create_notif`) and fires it once. The returned row is
// as minted, before any mark. "notif produce: …" when nothing was stored; a
// fire's error otherwise (the row stays stored).
[[nodiscard]] std::expected<RaisedNotif, std::string> raise_notif(
    store::NotifStore& store, std::string_view id_prefix, store::EpochCounter& epoch,
    std::string_view subnet, std::string_view kind, std::string_view from_id, std::string_view body,
    const VisibilitySnapshot& snapshot, const fs::path& perches, std::uint64_t now_ms);

// Raises the capability question `ask` as a "consent" notification from the
// asking agent (kiv/trust/grants.hpp renders the body), with this node's id
// `own_node` as the notification id prefix; it fires at the most recently
// active visible endpoint, which need not be the asker. A field the body may
// not carry is "escalation field refused: <field>" and raises nothing; else
// `raise_notif`'s outcome unchanged.
[[nodiscard]] std::expected<RaisedNotif, std::string> raise_escalation(
    const trust::EscalationAsk& ask, store::NotifStore& store, std::string_view own_node,
    store::EpochCounter& epoch, std::string_view subnet, const VisibilitySnapshot& snapshot,
    const fs::path& perches, std::uint64_t now_ms);

// Applies the user's answer to a consent row to the grant file at `grants`
// (kiv/trust/grants.hpp's `apply_escalation_answer_at`). Only a "consent"
// row minted by this node (its id before the last ':' is `own_node`: synced
// rows of other nodes are not ours to answer) whose body reads back as an
// ask counts; for any other row nothing is written and none is returned.
[[nodiscard]] std::expected<std::optional<trust::EscalationAsk>, std::string> answer_escalation(
    const store::NotifRow& row, std::string_view own_node, trust::EscalationAnswer answer,
    const fs::path& grants);

// `first_fire_with` on the registry snapshots of the home and its node id.
[[nodiscard]] std::expected<FireOutcome, std::string> first_fire(store::NotifStore& store,
                                                                 const store::NotifRow& row,
                                                                 const VisibilitySnapshot& snapshot,
                                                                 const fs::path& perches,
                                                                 std::uint64_t now_ms);

// The fire with every input given: `own_node` is "" for a node without a key.
[[nodiscard]] std::expected<FireOutcome, std::string> first_fire_with(
    store::NotifStore& store, const store::NotifRow& row, const VisibilitySnapshot& snapshot,
    const fs::path& perches, std::string_view own_node, const lifecycle::RegistrySnapshots& snapshots,
    std::uint64_t now_ms);

// ---- resurfacing -------------------------------------------------------------------------

struct Surfaced {
  std::string notif_id;
  msg::DeliverOutcome delivery = msg::DeliverOutcome::Delivered;
  friend bool operator==(const Surfaced&, const Surfaced&) = default;
};
struct SuppressedSeen {
  std::string notif_id;
  friend bool operator==(const SuppressedSeen&, const SuppressedSeen&) = default;
};
struct SuppressedWindow {
  std::string notif_id;
  friend bool operator==(const SuppressedWindow&, const SuppressedWindow&) = default;
};
struct HiddenInSubnet {
  std::string notif_id;
  friend bool operator==(const HiddenInSubnet&, const HiddenInSubnet&) = default;
};
using ResurfaceOutcome = std::variant<Surfaced, SuppressedSeen, SuppressedWindow, HiddenInSubnet>;

// `Surfaced { notif_id: "n:1", delivery: Spooled }`, `SuppressedSeen { notif_id: "n:1" }`, ….
std::string debug_text(const ResurfaceOutcome& outcome);

// Offers the endpoint every undismissed row of every subnet of the snapshot,
// in subnet order, then by creation: hidden, already seen, or surfaced
// anywhere less than `window_ms` ago (a `now_ms` before the last surfacing
// counts as 0 elapsed) holds a row back; the rest are delivered and marked
// as by a first fire. One outcome per examined row.
[[nodiscard]] std::expected<std::vector<ResurfaceOutcome>, std::string> resurface(
    store::NotifStore& store, std::string_view endpoint, const VisibilitySnapshot& snapshot,
    const fs::path& perches, std::uint64_t now_ms, std::uint64_t window_ms);

// The rest cycle's resurface step for this home: `resurface` with the
// home's visibility snapshot and perches, its outcomes dropped.
lifecycle::Resurface home_resurface();

// ---- shell notification commands ----------------------------------------------------------

// "notif_id", "notif_from", "notif_subnet", "notif_body": the row's texts.
runtime::Variables notif_template_vars(const store::NotifRow& row);

// Why a `[session.notif]` command may not run at all (see the top of this
// file), or none.
std::optional<std::string_view> notif_command_refusal(std::string_view command_template);

// Starts the launcher's "notif" role detached with the row's variables; the
// pid, or the launcher's error text (`kNulValueRefusal` when a value holds a
// NUL byte, which an argument cannot carry).
[[nodiscard]] std::expected<std::uint32_t, std::string> spawn_notif_command(
    const runtime::AdapterLauncher& launcher, const store::NotifRow& row);

// Runs, once each, the notification command of every active shell adapter
// with an instance attached to `endpoint` that declares `[session.notif]`,
// in adapter name order; returns how many started. A command that cannot
// start logs "NOTIF_SHELL_RENDER_DROP:<notif_id>:<adapter>: <error>".
std::size_t render_shell_notifs(const fs::path& perches, std::string_view endpoint,
                                const store::NotifRow& row);

// ---- update and rollback notices ----------------------------------------------------------

// The release page named in the update-available notice (a build setting).
std::string_view changelog_url();

// What `raise_notif` needs besides kind, sender and body.
struct NoticeContext {
  store::NotifStore& store;
  std::string id_prefix;
  store::EpochCounter& epoch;
  std::string subnet;
  const VisibilitySnapshot& snapshot;
  fs::path perches;
  std::uint64_t now_ms = 0;
};

std::string update_available_body(std::string_view version);
std::string rollback_body(std::uint64_t quarantined, std::uint64_t running);

// Nothing for `AutoApproved` (the update's consent decision, see
// kiv/trust/consent.hpp); else the raised "consent" notice.
[[nodiscard]] std::expected<std::optional<RaisedNotif>, std::string> notify_update_available(
    const trust::ConsentDecision& decision, std::string_view version, const NoticeContext& context);
// The raised "rollback" notice.
[[nodiscard]] std::expected<RaisedNotif, std::string> notify_rollback(std::uint64_t quarantined,
                                                                      std::uint64_t running,
                                                                      const NoticeContext& context);

// `notify_rollback` in this home: id prefix = the node's id, subnet = the
// first of its subnet store. Without a subnet nothing is raised and the
// body's first line is logged as "UPDATE_NOTIF_NO_SUBNET:<line>"
// (none returned); without a node key, an error.
[[nodiscard]] std::expected<std::optional<RaisedNotif>, std::string> notify_rollback_in_home(
    std::uint64_t quarantined, std::uint64_t running);

// ---- the psyche relay's service -------------------------------------------------------------

// `raise_notif` in the form the psyche relay calls it.
hosting::RaiseNotifFn raise_notif_fn();

}  // namespace kiv::feeds
