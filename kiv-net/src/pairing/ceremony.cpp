/*
 * Runs both sides of the pairing that gives a subnet's seed to a joiner who knows the current
 * code, and applies the result to the joiner's stores. The frames are Hello, Announce, Spake1,
 * Spake2, Confirm, Done and Seed, in strict turn, so both coroutines must change together. The
 * seed is sent only after the joiner's Confirm tag has verified. On the responder's side a rate
 * limiter admits each run and has to hear how it ended. The apply functions then take the
 * JoinLearnt that the joiner's side returned.
 */
#include "kiv/net/pairing/ceremony.hpp"

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <tuple>

#include "kiv/net/endpoint_asio.hpp"
#include "kiv/net/pairing/spake.hpp"
#include "kiv/net/pairing/stream.hpp"
#include "kiv/net/pairing/totp.hpp"

namespace kiv::net::pairing {

using namespace asio::experimental::awaitable_operators;

namespace {

using Frame = PairFrame;

// The key the peer proved on the connection.
WireResult<proto::NodePublicKey> remote_node_key(const Connection& conn) {
  // The id comes from the connection and not from a frame, so a peer cannot simply state another
  // key.
  auto key = proto::NodePublicKey::from_bytes(conn.remote_id());
  if (!key)
    return std::unexpected(
        PairWireError::protocol(fmt::format("invalid remote id: {}", key.error().message())));
  return *key;
}

// The pointer points into `f` and is null for another kind, so the frame must stay alive as long
// as the pointer is used.
template <class T>
const T* frame_as(const Frame& f) {
  return std::get_if<T>(&f);
}

// The error a side reports for a frame of the wrong kind: the peer's
// `Abort` when it sent one (where `abort_counts`), else "expected {}, got {}".
PairWireError unexpected_frame(std::string_view expected, const Frame& got, std::string_view subnet,
                               bool abort_counts) {
  if (const auto* a = frame_as<Abort>(got); a && abort_counts)
    return abort_to_error(a->code, a->value, subnet);
  return expect_frame_error(expected, got);
}

// Writes `Abort` and ends with `error`, or with the write's own failure.
asio::awaitable<PairWireError> abort_with(PairStream& stream, AbortCode code, std::uint64_t value,
                                          PairWireError error) {
  // A failed write hides `error`: the caller then sees the transport failure instead of the reason
  // for the abort.
  auto sent = co_await stream.send_abort(code, value);
  if (!sent) co_return sent.error();
  co_return error;
}

}  // namespace

// GCC 12 follows Asio's frame allocator into both of its paths and reports
// the recycling delete of these large coroutine frames as a mismatch; the
// pair is Asio's own operator new and delete of the frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ---- joiner ---------------------------------------------------------------------------

asio::awaitable<WireResult<JoinLearnt>> initiator_ceremony(Endpoint endpoint, Connection conn,
                                                           InitiatorInputs in) {
  auto opened = co_await async_open_bi(endpoint, conn, asio::use_awaitable);
  if (!opened)
    co_return std::unexpected(
        PairWireError::io(fmt::format("open_bi: {}", opened.error().message())));
  PairStream stream(endpoint, std::move(*opened));
  auto responder_key = remote_node_key(conn);
  if (!responder_key) co_return std::unexpected(responder_key.error());

  const std::uint64_t step = current_step(in.now);
  // Moves the claimed step back without wrapping below zero: step 100 with `step_back` 1 claims
  // 99, and step 0 claims 0.
  const std::uint64_t claimed = step >= in.step_back ? step - in.step_back : 0;
  if (auto w = co_await stream.write_frame(encode_hello(in.subnet, claimed, in.intro)); !w)
    co_return std::unexpected(w.error());

  auto announce = co_await stream.read_frame();
  if (!announce) co_return std::unexpected(announce.error());
  const auto* ann = frame_as<Announce>(*announce);
  if (!ann) co_return std::unexpected(unexpected_frame("Announce", *announce, in.subnet, true));

  // The responder must build the same values in the same order, joiner's key before responder's.
  // The epoch comes from its Announce, which is why Spake1 cannot be sent earlier.
  TranscriptValues values{in.subnet, ann->epoch, claimed, in.own_key, *responder_key};
  auto started = spake_start_initiator(values, in.code);
  if (!started) co_return std::unexpected(PairWireError::spake_failed(started.error()));
  if (auto w = co_await stream.write_frame(encode_spake1(started->m1)); !w)
    co_return std::unexpected(w.error());

  auto reply = co_await stream.read_frame();
  if (!reply) co_return std::unexpected(reply.error());
  const auto* s2 = frame_as<Spake2>(*reply);
  if (!s2) co_return std::unexpected(unexpected_frame("Spake2", *reply, in.subnet, true));

  // The responder's tag goes in here, so the joiner's own tag is sent only after this has
  // succeeded.
  auto finished = spake_finish_initiator(std::move(*started), s2->msg, s2->tag);
  if (!finished) {
    // The responder is waiting for Confirm and reads this Abort as a failed confirmation.
    auto aborted = co_await abort_with(stream, AbortCode::ConfirmFailed, 0,
                                       PairWireError::spake_failed(finished.error()));
    co_return std::unexpected(std::move(aborted));
  }
  if (auto w = co_await stream.write_frame(encode_confirm(finished->joiner_tag)); !w)
    co_return std::unexpected(w.error());
  (void)co_await stream.finish();  // the joiner sends nothing more

  auto done = co_await stream.read_frame();
  if (!done) co_return std::unexpected(done.error());
  const auto* d = frame_as<Done>(*done);
  if (!d) co_return std::unexpected(unexpected_frame("Done", *done, in.subnet, true));
  // The responder sends a negative Done when the joiner's tag did not verify; no Seed frame
  // follows it.
  if (!d->ok) co_return std::unexpected(PairWireError::spake_failed(SpakeError::confirm_failed()));

  auto seed = co_await stream.read_frame();
  if (!seed) co_return std::unexpected(seed.error());
  // A mutable pointer, unlike frame_as, because the lists are moved out and the seed is wiped in
  // place.
  auto* sf = std::get_if<Seed>(&*seed);
  if (!sf) co_return std::unexpected(expect_frame_error("Seed", *seed));

  JoinLearnt learnt{in.subnet, sf->seed, sf->epoch, std::move(sf->members),
                    std::move(sf->tombstones)};
  // `learnt` has its own copy by now; this clears the one left in the received frame.
  crypto::wipe(sf->seed);
  // Rows take the name of the subnet being joined, whatever the frame said, so a responder cannot
  // bring in rows for another subnet.
  for (auto& m : learnt.members) m.subnet = in.subnet;
  for (auto& t : learnt.tombstones) t.subnet = in.subnet;
  co_return learnt;
}

// ---- responder ------------------------------------------------------------------------

namespace {

// The joiner's stream and its first frame.
asio::awaitable<WireResult<Frame>> first_frame(Endpoint endpoint, Connection conn,
                                               std::optional<PairStream>& out) {
  auto accepted = co_await async_accept_bi(endpoint, conn, asio::use_awaitable);
  if (!accepted)
    co_return std::unexpected(
        PairWireError::io(fmt::format("accept_bi: {}", accepted.error().message())));
  // The stream is stored in the caller's variable before the read, so it outlives this coroutine
  // and the ceremony can go on with it.
  out.emplace(endpoint, std::move(*accepted));
  co_return co_await out->read_frame();
}

// Whole seconds for a text, rounded up: "10s", "1s".
std::string limit_text(std::chrono::milliseconds limit) {
  // 1500 ms gives (1500 + 999) / 1000 = 2, so "2s"; a negative limit counts as 0.
  return fmt::format("{}s", (std::max<std::int64_t>(limit.count(), 0) + 999) / 1000);
}

}  // namespace

// The responder's part after Hello. The caller has already found the subnet and been admitted by
// the limiter, and reports the result to it, so each failure has to come back as an error.
asio::awaitable<WireResult<void>> responder_ceremony(PairStream& stream, ResponderRun run) {
  // The joiner's clock may differ from ours, but only within the window step_in_window accepts;
  // outside it, no code is computed at all.
  if (!step_in_window(current_step(run.now), run.claimed_step)) {
    auto aborted =
        co_await abort_with(stream, AbortCode::StepWindow, 0, PairWireError::totp_window());
    co_return std::unexpected(std::move(aborted));
  }
  if (!run.seed) {
    auto aborted = co_await abort_with(stream, AbortCode::ResponderFailed, 0,
                                       PairWireError::protocol("stored seed is malformed"));
    co_return std::unexpected(std::move(aborted));
  }
  // Uses the joiner's claimed step and not our own, so both sides work from the same code despite
  // a small clock difference.
  std::string expected = expected_code(*run.seed, run.claimed_step);
  if (auto w = co_await stream.write_frame(encode_announce(run.epoch)); !w)
    co_return std::unexpected(w.error());

  auto first = co_await stream.read_frame();
  if (!first) co_return std::unexpected(first.error());
  const auto* s1 = frame_as<Spake1>(*first);
  if (!s1) {
    // A joiner that aborts here counts as a failed confirmation, not as a protocol error.
    if (frame_as<Abort>(*first))
      co_return std::unexpected(PairWireError::spake_failed(SpakeError::confirm_failed()));
    co_return std::unexpected(expect_frame_error("Spake1", *first));
  }

  TranscriptValues values{run.subnet, run.epoch, run.claimed_step, run.joiner_key, run.own_key};
  auto started = spake_start_responder(values, expected, s1->msg);
  // The code is not needed once the exchange has started, so it is cleared before the error check,
  // which covers both outcomes.
  crypto::wipe(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(expected.data()), expected.size()));
  if (!started) {
    auto aborted = co_await abort_with(stream, AbortCode::ResponderFailed, 0,
                                       PairWireError::spake_failed(started.error()));
    co_return std::unexpected(std::move(aborted));
  }
  if (auto w = co_await stream.write_frame(encode_spake2(started->m2, started->responder_tag)); !w)
    co_return std::unexpected(w.error());

