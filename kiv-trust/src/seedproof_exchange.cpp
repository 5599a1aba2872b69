#include "kiv/trust/seedproof_exchange.hpp"

#include <algorithm>

#include <asio.hpp>

#include "kiv/net/endpoint_asio.hpp"

namespace kiv::trust {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using net::mesh::Claims;
using net::mesh::SeedProofMsg;

// The channel of one exchange: its stream, the bytes read past the last
// frame, and the endpoint that runs it.
struct Channel {
  net::Endpoint ep;
  net::Stream stream;
  crypto::Bytes rest;
};

// GCC 12 can destroy a temporary with a destructor twice when it stands in
// a co_await expression: every value made for an awaited call in this file
// is a named local first, and an operation whose arguments are copied is
// made into a named awaitable before it is awaited.
awaitable<bool> send(Channel& ch, const SeedProofMsg& message) {
  const crypto::Bytes body = net::mesh::encode_proof_msg(message);
  const bool sent = co_await write_proof_frame(ch.ep, ch.stream, body);
  co_return sent;
}

// The next message, when it is a `T`.
template <class T>
awaitable<std::optional<T>> receive(Channel& ch) {
  auto body = co_await read_proof_frame(ch.ep, ch.stream, ch.rest);
  if (!body) co_return std::nullopt;
  auto message = net::mesh::decode_proof_msg(*body);
  if (!message) co_return std::nullopt;
  auto* wanted = std::get_if<T>(&*message);
  if (!wanted) co_return std::nullopt;
  co_return std::move(*wanted);
}

// Ends this side's sending; the outcome changes nothing.
awaitable<void> finish(Channel& ch) {
  auto end = net::async_write(ch.ep, ch.stream, net::Bytes(), true, use_awaitable);
  (void)co_await std::move(end);
}

std::vector<ContextPair> pairs_of(const std::vector<std::string>& agreed, const SecretsMap& held,
                                  const ExchangeKeys& keys) {
  std::vector<ContextPair> pairs;
  pairs.reserve(agreed.size());
  for (const auto& name : agreed) pairs.push_back(context_pair(held.find(name)->second, keys));
  return pairs;
}

awaitable<bool> send_proofs(Channel& ch, const std::vector<ContextPair>& pairs, ProofRole own) {
  for (const auto& pair : pairs) {
    const SeedProofMsg proofs = make_proofs(pair, own);
    if (!co_await send(ch, proofs)) co_return false;
  }
  co_return true;
}

awaitable<std::optional<std::vector<Proofs>>> receive_proofs(Channel& ch, std::size_t count) {
  std::vector<Proofs> received;
  received.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto proofs = co_await receive<Proofs>(ch);
    if (!proofs) co_return std::nullopt;
    received.push_back(std::move(*proofs));
  }
  co_return received;
}

// What one side knows when it reaches the closing steps.
struct Closing {
  const SeedProofHooks& hooks;
  const GradeSplit& split;
  const SecretsMap& held;
  std::string_view peer_hex;
  const json::Json& own_address;
};

// This side's roster frame; an empty roster when `roster_out` gives more
// than one frame holds, so the peer's reader never meets a refused length.
crypto::Bytes roster_body(const Closing& c) {
  if (!c.hooks.roster_out) return net::mesh::encode_roster_frame({}, {});
  const auto rows = c.hooks.roster_out(c.split.admitted, c.own_address);
  auto body = net::mesh::encode_roster_frame(rows.members, rows.tombstones);
  if (body.size() > MAX_PROOF_FRAME) return net::mesh::encode_roster_frame({}, {});
  return body;
}

void take_roster(const Closing& c, const crypto::Bytes& body) {
  auto frame = net::mesh::decode_roster_frame(body);
  if (!frame || !c.hooks.roster_in) return;
  const auto heard = heard_rows(std::move(*frame), c.split);
  c.hooks.roster_in(c.peer_hex, c.split, heard);
}

void take_seeds(const Closing& c, const crypto::Bytes& body) {
  auto items = net::mesh::decode_seedxfer(body);
  if (!items || !c.hooks.seed_in) return;
  for (const auto& item : *items) {
    if (seed_heard(item, c.split, c.held)) c.hooks.seed_in(c.peer_hex, c.split, item);
  }
}

crypto::Bytes seedxfer_body(const Closing& c) {
  return net::mesh::encode_seedxfer(build_seedxfer_items(c.split.reseed_only, c.held));
}

// Each step's leg is false when a refused frame length ended the closing
// steps: the body left unread would be misread as the frames after it.
// A step is one frame each way: what this side sends (`body`) and what it
// does with the peer's (`take`).
using StepBody = crypto::Bytes (*)(const Closing&);
using StepTake = void (*)(const Closing&, const crypto::Bytes&);

