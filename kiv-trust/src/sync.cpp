/*
 * Decides which refs a peer is offered, and settles conflicts in context files. `load_sync_policy`
 * gathers subnets, roster and visibility into one value, and `select_refs` then passes each branch
 * of the store through `SyncPolicy::allows`, which refuses a ref with neither known prefix.
 * `reconcile_driver` works apart from that policy: it takes conflicts file by file, in the order
 * given, and stops at the first error.
 */
#include "kiv/trust/sync.hpp"

#include <utility>

#include "kiv/store/branchstore.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/trust/election.hpp"

namespace kiv::trust {
namespace {

bool live_member_of_any(const SyncPolicy& policy, std::string_view peer) {
  for (const auto& subnet : policy.subnets) {
    if (store::is_member(policy.roster, subnet.name, peer)) return true;
  }
  return false;
}

bool agent_syncs_to_peer(const SyncPolicy& policy, std::string_view agent, std::string_view peer) {
  // Membership and visibility must hold in the same subnet: a peer that belongs only to A gets
  // nothing from an agent that syncs only in B.
  for (const auto& subnet : policy.subnets) {
    if (store::is_member(policy.roster, subnet.name, peer) &&
        policy.visibility.syncs_to(agent, subnet.name, subnet.hide_new_endpoints)) {
      return true;
    }
  }
  return false;
}

// A relative path of plain components: not empty, not absolute, no empty,
// "." or ".." component, no backslash (a separator elsewhere) and no NUL.
bool is_plain_relative(std::string_view file) {
  if (file.empty() || file.front() == '/') return false;
  if (file.find('\\') != std::string_view::npos || file.find('\0') != std::string_view::npos) return false;
  std::size_t at = 0;
  // For "a/b", `at` goes from 0 to 2 and the last part ends the loop. "a/" and "a//b" both fail,
  // since each yields an empty part.
  while (true) {
    const auto slash = file.find('/', at);
    const auto part = file.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

std::string_view last_component(std::string_view file) {
  const auto slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

}  // namespace

bool SyncPolicy::allows(std::string_view ref, std::string_view peer) const {
  if (ref.starts_with(kAgentRefPrefix)) {
    // Damaged visibility closes agent refs to every peer. Project refs depend on membership alone,
    // so they stay open to members.
    if (visibility_damaged) return false;
    return agent_syncs_to_peer(*this, ref.substr(kAgentRefPrefix.size()), peer);
  }
  if (ref.starts_with(kProjectRefPrefix)) return live_member_of_any(*this, peer);
  return false;
}

SyncPolicy load_sync_policy() {
  SyncPolicy policy;
  for (const auto& record : store::load_subnets().subnets) {
    policy.subnets.push_back(SyncSubnet{record.name, record.hide_new_endpoints});
  }
  policy.roster = store::load_roster();
  auto visibility = store::load_visibility_checked();
  // The flag is read before the store is moved out of `visibility`.
  policy.visibility_damaged = visibility.damaged();
  policy.visibility = std::move(visibility.store);
  return policy;
}

store::GitResult<std::vector<std::string>> select_refs(const SyncPolicy& policy,
                                                       const store::ContextStore& store,
                                                       std::string_view peer) {
  auto branches = store.list_branches();
  if (!branches) return std::unexpected(std::move(branches.error()));
  std::vector<std::string> offered;
  for (auto& branch : *branches) {
    if (policy.allows(branch, peer)) offered.push_back(std::move(branch));
  }
  return offered;
}

store::GitResult<std::vector<live::ReconcileOutcome>> reconcile_driver(
    const runtime::AdapterLauncher& launcher, const store::ContextStore& store,
    std::span<const RefConflict> conflicts, const ReconcileContext& context) {
  std::vector<live::ReconcileOutcome> outcomes;
  // A node that is not the reconciler returns an empty list as success, so an empty result does
  // not mean that the conflicts are settled.
  if (!is_reconciler(context.rows, context.me)) return outcomes;
  for (const auto& conflict : conflicts) {
    for (const auto& file : conflict.files) {
      // The check comes before the name reaches a request. An error here or below drops the
      // outcomes gathered so far, though earlier files have already been through reconciliation.
      if (!is_plain_relative(file)) {
        return std::unexpected(
            store::GitError{store::GitErrorKind::invalid_input, "not a context file: " + file});
      }
      if (last_component(file) == store::kLiveRoleFile) {
        // The role is the user's to settle: its artifacts stay, nothing is written.
        outcomes.push_back(live::ReconcileOutcome{live::ReconcileOutcome::RoleExcluded{}});
        continue;
      }
      // Looked up for each file, because the request takes the path by move.
      auto folder = store::branch_dir(store.root(), conflict.ref_name);
      if (!folder) return std::unexpected(std::move(folder.error()));
      auto outcome = live::reconcile_context_conflict(
          launcher, store,
          live::ReconcileRequest{.worktree = std::move(*folder),
                                 .file = file,
                                 .now_ms = context.now_ms,
                                 .precedence_window_ms = context.suppress_window_ms,
                                 .vars = context.vars,
                                 .timeout = context.turn_timeout});
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      outcomes.push_back(std::move(*outcome));
    }
  }
  return outcomes;
}

}  // namespace kiv::trust
