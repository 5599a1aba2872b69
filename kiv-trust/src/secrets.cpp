#include "kiv/trust/secrets.hpp"

#include "kiv/base/text.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::trust {

std::vector<SubnetSecret> secrets_of(const store::SubnetStore& store) {
  std::vector<SubnetSecret> out;
  for (const auto& record : store.subnets) {
    auto seed = record.seed_bytes();
    if (!seed) continue;
    SubnetSecret secret{record.name, crypto::Bytes(seed->begin(), seed->end()), record.epoch, std::nullopt};
    if (record.prev_seed_hex && record.epoch > 0) {
      if (auto prev = text::from_hex(*record.prev_seed_hex); prev && prev->size() == seed->size()) {
        secret.prev = PrevSeed{std::move(*prev), record.epoch - 1};
      }
    }
    out.push_back(std::move(secret));
  }
  return out;
}

std::vector<SubnetSecret> StoreSecretSource::secrets() { return secrets_of(store::load_subnets_at(path_)); }

SeedProofHooks roster_hooks(std::filesystem::path roster_json) {
  return SeedProofHooks{[path = std::move(roster_json)](std::string_view subnet, std::string_view peer_hex) {
    const auto roster = store::load_roster_at(path);
    if (store::is_tombstoned(roster, subnet, peer_hex)) return MemberStatus::Revoked;
    if (store::is_member(roster, subnet, peer_hex)) return MemberStatus::Member;
    return MemberStatus::Unknown;
  }};
}

}  // namespace kiv::trust
