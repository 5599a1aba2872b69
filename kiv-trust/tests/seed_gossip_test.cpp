// Roster gossip and seed transfer on the seed-proof stream: what a side
// sends, what it takes from whom, the membership hooks' reads and writes of
// the home folder's stores, and a hostile peer that speaks the frames.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "kiv/net/mesh/gossip.hpp"
#include "kiv/net/mesh/seedxfer.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/testing/mesh_runtime.hpp"
#include "kiv/trust/secrets.hpp"
#include "kiv/trust/seed_grading.hpp"
#include "kiv/trust/seedproof_exchange.hpp"

namespace kiv::trust {
namespace {

using mesh_testing::identity_of;
using mesh_testing::secret;
using mesh_testing::seed_of;
using net::mesh::RosterFrame;
using net::mesh::SeedTransferItem;
using store::RosterEntry;
using store::Tombstone;
using asio::awaitable;
using asio::use_awaitable;

// The public key in the form that roster rows use, so a row can be made for the very node that
// later dials or accepts with this test key.
std::string hex_of(std::uint8_t key) { return proto::public_key_hex(identity_of(key).public_key()); }

// Label, machine and the last number are fixed, so rows differ only in key, subnet, last-seen time
// and address. Times are decimal numbers held as text.
RosterEntry row(std::string key, std::string subnet, std::string seen = "100",
                std::optional<json::Json> address = std::nullopt) {
  return RosterEntry{std::move(key), std::move(subnet), "label", "machine", std::move(address), std::move(seen), 1};
}

// The parse result is used without a check, so the text has to be valid JSON.
json::Json addr(std::string_view text) { return *json::parse(text); }

// ---- the pure rules --------------------------------------------------------------------

TEST(GossipRules, OnlyRowsOfAdmittedSubnetsAndOnlyNewerSeedsOfFullSendersAreHeard) {
  // The first list holds the subnets where the sender is Full, the second those where it is
  // ReseedOnly. Only the first counts for rows: bb in "work" is dropped just like cc in a subnet
  // that is in neither list.
  const GradeSplit split{{"home"}, {"work"}};
  const RosterFrame frame{{row("aa", "home"), row("bb", "work"), row("cc", "other")},
                          {{"dd", "home", "1"}, {"ee", "work", "1"}}};
  EXPECT_EQ(heard_rows(frame, split), (RosterFrame{{row("aa", "home")}, {{"dd", "home", "1"}}}));

  // Both subnets are held at epoch 4, so an item must carry at least 5 to count as newer.
  const auto held = secrets_map({secret("home", 1, 4), secret("work", 2, 4)});
  // Each refused item breaks one condition: a generation above the held one, exactly 20 bytes, a
  // Full sender, and a subnet held here. "elsewhere" is in the Full list on purpose, so only the
  // last condition can refuse it.
  const struct {
    SeedTransferItem item;
    bool heard;
  } cases[] = {
      {{"home", seed_of(9), 5}, true},
      {{"home", seed_of(9), 4}, false},               // not above the held epoch
      {{"home", seed_of(9), 3}, false},
      {{"home", crypto::Bytes(19, 9), 5}, false},     // 19 bytes
      {{"home", crypto::Bytes(21, 9), 5}, false},     // 21 bytes
      {{"work", seed_of(9), 5}, false},               // the sender is only ReseedOnly there
      {{"elsewhere", seed_of(9), 5}, false},          // not held here
  };
  for (const auto& c : cases)
    EXPECT_EQ(seed_heard(c.item, GradeSplit{{"home", "elsewhere"}, {"work"}}, held), c.heard)
        << c.item.subnet << " " << c.item.seed.size() << " " << c.item.generation;
}

TEST(GossipRules, SeedItemsCarryTheCurrentSeedOfEachReseedOnlySubnet) {
  const auto held = secrets_map({SubnetSecret{"home", seed_of(2), 7, PrevSeed{seed_of(1), 6}}, secret("work", 3, 9)});
  // The result follows the order of the requested names. For "home" it carries seed 2 at epoch 7;
  // the previous seed from epoch 6 is not sent.
  EXPECT_EQ(build_seedxfer_items({"work", "home"}, held),
            (std::vector<SeedTransferItem>{{"work", seed_of(3), 9}, {"home", seed_of(2), 7}}));
  EXPECT_TRUE(build_seedxfer_items({}, held).empty());
}

TEST(GossipRules, RosterOutSendsTombstonesOwnRowThenNewestMembersWithinOneFrame) {
  store::RosterStore roster;
  // The own row has the oldest time and a stale address but must still come first. "gone" has the
  // newest time within "home" and must be missing, because it has a tombstone.
  roster.members = {row("old", "home", "100"), row("self", "home", "1", addr(R"({"id":"stale"})")),
                    row("new", "home", "300"), row("mid", "home", "200"), row("gone", "home", "400"),
                    row("w", "work", "500")};
  roster.tombstones = {{"gone", "home", "9"}, {"x", "work", "9"}};
  const auto own = addr(R"({"id":"self","addrs":[{"Ip":"127.0.0.1:9"}]})");
  const auto out = roster_out_of(roster, {"home"}, "self", own);
  // Of six rows four remain: "gone" falls to its tombstone and "w" to its subnet, since only
  // "home" was asked for.
  ASSERT_EQ(out.members.size(), 4u);
  EXPECT_EQ(out.members[0].pubkey_hex, "self");
  // The address passed in replaces the stale one stored in the own row.
  EXPECT_EQ(out.members[0].address, own);
  EXPECT_EQ(out.members[1].pubkey_hex, "new");
  EXPECT_EQ(out.members[2].pubkey_hex, "mid");
  EXPECT_EQ(out.members[3].pubkey_hex, "old");
  EXPECT_EQ(out.tombstones, (std::vector<Tombstone>{{"gone", "home", "9"}}));
  // With no admitted subnet there is nothing to tell, not even the own row.
  EXPECT_TRUE(roster_out_of(roster, {}, "self", own).members.empty());
  // Without an own address the own row goes without one.
  EXPECT_EQ(roster_out_of(roster, {"home"}, "self", nullptr).members[0].address, std::nullopt);

  // A roster larger than a frame: the newest rows that fit, and no more.
  store::RosterStore big;
  // The times run from 1000 to 2999, so the newest row is the last one added, and the roster has
  // to be sorted before it is cut.
  for (int i = 0; i < 2000; ++i) big.members.push_back(row(std::string(64, 'a') + std::to_string(i), "home",
                                                           std::to_string(1000 + i), addr(R"({"id":"x"})")));
  const auto fitted = roster_out_of(big, {"home"}, "self", nullptr);
  const auto body = net::mesh::encode_roster_frame(fitted.members, fitted.tombstones);
  EXPECT_LE(body.size(), net::mesh::kGossipFrameMax);
  // Row 0 has the shortest key of all and its time is as long as the others, so if even that row
  // would not fit, the frame is really full.
  EXPECT_GT(body.size() + net::mesh::roster_row_size(big.members[0]), net::mesh::kGossipFrameMax);
  EXPECT_EQ(fitted.members.front().last_seen, "2999");
}

// ---- the hooks on the home folder's stores ---------------------------------------------

class MembershipHooks : public ::testing::Test {
 protected:
  // One place for the three paths, so the hooks and the checks work on the same files.
  MembershipFiles files() const {
    return {dir_.path() / "roster.json", dir_.path() / "peer-addrs.json", dir_.path() / "subnet.json"};
  }
  // Gives the raw text, because the test has to see the layout of the file and not only its
  // content. A file that cannot be opened reads as empty.
  std::string read(const std::filesystem::path& path) const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // `fill` has to be 0 to 9, since it becomes a single digit. The digit is repeated forty times,
  // so 1 gives bytes of 0x11, which is `seed_of(0x11)` and not `seed_of(1)`.
  void hold_home(std::uint8_t fill, std::uint64_t epoch) {
    store::SubnetStore subnets{{{"home", std::string(40, static_cast<char>('0' + fill)), epoch, std::nullopt,
                                 std::nullopt, "0", false}}};
    ASSERT_TRUE(store::save_subnets_at(subnets, files().subnet_json));
  }
  kiv::testing::TempDir dir_{"kiv-gossip"};
};

TEST_F(MembershipHooks, RosterInMergesRecordsTombstonesFillsAddressGapsAndSkipsTheOwnKey) {
  store::RosterStore roster;
  // bb is already known with an old time and has a stored address, so the frame below can try to
  // replace both.
  roster.members = {row("bb", "home", "1")};
  ASSERT_TRUE(store::save_roster_at(roster, files().roster_json));
  ASSERT_TRUE(store::peer_addrs_put(files().peer_addrs_json, "bb", addr(R"({"id":"bb","seen":true})")));
  auto hooks = membership_hooks(files(), "self");

  // One frame with four situations: the receiver's own key, an unknown member, a known member with
  // a rival address, and a tombstone.
  const RosterFrame heard{{row("self", "home", "9", addr(R"({"id":"self"})")), row("cc", "home", "5", addr(R"({"id":"cc"})")),
                           row("bb", "home", "7", addr(R"({"id":"bb","gossip":true})"))},
                          {{"dd", "home", "3"}}};
  hooks.roster_in("peer", GradeSplit{{"home"}, {}}, heard);
  const auto after = store::load_roster_at(files().roster_json);
  // Others do not get to write our own row; the same holds for our address, checked below.
  EXPECT_EQ(store::find_member(after, "home", "self"), nullptr);
  ASSERT_NE(store::find_member(after, "home", "cc"), nullptr);
  EXPECT_TRUE(store::is_tombstoned(after, "home", "dd"));
  const auto addrs = store::load_peer_addrs(files().peer_addrs_json);
  EXPECT_EQ(addrs.addrs.at("cc"), addr(R"({"id":"cc"})"));
  // Gossip only fills gaps: the stored address of bb stays although the heard row was newer and
  // brought another one.
  EXPECT_EQ(addrs.addrs.at("bb"), addr(R"({"id":"bb","seen":true})"));
  EXPECT_FALSE(addrs.addrs.contains("self"));
  EXPECT_EQ(hooks.member_status("home", "cc"), MemberStatus::Member);
  EXPECT_EQ(hooks.member_status("home", "dd"), MemberStatus::Revoked);
  EXPECT_EQ(hooks.member_status("home", "zz"), MemberStatus::Unknown);

  // The same rows again change nothing, so nothing is written: the files,
  // rewritten compact, would come back pretty from a save.
  ASSERT_TRUE(store::save_json_store(files().roster_json, after, store::JsonLayout::compact));
  ASSERT_TRUE(store::save_json_store(files().peer_addrs_json, addrs, store::JsonLayout::compact));
  const auto roster_text = read(files().roster_json);
  const auto addrs_text = read(files().peer_addrs_json);
  // Without this the comparison would prove little: the text must start out in a layout that a
  // normal save would change.
  ASSERT_EQ(roster_text.find('\n'), std::string::npos);
  // Every row and tombstone is already merged by now, so an unchanged text means that saving was
  // skipped for both files.
  hooks.roster_in("peer", GradeSplit{{"home"}, {}}, heard);
  EXPECT_EQ(read(files().roster_json), roster_text);
  EXPECT_EQ(read(files().peer_addrs_json), addrs_text);
}

TEST_F(MembershipHooks, SeedInInstallsANewerSeedAndKeepsTheOldOneAsPrevious) {
  hold_home(1, 3);
  auto hooks = membership_hooks(files(), "self");
  // Three items that must change nothing: a generation equal to the held 3, a seed of 21 bytes,
  // and a subnet that is not held. The last two have generation 9, so they are not refused for
  // their age.
  hooks.seed_in("peer", GradeSplit{{"home"}, {}}, SeedTransferItem{"home", seed_of(0x22), 3});
  hooks.seed_in("peer", GradeSplit{{"home"}, {}}, SeedTransferItem{"home", crypto::Bytes(21, 0x22), 9});
  hooks.seed_in("peer", GradeSplit{{"home"}, {}}, SeedTransferItem{"work", seed_of(0x22), 9});
  auto held = store::load_subnets_at(files().subnet_json);
  EXPECT_EQ(held.subnets.at(0).epoch, 3u);
  // A transferred seed can renew a subnet but not add one, so "work" must not appear.
  EXPECT_EQ(held.subnets.size(), 1u);

  // Generation 4 is above the held 3: the new seed takes its place and the old one moves to the
  // previous slot.
  hooks.seed_in("peer", GradeSplit{{"home"}, {}}, SeedTransferItem{"home", seed_of(0x22), 4});
  held = store::load_subnets_at(files().subnet_json);
  EXPECT_EQ(held.subnets.at(0).epoch, 4u);
  EXPECT_EQ(held.subnets.at(0).seed_hex, std::string(40, '2'));
  EXPECT_EQ(held.subnets.at(0).prev_seed_hex, std::string(40, '1'));
  // The secrets the next exchange proves with: the new seed, the old under the epoch before.
  EXPECT_EQ(secrets_of(held).at(0), (SubnetSecret{"home", seed_of(0x22), 4, PrevSeed{seed_of(0x11), 3}}));
}

// ---- the exchange on loopback ----------------------------------------------------------

// Hooks that record what the exchange hands them.
struct Recorder {
  // The counters tell whether a hook ran at all, even when it was handed an empty frame.
  std::atomic<int> outs{0}, ins{0}, seeds{0};
  std::vector<RosterFrame> rows;
  std::vector<SeedTransferItem> items;
  // Read when `roster_out` is called, so it must be filled in before the exchange starts.
  RosterFrame to_send;
  // Guards `rows` and `items` while the hooks run; the tests read both only after the exchange has
  // returned.
  std::mutex lock;

