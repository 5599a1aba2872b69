// The digest hub: the latest published digest of every agent endpoint, and
// the consumers that follow them.
//
// A subscriber gets the endpoint's digest and change count at once, then
// every later change as a `DigestDelta`: the number of leading turns that
// stayed and the turns after them. Applying each delta in turn to its copy
// (keep `from` turns, append `tail`) keeps the copy equal to the published
// digest. A publish equal to the stored digest changes nothing and sends
// nothing.
//
// One lock guards the whole hub and is held for each operation, sends
// included, so every subscriber receives an endpoint's changes in `seq`
// order and misses none after its base. Sends never block (the channels are
// unbounded; publishers are the endpoint projections, a bounded piece of
// work each). A subscriber whose receiver was dropped is removed at the next
// publish that changes its endpoint's digest, and counts until then.
// Endpoints are never forgotten while the hub lives. The hub reads no files
// and reports nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/channel.hpp"
#include "kiv/term/projection.hpp"

namespace kiv::hosting {

// One change of one endpoint's digest.
struct DigestDelta {
  std::uint64_t seq = 0;        // the endpoint's change count after this change
  std::size_t from = 0;         // leading turns of the previous digest that stay
  std::vector<term::Turn> tail;  // the new digest's turns from `from` on
  friend bool operator==(const DigestDelta&, const DigestDelta&) = default;
};

// A digest and the change count it belongs to.
struct PublishedDigest {
  term::Digest digest;
  std::uint64_t seq = 0;
  friend bool operator==(const PublishedDigest&, const PublishedDigest&) = default;
};

struct DigestSubscription {
  term::Digest digest;  // the base the deltas apply to
  std::uint64_t seq = 0;
  channel::Receiver<DigestDelta> deltas;
};

class DigestHub {
 public:
  DigestHub() = default;
  DigestHub(const DigestHub&) = delete;
  DigestHub& operator=(const DigestHub&) = delete;

  // The endpoint's digest and `seq` now, and the receiver of every later change.
  DigestSubscription subscribe(std::string_view endpoint_id);

  // Stores the digest and tells the subscribers; answers the stored digest
  // and `seq` (unchanged for a digest equal to the stored one).
  PublishedDigest publish(std::string_view endpoint_id, term::Digest digest);

  // The stored digest and `seq`; nothing for an endpoint never seen.
  std::optional<PublishedDigest> latest(std::string_view endpoint_id) const;

  // Registered subscribers of the endpoint (0 for one never seen).
  std::size_t subscriber_count(std::string_view endpoint_id) const;

 private:
  struct Slot {
    term::Digest digest;
    std::vector<channel::Sender<DigestDelta>> subscribers;
    std::uint64_t seq = 0;
  };

  Slot& slot(std::string_view endpoint_id);  // under lock_
  const Slot* find(std::string_view endpoint_id) const;  // under lock_

  // Orders every operation of the hub, the sends of a publish included (they
  // never block).
  mutable std::mutex lock_;
  std::map<std::string, Slot, std::less<>> slots_;
};

// The digest as glanceable text, one line per input ("» …"), agent text
// ("  …"), run of tool uses ("  used: Name(arg), …"), context entry
// ("  + [kind] body") and session boundary ("── /kind ──"); texts are made
// one line (runs of white space become one space).
std::string render(const term::Digest& digest);

}  // namespace kiv::hosting
