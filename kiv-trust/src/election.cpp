/*
 * Names one reconciler without any exchange of messages: nodes holding the same rows reach the
 * same winner, the smallest node id in text order.
 */
#include "kiv/trust/election.hpp"

#include <optional>

namespace kiv::trust {
namespace {

// The smallest node id among the rows `counts` accepts, or nothing.
template <class Pred>
std::optional<std::string_view> smallest_node(std::span<const net::Instance> rows, Pred counts) {
  std::optional<std::string_view> best;
  for (const net::Instance& row : rows) {
    if (counts(row.status) && (!best || std::string_view(row.node) < *best)) best = row.node;
  }
  return best;
}

}  // namespace

bool is_reconciler(std::span<const net::Instance> rows, std::string_view me) {
  auto winner = smallest_node(rows, [](net::Status s) { return s == net::Status::Active; });
  if (!winner) winner = smallest_node(rows, [](net::Status s) { return s != net::Status::Offline; });
  // With no candidate at all the answer is true, so a node with an empty registry reconciles for
  // itself.
  return !winner || *winner == me;
}

}  // namespace kiv::trust
