// The pairing key exchange: the transcript layout, the confirmation tags,
// the four ceremony steps with every context change and hostile message a
// peer can send, frozen vectors, and the exchange against python3-spake2
// (someone else's implementation of the same construction).
#include "kiv/net/pairing/spake.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "kiv/base/text.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/proto/identity.hpp"

namespace kiv::net::pairing {
namespace {

using crypto::Bytes;

proto::NodePublicKey key_of(std::uint8_t fill) {
  proto::NodeIdentity::Secret s{};
  s.fill(fill);
  return proto::NodeIdentity::from_secret(s).public_key();
}

TranscriptValues context() { return TranscriptValues{"home", 7, 59'000'000, key_of(1), key_of(2)}; }

std::string hex(crypto::ByteView b) { return text::to_hex(b); }
Bytes unhex(std::string_view h) { return text::from_hex(h).value(); }

// A fixed reduced scalar, as an injected source gives it.
crypto::EdScalar scalar(std::uint8_t low) {
  crypto::EdScalar s{};
  s[0] = low;
  s[1] = 0x5a;
  s[20] = 0x33;
  return s;
}
ScalarSource fixed(std::uint8_t low) {
  return [low] { return scalar(low); };
}

// One whole exchange between a joiner with `joiner_values`/`typed` and a
// responder with `responder_values`/`expected`: the joiner's outcome, and the
// responder's when the joiner got as far as sending its tag.
struct Outcome {
  std::expected<InitiatorDone, SpakeError> joiner;
  std::optional<std::expected<ResponderDone, SpakeError>> responder;
};
Outcome exchange(const TranscriptValues& joiner_values, std::string_view typed, const TranscriptValues& responder_values,
                 std::string_view expected) {
  auto j = spake_start_initiator(joiner_values, typed);
  EXPECT_TRUE(j.has_value());
  auto r = spake_start_responder(responder_values, expected, j->m1);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  Outcome out{spake_finish_initiator(std::move(*j), r->m2, r->responder_tag), std::nullopt};
  if (out.joiner) out.responder = spake_verify_responder(r->state, out.joiner->joiner_tag);
  return out;
}

// ---- transcript and tags -----------------------------------------------------------------

TEST(PairingTranscript, IdentityLayoutForEveryNameLength) {
  for (std::string subnet : {std::string(), std::string("home"), std::string("B\xc3\xbcro-\xe2\x82\xac")}) {
    SCOPED_TRACE(subnet);
    auto v = context();
    v.subnet = subnet;
    auto a = transcript_identity(v, PairRole::Initiator);
    auto b = transcript_identity(v, PairRole::Responder);
    const std::size_t n = subnet.size();
    ASSERT_EQ(a.size(), 135 + n);
    crypto::ByteView av(a);
    EXPECT_EQ(std::string(a.begin(), a.begin() + 22), "kiv-core/pair/spake/v1");
    EXPECT_EQ(hex(av.subspan(22, 13)), "00000009" + text::to_hex(std::string_view("initiator")));
    EXPECT_EQ(hex(crypto::ByteView(b).subspan(22, 13)), "00000009" + text::to_hex(std::string_view("responder")));
    EXPECT_EQ(hex(av.subspan(35, 4 + n)), fmt::format("{:08x}", n) + text::to_hex(subnet));
    EXPECT_EQ(hex(av.subspan(39 + n, 12)), "000000080000000000000007");
    EXPECT_EQ(hex(av.subspan(51 + n, 12)), "0000000800000000038444c0");
    EXPECT_EQ(hex(av.subspan(63 + n, 36)), "00000020" + hex(key_of(1).to_bytes()));
    EXPECT_EQ(hex(av.subspan(99 + n, 36)), "00000020" + hex(key_of(2).to_bytes()));
    // The two identities differ in the role name alone.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (i < 26 || i >= 35) {
        EXPECT_EQ(a[i], b[i]) << i;
      }
  }
}

TEST(PairingTranscript, TagsAreBoundToRoleAndLengthAndComparedWhole) {
  auto v = context();
  Bytes key(32, 9), m1(33, 'A'), m2(33, 'B');
  auto joiner = confirm_tag(v, key, PairRole::Initiator, m1, m2);
  auto responder = confirm_tag(v, key, PairRole::Responder, m1, m2);
  EXPECT_NE(joiner, responder);
  EXPECT_TRUE(verify_confirm_tag(v, key, PairRole::Responder, m1, m2, responder));
  EXPECT_FALSE(verify_confirm_tag(v, key, PairRole::Responder, m1, m2, joiner));
  Bytes shorter(responder.begin(), responder.end() - 1);
  Bytes longer(responder.begin(), responder.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_confirm_tag(v, key, PairRole::Responder, m1, m2, shorter));
  EXPECT_FALSE(verify_confirm_tag(v, key, PairRole::Responder, m1, m2, longer));
  // A last byte flipped is caught: the comparison reads every byte.
  auto flipped = responder;
  flipped[31] ^= 1;
  EXPECT_FALSE(verify_confirm_tag(v, key, PairRole::Responder, m1, m2, flipped));
  // The tag covers both messages.
  Bytes other_m2 = m2;
  other_m2[5] ^= 1;
  EXPECT_NE(confirm_tag(v, key, PairRole::Responder, m1, other_m2), responder);
}

// ---- the exchange ------------------------------------------------------------------------

TEST(PairingSpake, SameCodeAndContextAgreeOnTheKey) {
  auto out = exchange(context(), "123456", context(), "123456");
  ASSERT_TRUE(out.joiner.has_value()) << out.joiner.error().to_string();
  ASSERT_TRUE(out.responder && out.responder->has_value());
  EXPECT_EQ(out.joiner->key, (*out.responder)->key);
  EXPECT_EQ(out.joiner->responder_key, key_of(2));
  EXPECT_EQ((*out.responder)->initiator_key, key_of(1));
}

// Any difference between what the two sides see makes the keys differ; the
// joiner finds out from the responder's tag and never sends its own.
TEST(PairingSpake, AnyDifferenceFailsKeyConfirmationOnTheJoiner) {
  struct Case {
    const char* what;
    void (*change)(TranscriptValues&);
    const char* typed;
  };
  const Case cases[] = {
      {"another code", [](TranscriptValues&) {}, "654321"},
      {"the code without its leading zero", [](TranscriptValues&) {}, "12345"},
      {"subnet", [](TranscriptValues& v) { v.subnet = "home2"; }, "012345"},
      {"epoch", [](TranscriptValues& v) { v.epoch = 8; }, "012345"},
      {"step", [](TranscriptValues& v) { v.step += 1; }, "012345"},
      {"joiner key", [](TranscriptValues& v) { v.initiator_key = key_of(3); }, "012345"},
      {"responder key", [](TranscriptValues& v) { v.responder_key = key_of(3); }, "012345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto joiner_values = context();
    c.change(joiner_values);
    auto out = exchange(joiner_values, c.typed, context(), "012345");
    ASSERT_FALSE(out.joiner.has_value());
    EXPECT_EQ(PairWireError::spake_failed(out.joiner.error()).to_string(),
              "key confirmation failed — pairing aborted");
    EXPECT_FALSE(out.responder.has_value());
  }
}

// What a man in the middle or a stale peer could send instead of a message.
TEST(PairingSpake, HostileMessagesAreRefusedWithTheirOwnText) {
  // w * N for the code "123456": what makes K the identity on side A.
  auto okm = crypto::hkdf_sha256(crypto::bytes_of("123456"), {}, crypto::bytes_of("SPAKE2 pw"), 48).value();
  std::array<std::uint8_t, 64> little{};
  std::reverse_copy(okm.begin(), okm.end(), little.begin());
  auto w_n = crypto::ed25519_scalarmult(crypto::ed25519_scalar_reduce(little), kSpakeN).value();

  auto a = SpakeExchange::start(SpakeSide::A, crypto::bytes_of("123456"), {}, {}).value();
  auto b = SpakeExchange::start(SpakeSide::B, crypto::bytes_of("123456"), {}, {}).value();
  auto with_side = [](char side, std::string_view element_hex) {
    Bytes m{static_cast<std::uint8_t>(side)};
    auto e = unhex(element_hex);
    m.insert(m.end(), e.begin(), e.end());
    return m;
  };
  Bytes reflected = a.message();
  reflected[0] = 'B';
  Bytes identity_k = with_side('B', hex(w_n));
  Bytes truncated(b.message().begin(), b.message().end() - 1);
  Bytes extended = b.message();
  extended.push_back(0);

  struct Case {
    const char* what;
    Bytes message;
    const char* text;
  };
  const std::string not_point = "SPAKE2 handshake failed: element is not a canonical prime-order point";
  const Case cases[] = {
      {"empty", {}, "SPAKE2 handshake failed: message is 0 bytes, expected 33"},
      {"one byte short", truncated, "SPAKE2 handshake failed: message is 32 bytes, expected 33"},
      {"one byte long", extended, "SPAKE2 handshake failed: message is 34 bytes, expected 33"},
      {"our own side", with_side('A', hex(b.message()).substr(2)),
       "SPAKE2 handshake failed: message carries side byte 0x41, expected 'B'"},
      {"no side", with_side('S', hex(b.message()).substr(2)),
       "SPAKE2 handshake failed: message carries side byte 0x53, expected 'B'"},
      {"identity", with_side('B', "0100000000000000000000000000000000000000000000000000000000000000"), not_point.c_str()},
      {"order 2", with_side('B', "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), not_point.c_str()},
      {"order 8", with_side('B', "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"), not_point.c_str()},
      {"non-canonical", with_side('B', "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), not_point.c_str()},
      {"off the curve", with_side('B', "0200000000000000000000000000000000000000000000000000000000000000"), not_point.c_str()},
      {"outside the prime-order subgroup",
       with_side('B', "da99e28ba529cdde35a25fba9059e78ecaee239f99755b9b1aa4f65df00803e2"), not_point.c_str()},
      {"K is the identity", identity_k, "SPAKE2 handshake failed: shared element is the identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = SpakeExchange::start(SpakeSide::A, crypto::bytes_of("123456"), {}, {}).value();
    auto k = fresh.finish(c.message);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(PairWireError::spake_failed(k.error()).to_string(), c.text);
  }
  // Our own element sent back with the other side's byte.
  auto k = a.finish(reflected);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().to_string(), "SPAKE2 handshake failed: our own element reflected");
  // The same refusals reach the responder's step through `Spake1`.
  auto r = spake_start_responder(context(), "123456", truncated);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "SPAKE2 handshake failed: message is 32 bytes, expected 33");
  // An exchange finishes once.
  ASSERT_TRUE(b.finish(a.message()).has_value());
  auto again = b.finish(a.message());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "SPAKE2 handshake failed: exchange already finished");
}

// Messages and tags recorded from one exchange are worth nothing in another:
// the other side's fresh scalar changes the key.
TEST(PairingSpake, ReplayedMessagesAndTagsFailConfirmation) {
  auto v = context();
  auto j = spake_start_initiator(v, "123456").value();
  auto r = spake_start_responder(v, "123456", j.m1).value();
  auto m1 = j.m1;
  auto done = spake_finish_initiator(std::move(j), r.m2, r.responder_tag).value();

  // The joiner's m1 and tag replayed to a new responder.
  auto r2 = spake_start_responder(v, "123456", m1).value();
  auto replayed = spake_verify_responder(r2.state, done.joiner_tag);
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error(), SpakeError::confirm_failed());
  // The responder's m2 and tag replayed to a new joiner.
  auto j2 = spake_start_initiator(v, "123456").value();
  auto fooled = spake_finish_initiator(std::move(j2), r.m2, r.responder_tag);
  ASSERT_FALSE(fooled.has_value());
  EXPECT_EQ(fooled.error(), SpakeError::confirm_failed());
}

// Injected scalars give fixed bytes: a change to the construction shows here
// first. The messages and the key were also checked against python3-spake2
// (the interop test below repeats that check with fresh scalars).
TEST(PairingSpake, FrozenVectorsFromInjectedScalars) {
  auto v = context();
  auto j = spake_start_initiator(v, "012345", fixed(0x11)).value();
  auto r = spake_start_responder(v, "012345", j.m1, fixed(0x22)).value();
  EXPECT_EQ(hex(j.m1), "419e4f6321437b64625de5c1a1a6353bf847cddf083988e86d593c87ec189db916");
  EXPECT_EQ(hex(r.m2), "42739ca323b53417461d14529188f4bfdd09ef473a72e9567013df6bc8fe436e59");
  EXPECT_EQ(hex(r.responder_tag), "e1d7bc590f4745133924c20d57d8b3b982847ee37140afb828b09391d098d38a");
  auto done = spake_finish_initiator(std::move(j), r.m2, r.responder_tag).value();
  EXPECT_EQ(hex(done.key.view()), "efd522b0b4497d4f45b8d5685cc905aabc24102eac3425b120c33e25ec5c8293");
  EXPECT_EQ(hex(done.joiner_tag), "15bdde8ce02e347e7210f4ed96754fc13558be93eaa70b3ac6c945e7187bf350");
}

// ---- against python3-spake2 ---------------------------------------------------------------

// A python3 that has the library: the one on PATH, else the system's own
// (where the Debian package puts it).
std::optional<std::string> python_with_spake2() {
  for (std::string program : {"python3", "/usr/bin/python3"}) {
    platform::Command cmd;
    cmd.program = program;
    cmd.args = {"-c", "import spake2"};
    auto out = platform::run(cmd, std::nullopt, std::chrono::seconds(30));
    if (out && out->status.success()) return program;
  }
  return std::nullopt;
}

class SpakeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = python_with_spake2();
    if (!python_) GTEST_SKIP() << "python3-spake2 is not installed (scripts/deps.sh installs it)";
  }

  std::vector<std::string> peer(std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = *python_;
    cmd.args = {KIV_SOURCE_DIR "/kiv-net/tests/spake2_peer.py"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.stdout_mode = platform::Stdio::pipe;
    cmd.stderr_mode = platform::Stdio::pipe;
    auto out = platform::run(cmd, std::nullopt, std::chrono::seconds(60));
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error().message);
    std::vector<std::string> lines;
    if (!out) return lines;
    std::string line;
    for (char c : out->out) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }

  // The 64 bytes the library turns into the scalar s (big-endian, below the order).
  static std::string entropy_for(const crypto::EdScalar& s) {
    Bytes be(64, 0);
    std::reverse_copy(s.begin(), s.end(), be.end() - 32);
    return hex(be);
  }

  std::optional<std::string> python_;
};

TEST_F(SpakeInterop, ItsBlindingElementsAreOurs) {
  auto lines = peer({"elements"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], hex(kSpakeM));
  EXPECT_EQ(lines[1], hex(kSpakeN));
}

// Fresh scalars each run; the real transcript identities; the library plays
// A against our B and B against our A.
TEST_F(SpakeInterop, KeysAgreeInBothRolesAndDifferForAnotherCode) {
  auto v = context();
  const auto id_a = hex(transcript_identity(v, PairRole::Initiator));
  const auto id_b = hex(transcript_identity(v, PairRole::Responder));
  struct Case {
    const char* what;
    std::string ours, theirs;
    bool equal;
  };
  const Case cases[] = {
      {"same code", "012345", "012345", true},
      {"another code", "012345", "012346", false},
      {"leading zero dropped", "012345", "12345", false},
  };
  for (const auto& c : cases) {
    for (SpakeSide our_side : {SpakeSide::A, SpakeSide::B}) {
      SCOPED_TRACE(std::string(c.what) + (our_side == SpakeSide::A ? ", we are A" : ", we are B"));
      const std::string their_side = our_side == SpakeSide::A ? "B" : "A";
      auto their_scalar = crypto::ed25519_scalar_random();
      const auto entropy = entropy_for(their_scalar);
      const auto pw = text::to_hex(c.theirs);
      auto their_msg = peer({"message", their_side, pw, id_a, id_b, entropy});
      ASSERT_EQ(their_msg.size(), 1u);

      auto ours = SpakeExchange::start(our_side, crypto::bytes_of(c.ours), unhex(id_a), unhex(id_b)).value();
      auto their_key = peer({"key", their_side, pw, id_a, id_b, entropy, hex(ours.message())});
      auto our_key = ours.finish(unhex(their_msg[0]));
      ASSERT_TRUE(our_key.has_value()) << our_key.error().to_string();
      ASSERT_EQ(their_key.size(), 1u);
      EXPECT_EQ(their_key[0] == hex(our_key->view()), c.equal) << their_key[0];
    }
  }
}

TEST_F(SpakeInterop, FrozenVectorsAreTheLibrarysToo) {
  auto v = context();
  const auto id_a = hex(transcript_identity(v, PairRole::Initiator));
  const auto id_b = hex(transcript_identity(v, PairRole::Responder));
  const auto pw = text::to_hex(std::string_view("012345"));
  auto j = spake_start_initiator(v, "012345", fixed(0x11)).value();
  auto r = spake_start_responder(v, "012345", j.m1, fixed(0x22)).value();
  auto m1 = peer({"message", "A", pw, id_a, id_b, entropy_for(scalar(0x11))});
  auto m2 = peer({"message", "B", pw, id_a, id_b, entropy_for(scalar(0x22))});
  auto key = peer({"key", "A", pw, id_a, id_b, entropy_for(scalar(0x11)), hex(r.m2)});
  ASSERT_EQ(m1.size(), 1u);
  ASSERT_EQ(m2.size(), 1u);
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(m1[0], hex(j.m1));
  EXPECT_EQ(m2[0], hex(r.m2));
  EXPECT_EQ(key[0], hex(r.state.key.view()));
}

}  // namespace
}  // namespace kiv::net::pairing