// The dialer writes, then reads; a failed write ends the step unread.
awaitable<bool> dialer_leg(Channel& ch, const Closing& c, StepBody body, StepTake take) {
  const crypto::Bytes mine = body(c);
  const bool written = co_await write_proof_frame(ch.ep, ch.stream, mine);
  if (!written) co_return true;
  const FrameRead got = co_await read_proof_frame_detailed(ch.ep, ch.stream, ch.rest);
  if (got.length_refused) co_return false;
  if (got.body) take(c, *got.body);
  co_return true;
}

// The acceptor reads, then writes its own frame whatever the read gave.
awaitable<bool> acceptor_leg(Channel& ch, const Closing& c, StepBody body, StepTake take) {
  const FrameRead got = co_await read_proof_frame_detailed(ch.ep, ch.stream, ch.rest);
  if (got.length_refused) co_return false;
  if (got.body) take(c, *got.body);
  const crypto::Bytes mine = body(c);
  (void)co_await write_proof_frame(ch.ep, ch.stream, mine);
  co_return true;
}

awaitable<bool> dialer_roster_leg(Channel& ch, const Closing& c) {
  co_return co_await dialer_leg(ch, c, roster_body, take_roster);
}

awaitable<bool> dialer_seedxfer_leg(Channel& ch, const Closing& c) {
  co_return co_await dialer_leg(ch, c, seedxfer_body, take_seeds);
}

awaitable<bool> acceptor_roster_leg(Channel& ch, const Closing& c) {
  co_return co_await acceptor_leg(ch, c, roster_body, take_roster);
}

awaitable<bool> acceptor_seedxfer_leg(Channel& ch, const Closing& c) {
  co_return co_await acceptor_leg(ch, c, seedxfer_body, take_seeds);
}

awaitable<void> dialer_closing(Channel& ch, const Closing& c) {
  const bool go_on = co_await dialer_roster_leg(ch, c);
  if (!go_on) co_return;
  (void)co_await dialer_seedxfer_leg(ch, c);
}

awaitable<void> acceptor_closing(Channel& ch, const Closing& c) {
  const bool go_on = co_await acceptor_roster_leg(ch, c);
  if (!go_on) co_return;
  (void)co_await acceptor_seedxfer_leg(ch, c);
}

// Only a peer graded `Full` or `ReseedOnly` somewhere is heard at all.
bool runs_closing(const std::optional<SeedProofHooks>& hooks, const GradeSplit& split) {
  return hooks && !(split.admitted.empty() && split.reseed_only.empty());
}

awaitable<std::optional<Admitted>> dialer_leg(Channel& ch, ExchangeKeys keys, const std::vector<SubnetSecret>& secrets,
                                              const SecretsMap& held, std::string_view peer_hex,
                                              const std::optional<SeedProofHooks>& hooks,
                                              const json::Json& own_address) {
  keys.dialer_nonce = net::mesh::fresh_nonce();
  Claims mine{keys.dialer_nonce, {}};
  for (const auto& secret : secrets) mine.subnets.push_back(secret.name);
  const SeedProofMsg claim = std::move(mine);
  if (!co_await send(ch, claim)) co_return std::nullopt;

  auto theirs = co_await receive<Claims>(ch);
  if (!theirs) co_return std::nullopt;
  keys.acceptor_nonce = theirs->nonce;
  const std::vector<std::string> agreed = std::move(theirs->subnets);
  const bool all_held = std::ranges::all_of(agreed, [&](const std::string& name) { return held.contains(name); });
  if (agreed.empty() || agreed.size() > MAX_CLAIM_NAMES || !all_held) {
    co_await finish(ch);
    co_return std::nullopt;
  }

  const auto pairs = pairs_of(agreed, held, keys);
  if (!co_await send_proofs(ch, pairs, ProofRole::Dialer)) co_return std::nullopt;
  auto received = co_await receive_proofs(ch, pairs.size());
  if (!received) co_return std::nullopt;
  auto split = classify_claimants(pairs, *received, ProofRole::Acceptor, peer_hex, hooks);
  if (runs_closing(hooks, split)) {
    const Closing closing{*hooks, split, held, peer_hex, own_address};
    co_await dialer_closing(ch, closing);
  }
  co_await finish(ch);
  co_return seed_proof_result(std::move(split));
}

