/*
 * Grades a peer by the subnet seeds it can prove and derives what it may receive. Both sides build
 * contexts from their seeds and the keys and nonces of the exchange; `make_proofs` computes this
 * side's proofs, and `classify_claimants` verifies the peer's and combines them with its roster
 * standing. In the resulting split, the admitted subnets limit which rows and seeds are heard from
 * the peer, and the reseed-only ones are sent the current seed. Nothing is kept between calls.
 */
#include "kiv/trust/seed_grading.hpp"

#include <algorithm>

namespace kiv::trust {

std::string_view to_string(SeedGrade grade) {
  switch (grade) {
    case SeedGrade::Full:
      return "Full";
    case SeedGrade::ReseedOnly:
      return "ReseedOnly";
    case SeedGrade::Denied:
      return "Denied";
  }
  return "Denied";
}

namespace {

// Keys and nonces are filed by dialer and acceptor, not by own and peer, so that both ends fill in
// the same context for the same seed.
ProofContext context_of(const std::string& subnet, crypto::ByteView seed, std::uint64_t epoch,
                        const ExchangeKeys& keys) {
  return ProofContext{.subnet = subnet,
                      .epoch = epoch,
                      .dialer_key = keys.dialer_key,
                      .acceptor_key = keys.acceptor_key,
                      .dialer_nonce = keys.dialer_nonce,
                      .acceptor_nonce = keys.acceptor_nonce,
                      .mk = net::mesh::derive_mk(seed, subnet, epoch)};
}

// True when some entry claims `context`'s epoch and its proof verifies.
bool proves(const ProofContext& context, const Proofs& received, ProofRole peer) {
  return std::ranges::any_of(received.entries, [&](const net::mesh::ProofEntry& entry) {
    // The epoch is compared first, so entries for other epochs cost no verification and are simply
    // ignored.
    return entry.epoch == context.epoch && net::mesh::verify_seed_proof(context, peer, entry.proof);
  });
}

}  // namespace

ContextPair context_pair(const SubnetSecret& secret, const ExchangeKeys& keys) {
  ContextPair pair{context_of(secret.name, secret.seed, secret.epoch, keys), std::nullopt};
  if (secret.prev) pair.previous = context_of(secret.name, secret.prev->seed, secret.prev->epoch, keys);
  return pair;
}

// Gives one entry per seed held: with current epoch 5 and previous epoch 4, both are proved, so a
// peer that knows just one of them finds an entry to check. `own` is this side's role;
// verification takes the peer's.
Proofs make_proofs(const ContextPair& pair, ProofRole own) {
  Proofs proofs;
  proofs.entries.push_back({pair.current.epoch, net::mesh::compute_seed_proof(pair.current, own)});
  if (pair.previous) {
    proofs.entries.push_back({pair.previous->epoch, net::mesh::compute_seed_proof(*pair.previous, own)});
  }
  return proofs;
}

std::pair<bool, bool> verify_proofs(const ContextPair& pair, const Proofs& received, ProofRole peer) {
  const bool current_ok = proves(pair.current, received, peer);
  const bool previous_ok = pair.previous && proves(*pair.previous, received, peer);
  return {current_ok, previous_ok};
}

std::optional<MemberStatus> member_status(const std::optional<SeedProofHooks>& hooks, std::string_view subnet,
                                          std::string_view peer_hex) {
  // Having no hook differs from the status `Unknown`: `grade` treats the first as a live member
  // and the second more strictly.
  if (!hooks || !hooks->member_status) return std::nullopt;
  return hooks->member_status(subnet, peer_hex);
}

SeedGrade grade(bool current_ok, bool previous_ok, std::optional<MemberStatus> status) {
  // No roster information grades like a live member.
  const MemberStatus standing = status.value_or(MemberStatus::Member);
  // Revocation is tested before any proof, so a revoked peer is denied even with the current seed.
  // An unknown peer gets `Full` with the current seed, but `Denied` with the previous one alone,
  // where a member gets `ReseedOnly`.
  if (standing == MemberStatus::Revoked) return SeedGrade::Denied;
  if (current_ok) return SeedGrade::Full;
  if (previous_ok && standing == MemberStatus::Member) return SeedGrade::ReseedOnly;
  return SeedGrade::Denied;
}

GradeSplit classify_claimants(const std::vector<ContextPair>& pairs, const std::vector<Proofs>& received,
                              ProofRole peer, std::string_view peer_hex,
                              const std::optional<SeedProofHooks>& hooks) {
  GradeSplit split;
  // Pairs and proofs are matched by position, so both lists must follow the same subnet order.
  // Surplus entries on either side get no grade.
  const std::size_t n = std::min(pairs.size(), received.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& subnet = pairs[i].current.subnet;
    const auto [current_ok, previous_ok] = verify_proofs(pairs[i], received[i], peer);
    switch (grade(current_ok, previous_ok, member_status(hooks, subnet, peer_hex))) {
      case SeedGrade::Full:
        split.admitted.insert(subnet);
        break;
      case SeedGrade::ReseedOnly:
        split.reseed_only.push_back(subnet);
        break;
      case SeedGrade::Denied:
        break;
    }
  }
  return split;
}

SecretsMap secrets_map(std::vector<SubnetSecret> secrets) {
  SecretsMap map;
  for (auto& secret : secrets) {
    // Copied first because the secret that holds the name is moved in the same call. Of two
    // secrets with one name the later wins.
    auto name = secret.name;
    map.insert_or_assign(std::move(name), std::move(secret));
  }
  return map;
}

std::vector<std::string> agreed_subnets(const std::vector<std::string>& claimed, const SecretsMap& held) {
  std::vector<std::string> agreed;
  for (const auto& name : claimed) {
    if (held.contains(name)) agreed.push_back(name);
  }
  // `unique` drops only equal neighbours, so the sort must come first. It also makes the order
  // independent of the claim: "b", "a", "b" with both held becomes "a", "b".
  std::ranges::sort(agreed);
  agreed.erase(std::unique(agreed.begin(), agreed.end()), agreed.end());
  return agreed;
}

std::optional<Admitted> seed_proof_result(GradeSplit split) {
  // A peer with nothing but reseed-only subnets gets an empty set, not `nullopt`; callers must
  // keep the two apart.
  if (split.admitted.empty() && split.reseed_only.empty()) return std::nullopt;
  return std::move(split.admitted);
}

}  // namespace kiv::trust