  // The lambdas keep a pointer to this recorder, so it has to stay in place and outlive the
  // exchange. `member_status` is not set here.
  SeedProofHooks hooks() {
    SeedProofHooks h;
    // Returns the same frame whatever was admitted, so what a receiver reports depends on its own
    // filtering and not on the care of the sender.
    h.roster_out = [this](const Admitted&, const json::Json&) {
      ++outs;
      return to_send;
    };
    h.roster_in = [this](std::string_view, const GradeSplit&, const RosterFrame& heard) {
      ++ins;
      std::lock_guard guard(lock);
      rows.push_back(heard);
    };
    h.seed_in = [this](std::string_view, const GradeSplit&, const SeedTransferItem& item) {
      ++seeds;
      std::lock_guard guard(lock);
      items.push_back(item);
    };
    return h;
  }
};

// Puts the length in front as four bytes, highest first: a body of 300 bytes starts with 0, 0, 1,
// 44. A given `length` replaces the true one, so that the header can lie about the body.
net::Bytes framed(const net::Bytes& body, std::optional<std::uint32_t> length = std::nullopt) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
  net::Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

class SeedGossip : public mesh_testing::MeshRuntimeTest {
 protected:
  // What each side made of the other. No value means the proof failed, while an empty `Admitted`
  // means it ran but gave full standing in no subnet.
  struct Outcome {
    std::optional<Admitted> dialer, acceptor;
  };

