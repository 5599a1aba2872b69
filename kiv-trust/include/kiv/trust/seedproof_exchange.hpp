// The seed-proof exchange on a mesh connection (see seed_grading.hpp for the
// values and the grade table).
//
// The node that dialled opens one bidirectional stream, the node that
// accepted accepts it, and the two run their mirrored legs on it:
//   1. dialer: claim (its nonce, the names of all its subnets);
//   2. acceptor: claim (its nonce, the agreed names: the dialer's names it
//      holds, sorted, without repeats); an empty list ends the exchange;
//      a claim of more than `MAX_CLAIM_NAMES` names gets no answer at all
//      (the exchange ends with nothing), so that one claim cannot test
//      thousands of guessed names;
//   3. dialer: takes that list; an empty one, one naming a subnet it does
//      not hold, or one longer than `MAX_CLAIM_NAMES`, ends the exchange;
//   4. dialer: one proofs message per agreed subnet;
//   5. acceptor: reads them, sends its own, grades the dialer;
//   6. dialer: reads the acceptor's proofs and grades it;
// then, when hooks are given and this side graded its peer `Full` or
// `ReseedOnly` somewhere, the two closing steps (the dialer writes first in
// each, the acceptor reads first):
//   7. roster gossip: one roster frame each way, what `roster_out` gives for
//      the subnets this side admitted its peer to; a received frame goes to
//      `roster_in` with only the rows and tombstones of those subnets;
//   8. seed transfer: one seedxfer frame each way, the current seed of every
//      subnet where this side graded its peer `ReseedOnly`; a received item
//      goes to `seed_in` only when `seed_heard` allows it (held here, sender
//      admitted here, 20 bytes, a newer generation);
// and each side finishes its sending side. A frame that cannot be read or
// decoded is passed over (no hook call); a refused frame length ends the
// closing steps, since its unread body would be misread as the frames that
// follow. Nothing in the closing steps changes the result. Every message is
// one frame: a 4-byte big-endian length (1 to 65,536) and that many bytes of
// body.
//
// The result is nothing when anything goes wrong (a stream that cannot be
// opened or accepted, a frame that cannot be read, written or decoded, a
// message of the wrong kind, no agreed subnet) or when the peer is admitted
// nowhere and to be re-seeded nowhere; otherwise the admitted set, possibly
// empty. The exchange sets no time limit of its own: callers bound it. It
// keeps no state and writes no file.
//
// This header includes Asio; it is for the network host's sources.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <vector>

#include "kiv/trust/seed_grading.hpp"
#include "kiv/net/endpoint.hpp"

namespace kiv::trust {

inline constexpr std::size_t MAX_PROOF_FRAME = 65536;
// Most names a claim may carry.
inline constexpr std::size_t MAX_CLAIM_NAMES = 64;

// Reads one frame's body; nothing on a read error, an early end, or a length
// of 0 or above `max` (checked before any room is made for the body).
// Bytes read past the frame are kept in `rest` for the next call. The
// endpoint and the stream must outlive the call.
asio::awaitable<std::optional<crypto::Bytes>> read_proof_frame(const net::Endpoint& ep, const net::Stream& stream,
                                                               crypto::Bytes& rest,
                                                               std::size_t max = MAX_PROOF_FRAME);

// One frame's read, telling a refused length (whose body stays unread on
// the stream) from a read that failed or ended early.
struct FrameRead {
  std::optional<crypto::Bytes> body;
  bool length_refused = false;
};
asio::awaitable<FrameRead> read_proof_frame_detailed(const net::Endpoint& ep, const net::Stream& stream,
                                                     crypto::Bytes& rest, std::size_t max = MAX_PROOF_FRAME);

// Writes one frame (length, then body); false when the write fails.
asio::awaitable<bool> write_proof_frame(const net::Endpoint& ep, const net::Stream& stream, crypto::ByteView body);

// Runs this node's leg on `conn` (see the top of this file). `own_address`
// is this node's endpoint address as the host publishes it, handed to
// `roster_out` unchanged.
asio::awaitable<std::optional<Admitted>> serve_seed_proof(net::Endpoint ep, net::Connection conn,
                                                          proto::NodePublicKey local_key, ProofRole role,
                                                          std::vector<SubnetSecret> secrets,
                                                          std::optional<SeedProofHooks> hooks,
                                                          json::Json own_address = nullptr);

}  // namespace kiv::trust
