// What the daemon's network host knows of the node's memberships, read from
// the home folder's stores afresh for every connection:
//   - the subnet secrets for the seed proof, from `identity/subnet.json`:
//     each subnet's current seed under its epoch, and its previous seed
//     under the epoch before (a subnet at epoch 0 has none); a record whose
//     seed is not a seed text is left out;
//   - the roster standing of a peer, from `identity/roster.json`: a member
//     entry without a tombstone is `Member`, a tombstoned node `Revoked`,
//     anything else `Unknown`.
#pragma once

#include <filesystem>
#include <vector>

#include "kiv/trust/seed_grading.hpp"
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

// Hooks whose member status reads the roster at `roster_json`.
SeedProofHooks roster_hooks(std::filesystem::path roster_json);

}  // namespace kiv::trust
