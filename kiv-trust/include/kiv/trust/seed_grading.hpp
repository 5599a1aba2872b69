// The subnet seed proof as two nodes run it on a new mesh connection: which
// subnets they agree on, the proofs each side sends for them, and how each
// side grades its peer per subnet.
//
// This header holds the values and the pure steps (no I/O): the secrets a
// node brings, the proof lists, the grade table and the classification of a
// peer. The exchange itself, message by message on one stream of the
// connection, is `serve_seed_proof` (kiv/trust/seedproof_exchange.hpp).
//
// The grade of one peer in one subnet:
//
//   member status        | current seed proved | previous only | neither
//   Member / no roster   | Full                | ReseedOnly    | Denied
//   Revoked              | Denied              | Denied        | Denied
//   Unknown              | Full                | Denied        | Denied
//
// `Full` subnets are the connection's admitted subnets. Proofs are checked
// only against the epoch they claim: a right value under another epoch
// proves nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/crypto.hpp"
#include "kiv/base/json.hpp"
#include "kiv/net/mesh/gossip.hpp"
#include "kiv/net/mesh/seedproof.hpp"
#include "kiv/net/mesh/seedxfer.hpp"

namespace kiv::trust {

using net::mesh::ProofContext;
using net::mesh::ProofRole;
using net::mesh::Proofs;

// The seed a subnet had before its last rotation, with the epoch under
// which it was current.
struct PrevSeed {
  crypto::Bytes seed;
  std::uint64_t epoch = 0;
  friend bool operator==(const PrevSeed&, const PrevSeed&) = default;
};

// One subnet the local node holds, as the seed proof sees it.
struct SubnetSecret {
  std::string name;
  crypto::Bytes seed;  // the current seed
  std::uint64_t epoch = 0;
  std::optional<PrevSeed> prev;
  friend bool operator==(const SubnetSecret&, const SubnetSecret&) = default;
};

// Where the network host takes the node's subnet secrets, once per mesh
// connection, right before its seed proof. Called from the host's runtime
// threads; must be thread-safe and return promptly.
class SubnetSecretSource {
 public:
  virtual ~SubnetSecretSource() = default;
  virtual std::vector<SubnetSecret> secrets() = 0;
};

// A peer's standing on a subnet's roster.
enum class MemberStatus { Member, Revoked, Unknown };

enum class SeedGrade { Full, ReseedOnly, Denied };
// "Full", "ReseedOnly", "Denied".
std::string_view to_string(SeedGrade grade);

// The subnets a peer is admitted to on one connection.
using Admitted = std::set<std::string>;

// The result of grading one peer.
struct GradeSplit {
  Admitted admitted;                    // graded Full
  std::vector<std::string> reseed_only;  // graded ReseedOnly, in the agreed order
  friend bool operator==(const GradeSplit&, const GradeSplit&) = default;
};

// What the host gives the exchange about its membership records. Each
// callable may be left empty; each is shared by every exchange and called
// from any runtime thread at once, so it must be thread-safe and return
// promptly. `roster_in` and `seed_in` are told who sent the data (the peer's
// proven node id) and how this side graded it; the exchange hands them only
// what that grade allows (see seedproof_exchange.hpp).
struct SeedProofHooks {
  // (subnet, the peer's node id as 64 lower-case hex) -> its roster standing.
  std::function<MemberStatus(std::string_view subnet, std::string_view peer_hex)> member_status;
  // (the subnets the peer is admitted to here, this node's own address) ->
  // the rows and tombstones to send it; they must fit one frame.
  std::function<net::mesh::RosterFrame(const Admitted& admitted, const json::Json& own_address)> roster_out;
  // Rows and tombstones the peer sent, of subnets it is admitted to here.
  std::function<void(std::string_view peer_hex, const GradeSplit& split, const net::mesh::RosterFrame& heard)>
      roster_in;
  // A newer current seed the peer sent for a subnet this node holds.
  std::function<void(std::string_view peer_hex, const GradeSplit& split, const net::mesh::SeedTransferItem& item)>
      seed_in;
};

// The contexts of one agreed subnet: its current seed's and, when the local
// node keeps one, its previous seed's.
struct ContextPair {
  ProofContext current;
  std::optional<ProofContext> previous;
};

// The keys and nonces of one exchange, always dialer first.
struct ExchangeKeys {
  proto::NodePublicKey dialer_key;
  proto::NodePublicKey acceptor_key;
  net::mesh::Nonce dialer_nonce{};
  net::mesh::Nonce acceptor_nonce{};
};

// The pair of `secret` under `keys`.
ContextPair context_pair(const SubnetSecret& secret, const ExchangeKeys& keys);

// The proofs this node sends for one subnet, in its own role: the current
// seed's first, then the previous seed's when there is one.
Proofs make_proofs(const ContextPair& pair, ProofRole own);

// Whether a received list proves the current seed and the previous seed,
// checked in the peer's role.
std::pair<bool, bool> verify_proofs(const ContextPair& pair, const Proofs& received, ProofRole peer);

// The roster standing of a peer: none without hooks (no roster
// information), else the hook's answer.
std::optional<MemberStatus> member_status(const std::optional<SeedProofHooks>& hooks, std::string_view subnet,
                                          std::string_view peer_hex);

SeedGrade grade(bool current_ok, bool previous_ok, std::optional<MemberStatus> status);

// Grades the peer in every agreed subnet (`pairs[i]` and `received[i]` belong
// to the same subnet, in the agreed order).
GradeSplit classify_claimants(const std::vector<ContextPair>& pairs, const std::vector<Proofs>& received,
                              ProofRole peer, std::string_view peer_hex,
                              const std::optional<SeedProofHooks>& hooks);

// A node's secrets by subnet name; of two entries with one name the later wins.
using SecretsMap = std::map<std::string, SubnetSecret, std::less<>>;
SecretsMap secrets_map(std::vector<SubnetSecret> secrets);

// The list the accepting side answers with: the dialer's names that it holds
// itself, sorted by bytes, without repeats.
std::vector<std::string> agreed_subnets(const std::vector<std::string>& claimed, const SecretsMap& held);

// The closing steps' rules of what this side takes from a peer it graded
// `split`: rows and tombstones only of subnets where the peer is admitted;
// a seed only for a subnet held here, where the sender is admitted, of
// exactly 20 bytes and a generation above the held epoch.
inline constexpr std::size_t kSeedLength = 20;
net::mesh::RosterFrame heard_rows(net::mesh::RosterFrame frame, const GradeSplit& split);
bool seed_heard(const net::mesh::SeedTransferItem& item, const GradeSplit& split, const SecretsMap& held);

// One item per `reseed_only` name, in its order: that subnet's current seed
// under its current epoch (never the previous seed).
std::vector<net::mesh::SeedTransferItem> build_seedxfer_items(const std::vector<std::string>& reseed_only,
                                                             const SecretsMap& held);

// The exchange's outcome for the caller: nothing when the peer is admitted
// nowhere and to be re-seeded nowhere; else the admitted set (possibly empty).
std::optional<Admitted> seed_proof_result(GradeSplit split);

}  // namespace kiv::trust