  auto confirm = co_await stream.read_frame();
  if (!confirm) co_return std::unexpected(confirm.error());
  const auto* c = frame_as<Confirm>(*confirm);
  if (!c) {
    if (frame_as<Abort>(*confirm))
      co_return std::unexpected(PairWireError::spake_failed(SpakeError::confirm_failed()));
    co_return std::unexpected(expect_frame_error("Confirm", *confirm));
  }

  // The gate for the seed: the joiner's tag must verify before anything secret is written.
  auto verified = spake_verify_responder(started->state, c->tag);
  if (!verified) {
    // The joiner learns of the failure from this Done and ends with the same confirmation error.
    if (auto w = co_await stream.write_frame(encode_done(false)); !w)
      co_return std::unexpected(w.error());
    (void)co_await stream.finish();
    co_return std::unexpected(PairWireError::spake_failed(verified.error()));
  }
  if (auto w = co_await stream.write_frame(encode_done(true)); !w)
    co_return std::unexpected(w.error());
  // Done goes first because the joiner reads it before it looks for a Seed frame.
  auto seed_frame = encode_seed_frame(*run.seed, run.epoch, run.members, run.tombstones);
  auto w = co_await stream.write_frame(std::move(seed_frame));
  if (!w) co_return std::unexpected(w.error());
  (void)co_await stream.finish();
  co_return WireResult<void>{};
}

