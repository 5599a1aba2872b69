/*
 * Turns a short pairing code into a shared key with SPAKE2 on the Ed25519 curve, then has each
 * side prove that it holds the key. The initiator's start makes m1; the responder's start takes m1
 * and gives m2 with its tag; the initiator's finish checks that tag and gives its own, which the
 * responder verifies last. A wrong code is not noticed in the exchange itself: the two keys differ
 * and the tag check fails.
 */
#include "kiv/net/pairing/spake.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kiv::net::pairing {

namespace {

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";
// 16 bytes more than a scalar, so the reduction modulo the order is uniform.
constexpr std::size_t kPasswordScalarBytes = 48;

SpakeError handshake(std::string text) { return SpakeError::handshake(std::move(text)); }

// w: the password's HKDF output read big-endian, modulo the order.
crypto::EdScalar password_scalar(crypto::ByteView password) {
  auto okm = crypto::hkdf_sha256(password, {}, crypto::bytes_of(kPasswordInfo), kPasswordScalarBytes);
  // 48 bytes is far below HKDF's limit: a failure here is a broken library.
  if (!okm) std::abort();
  // The reduction takes 64 bytes, lowest first. The reversed 48 bytes fill the low end and the
  // upper 16 stay zero, so the number is unchanged.
  std::array<std::uint8_t, 64> little{};
  std::reverse_copy(okm->begin(), okm->end(), little.begin());
  auto w = crypto::ed25519_scalar_reduce(little);
  crypto::wipe(*okm);
  crypto::wipe(little);
  return w;
}

bool is_zero(const crypto::EdScalar& s) { return s == crypto::EdScalar{}; }

// s * P, where s may be 0 (the identity then: nothing to add).
std::optional<crypto::EdPoint> times_or_identity(const crypto::EdScalar& s, const crypto::EdPoint& p) {
  // A leading 1 followed by zeros encodes the identity (y = 1). It is returned directly because a
  // multiplication that ends in the identity is reported as a failure.
  if (is_zero(s)) return crypto::EdPoint{1};
  return crypto::ed25519_scalarmult(s, p);
}

}  // namespace

struct SpakeExchange::Secrets {
  crypto::EdScalar xy{};
  crypto::EdScalar w{};
  crypto::Digest32 pw_hash{};
  crypto::Digest32 id_a_hash{};
  crypto::Digest32 id_b_hash{};
};

// As the owner's deleter this runs on each way out: after finish(), on an error in start(), or
// when an exchange is dropped unused.
void SpakeExchange::Wiper::operator()(Secrets* s) const {
  crypto::wipe(s->xy);
  crypto::wipe(s->w);
  crypto::wipe(s->pw_hash);
  delete s;
}

// Builds the message: a side byte, then our scalar times the base point plus w times a fixed
// point, M for side A and N for side B.
std::expected<SpakeExchange, SpakeError> SpakeExchange::start(SpakeSide side, crypto::ByteView password,
                                                              crypto::ByteView id_a, crypto::ByteView id_b,
                                                              const ScalarSource& scalars) {
  SpakeExchange ex;
  ex.side_ = side;
  ex.secrets_.reset(new Secrets);
  auto& s = *ex.secrets_;
  if (scalars) {
    auto drawn = scalars();
    // A supplied value may reduce to 0, which the check on the base multiplication below turns
    // into an error.
    s.xy = crypto::ed25519_scalar_reduce(drawn);
    crypto::wipe(drawn);
  } else {
    s.xy = crypto::ed25519_scalar_random();
  }
  s.w = password_scalar(password);
  s.pw_hash = crypto::sha256(password);
  s.id_a_hash = crypto::sha256(id_a);
  s.id_b_hash = crypto::sha256(id_b);

  auto xy_g = crypto::ed25519_scalarmult_base(s.xy);
  if (!xy_g) return std::unexpected(handshake("secret scalar is zero"));
  auto blind = times_or_identity(s.w, side == SpakeSide::A ? kSpakeM : kSpakeN);
  auto element = blind ? crypto::ed25519_point_add(*xy_g, *blind) : std::nullopt;
  if (!element) return std::unexpected(handshake("blinding failed"));
  ex.element_ = *element;
  ex.message_.reserve(SPAKE_MSG_LEN);
  // Lets finish() refuse a message made by the same role.
  ex.message_.push_back(static_cast<std::uint8_t>(side));
  ex.message_.insert(ex.message_.end(), element->begin(), element->end());
  return ex;
}