awaitable<std::optional<Admitted>> acceptor_leg(Channel& ch, ExchangeKeys keys, const SecretsMap& held,
                                                std::string_view peer_hex, const std::optional<SeedProofHooks>& hooks,
                                                const json::Json& own_address) {
  auto theirs = co_await receive<Claims>(ch);
  if (!theirs) co_return std::nullopt;
  // An answer to a long claim would tell which of many guessed names this
  // node holds: it gets none.
  if (theirs->subnets.size() > MAX_CLAIM_NAMES) {
    co_await finish(ch);
    co_return std::nullopt;
  }
  keys.dialer_nonce = theirs->nonce;
  const auto agreed = agreed_subnets(theirs->subnets, held);
  keys.acceptor_nonce = net::mesh::fresh_nonce();
  const SeedProofMsg claim = Claims{keys.acceptor_nonce, agreed};
  if (!co_await send(ch, claim)) co_return std::nullopt;
  if (agreed.empty()) {
    co_await finish(ch);
    co_return std::nullopt;
  }

  const auto pairs = pairs_of(agreed, held, keys);
  auto received = co_await receive_proofs(ch, pairs.size());
  if (!received) co_return std::nullopt;
  if (!co_await send_proofs(ch, pairs, ProofRole::Acceptor)) co_return std::nullopt;
  auto split = classify_claimants(pairs, *received, ProofRole::Dialer, peer_hex, hooks);
  if (runs_closing(hooks, split)) {
    const Closing closing{*hooks, split, held, peer_hex, own_address};
    co_await acceptor_closing(ch, closing);
  }
  co_await finish(ch);
  co_return seed_proof_result(std::move(split));
}

}  // namespace

awaitable<FrameRead> read_proof_frame_detailed(const net::Endpoint& ep, const net::Stream& stream,
                                               crypto::Bytes& rest, std::size_t max) {
  FrameRead out;
  auto head = co_await net::read_exact(ep, stream, 4, rest);
  if (!head) co_return out;
  const std::uint32_t length = std::uint32_t{(*head)[0]} << 24 | std::uint32_t{(*head)[1]} << 16 |
                               std::uint32_t{(*head)[2]} << 8 | std::uint32_t{(*head)[3]};
  if (length == 0 || length > max) {
    out.length_refused = true;
    co_return out;
  }
  auto body = co_await net::read_exact(ep, stream, length, rest);
  if (body) out.body = std::move(*body);
  co_return out;
}

awaitable<std::optional<crypto::Bytes>> read_proof_frame(const net::Endpoint& ep, const net::Stream& stream,
                                                         crypto::Bytes& rest, std::size_t max) {
  FrameRead got = co_await read_proof_frame_detailed(ep, stream, rest, max);
  co_return std::move(got.body);
}

awaitable<bool> write_proof_frame(const net::Endpoint& ep, const net::Stream& stream, crypto::ByteView body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  // Sized once, then filled: the frame is its 4-byte length and the body.
  net::Bytes frame(4 + body.size());
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  auto write = net::async_write(ep, stream, std::move(frame), false, use_awaitable);
  auto written = co_await std::move(write);
  co_return written.has_value();
}

// GCC 12 follows Asio's frame allocator into both of its paths and reports
// the recycling delete as a mismatch for this (large) frame; the pair is
// Asio's own operator new and delete of the frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<std::optional<Admitted>> serve_seed_proof(net::Endpoint ep, net::Connection conn,
                                                    proto::NodePublicKey local_key, ProofRole role,
                                                    std::vector<SubnetSecret> secrets,
                                                    std::optional<SeedProofHooks> hooks, json::Json own_address) {
  const bool dialer = role == ProofRole::Dialer;
  net::Result<net::Stream> stream = std::unexpected(net::NetError{});
  if (dialer) {
    stream = co_await net::async_open_bi(ep, conn, use_awaitable);
  } else {
    stream = co_await net::async_accept_bi(ep, conn, use_awaitable);
  }
  std::optional<Admitted> result;
  // The handshake proved the peer's key; one that is no valid node key
  // takes part in nothing.
  auto peer = proto::NodePublicKey::from_bytes(conn.remote_id());
  if (stream && peer) {
    const std::string peer_hex = proto::public_key_hex(*peer);
    ExchangeKeys keys{dialer ? local_key : *peer, dialer ? *peer : local_key, {}, {}};
    const SecretsMap held = secrets_map(secrets);
    Channel ch{ep, std::move(*stream), {}};
    if (dialer) {
      result = co_await dialer_leg(ch, keys, secrets, held, peer_hex, hooks, own_address);
    } else {
      result = co_await acceptor_leg(ch, keys, held, peer_hex, hooks, own_address);
    }
  }
  co_return result;
}
#pragma GCC diagnostic pop

}  // namespace kiv::trust
