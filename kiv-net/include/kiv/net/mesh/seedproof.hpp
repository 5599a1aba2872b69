// The pieces of the subnet seed proof: two nodes that connect show each
// other, per shared subnet, that they hold its secret seed, without showing
// the seed and without a proof that another connection could replay.
//
// - `derive_mk`: the 32-byte membership key of (seed, subnet, epoch), HKDF-SHA-256.
// - `compute_seed_proof` / `verify_seed_proof`: an HMAC-SHA-256 under that key
//   binding the prover's role, subnet, epoch, both node keys and both fresh
//   nonces; verification compares in constant time.
// - `SeedProofMsg` and its byte codec. `decode_proof_msg` is strict: any
//   length that does not add up exactly is malformed, and it never reserves
//   memory for more than 64 names or 2 proof entries on the word of a count.
//
// The exchange that drives these (stream, order, grading) lives with the
// mesh trust code; nothing here does I/O or fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/base/crypto.hpp"
#include "kiv/proto/identity.hpp"

namespace kiv::net::mesh {

inline constexpr std::size_t MK_LEN = 32;

// Domain-separation labels: fixed, the same on every node, never sent.
inline constexpr std::string_view kMkLabel = "kiv-core/mesh/mk/v1";
inline constexpr std::string_view kProofLabel = "kiv-core/mesh/seedproof/v1";

using Mk = std::array<std::uint8_t, MK_LEN>;
using Nonce = std::array<std::uint8_t, 32>;
using Proof = std::array<std::uint8_t, 32>;

enum class ProofRole { Dialer, Acceptor };

// "dialer" or "acceptor", the text mixed into a proof.
std::string_view to_string(ProofRole role);

// The input of one proof: one subnet and one of its seeds. Keys and nonces
// are always in dialer-then-acceptor order, whichever side computes.
struct ProofContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  proto::NodePublicKey dialer_key;
  proto::NodePublicKey acceptor_key;
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
  Mk mk{};
};

// A fresh nonce from the operating system's random source, one per exchange.
Nonce fresh_nonce();

Mk derive_mk(crypto::ByteView seed, std::string_view subnet, std::uint64_t epoch);
Proof compute_seed_proof(const ProofContext& context, ProofRole role);
// False for a wrong proof and for any length but 32 (refused without comparing).
bool verify_seed_proof(const ProofContext& context, ProofRole claimed_role,
                       crypto::ByteView proof);

// ---- messages ----------------------------------------------------------------------

struct Value0 {
  std::array<std::uint8_t, 32> value{};
  friend bool operator==(const Value0&, const Value0&) = default;
};
struct Value1 {
  std::array<std::uint8_t, 32> value{};
  friend bool operator==(const Value1&, const Value1&) = default;
};
// The sender's nonce and the names of the subnets it claims.
struct Claims {
  Nonce nonce{};
  std::vector<std::string> subnets;
  friend bool operator==(const Claims&, const Claims&) = default;
};
// One proof, labelled with the epoch of the seed it proves.
struct ProofEntry {
  std::uint64_t epoch = 0;
  Proof proof{};
  friend bool operator==(const ProofEntry&, const ProofEntry&) = default;
};
// The sender's proofs for one subnet: the current seed's first, then the
// previous seed's when the subnet still holds one. At most 2 entries.
struct Proofs {
  std::vector<ProofEntry> entries;
  friend bool operator==(const Proofs&, const Proofs&) = default;
};

// Tag byte = index: 0 Value0, 1 Value1, 2 Claims, 3 Proofs.
using SeedProofMsg = std::variant<Value0, Value1, Claims, Proofs>;

inline constexpr std::size_t kMaxProofEntries = 2;
// How many names the decoder makes room for before they arrive.
inline constexpr std::size_t kClaimsReserveNames = 64;

crypto::Bytes encode_proof_msg(const SeedProofMsg& message);
// The message, or nothing when the bytes are malformed in any way.
std::optional<SeedProofMsg> decode_proof_msg(crypto::ByteView frame);

}  // namespace kiv::net::mesh
