// The registry host's feed ingest: rows and labels that peers send.
#include <algorithm>

#include <fmt/format.h>

#include "kiv/feeds/registryhost.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::feeds {

namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The gates of one record; none when it is admitted.
std::optional<FeedOutcome> gate(std::string_view origin, std::string_view subnet, std::string_view speaks_for,
                                const FeedView& view) {
  // Membership of the subnet is tested first, so a record for a subnet the view does not list
  // gives NotMember whoever sent it. The tests below share one refusal.
  if (!contains(view.subnets, subnet)) return FeedOutcome::not_member();
  // The origin has to be on the subnet's roster, the subnet admitted, and the record about the
  // origin itself. A record from origin "a" whose node is "b" is refused even when both are
  // members, so one origin's feed does not change another node's rows.
  if (!store::is_member(view.roster, subnet, origin) || !contains(view.admitted, subnet) ||
      speaks_for != origin) {
    return FeedOutcome::untrusted_origin();
  }
  return std::nullopt;
}

}  // namespace

std::string debug_text(const FeedOutcome& outcome) {
  switch (outcome.kind()) {
    case FeedOutcome::Kind::Merged:
      return fmt::format("Merged({})", net::to_string(outcome.merge()));
    case FeedOutcome::Kind::NotMember:
      return "NotMember";
    case FeedOutcome::Kind::UntrustedOrigin:
      break;
  }
  return "UntrustedOrigin";
}

std::ostream& operator<<(std::ostream& out, const FeedOutcome& outcome) { return out << debug_text(outcome); }

std::vector<FeedOutcome> RegistryHost::apply_feed(std::string_view origin, const std::vector<RegistryUpdate>& updates,
                                                  const FeedView& view) {
  return apply_feed_observed(origin, updates, view).outcomes;
}

ObservedFeed RegistryHost::apply_feed_observed(std::string_view origin, const std::vector<RegistryUpdate>& updates,
                                               const FeedView& view) {
  // Outcomes keep the order of the updates, refused ones included, so a caller can pair them by
  // index.
  ObservedFeed out;
  out.outcomes.reserve(updates.size());
  bool admitted = false;
  {
    std::lock_guard guard(state_->registries_lock);
    for (const auto& update : updates) {
      if (auto refused = gate(origin, update.subnet, update.instance.node, view)) {
        out.outcomes.push_back(*refused);
        continue;
      }
      admitted = true;
      auto& registry = state_->registries[update.subnet];
      // Read before the upsert, which may replace the row. It stays empty when the node has no row
      // for this endpoint, and empty also compares unequal to Active below.
      std::optional<net::Status> before;
      for (const auto& row : registry.instances(update.endpoint_id)) {
        if (row.node == update.instance.node) before = row.status;
      }
      const auto merge = registry.upsert(update.endpoint_id, update.instance);
      out.outcomes.push_back(FeedOutcome::merged(merge));
      // A remote row that an Updated merge brings from another status to Active counts as a flip.
      // An endpoint that flips in two subnets is still listed once.
      if (merge == net::MergeOutcome::Updated && update.instance.status == net::Status::Active &&
          before != net::Status::Active && update.instance.node != node_ && !contains(out.flips, update.endpoint_id)) {
        out.flips.push_back(update.endpoint_id);
      }
    }
  }
  // The registries lock is released by now: the silent sweep takes heard_lock first and
  // registries_lock inside it, so nesting them here in the opposite order could deadlock. A batch
  // with nothing admitted leaves the origin's last-heard time alone.
  if (admitted) {
    std::lock_guard guard(state_->heard_lock);
    state_->heard.insert_or_assign(std::string(origin), platform::now_ms());
  }
  persist_snapshots();
  return out;
}

std::vector<FeedOutcome> RegistryHost::apply_node_labels(std::string_view origin,
                                                         const std::vector<NodeLabelUpdate>& updates,
                                                         const FeedView& view) {
  std::vector<FeedOutcome> out;
  out.reserve(updates.size());
  bool admitted = false;
  {
    std::lock_guard guard(state_->registries_lock);
    for (const auto& update : updates) {
      if (auto refused = gate(origin, update.subnet, update.node, view)) {
        out.push_back(*refused);
        continue;
      }
      admitted = true;
      out.push_back(FeedOutcome::merged(
          state_->registries[update.subnet].upsert_node_label(update.node, update.label, update.epoch)));
    }
  }
  // Admitted labels count as a sign of life just as rows do, under the same lock order.
  if (admitted) {
    std::lock_guard guard(state_->heard_lock);
    state_->heard.insert_or_assign(std::string(origin), platform::now_ms());
  }
  persist_snapshots();
  return out;
}

std::vector<net::Instance> RegistryHost::rows(std::string_view subnet, std::string_view endpoint_id) const {
  std::lock_guard guard(state_->registries_lock);
  // A find instead of operator[], so that asking about an unknown subnet does not create an empty
  // registry.
  auto it = state_->registries.find(subnet);
  if (it == state_->registries.end()) return {};
  const auto rows = it->second.instances(endpoint_id);
  return {rows.begin(), rows.end()};
}

}  // namespace kiv::feeds