  // Key 1 dials key 2; both run the real exchange.
  Outcome exchange(std::vector<SubnetSecret> dialer_secrets, std::vector<SubnetSecret> acceptor_secrets,
                   std::optional<SeedProofHooks> dialer_hooks, std::optional<SeedProofHooks> acceptor_hooks) {
    auto a = raw_endpoint(1);
    auto b = raw_endpoint(2);
    // The lambdas hold references to the parameters and endpoints of this function, so `run` has
    // to finish the whole exchange before the function returns.
    return run([&]() -> awaitable<Outcome> {
      using namespace asio::experimental::awaitable_operators;
      auto accept = [&]() -> awaitable<std::optional<Admitted>> {
        auto in = co_await net::async_accept_incoming(b, use_awaitable);
        auto conn = co_await net::async_accept(b, *in, use_awaitable);
        auto leg = serve_seed_proof(b, *conn, identity_of(2).public_key(), ProofRole::Acceptor, acceptor_secrets,
                                    acceptor_hooks, addr(R"({"id":"b"})"));
        co_return co_await std::move(leg);
      };
      auto dial = [&]() -> awaitable<std::optional<Admitted>> {
        auto conn = co_await net::async_dial_mesh(a, b.addr(), use_awaitable);
        auto leg = serve_seed_proof(a, *conn, identity_of(1).public_key(), ProofRole::Dialer, dialer_secrets,
                                    dialer_hooks, addr(R"({"id":"a"})"));
        co_return co_await std::move(leg);
      };
      // Both sides must run at the same time, because each waits for frames of the other. The
      // results arrive in the order of the operands, and if one side throws, the other is
      // cancelled.
      auto [d, acc] = co_await (dial() && accept());
      co_return Outcome{d, acc};
    }());
  }

