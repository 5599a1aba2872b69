// The pairing ceremony: moves a subnet's seed from a node that holds the
// subnet (the responder) to a node that wants to join it (the joiner) once
// both have proved they know the same six-digit code, without sending it.
//
// It runs on one bidirectional stream of a connection with ALPN
// "kiv-core/pair/0": the joiner sends `Hello`, the responder `Announce`
// (the subnet's epoch), the joiner `Spake1`, the responder `Spake2` with its
// confirmation tag, the joiner `Confirm` with its own, the responder `Done`
// and, when the joiner's tag verified, `Seed` (seed, epoch, the subnet's
// members and tombstones). Each side takes the other's key from the
// connection (the key it proved in the handshake), never from a frame.
//
// Callers may rely on:
//   - neither side touches a store: the joiner returns what it learnt
//     (`JoinLearnt`) and the responder who joined (`PairedJoiner`); the
//     pairing host applies both to freshly loaded stores under their locks
//     (`apply_learnt_subnet`, `apply_seed_roster`), so nothing another
//     writer saved while a ceremony ran is lost;
//   - the responder consults its rate limiter only for a subnet it holds,
//     after a `Hello`, and reports every admitted run's end to it;
//   - the responder waits at most `hello_limit` for the joiner's stream and
//     `Hello`; past it the run fails without touching the limiter; every
//     other read waits until a frame comes or the stream fails: the caller
//     bounds the whole run;
//   - the code, the seed and the keys never reach a log line or an error text.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/net/endpoint.hpp"
#include "kiv/net/pairing/ratelimit.hpp"
#include "kiv/net/pairing/wire.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::net::pairing {

class PairStream;

// How long a responder waits for the joiner's stream and `Hello`.
inline constexpr std::chrono::milliseconds DEFAULT_HELLO_LIMIT{10'000};

// What the joiner received: the subnet's seed and epoch and its roster, the
// members and tombstones with their subnet filled in.
struct JoinLearnt {
  std::string subnet;
  TotpSeed seed{};
  std::uint64_t epoch = 0;
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  friend bool operator==(const JoinLearnt&, const JoinLearnt&) = default;
};

struct InitiatorInputs {
  proto::NodePublicKey own_key;
  std::string subnet;
  std::string code;                // as the user typed it
  std::uint64_t now = 0;           // corrected Unix seconds
  std::uint64_t step_back = 0;     // 0, or 1 for the retry against the previous step
  std::optional<PairIntro> intro;  // sent in `Hello` when given
};

// The joiner's side on `conn` (dialled from `endpoint` with the pairing ALPN).
[[nodiscard]] asio::awaitable<WireResult<JoinLearnt>> initiator_ceremony(Endpoint endpoint,
                                                                         Connection conn,
                                                                         InitiatorInputs inputs);

// Who joined: the key the joiner proved (64 hex digits), the subnet it
// asked for and the introduction it sent.
struct PairedJoiner {
  std::string pubkey_hex;
  std::string subnet;
  std::optional<PairIntro> intro;
  friend bool operator==(const PairedJoiner&, const PairedJoiner&) = default;
};

struct ResponderInputs {
  proto::NodePublicKey own_key;
  // The subnets this node serves (detached ones left out) and its roster,
  // own entries included; read only.
  const store::SubnetStore* subnets = nullptr;
  const store::RosterStore* roster = nullptr;
  // Shared by every ceremony of the node; the caller holds the node's
  // ceremony lock for the whole run.
  PairingRateLimiter* limiter = nullptr;
  std::uint64_t now = 0;  // corrected Unix seconds, read when the connection was taken
  std::chrono::milliseconds hello_limit = DEFAULT_HELLO_LIMIT;
};

// The responder's side on an incoming pairing connection.
[[nodiscard]] asio::awaitable<WireResult<PairedJoiner>> responder_accept(Endpoint endpoint,
                                                                         Connection conn,
                                                                         ResponderInputs inputs);

// The part after the checks of `Hello`: the step window, `Announce`, the
// exchange, `Done` and `Seed`. `seed` is the stored seed as decoded, or
// nothing when it did not decode.
struct ResponderRun {
  std::string subnet;
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  std::uint64_t claimed_step = 0;
  std::uint64_t epoch = 0;
  proto::NodePublicKey joiner_key;
  proto::NodePublicKey own_key;
  std::uint64_t now = 0;
  std::optional<TotpSeed> seed;
};
[[nodiscard]] asio::awaitable<WireResult<void>> responder_ceremony(PairStream& stream,
                                                                   ResponderRun run);

// ---- applying what a join learnt ----------------------------------------------------------

// Why a received subnet cannot go into the store.
struct SubnetClash {
  std::string subnet;
  // "this node holds another subnet named '{}'"
  std::string message() const;
  friend bool operator==(const SubnetClash&, const SubnetClash&) = default;
};

enum class SubnetApplied {
  Added,      // the store had no subnet of the name
  Unchanged,  // it held the same seed: its record stays as it was
  Reseeded,   // it held an older seed of this subnet: the received one is current, the old one
              // previous
};

// Puts the received subnet into `store`: added when the name is free; left
// as it is when the stored seed equals the received one; reseeded when the
// received epoch is higher and the received roster lists `own_hex` as a live
// member (this node missed rotations); otherwise a `SubnetClash`, and the
// store is unchanged.
[[nodiscard]] std::expected<SubnetApplied, SubnetClash> apply_learnt_subnet(
    store::SubnetStore& store, const JoinLearnt& learnt, std::string_view own_hex);

// Merges the received members (`merge_member`), then records the received
// tombstones (`tombstone_member`).
void apply_seed_roster(store::RosterStore& roster, const JoinLearnt& learnt);

}  // namespace kiv::net::pairing
