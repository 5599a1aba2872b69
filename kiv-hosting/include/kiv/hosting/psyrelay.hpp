// The psyche output relay: one psyche turn turned into deliveries.
//
// `relay` runs the turn with the caller's text about an inbound event on its
// standard input, cuts the reply and notify events from its output and
// delivers each one. A reply goes back to the endpoint that sent the inbound
// event, as a plain message in its inbox; a notify becomes a notification of
// the node, raised from the psyche and fired by the notification service at
// the subnet's most recently active visible endpoint. The psyche chooses only
// what to say and whether it is a reply or a notify: the sender (`from`, the
// psyche's own endpoint id) and the receiver (`reply_to`, or the service's
// choice) are stamped from the relay's arguments, never from its text.
//
// Callers may rely on:
// - a failed turn (launcher error, non-zero exit, no output) fails the whole
//   relay with its `TurnError` and relays nothing;
// - every event ends in exactly one `RelayOutcome`, in output order, and a
//   failure of one event never stops the others;
// - a body is trimmed, and one that is empty or longer than 65,536 bytes is
//   dropped before anything is sent or stored;
// - the relay writes no log line: the outcome list is its whole report.
// Everything runs on the caller's thread; nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/live/turn.hpp"
#include "kiv/msg/listener.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/visibility.hpp"

namespace kiv::hosting {

namespace fs = std::filesystem;

// The kind of every notification a psyche raises.
inline constexpr std::string_view kPsycheNotifKind = "psyche";
// The longest body (in bytes, after trimming) that is relayed.
inline constexpr std::size_t kMaxRelayBodyBytes = 65'536;

// ---- the notification service, as the relay calls it ----------------------------------

// The visibility facts that choose whom a notification may reach: each of
// the node's subnets with its "hide new endpoints" flag, in file order, and
// the node's visibility store.
struct VisibilitySnapshot {
  std::vector<std::pair<std::string, bool>> subnets;
  store::VisibilityStore visibility;
};

// The first fire of a raised notification.
struct Fired {  // handed to an endpoint of this node; the row is marked
  std::string to;
  msg::DeliverOutcome delivery = msg::DeliverOutcome::Delivered;
  friend bool operator==(const Fired&, const Fired&) = default;
};
struct RemoteTarget {  // the chosen endpoint lives on another node
  std::string to;
  std::string node;
  friend bool operator==(const RemoteTarget&, const RemoteTarget&) = default;
};
struct NoTarget {  // no endpoint of the subnet may be reached now
  friend bool operator==(const NoTarget&, const NoTarget&) = default;
};
using FireOutcome = std::variant<Fired, RemoteTarget, NoTarget>;

// The stored row, as minted, and how its first fire went.
struct RaisedNotif {
  store::NotifRow row;
  FireOutcome outcome;
};

// Stores a new notification (store, id prefix, epoch counter, subnet, kind,
// sender, body) and fires it once (visibility snapshot, zezava folder,
// now_ms); an error is the failing step's text.
using RaiseNotifFn = std::function<std::expected<RaisedNotif, std::string>(
    store::NotifStore& store, std::string_view node_id, store::EpochCounter& epoch,
    std::string_view subnet, std::string_view kind, std::string_view from_id,
    std::string_view body, const VisibilitySnapshot& snapshot, const fs::path& zezava,
    std::uint64_t now_ms)>;

// What the relay hands the notification service, unchanged, for a notify:
// the node's store and epoch counter, the id prefix, the subnet, the
// visibility snapshot and the time of the fire; and the service's raise.
struct NotifContext {
  store::NotifStore& store;
  store::EpochCounter& epoch;
  std::string node_id;
  std::string subnet;
  const VisibilitySnapshot& visibility;
  std::uint64_t now_ms = 0;
  RaiseNotifFn raise;
};

// ---- outcomes ------------------------------------------------------------------------------

struct Replied {  // handed to the inbox delivery
  std::string to;
  msg::DeliverOutcome delivery = msg::DeliverOutcome::Delivered;
  friend bool operator==(const Replied&, const Replied&) = default;
};
struct Notified {  // raised and fired at an endpoint of this node at once
  std::string to;
  msg::DeliverOutcome delivery = msg::DeliverOutcome::Delivered;
  friend bool operator==(const Notified&, const Notified&) = default;
};
struct NotifiedPending {  // raised and stored; no endpoint reached now
  std::string notif_id;
  friend bool operator==(const NotifiedPending&, const NotifiedPending&) = default;
};
struct DroppedNotifError {  // raising or firing failed: the error's text
  std::string error;
  friend bool operator==(const DroppedNotifError&, const DroppedNotifError&) = default;
};
struct DroppedNoReplyTarget {
  friend bool operator==(const DroppedNoReplyTarget&, const DroppedNoReplyTarget&) = default;
};
struct DroppedEmptyBody {
  friend bool operator==(const DroppedEmptyBody&, const DroppedEmptyBody&) = default;
};
struct DroppedOversize {
  friend bool operator==(const DroppedOversize&, const DroppedOversize&) = default;
};
using RelayOutcome = std::variant<Replied, Notified, NotifiedPending, DroppedNotifError,
                                  DroppedNoReplyTarget, DroppedEmptyBody, DroppedOversize>;

// The variant's name and fields: `Replied { to: "agent-b", delivery: Spooled }`.
std::string debug_text(const RelayOutcome& outcome);

// ---- the relay -----------------------------------------------------------------------------

// Runs the turn (`run_turn` with `variables`, `input` and `timeout`) and
// relays its events. `reply_to` is the inbound event's sender, none when
// there is nobody to answer; `from` is the psyche's endpoint id; `zezava`
// is the folder of the perches.
[[nodiscard]] std::expected<std::vector<RelayOutcome>, live::TurnError> relay(
    const runtime::AdapterLauncher& launcher, const runtime::Variables& variables,
    std::string_view input, std::optional<std::string_view> reply_to, std::string_view from,
    const NotifContext& notif, const fs::path& zezava, std::chrono::nanoseconds timeout);

// One outcome per event, in order.
std::vector<RelayOutcome> relay_events(std::string_view from, const NotifContext& notif,
                                       std::optional<std::string_view> reply_to,
                                       std::span<const live::TurnEvent> events,
                                       const fs::path& zezava);

// The outcome of one event. Checks in order: an empty body, an oversize
// body, then a notify is raised (whatever `reply_to` says) and a reply
// needs a `reply_to` that is not blank.
RelayOutcome relay_event(const live::TurnEvent& event, std::string_view from,
                         const NotifContext& notif, std::optional<std::string_view> reply_to,
                         const fs::path& zezava);

}  // namespace kiv::hosting