namespace kiv::trust {

// Rows of reseed-only subnets are dropped as well, since only full admission lets a peer speak for
// a subnet.
net::mesh::RosterFrame heard_rows(net::mesh::RosterFrame frame, const GradeSplit& split) {
  std::erase_if(frame.members, [&](const store::RosterEntry& e) { return !split.admitted.contains(e.subnet); });
  std::erase_if(frame.tombstones, [&](const store::Tombstone& t) { return !split.admitted.contains(t.subnet); });
  return frame;
}

bool seed_heard(const net::mesh::SeedTransferItem& item, const GradeSplit& split, const SecretsMap& held) {
  auto it = held.find(item.subnet);
  // The generation must be strictly newer: while epoch 5 is held, an item of 5 is dropped and one
  // of 6 passes. `held` may have aged by then, which is why `take_seed` compares again with the
  // store.
  return it != held.end() && split.admitted.contains(item.subnet) && item.seed.size() == kSeedLength &&
         item.generation > it->second.epoch;
}

std::vector<net::mesh::SeedTransferItem> build_seedxfer_items(const std::vector<std::string>& reseed_only,
                                                             const SecretsMap& held) {
  std::vector<net::mesh::SeedTransferItem> items;
  for (const auto& name : reseed_only) {
    auto it = held.find(name);
    // A subnet that is no longer held has no seed to send and is passed over.
    if (it == held.end()) continue;
    items.push_back({name, it->second.seed, it->second.epoch});
  }
  return items;
}

}  // namespace kiv::trust
