// What the registry host's feed ingest tells its caller about each record a
// peer sent (kiv/feeds/registryhost.hpp, `apply_feed`).
//
// A record is judged on the sending peer (the origin, the key its
// connection proved), never on a node named inside it, in this order:
// - a record of a subnet this node is not a member of: `NotMember`;
// - an origin that is not a live (untombstoned) roster member of the
//   record's subnet, whose connection the seed proof did not admit for that
//   subnet, or a record that speaks for another node (a row whose
//   `instance.node`, or a label whose `node`, is not the origin):
//   `UntrustedOrigin`. A node advertises only itself; a row in another
//   node's name could otherwise plant rows for any member, this node's own
//   included, at an epoch no genuine advertisement can pass;
// - anything else is merged by the epoch rule: `Merged` with its outcome.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "kiv/net/registry.hpp"

namespace kiv::feeds {

class FeedOutcome {
 public:
  enum class Kind { Merged, NotMember, UntrustedOrigin };

  static FeedOutcome merged(net::MergeOutcome merge) { return {Kind::Merged, merge}; }
  static FeedOutcome not_member() { return {Kind::NotMember, {}}; }
  static FeedOutcome untrusted_origin() { return {Kind::UntrustedOrigin, {}}; }

  Kind kind() const { return kind_; }
  // The merge's outcome; meaningful for `Merged` only.
  net::MergeOutcome merge() const { return merge_; }

  friend bool operator==(const FeedOutcome& a, const FeedOutcome& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Merged || a.merge_ == b.merge_);
  }

 private:
  FeedOutcome(Kind kind, net::MergeOutcome merge) : kind_(kind), merge_(merge) {}
  Kind kind_;
  net::MergeOutcome merge_;
};

// "Merged(Inserted)", "NotMember", "UntrustedOrigin".
std::string debug_text(const FeedOutcome& outcome);
std::ostream& operator<<(std::ostream& out, const FeedOutcome& outcome);

// A feed's outcomes, one per record in order, and the endpoint ids seen to
// turn Active, each once, in the order seen.
struct ObservedFeed {
  std::vector<FeedOutcome> outcomes;
  std::vector<std::string> flips;
};

}  // namespace kiv::feeds
