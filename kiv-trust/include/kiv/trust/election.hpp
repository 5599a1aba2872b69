// Reconciler election: of the nodes that hold one context branch, which one
// merges its conflicted files. Every node answers for itself from the same
// registry rows, without asking the others, so nodes that see the same rows
// agree.
//
// The smallest node id (byte-wise) among the `Active` rows wins; without an
// `Active` row, the smallest among the rows that are not `Offline`; without
// either (no rows, or all `Offline`) the local node reconciles. Pure: no
// I/O, no state.
#pragma once

#include <span>
#include <string_view>

#include "kiv/net/registry.hpp"

namespace kiv::trust {

// Whether the node `me` is the reconciler of the branch these rows describe.
bool is_reconciler(std::span<const net::Instance> rows, std::string_view me);

}  // namespace kiv::trust
