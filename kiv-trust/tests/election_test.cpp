// Reconciler election: one node merges a conflicted branch, chosen by every
// node alike from the same registry rows.
#include "kiv/trust/election.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kiv::trust {
namespace {

using net::Status;

// Only node and status are set; everything else in a row keeps its default, so these two fields
// decide every result below.
std::vector<net::Instance> rows_of(std::initializer_list<std::pair<const char*, Status>> rows) {
  std::vector<net::Instance> out;
  for (const auto& [node, status] : rows) {
    net::Instance row;
    row.node = node;
    row.status = status;
    out.push_back(std::move(row));
  }
  return out;
}

TEST(ReconcilerElection, TheSmallestActiveNodeWinsThenTheSmallestNotOfflineThenTheLocalNode) {
  struct Case {
    const char* what;
    std::vector<net::Instance> rows;
    // One set of rows is asked from the viewpoint of several nodes, because each node runs the
    // election alone and their answers must fit together.
    std::vector<std::pair<const char*, bool>> answers;  // (me, is the reconciler)
  };
  // In the third case nobody is active and aaa is offline, so the choice is between bbb and ccc,
  // and bbb is smaller. When no row qualifies, every node that asks gets true, even ccc, which has
  // no row. In byte order 'B' (0x42) comes before 'b' (0x62).
  const std::vector<Case> cases = {
      {"a dormant lower id stands down",
       rows_of({{"bbb", Status::Active}, {"aaa", Status::Dormant}}),
       {{"bbb", true}, {"aaa", false}}},
      {"two active: the smaller", rows_of({{"bbb", Status::Active}, {"aaa", Status::Active}}),
       {{"aaa", true}, {"bbb", false}}},
      {"no active: the smallest not offline",
       rows_of({{"ccc", Status::Dormant}, {"aaa", Status::Offline}, {"bbb", Status::Dormant}}),
       {{"bbb", true}, {"aaa", false}, {"ccc", false}}},
      {"suspended counts in the fallback", rows_of({{"aaa", Status::Suspended}, {"bbb", Status::Dormant}}),
       {{"aaa", true}, {"bbb", false}}},
      {"no rows: the local node", {}, {{"aaa", true}, {"zzz", true}}},
      {"all offline: the local node", rows_of({{"aaa", Status::Offline}, {"bbb", Status::Offline}}),
       {{"aaa", true}, {"ccc", true}}},
      {"a node without a row", rows_of({{"aaa", Status::Active}}), {{"zzz", false}, {"aaa", true}}},
      {"byte order, not case-blind", rows_of({{"b", Status::Active}, {"B", Status::Active}}),
       {{"B", true}, {"b", false}}},
  };
  for (const auto& c : cases) {
    // The message names the asking node too, since a case holds several answers.
    for (const auto& [me, expected] : c.answers) EXPECT_EQ(is_reconciler(c.rows, me), expected) << c.what << ", me " << me;
  }
}

}  // namespace
}  // namespace kiv::trust
