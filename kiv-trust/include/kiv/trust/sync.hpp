// Context sync policy: which context branches may be offered to a peer, and
// the driver that merges the files a pull left in conflict.
//
// Branch classes: "a-<agent>" (an agent's mind) may go to a peer that is a
// live member (a roster row, no tombstone) of a subnet of the policy to which
// the agent syncs (not hidden there, and named by its `sync_subnets`);
// "p-<project>" to a live member of any subnet of the policy; every other
// branch ("main", "kiv/journal", …) never. "a-" is tested before "p-".
//
// A damaged visibility store fails closed: read as empty it would show every
// agent in subnets that do not hide new endpoints, so while its checked load
// reports damage no "a-" branch is offered. "p-" branches depend on the
// roster only.
//
// The driver runs only on the node the reconciler election picks (an empty
// list elsewhere, nothing read or written). For each conflicted file in
// order: the role file "live-role.md" is never merged automatically
// (`RoleExcluded`; its conflict artifacts stay for the user); any other file
// goes through one reconcile turn of the agent's psyche
// (kiv/live/reconcile.hpp). The file list comes from pulled peer data, so a
// file must be a relative path of plain components ("not a context file:
// <path>" otherwise) and a branch must be a context branch ("not a context
// branch: <name>"); the first such error or turn error stops the driver, and
// the outcomes gathered so far are dropped.
//
// Everything runs on the caller's thread; nothing here keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/live/reconcile.hpp"
#include "kiv/net/registry.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/store/contextstore.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/visibility.hpp"

namespace kiv::trust {

inline constexpr std::string_view kAgentRefPrefix = "a-";
inline constexpr std::string_view kProjectRefPrefix = "p-";

// One subnet over which this node syncs, with its "hide new endpoints" flag.
struct SyncSubnet {
  std::string name;
  bool hide_new_endpoints = false;
  friend bool operator==(const SyncSubnet&, const SyncSubnet&) = default;
};

struct SyncPolicy {
  std::vector<SyncSubnet> subnets;  // tried in this order
  store::RosterStore roster;
  store::VisibilityStore visibility;
  // The visibility store's checked load reported damage: no "a-" ref passes.
  bool visibility_damaged = false;

  // May branch `ref` be offered to node `peer` (its id in hex)? Never fails;
  // what the stores do not hold gives false.
  bool allows(std::string_view ref, std::string_view peer) const;
};

// The policy of this home: every subnet of its subnet store (file order),
// its roster and its visibility store (checked).
SyncPolicy load_sync_policy();

// The store's branches (in its order) that `allows` offers to `peer`, or the
// store's listing error.
[[nodiscard]] store::GitResult<std::vector<std::string>> select_refs(const SyncPolicy& policy,
                                                                     const store::ContextStore& store,
                                                                     std::string_view peer);

// One branch that a pull left in conflict and its conflicted files, each
// relative to the branch's folder.
struct RefConflict {
  std::string ref_name;
  std::vector<std::string> files;
  friend bool operator==(const RefConflict&, const RefConflict&) = default;
};

// The driver's settings; the last four go to every reconcile turn.
struct ReconcileContext {
  std::vector<net::Instance> rows;  // the registry rows of the election
  std::string me;                   // this node's id
  std::uint64_t now_ms = 0;
  std::uint64_t suppress_window_ms = 0;  // a direct write this recent wins; 0: off
  runtime::Variables vars;               // the turn's template variables
  std::chrono::nanoseconds turn_timeout{};
};

// One outcome per conflicted file, in order; [] on a node that is not the
// reconciler.
[[nodiscard]] store::GitResult<std::vector<live::ReconcileOutcome>> reconcile_driver(
    const runtime::AdapterLauncher& launcher, const store::ContextStore& store,
    std::span<const RefConflict> conflicts, const ReconcileContext& context);

}  // namespace kiv::trust

namespace kiv::record {

template <>
struct Record<trust::SyncSubnet> {
  using R = trust::SyncSubnet;
  static constexpr std::string_view name = "SyncSubnet";
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      defaulted("hide_new_endpoints", &R::hide_new_endpoints),
  };
};

template <>
struct Record<trust::RefConflict> {
  using R = trust::RefConflict;
  static constexpr std::string_view name = "RefConflict";
  static constexpr auto fields = std::tuple{
      required("ref_name", &R::ref_name),
      defaulted("files", &R::files),
  };
};

}  // namespace kiv::record
