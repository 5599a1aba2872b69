// What the daemon's network host knows of the node's memberships, read from
// the home folder's stores afresh for every connection:
//   - the subnet secrets for the seed proof, from `identity/subnet.json`:
//     each subnet's current seed under its epoch, and its previous seed
//     under the epoch before (a subnet at epoch 0 has none); a record whose
//     seed is not a seed text is left out;
//   - the roster standing of a peer, from `identity/roster.json`: a member
//     entry without a tombstone is `Member`, a tombstoned node `Revoked`,
//     anything else `Unknown`;
//   - the roster gossip and seed transfer of the seed-proof stream
//     (`membership_hooks`): what this node tells a peer of its rosters, and
//     how it keeps what a peer tells it. Every write is a read-modify-write
//     under the file's lock (`roster.json`, `peer-addrs.json`,
//     `subnet.json`), saved only when something changed, so exchanges of
//     other connections and a pairing that write at once lose nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/trust/seed_grading.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::trust {

// The secrets of a subnet store.
std::vector<SubnetSecret> secrets_of(const store::SubnetStore& store);

class StoreSecretSource final : public SubnetSecretSource {
 public:
  explicit StoreSecretSource(std::filesystem::path subnet_json) : path_(std::move(subnet_json)) {}
  std::vector<SubnetSecret> secrets() override;

 private:
  const std::filesystem::path path_;
};

// The files the membership hooks read and write.
struct MembershipFiles {
  std::filesystem::path roster_json;
  std::filesystem::path peer_addrs_json;
  std::filesystem::path subnet_json;
  // The files of the home folder (KIV_HOME).
  static MembershipFiles of_home();
};

// What this node sends a peer admitted to `admitted`, within one frame:
// per subnet in name order, its tombstones, this node's own row (carrying
// `own_address`, none when that is null), then the subnet's other live
// members, newest `last_seen` first; it stops at the first row or tombstone
// that would take the frame past 65,536 bytes.
net::mesh::RosterFrame roster_out_of(const store::RosterStore& roster, const Admitted& admitted,
                                     std::string_view own_hex, const json::Json& own_address);

// The tag of the line logged when a peer's seed replaced a held one:
// "SEED_RESEEDED:<subnet> epoch=<n> from=<peer>".
inline constexpr std::string_view kSeedReseededTag = "SEED_RESEEDED";

// The hooks the network host gives every seed-proof exchange (own_hex is
// this node's id, 64 lower-case hex):
//   member_status  reads the roster afresh: a live member is `Member`, a
//                  tombstoned key `Revoked`, else `Unknown`;
//   roster_out     `roster_out_of` the roster as it is now;
//   roster_in      merges the rows (`merge_member`, rows with this node's
//                  own key skipped), records the tombstones, and fills the
//                  peer-address gaps from the rows (`gapfill`);
//   seed_in        moves the subnet's current seed to previous and installs
//                  the new one under its generation, when that is above the
//                  held epoch and the seed is 20 bytes; logs SEED_RESEEDED.
SeedProofHooks membership_hooks(MembershipFiles files, std::string own_hex);

}  // namespace kiv::trust