  // A hostile dialer (key 1): proves with `proving` (the names it claims,
  // with whatever seeds it has), then writes `closing` raw on the stream and
  // reads until the acceptor ends. The acceptor (key 2) runs the real
  // exchange with `held` and `hooks`; its result.
  std::optional<Admitted> against_hostile(std::vector<SubnetSecret> proving, net::Bytes closing,
                                          std::vector<SubnetSecret> held, SeedProofHooks hooks) {
    auto a = raw_endpoint(1);
    auto b = raw_endpoint(2);
    return run([&]() -> awaitable<std::optional<Admitted>> {
      using namespace asio::experimental::awaitable_operators;
      auto accept = [&]() -> awaitable<std::optional<Admitted>> {
        auto in = co_await net::async_accept_incoming(b, use_awaitable);
        auto conn = co_await net::async_accept(b, *in, use_awaitable);
        auto leg = serve_seed_proof(b, *conn, identity_of(2).public_key(), ProofRole::Acceptor, held, hooks,
                                    addr(R"({"id":"b"})"));
        co_return co_await std::move(leg);
      };
      auto hostile = [&]() -> awaitable<void> {
        auto conn = co_await net::async_dial_mesh(a, b.addr(), use_awaitable);
        auto stream = co_await net::async_open_bi(a, *conn, use_awaitable);
        // The acceptor's nonce is still empty; it is known only after the answer and has to be
        // filled in before any proof is made.
        ExchangeKeys keys{identity_of(1).public_key(), identity_of(2).public_key(), net::mesh::fresh_nonce(), {}};
        net::mesh::Claims claim{keys.dialer_nonce, {}};
        // Only names go out here. That is why knowing a name is enough to make a claim, and why
        // the proofs have to settle the rest.
        for (const auto& s : proving) claim.subnets.push_back(s.name);
        const auto claim_body = net::mesh::encode_proof_msg(claim);
        co_await write_proof_frame(a, *stream, claim_body);
        crypto::Bytes rest;
        auto answer = co_await read_proof_frame(a, *stream, rest);
        // An acceptor that sends no answer ends the attempt here, and `closing` is then never
        // written.
        if (!answer) co_return;
        // Any other kind of message throws here and fails the test, since the hostile side depends
        // on a proper claim in return.
        auto agreed = std::get<net::mesh::Claims>(*net::mesh::decode_proof_msg(*answer));
        keys.acceptor_nonce = agreed.nonce;
        const auto mine = secrets_map(proving);
        // One proof frame per agreed subnet, in the acceptor's order. With a wrong seed the frame
        // is still well formed, but its proof does not match. A name that was never claimed would
        // make `at` throw.
        for (const auto& name : agreed.subnets) {
          const auto body = net::mesh::encode_proof_msg(make_proofs(context_pair(mine.at(name), keys), ProofRole::Dialer));
          co_await write_proof_frame(a, *stream, body);
        }
        // Goes out without waiting to learn whether the proofs were accepted, as a peer that
        // ignores the rules would do.
        auto write = net::async_write(a, *stream, closing, false, use_awaitable);
        co_await std::move(write);
        // Holds the connection until the acceptor is done with it.
        for (;;) {
          auto got = co_await read_proof_frame(a, *stream, rest);
          if (!got) break;
        }
      };
      // The hostile side returns nothing, so the combined wait gives just the acceptor's result.
      co_return co_await (accept() && hostile());
    }());
  }
};

TEST_F(SeedGossip, AReseedOnlyPeerGetsTheCurrentSeedAndFullPeersGetNoItems) {
  // Holding the old seed as previous is what lets the two sides still meet: the acceptor knows
  // only seed 1 at epoch 1.
  SubnetSecret rotated{"home", seed_of(2), 2, PrevSeed{seed_of(1), 1}};
  Recorder dialer, acceptor;
  dialer.to_send = {{row("cc", "home", "5", addr(R"({"id":"cc"})"))}, {}};
  acceptor.to_send = {{row("dd", "home")}, {}};
  // The dialer rotated; the acceptor, still on epoch 1, is graded ReseedOnly.
  auto outcome = exchange({rotated}, {secret("home", 1, 1)}, dialer.hooks(), acceptor.hooks());
  // The sides judge differently. The dialer sees a peer that proves only the old seed and admits
  // it nowhere, while the acceptor finds its own seed proven and admits the dialer.
  EXPECT_EQ(outcome.dialer, Admitted{});
  EXPECT_EQ(outcome.acceptor, Admitted{"home"});
  ASSERT_EQ(acceptor.items.size(), 1u);
  // The item holds the current seed 2 at epoch 2, which the acceptor takes because 2 is above its
  // own epoch 1.
  EXPECT_EQ(acceptor.items[0], (SeedTransferItem{"home", seed_of(2), 2}));
  EXPECT_TRUE(dialer.items.empty());
  // The acceptor admitted the dialer and hears its rows; the dialer, which
  // admitted nobody, sends and takes none.
  ASSERT_EQ(acceptor.rows.size(), 1u);
  EXPECT_EQ(acceptor.rows[0], dialer.to_send);
  ASSERT_EQ(dialer.rows.size(), 1u);
  // The acceptor did send dd, but the dialer has no admitted subnet to hear it for. The hook still
  // runs, once, with an empty frame.
  EXPECT_EQ(dialer.rows[0], RosterFrame{});

  Recorder full_d, full_a;
  auto full = exchange({secret("home", 1)}, {secret("home", 1)}, full_d.hooks(), full_a.hooks());
  EXPECT_EQ(full.dialer, Admitted{"home"});
  EXPECT_EQ(full.acceptor, Admitted{"home"});
  // With equal seeds nobody is behind, so `seed_in` is not called at all, while each side still
  // hears one roster frame.
  EXPECT_EQ(full_d.seeds + full_a.seeds, 0);
  EXPECT_EQ(full_d.ins + full_a.ins, 2);
}

TEST_F(SeedGossip, WithHooksOnOneSideOnlyTheOtherEndsAfterGradingAndNothingIsCalled) {
  // Both directions are tried because the two roles take different turns on the stream.
  for (bool dialer_has : {true, false}) {
    SCOPED_TRACE(dialer_has);
    Recorder r;
    auto outcome = exchange({secret("home", 1)}, {secret("home", 1)},
                            dialer_has ? std::optional(r.hooks()) : std::nullopt,
                            dialer_has ? std::nullopt : std::optional(r.hooks()));
    // Grading is finished before the gossip steps, so a side without hooks costs neither of them
    // its admission.
    EXPECT_EQ(outcome.dialer, Admitted{"home"});
    EXPECT_EQ(outcome.acceptor, Admitted{"home"});
    EXPECT_EQ(r.ins + r.seeds, 0);
  }
}

TEST_F(SeedGossip, AFrameOfARefusedLengthEndsTheStepsWithNoHookCall) {
  // Inside the oversized body: what would read as a valid roster frame and
  // a seedxfer frame were the body skipped unread.
  auto inner = framed(net::mesh::encode_roster_frame({row("cc", "home")}, {}));
  const auto seeds = framed(net::mesh::encode_seedxfer({{"home", seed_of(7), 9}}));
  inner.insert(inner.end(), seeds.begin(), seeds.end());
  // The padding makes the body as long as its header says, so the announced size alone is the
  // reason to refuse it.
  inner.resize(66000, 0);
  auto closing = framed(inner, 66000);
  // A proper seed frame also follows the oversized one. A receiver that skipped the body and read
  // on would take this seed, as its generation 9 is newer.
  closing.insert(closing.end(), seeds.begin(), seeds.end());
  Recorder r;
  auto result = against_hostile({secret("home", 1)}, closing, {secret("home", 1)}, r.hooks());
  // The admission stands, because the bad frame came after the grading.
  EXPECT_EQ(result, Admitted{"home"});
  // `outs` is zero as well: the acceptor takes the dialer's roster frame before it asks for its
  // own rows.
  EXPECT_EQ(r.outs + r.ins + r.seeds, 0);
}

// The hostile peer against the real hooks on the home folder's stores.
class HostilePeer : public SeedGossip {
 protected:
  // Home is held with bytes of 0x11 and work with 0x22, both at epoch 1. The roster lists the
  // acceptor itself and node 9, but not the dialing node 1. A constructor cannot use the ASSERT
  // macros, hence EXPECT.
  HostilePeer() {
    store::SubnetStore subnets{{{"home", std::string(40, '1'), 1, std::nullopt, std::nullopt, "0", false},
                                {"work", std::string(40, '2'), 1, std::nullopt, std::nullopt, "0", false}}};
    EXPECT_TRUE(store::save_subnets_at(subnets, files().subnet_json));
    store::RosterStore roster;
    roster.members = {row(hex_of(2), "home"), row(hex_of(9), "home"), row(hex_of(9), "work")};
    EXPECT_TRUE(store::save_roster_at(roster, files().roster_json));
  }
  MembershipFiles files() const {
    return {dir_.path() / "roster.json", dir_.path() / "peer-addrs.json", dir_.path() / "subnet.json"};
  }
  // Loaded from disk on every call, so an exchange after a rotation proves with the rotated seeds.
  std::vector<SubnetSecret> held() const { return secrets_of(store::load_subnets_at(files().subnet_json)); }
  // The own key is that of endpoint 2, the accepting side, so rows about it are the ones to be
  // ignored.
  SeedProofHooks hooks() const { return membership_hooks(files(), hex_of(2)); }
  // A missing file counts as empty text, so a file that appears with content changes the snapshot
  // as much as an edited one.
  std::string snapshot() const {
    std::string all;
    for (const auto& p : {files().roster_json, files().peer_addrs_json, files().subnet_json}) {
      std::ifstream in(p);
      std::stringstream text;
      text << in.rdbuf();
      all += p.filename().string() + ":" + text.str() + "\n";
    }
    return all;
  }
  // A roster frame and a seedxfer frame as one write.
  static net::Bytes closing(const RosterFrame& rows, const std::vector<SeedTransferItem>& items) {
    // The roster frame comes first and the seeds second, which is the order in which the acceptor
    // reads them.
    auto out = framed(net::mesh::encode_roster_frame(rows.members, rows.tombstones));
    const auto seeds = framed(net::mesh::encode_seedxfer(items));
    out.insert(out.end(), seeds.begin(), seeds.end());
    return out;
  }
  kiv::testing::TempDir dir_{"kiv-hostile"};
};

TEST_F(HostilePeer, KnowingOnlyTheNameChangesNothingOnDisk) {
  const auto before = snapshot();
  // Each part would leave a trace if it were taken: a new member with an address, a tombstone for
  // node 9, and a seed with a far newer generation.
  const RosterFrame rows{{row("ee", "home", "1", addr(R"({"id":"ee"})"))}, {{hex_of(9), "home", "1"}}};
  auto result = against_hostile({secret("home", 0x66)}, closing(rows, {{"home", seed_of(0x66), 50}}), held(), hooks());
  // No value at all, in contrast to the empty `Admitted` of a peer that proves an old seed.
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(HostilePeer, RowsOfASubnetItIsNotAdmittedToAreDroppedAndOurOwnRowIsIgnored) {
  // One row that may pass, one for a subnet without admission, one forged row about the acceptor,
  // and a tombstone that would remove node 9 from "work".
  const RosterFrame rows{{row("ee", "home", "1", addr(R"({"id":"ee"})")), row("ff", "work", "1", addr(R"({"id":"ff"})")),
                          row(hex_of(2), "home", "9", addr(R"({"id":"forged"})"))},
                         {{hex_of(9), "work", "1"}}};
  // It holds home's seed, not work's.
  auto result = against_hostile({secret("home", 0x11), secret("work", 0x66)}, closing(rows, {}), held(), hooks());
  // Both names are claimed and both are held here, but only the proof made with 0x11 fits, so
  // "work" is missing from the result.
  EXPECT_EQ(result, Admitted{"home"});
  const auto roster = store::load_roster_at(files().roster_json);
  EXPECT_NE(store::find_member(roster, "home", "ee"), nullptr);
  EXPECT_EQ(store::find_member(roster, "work", "ff"), nullptr);
  EXPECT_FALSE(store::is_tombstoned(roster, "work", hex_of(9)));
  // The whole row is compared: it keeps its time of "100" and has no address, although the forged
  // one offered "9" and an address.
  EXPECT_EQ(*store::find_member(roster, "home", hex_of(2)), row(hex_of(2), "home"));
  const auto addrs = store::load_peer_addrs(files().peer_addrs_json);
  EXPECT_TRUE(addrs.addrs.contains("ee"));
  EXPECT_FALSE(addrs.addrs.contains("ff"));
  EXPECT_FALSE(addrs.addrs.contains(hex_of(2)));
}

TEST_F(HostilePeer, SeedItemsOfNoNewerGenerationOrWrongLengthOrFromAReseedOnlySenderAreRefused) {
  const auto subnets_before = store::load_subnets_at(files().subnet_json);
  // Full in home: an old generation, 19 and 21 bytes.
  auto result = against_hostile(
      {secret("home", 0x11)},
      closing({}, {{"home", seed_of(0x77), 1}, {"home", crypto::Bytes(19, 0x77), 2}, {"home", crypto::Bytes(21, 0x77), 2}}),
      held(), hooks());
  // The sender is Full in home, so the items themselves are the reason for the refusal: generation
  // 1 equals the held one, and the two with generation 2 have the wrong length.
  EXPECT_EQ(result, Admitted{"home"});
  EXPECT_EQ(store::load_subnets_at(files().subnet_json), subnets_before);

  // Node 9 is on our roster; we rotate home, and it proves only the old
  // seed: ReseedOnly, so its seed (however new) is not taken.
  ASSERT_TRUE(store::update_subnets_at(files().subnet_json, [](store::StoreLoad<store::SubnetStore>& loaded) {
    // The callback returns whether the rotation succeeded, so the setup stops here if "home" could
    // not be rotated.
    return store::rotate_subnet_seed(loaded.store, "home").has_value();
  }));
  // Taken after the rotation, so the comparison below covers the new seed and the previous one as
  // well.
  const auto rotated = store::load_subnets_at(files().subnet_json);
  // Node 1 stands in for node 9 here: put it on the roster.
  ASSERT_TRUE(store::update_roster_at(files().roster_json, [](store::StoreLoad<store::RosterStore>& loaded) {
    // Inserted is the only accepted outcome, which also confirms that node 1 was not on the roster
    // before.
    return store::merge_member(loaded.store, row(hex_of(1), "home")) == store::RosterMerge::Inserted;
  }));
  result = against_hostile({secret("home", 0x11, 1)}, closing({}, {{"home", seed_of(0x77), 90}}), held(), hooks());
  // The old seed is still recognised, so the result is not empty-handed failure but an admission
  // without a subnet. Generation 90 does not help the item.
  EXPECT_EQ(result, Admitted{});
  EXPECT_EQ(store::load_subnets_at(files().subnet_json), rotated);

  // The positive control: a Full sender's newer 20-byte seed is installed.
  const auto current = held().at(0);
  result = against_hostile({current}, closing({}, {{"home", seed_of(0x77), current.epoch + 1}}), held(), hooks());
  EXPECT_EQ(result, Admitted{"home"});
  const auto after = store::load_subnets_at(files().subnet_json);
  // One step above the held epoch is enough. The item differs from the refused one in its
  // generation, but what lets it in is the sender's standing.
  EXPECT_EQ(after.subnets.at(0).epoch, current.epoch + 1);
  EXPECT_EQ(after.subnets.at(0).seed_hex, std::string(40, '7'));
}

}  // namespace
}  // namespace kiv::trust