// Takes one incoming connection from its first frame to the result. The limiter is entered only
// after Hello has named a known subnet, so unknown names and silent peers do not touch it.
asio::awaitable<WireResult<PairedJoiner>> responder_accept(Endpoint endpoint, Connection conn,
                                                           ResponderInputs in) {
  // The joiner's stream and `Hello` within the limit: a connection that
  // sends nothing must not keep the node's ceremony lock for long.
  std::optional<PairStream> stream;
  asio::steady_timer timer(co_await asio::this_coro::executor, in.hello_limit);
  // Whichever finishes first cancels the other. With as_tuple the cancelled timer returns its
  // error code instead of throwing. Index 0 is the frame and index 1 the timeout.
  auto raced = co_await (first_frame(endpoint, conn, stream) ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1)
    co_return std::unexpected(
        PairWireError::io(fmt::format("no Hello within {}", limit_text(in.hello_limit))));
  auto first = std::get<0>(std::move(raced));
  // A frame here also means `stream` was filled, because first_frame stores the stream before it
  // reads; the dereferences below rely on that.
  if (!first) co_return std::unexpected(first.error());

  auto joiner_key = remote_node_key(conn);
  if (!joiner_key) co_return std::unexpected(joiner_key.error());
  auto* hello = std::get_if<Hello>(&*first);
  if (!hello) co_return std::unexpected(expect_frame_error("Hello", *first));

  // Without a subnet store each name is unknown, and the joiner gets the same answer as for a
  // wrong name.
  const store::SubnetRecord* record =
      in.subnets ? store::find_subnet(*in.subnets, hello->subnet) : nullptr;
  if (!record) {
    auto aborted = co_await abort_with(*stream, AbortCode::UnknownSubnet, 0,
                                       PairWireError::unknown_subnet(hello->subnet));
    co_return std::unexpected(std::move(aborted));
  }
  // Once begin has admitted the run, it must be closed with end_success or end_failure, so a new
  // early return between here and those calls would leave it open.
  if (auto admitted = in.limiter->begin(hello->subnet, in.now); !admitted) {
    const auto refusal = admitted.error();
    const bool busy = refusal.kind == RateLimitRefusal::Kind::Busy;
    // Backoff tells the joiner how many seconds to wait; Busy has no time to give and sends 0.
    auto aborted = co_await abort_with(*stream, busy ? AbortCode::Busy : AbortCode::Backoff,
                                       busy ? 0 : refusal.seconds, PairWireError::refused(refusal));
    co_return std::unexpected(std::move(aborted));
  }

  // Epoch and seed are taken from the same record with no suspension between the two reads, so
  // they belong together.
  ResponderRun run{hello->subnet, {},         {},     hello->step,         record->epoch,
                   *joiner_key,   in.own_key, in.now, record->seed_bytes()};
  if (in.roster)
    std::tie(run.members, run.tombstones) = store::roster_for_subnet(*in.roster, hello->subnet);
  auto ran = co_await responder_ceremony(*stream, std::move(run));
  if (ran) {
    in.limiter->end_success(hello->subnet);
  } else {
    // Any error counts as a failed attempt, a lost connection as much as a wrong code.
    in.limiter->end_failure(hello->subnet, in.now);
    co_return std::unexpected(ran.error());
  }
  co_return PairedJoiner{proto::public_key_hex(*joiner_key), hello->subnet, hello->intro};
}

