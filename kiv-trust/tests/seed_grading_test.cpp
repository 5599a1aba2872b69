// The seed proof: the grade table, the agreed list, proofs under their
// epochs, and the exchange itself between two endpoints on loopback, with
// honest peers and with peers that break the framing or the order.
#include "kiv/trust/seed_grading.hpp"

#include <fmt/format.h>

#include "kiv/trust/seedproof_exchange.hpp"
#include "kiv/testing/mesh_runtime.hpp"

namespace kiv::trust {
namespace {

using mesh_testing::identity_of;
using mesh_testing::secret;
using mesh_testing::seed_of;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// Each row pairs which seeds the peer proved with its roster status. Revoked gives Denied in every
// row that has it, even beside both proofs. Otherwise a proof of the current seed gives Full, and
// a proof of the previous seed alone gives at most ReseedOnly.
TEST(SeedGrade, TheWholeTable) {
  using MS = MemberStatus;
  struct Case {
    bool current, previous;
    // Having no status is not the same as MemberStatus::Unknown. With only the previous seed
    // proved, nullopt still gives ReseedOnly while Unknown gives Denied.
    std::optional<MS> status;
    SeedGrade want;
  };
  const Case cases[] = {
      {true, false, MS::Member, SeedGrade::Full},        {true, false, MS::Unknown, SeedGrade::Full},
      {true, false, MS::Revoked, SeedGrade::Denied},     {false, true, MS::Member, SeedGrade::ReseedOnly},
      {false, true, MS::Revoked, SeedGrade::Denied},     {false, true, MS::Unknown, SeedGrade::Denied},
      {false, false, MS::Member, SeedGrade::Denied},     {false, false, MS::Revoked, SeedGrade::Denied},
      {true, false, std::nullopt, SeedGrade::Full},      {false, true, std::nullopt, SeedGrade::ReseedOnly},
      {false, false, std::nullopt, SeedGrade::Denied},   {true, true, MS::Member, SeedGrade::Full},
      {true, true, MS::Revoked, SeedGrade::Denied},
  };
  for (const auto& c : cases) {
    // In the failure text -1 stands for a row without a status.
    EXPECT_EQ(grade(c.current, c.previous, c.status), c.want)
        << c.current << c.previous << (c.status ? static_cast<int>(*c.status) : -1);
  }
  EXPECT_EQ(to_string(SeedGrade::ReseedOnly), "ReseedOnly");
}

TEST(SeedProof, TheAgreedListIsTheHeldNamesSortedWithoutRepeats) {
  const auto held = secrets_map({secret("b", 2), secret("a", 1), secret("z", 9)});
  // Here c is asked for but not held, z is held but not asked for, and the second b collapses into
  // the first, which leaves a and b in sorted order.
  EXPECT_EQ(agreed_subnets({"c", "b", "a", "b"}, held), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(agreed_subnets({"c", "d"}, held).empty());
  // Of two secrets with one name the later one counts.
  const auto twice = secrets_map({secret("a", 1), secret("a", 7)});
  EXPECT_EQ(twice.at("a").seed, seed_of(7));
}

TEST(SeedProof, AProofCountsOnlyUnderTheEpochOfTheSeedItProves) {
  ExchangeKeys keys{identity_of(1).public_key(), identity_of(2).public_key(), {}, {}};
  keys.dialer_nonce.fill(3);
  keys.acceptor_nonce.fill(4);
  // Seed 2 is current at epoch 2 and seed 1 is kept as the previous one at epoch 1, so this one
  // secret yields two proofs.
  SubnetSecret rotated{"home", seed_of(2), 2, PrevSeed{seed_of(1), 1}};
  const auto mine = context_pair(rotated, keys);
  auto proofs = make_proofs(mine, ProofRole::Dialer);
  // This has to be an ASSERT, because the relabelling below indexes entries 0 and 1.
  ASSERT_EQ(proofs.entries.size(), 2u);
  EXPECT_EQ(verify_proofs(mine, proofs, ProofRole::Dialer), std::make_pair(true, true));
  // Checked in the wrong role, nothing verifies.
  EXPECT_EQ(verify_proofs(mine, proofs, ProofRole::Acceptor), std::make_pair(false, false));
  // The right value relabelled with another epoch proves nothing.
  auto relabelled = proofs;
  // Epoch 3 matches neither 2 nor 1, so both entries fail although their proof values are
  // untouched.
  relabelled.entries[0].epoch = 3;
  relabelled.entries[1].epoch = 3;
  EXPECT_EQ(verify_proofs(mine, relabelled, ProofRole::Dialer), std::make_pair(false, false));
  EXPECT_EQ(verify_proofs(mine, Proofs{}, ProofRole::Dialer), std::make_pair(false, false));
}

TEST(SeedProof, ResultIsNothingOnlyWhenNothingIsAdmittedOrReseeded) {
  EXPECT_EQ(seed_proof_result(GradeSplit{}), std::nullopt);
  // Home sits in the reseed list alone, so the result is present but empty: the exchange succeeded
  // without admitting the peer to anything.
  EXPECT_EQ(seed_proof_result(GradeSplit{{}, {"home"}}), Admitted{});
  EXPECT_EQ(seed_proof_result(GradeSplit{{"home"}, {}}), Admitted{"home"});
}

// ---- the exchange on loopback ---------------------------------------------------------

class SeedProofExchange : public mesh_testing::MeshRuntimeTest {
 protected:
  // What each end decided about the other. The two can differ, since each end grades the peer by
  // its own secrets and hooks.
  struct Outcome {
    std::optional<Admitted> dialer, acceptor;
  };

  // Dials from key 1 to key 2 and runs both legs.
  Outcome exchange(std::vector<SubnetSecret> dialer_secrets, std::vector<SubnetSecret> acceptor_secrets,
                   std::optional<SeedProofHooks> dialer_hooks = std::nullopt,
                   std::optional<SeedProofHooks> acceptor_hooks = std::nullopt) {
    auto a = raw_endpoint(1);
    auto b = raw_endpoint(2);
    // The coroutine reads its captures by reference through a temporary closure. That holds
    // because run drives it to its result before this statement ends, while the closure and the
    // locals are still alive.
    auto outcome = run([&]() -> awaitable<Outcome> {
      using namespace asio::experimental::awaitable_operators;
      // The legs are named lambdas inside the outer coroutine, so their captures outlive the joint
      // await below.
      auto accept = [&]() -> awaitable<std::optional<Admitted>> {
        auto in = co_await net::async_accept_incoming(b, use_awaitable);
        auto conn = co_await net::async_accept(b, *in, use_awaitable);
        // Arguments copied into an awaited call are made outside the co_await
        // (GCC 12 can destroy such temporaries twice).
        auto leg = serve_seed_proof(b, *conn, identity_of(2).public_key(), ProofRole::Acceptor, acceptor_secrets,
                                    acceptor_hooks);
        co_return co_await std::move(leg);
      };
      auto dial = [&]() -> awaitable<std::optional<Admitted>> {
        auto conn = co_await net::async_dial_mesh(a, b.addr(), use_awaitable);
        auto leg = serve_seed_proof(a, *conn, identity_of(1).public_key(), ProofRole::Dialer, dialer_secrets,
                                    dialer_hooks);
        co_return co_await std::move(leg);
      };
      // Both legs must run at the same time, as each waits for messages from the other; awaiting
      // them one after the other would hang. The results come back in operand order, dialer first.
      auto [d, acc] = co_await (dial() && accept());
      co_return Outcome{d, acc};
    }());
    return outcome;
  }

  // Runs the acceptor's leg against a peer that writes `bytes` raw on the
  // stream and then waits; the acceptor's result.
  std::optional<Admitted> against_raw_peer(net::Bytes bytes) {
    auto a = raw_endpoint(1);
    auto b = raw_endpoint(2);
    return run([&]() -> awaitable<std::optional<Admitted>> {
      using namespace asio::experimental::awaitable_operators;
      // The acceptor holds just home, so a claim has to name home to get as far as the proofs.
      const std::vector<SubnetSecret> held{secret("home", 5)};
      auto accept = [&]() -> awaitable<std::optional<Admitted>> {
        auto in = co_await net::async_accept_incoming(b, use_awaitable);
        auto conn = co_await net::async_accept(b, *in, use_awaitable);
        auto leg = serve_seed_proof(b, *conn, identity_of(2).public_key(), ProofRole::Acceptor, held, std::nullopt);
        co_return co_await std::move(leg);
      };
      auto peer = [&]() -> awaitable<void> {
        auto conn = co_await net::async_dial_mesh(a, b.addr(), use_awaitable);
        auto stream = co_await net::async_open_bi(a, *conn, use_awaitable);
        auto write = net::async_write(a, *stream, bytes, false, use_awaitable);
        co_await std::move(write);
        // Holds the connection until the acceptor gives up on it.
        co_await net::async_read(a, *stream, use_awaitable);
      };
      // The peer returns nothing, so the joint await yields the acceptor's result alone.
      co_return co_await (accept() && peer());
    }());
  }
};

// `n` subnets named "s00", "s01", ...
std::vector<SubnetSecret> subnets(std::size_t n) {
  std::vector<SubnetSecret> out;
  // The index is also the seed number, so each subnet gets its own seed as long as n stays within
  // 256. The two-digit padding keeps the names in sorted order up to 100 of them, which the
  // comparison with the acceptor's reply relies on.
  for (std::size_t i = 0; i < n; ++i) out.push_back(secret(fmt::format("s{:02}", i), static_cast<std::uint8_t>(i)));
  return out;
}

// Puts a four-byte length, high byte first, before the body. Passing a length makes the header lie
// about the body: 65537 is written as 0, 1, 0, 1 whatever follows.
net::Bytes framed(const net::Bytes& body, std::optional<std::uint32_t> length = std::nullopt) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
  net::Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST_F(SeedProofExchange, PeersSharingSubnetsAdmitEachOtherToExactlyThose) {
  // The dialer lists b twice and each side holds one name the other lacks, so the result also
  // shows that repeats and unshared names drop out.
  auto outcome = exchange({secret("c", 3), secret("b", 2), secret("a", 1), secret("b", 2)},
                          {secret("a", 1), secret("b", 2), secret("x", 8)});
  EXPECT_EQ(outcome.dialer, (Admitted{"a", "b"}));
  EXPECT_EQ(outcome.acceptor, (Admitted{"a", "b"}));
}

TEST_F(SeedProofExchange, DifferentSeedsOrNoCommonSubnetAdmitNobody) {
  // The names agree here but the seeds do not, so it is the proofs that fail. The second exchange
  // is the reverse, with equal seeds under names that never match.
  auto other_seed = exchange({secret("home", 1)}, {secret("home", 2)});
  EXPECT_EQ(other_seed.dialer, std::nullopt);
  EXPECT_EQ(other_seed.acceptor, std::nullopt);
  auto no_common = exchange({secret("home", 1)}, {secret("work", 1)});
  EXPECT_EQ(no_common.dialer, std::nullopt);
  EXPECT_EQ(no_common.acceptor, std::nullopt);
}

TEST_F(SeedProofExchange, ARosterMemberOnThePreviousSeedIsReseededNotAdmitted) {
  // The dialer has moved on to epoch 2 and still keeps seed 1, while the acceptor knows only seed
  // 1 at epoch 1.
  SubnetSecret rotated{"home", seed_of(2), 2, PrevSeed{seed_of(1), 1}};
  auto outcome = exchange({rotated}, {secret("home", 1, 1)});
  // The up-to-date dialer grades the acceptor ReseedOnly: an empty set, not nothing.
  EXPECT_EQ(outcome.dialer, Admitted{});
  // Seed 1 is the acceptor's current seed, and the dialer can still prove it as its previous one,
  // so this direction is a full admission.
  EXPECT_EQ(outcome.acceptor, Admitted{"home"});

  // Off the roster, the previous seed earns nothing.
  SeedProofHooks unknown;
  // Without hooks the same proof earned ReseedOnly. An explicit Unknown turns it into Denied, and
  // with nothing left to admit or reseed the dialer gets nothing at all.
  unknown.member_status = [](std::string_view, std::string_view) { return MemberStatus::Unknown; };
  auto stranger = exchange({rotated}, {secret("home", 1, 1)}, unknown);
  EXPECT_EQ(stranger.dialer, std::nullopt);
}

TEST_F(SeedProofExchange, ARevokedNodeIsRefusedWhateverItProves) {
  std::string asked;
  SeedProofHooks revoked;
  revoked.member_status = [&](std::string_view subnet, std::string_view peer) {
    // Keeps the arguments of the latest call, to be checked once the exchange is over.
    asked = std::string(subnet) + "/" + std::string(peer);
    return MemberStatus::Revoked;
  };
  auto outcome = exchange({secret("home", 1)}, {secret("home", 1)}, std::nullopt, revoked);
  EXPECT_EQ(outcome.acceptor, std::nullopt);
  // Only the acceptor has the hook, so its refusal leaves the dialer's own grading unchanged.
  EXPECT_EQ(outcome.dialer, Admitted{"home"});
  // The hook must be asked about the remote end: the key is that of the dialer, identity 1, in
  // hex.
  EXPECT_EQ(asked, "home/" + proto::public_key_hex(identity_of(1).public_key()));
}

TEST_F(SeedProofExchange, BrokenFramesAndMessagesOutOfOrderEndTheExchangeWithNothing) {
  const auto proofs = net::mesh::encode_proof_msg(net::mesh::Proofs{});
  // Names the subnet the acceptor holds, so in the last case the first claim is good and the
  // second one is what breaks the order.
  const auto claims = net::mesh::encode_proof_msg(net::mesh::Claims{{}, {"home"}});
  struct Case {
    const char* name;
    net::Bytes bytes;
  };
  // The first two cases fail on the length alone. The 65537 frame carries just 16 bytes and the
  // peer then goes quiet, so a reader that waited for the whole body would never get it.
  const Case cases[] = {
      {"length 0", framed({}, 0)},
      {"length 65537", framed(net::Bytes(16, 0), 65537)},
      {"proofs where a claim belongs", framed(proofs)},
      {"a claim that does not decode", framed(net::Bytes{2, 0, 0})},
      {"a claim, then a claim where proofs belong", [&] {
         // Both frames leave in a single write, so the second may arrive together with the first
         // and has to be taken from the bytes left over.
         auto both = framed(claims);
         auto again = framed(claims);
         both.insert(both.end(), again.begin(), again.end());
         return both;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(against_raw_peer(c.bytes), std::nullopt) << c.name;
}

// One claim may not test many guessed names: past 64 names the acceptor
// says nothing at all, not even which of them it holds.
TEST_F(SeedProofExchange, AClaimOfMoreThan64NamesGetsNothing) {
  // The sizes sit on either side of MAX_CLAIM_NAMES. If that limit changes they must move with it,
  // or both rounds take the same branch.
  for (std::size_t n : {std::size_t{64}, std::size_t{65}}) {
    SCOPED_TRACE(n);
    auto outcome = exchange(subnets(n), subnets(n));
    if (n <= MAX_CLAIM_NAMES) {
      ASSERT_TRUE(outcome.acceptor.has_value());
      EXPECT_EQ(outcome.acceptor->size(), n);
      EXPECT_EQ(outcome.dialer, outcome.acceptor);
    } else {
      EXPECT_EQ(outcome.acceptor, std::nullopt);
      EXPECT_EQ(outcome.dialer, std::nullopt);
    }
  }

  // What a prober reads back: the names the acceptor holds, or no byte.
  auto a = raw_endpoint(1);
  auto b = raw_endpoint(2);
  for (std::size_t n : {std::size_t{64}, std::size_t{65}}) {
    SCOPED_TRACE(n);
    auto held = subnets(n);
    std::vector<std::string> names;
    for (auto& s : held) names.push_back(s.name);
    auto [acceptor, reply] = run([&]() -> awaitable<std::tuple<std::optional<Admitted>, std::optional<crypto::Bytes>>> {
      using namespace asio::experimental::awaitable_operators;
      auto accept = [&]() -> awaitable<std::optional<Admitted>> {
        auto in = co_await net::async_accept_incoming(b, use_awaitable);
        auto conn = co_await net::async_accept(b, *in, use_awaitable);
        auto leg = serve_seed_proof(b, *conn, identity_of(2).public_key(), ProofRole::Acceptor, held, std::nullopt);
        co_return co_await std::move(leg);
      };
      auto probe = [&]() -> awaitable<std::optional<crypto::Bytes>> {
        auto conn = co_await net::async_dial_mesh(a, b.addr(), use_awaitable);
        auto stream = co_await net::async_open_bi(a, *conn, use_awaitable);
        const auto claim = net::mesh::encode_proof_msg(net::mesh::Claims{{}, names});
        co_await write_proof_frame(a, *stream, claim);
        // Holds bytes that arrived beyond the end of a frame, for the next read to start from.
        crypto::Bytes rest;
        auto reply = co_await read_proof_frame(a, *stream, rest);
        // Leaving drops the connection: an acceptor waiting for proofs gives up.
        co_return reply;
      };
      co_return co_await (accept() && probe());
    }());
    // Nothing in both rounds, for different reasons: with 64 names the probe leaves without
    // sending proofs, with 65 the claim itself is refused.
    EXPECT_EQ(acceptor, std::nullopt);
    if (n <= MAX_CLAIM_NAMES) {
      ASSERT_TRUE(reply.has_value());
      auto message = net::mesh::decode_proof_msg(*reply);
      ASSERT_TRUE(message.has_value());
      // The order counts in this comparison; the names were built already sorted.
      EXPECT_EQ(std::get<net::mesh::Claims>(*message).subnets, names);
    } else {
      EXPECT_EQ(reply, std::nullopt);
    }
  }
}

TEST_F(SeedProofExchange, AFrameOfExactly65536BytesIsRead) {
  auto a = raw_endpoint(1);
  auto b = raw_endpoint(2);
  auto sizes = run([&]() -> awaitable<std::vector<std::size_t>> {
    using namespace asio::experimental::awaitable_operators;
    auto reader = [&]() -> awaitable<std::vector<std::size_t>> {
      auto in = co_await net::async_accept_incoming(b, use_awaitable);
      auto conn = co_await net::async_accept(b, *in, use_awaitable);
      auto stream = co_await net::async_accept_bi(b, *conn, use_awaitable);
      // Declared outside the loop because the reads share it. Bytes of the small frame may come in
      // with the tail of the big one, and a fresh buffer for each read would lose them.
      crypto::Bytes rest;
      std::vector<std::size_t> out;
      for (int i = 0; i < 2; ++i) {
        auto frame = co_await read_proof_frame(b, *stream, rest);
        // A failed read is recorded as 0, which cannot be mistaken for either expected size.
        out.push_back(frame ? frame->size() : 0);
      }
      co_return out;
    };
    auto writer = [&]() -> awaitable<void> {
      auto conn = co_await net::async_dial_mesh(a, b.addr(), use_awaitable);
      auto stream = co_await net::async_open_bi(a, *conn, use_awaitable);
      // The largest length allowed, one below the refused 65537, followed by a short frame that is
      // read correctly only if the big one was consumed to its exact end.
      const crypto::Bytes big(65536, 7), small(3, 1);
      co_await write_proof_frame(a, *stream, big);
      co_await write_proof_frame(a, *stream, small);
      // Keeps the connection open while the reader is still working through both frames.
      co_await net::async_read(a, *stream, use_awaitable);
    };
    co_return co_await (reader() && writer());
  }());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 3}));
}

}  // namespace
}  // namespace kiv::trust