std::expected<SpakeKey, SpakeError> SpakeExchange::finish(crypto::ByteView inbound) {
  if (!secrets_) return std::unexpected(handshake("exchange already finished"));
  // Whatever happens below, the secrets go with this call.
  auto secrets = std::move(secrets_);
  const auto& s = *secrets;
  const auto other = side_ == SpakeSide::A ? SpakeSide::B : SpakeSide::A;

  if (inbound.size() != SPAKE_MSG_LEN)
    return std::unexpected(handshake(fmt::format("message is {} bytes, expected {}", inbound.size(), SPAKE_MSG_LEN)));
  if (inbound[0] != static_cast<std::uint8_t>(other))
    return std::unexpected(handshake(fmt::format("message carries side byte {:#04x}, expected '{}'", inbound[0],
                                                 static_cast<char>(other))));
  crypto::EdPoint theirs{};
  std::copy(inbound.begin() + 1, inbound.end(), theirs.begin());
  // Catches our own element sent back with only the side byte changed.
  if (theirs == element_) return std::unexpected(handshake("our own element reflected"));
  if (!crypto::ed25519_is_valid_point(theirs))
    return std::unexpected(handshake("element is not a canonical prime-order point"));

  // Take their blinding off, then multiply by our scalar.
  auto unblind = times_or_identity(s.w, other == SpakeSide::A ? kSpakeM : kSpakeN);
  auto bare = unblind ? crypto::ed25519_point_sub(theirs, *unblind) : std::nullopt;
  if (!bare) return std::unexpected(handshake("unblinding failed"));
  // If the other side sent just its blinding, nothing is left here and the result would not depend
  // on our scalar.
  if (crypto::ed25519_is_identity(*bare)) return std::unexpected(handshake("shared element is the identity"));
  // Both sides arrive at the same point: A computes x * (y * G) and B computes y * (x * G).
  auto k = crypto::ed25519_scalarmult(s.xy, *bare);
  if (!k) return std::unexpected(handshake("shared element is the identity"));

  // A's element is hashed first on both sides; ordering by ours and theirs would give two
  // different keys.
  const auto& x_elem = side_ == SpakeSide::A ? element_ : theirs;
  const auto& y_elem = side_ == SpakeSide::A ? theirs : element_;
  // All six inputs have a fixed length of 32 bytes, so they need no length prefixes.
  crypto::Sha256 h;
  h.update(s.pw_hash);
  h.update(s.id_a_hash);
  h.update(s.id_b_hash);
  h.update(x_elem);
  h.update(y_elem);
  h.update(*k);
  SpakeKey key;
  key.bytes = h.finish();
  crypto::wipe(*k);
  return key;
}

// ---- the ceremony's steps ------------------------------------------------------------------

std::expected<InitiatorSpake, SpakeError> spake_start_initiator(const TranscriptValues& values, std::string_view code,
                                                                const ScalarSource& scalars) {
  auto password = password_from_code(code);
  auto id_a = transcript_identity(values, PairRole::Initiator);
  auto id_b = transcript_identity(values, PairRole::Responder);
  auto ex = SpakeExchange::start(SpakeSide::A, password, id_a, id_b, scalars);
  // Wiped before the result is checked, so the error path is covered too.
  crypto::wipe(password);
  if (!ex) return std::unexpected(ex.error());
  // Copied out before the exchange is moved into the returned state.
  auto m1 = ex->message();
  return InitiatorSpake{values, std::move(*ex), std::move(m1)};
}

std::expected<InitiatorDone, SpakeError> spake_finish_initiator(InitiatorSpake state, crypto::ByteView m2,
                                                                crypto::ByteView responder_tag) {
  auto key = state.exchange.finish(m2);
  if (!key) return std::unexpected(key.error());
  // Checked before our own tag is made, so on a mismatch the caller gets neither a key nor a tag
  // to send.
  if (!verify_confirm_tag(state.values, key->view(), PairRole::Responder, state.m1, m2, responder_tag))
    return std::unexpected(SpakeError::confirm_failed());
  auto tag = confirm_tag(state.values, key->view(), PairRole::Initiator, state.m1, m2);
  return InitiatorDone{*key, state.values.responder_key, tag};
}

std::expected<ResponderStarted, SpakeError> spake_start_responder(const TranscriptValues& values,
                                                                  std::string_view expected_code, crypto::ByteView m1,
                                                                  const ScalarSource& scalars) {
  auto password = password_from_code(expected_code);
  auto id_a = transcript_identity(values, PairRole::Initiator);
  auto id_b = transcript_identity(values, PairRole::Responder);
  auto ex = SpakeExchange::start(SpakeSide::B, password, id_a, id_b, scalars);
  crypto::wipe(password);
  if (!ex) return std::unexpected(ex.error());
  auto m2 = ex->message();
  // The responder already has m1, so it finishes in the same call and keeps only the key, not the
  // exchange.
  auto key = ex->finish(m1);
  if (!key) return std::unexpected(key.error());
  // m1 is only a view of the caller's bytes, while the final check needs them in a later call.
  crypto::Bytes m1_copy(m1.begin(), m1.end());
  auto tag = confirm_tag(values, key->view(), PairRole::Responder, m1_copy, m2);
  // The key in this state is unproven until spake_verify_responder() has accepted the initiator's
  // tag.
  return ResponderStarted{ResponderSpake{values, *key, std::move(m1_copy), m2}, m2, tag};
}

std::expected<ResponderDone, SpakeError> spake_verify_responder(const ResponderSpake& state,
                                                                crypto::ByteView joiner_tag) {
  if (!verify_confirm_tag(state.values, state.key.view(), PairRole::Initiator, state.m1, state.m2, joiner_tag))
    return std::unexpected(SpakeError::confirm_failed());
  return ResponderDone{state.key, state.values.initiator_key};
}

}  // namespace kiv::net::pairing