#pragma GCC diagnostic pop

// ---- applying what a join learnt ----------------------------------------------------------

std::string SubnetClash::message() const {
  return fmt::format("this node holds another subnet named '{}'", subnet);
}

// Adds a new subnet, leaves an equal seed alone, or replaces an older seed of the same subnet.
// When it returns a clash for a name already held, the held record is unchanged.
std::expected<SubnetApplied, SubnetClash> apply_learnt_subnet(store::SubnetStore& store,
                                                              const JoinLearnt& learnt,
                                                              std::string_view own_hex) {
  store::SubnetRecord* held = store::find_subnet(store, learnt.subnet);
  if (!held) {
    if (auto added = store::add_subnet_with_seed(store, learnt.subnet, learnt.seed, learnt.epoch);
        !added)
      return std::unexpected(SubnetClash{learnt.subnet});
    return SubnetApplied::Added;
  }
  const auto stored = held->seed_bytes();
  // Equal seeds end here without comparing epochs. A stored seed that cannot be read goes on to
  // the membership test instead.
  if (stored && crypto::constant_time_equal(*stored, learnt.seed)) return SubnetApplied::Unchanged;
  // Another seed under this name: ours only when this node is a live member
  // of the received roster and the received seed is newer (rotations ran
  // while this node was away).
  const bool listed = std::ranges::any_of(learnt.members, [&](const store::RosterEntry& e) {
    return e.pubkey_hex == own_hex && e.subnet == learnt.subnet;
  });
  const bool removed = std::ranges::any_of(learnt.tombstones, [&](const store::Tombstone& t) {
    return t.pubkey_hex == own_hex && t.subnet == learnt.subnet;
  });
  // All three conditions must hold. With epoch 3 held, a received epoch 5 that lists this node
  // replaces the seed; epoch 3 with another seed is a clash, and so is epoch 5 with a tombstone
  // for this node.
  if (!(learnt.epoch > held->epoch && listed && !removed))
    return std::unexpected(SubnetClash{learnt.subnet});
  // The old seed must be saved before the next line overwrites it. Only one is kept: going from
  // epoch 3 to 5 leaves the seed of epoch 3 here.
  held->prev_seed_hex = held->seed_hex;
  held->seed_hex = store::seed_to_hex(learnt.seed);
  held->epoch = learnt.epoch;
  return SubnetApplied::Reseeded;
}

// Merges row by row and ignores each row's result, so one that is not taken does not stop the
// others.
void apply_seed_roster(store::RosterStore& roster, const JoinLearnt& learnt) {
  for (const auto& m : learnt.members) {
    auto entry = m;
    // Set again here, so the rule that rows belong to the joined subnet holds for any JoinLearnt,
    // however it was built.
    entry.subnet = learnt.subnet;
    (void)store::merge_member(roster, std::move(entry));
  }
  for (const auto& t : learnt.tombstones)
    (void)store::tombstone_member(roster, learnt.subnet, t.pubkey_hex, t.stamp);
}

}  // namespace kiv::net::pairing
