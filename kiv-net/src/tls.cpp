/*
 * Builds an endpoint's GnuTLS credentials from its Ed25519 secret and opens the TLS 1.3 sessions
 * that ngtcp2 runs its QUIC handshakes on. The context is created once, with a self-signed
 * certificate and verify_peer as its check; each session then borrows those credentials, so the
 * context must outlive its sessions. During a handshake, verify_peer follows the session pointer
 * back to the connection, reads the key out of the peer's certificate and lets the connection
 * accept or refuse it. There is no certificate authority: a peer is known by its key alone.
 */
#include "tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <chrono>
#include <cctype>
#include <cstring>

#include "kiv/base/crypto.hpp"

namespace kiv::net::detail {

namespace {

// TLS 1.3 only, Ed25519 signatures only, the AEADs QUIC defines, and no
// middlebox compatibility mode (QUIC forbids it).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

// Only a view: nothing is copied, so the memory must live through the GnuTLS call. The const is
// cast away because gnutls_datum_t has no const form; it is used here for inputs only.
gnutls_datum_t datum(const void* p, std::size_t n) {
  return gnutls_datum_t{static_cast<unsigned char*>(const_cast<void*>(p)),
                        static_cast<unsigned>(n)};
}

// RFC 8410 PKCS#8 wrapping of an Ed25519 seed.
std::array<std::uint8_t, 48> pkcs8_of(const SecretKey& secret) {
  std::array<std::uint8_t, 48> der = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                      0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // The 16 prefix bytes and the 32-byte seed fill the 48 bytes exactly. The result holds the
  // secret, so the caller has to wipe it.
  std::memcpy(der.data() + 16, secret.data(), 32);
  return der;
}

// Frees its handle at the end of the scope; null means there is nothing to free. It must not be
// copied, or the handle would be freed twice, so it is passed by reference. PubKey and Crt follow
// the same rule.
struct PrivKey {
  gnutls_privkey_t k = nullptr;
  ~PrivKey() {
    if (k) gnutls_privkey_deinit(k);
  }
};
struct PubKey {
  gnutls_pubkey_t k = nullptr;
  ~PubKey() {
    if (k) gnutls_pubkey_deinit(k);
  }
};
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

std::expected<void, std::string> import_secret(PrivKey& pk, const SecretKey& secret) {
  auto der = pkcs8_of(secret);
  auto d = datum(der.data(), der.size());
  int rv = gnutls_privkey_init(&pk.k);
  if (rv == 0) rv = gnutls_privkey_import_x509_raw(pk.k, &d, GNUTLS_X509_FMT_DER, nullptr, 0);
  // `d` points into `der`, so the wipe has to wait for the import, but it comes before the error
  // check so that a failed import leaves no copy of the secret either.
  kiv::crypto::wipe(der);
  if (rv != 0) return std::unexpected("key import: " + gnutls_text(rv));
  return {};
}

// A certificate holding `pub`, signed by `signer`.
std::expected<void, std::string> fill_certificate(Crt& crt, gnutls_pubkey_t pub,
                                                  gnutls_privkey_t signer) {
  int rv = gnutls_x509_crt_init(&crt.c);
  if (rv != 0) return std::unexpected(gnutls_text(rv));
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::uint8_t serial = 1;
  static constexpr char kName[] = "kiv-node";
  // The chain stops at the first failure and keeps its code in `rv`. Signing must stay last
  // because the signature covers every field set before it. The start time lies a day (86400 s)
  // back, so a peer whose clock runs somewhat behind does not see a certificate from the future;
  // an expiry of -1 asks GnuTLS for no well-defined end. The certificate is its own issuer by
  // name, even when `signer` does not match `pub`.
  if ((rv = gnutls_x509_crt_set_version(crt.c, 3)) != 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.c, &serial, 1)) != 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.c, now - 86400)) != 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.c, static_cast<time_t>(-1))) != 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, kName,
                                          sizeof kName - 1)) != 0 ||
      (rv = gnutls_x509_crt_set_pubkey(crt.c, pub)) != 0 ||
      (rv = gnutls_x509_crt_privkey_sign(crt.c, crt.c, signer, GNUTLS_DIG_SHA512, 0)) != 0)
    return std::unexpected("certificate: " + gnutls_text(rv));
  return {};
}

// The test key of `identity_point_key`: its "signature" (R = identity,
// s = 0) passes a verification that does not refuse small-order keys.
int fixed_sign(gnutls_privkey_t, gnutls_sign_algorithm_t, void*, unsigned int,
               const gnutls_datum_t*, gnutls_datum_t* signature) {
  // GnuTLS frees the signature itself, so it must come from gnutls_malloc.
  signature->data = static_cast<unsigned char*>(gnutls_malloc(64));
  if (signature->data == nullptr) return GNUTLS_E_MEMORY_ERROR;
  std::memset(signature->data, 0, 64);
  // R is the first 32 bytes: the identity point has y = 1, which little-endian encoding puts in
  // the first byte. The zeros after R are s.
  signature->data[0] = 1;
  signature->size = 64;
  return 0;
}

// Answers GnuTLS's questions about the external key. For HAVE_SIGN_ALGO the algorithm asked about
// is packed into the flags themselves; only Ed25519 gets a yes.
int fixed_info(gnutls_privkey_t, unsigned int flags, void*) {
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
  if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO)
    return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
  return -1;
}

// The verify function of every credential: runs when the peer's
// certificate arrives, before its signature over the handshake is checked.
int verify_peer(gnutls_session_t session) {
  // new_session stored this pointer. Any nonzero return from here ends the handshake.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref == nullptr || ref->user_data == nullptr) return -1;
  auto* peer = static_cast<TlsPeer*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    peer->refuse_peer("peer presented no certificate");
    return -1;
  }
  // With no authority to chain to, further certificates would have no meaning, so exactly one is
  // accepted.
  if (n != 1) {
    peer->refuse_peer("peer presented more than one certificate");
    return -1;
  }
  auto key = peer_key_from_certificate({certs[0].data, certs[0].size});
  if (!key) {
    peer->refuse_peer(key.error());
    return -1;
  }
  return peer->accept_peer_key(*key) ? 0 : -1;
}

// ngtcp2's way from a session to its connection. `user_data` is a void pointer, so it must have
// been stored as a TlsPeer*: a pointer to a derived class may hold a different address, and the
// cast could not correct it.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<TlsPeer*>(ref->user_data)->quic_conn();
}

}  // namespace

// Either handle may still be null here, when create failed halfway.
TlsContext::~TlsContext() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
  if (priority_) gnutls_priority_deinit(priority_);
}

std::expected<std::unique_ptr<TlsContext>, std::string> TlsContext::create(const SecretKey& secret,
                                                                           TlsTestMode mode) {
  std::unique_ptr<TlsContext> ctx(new TlsContext());
  int rv = gnutls_certificate_allocate_credentials(&ctx->cred_);
  if (rv != 0) return std::unexpected(gnutls_text(rv));
  rv = gnutls_priority_init(&ctx->priority_, kPriority, nullptr);
  if (rv != 0) return std::unexpected("priority: " + gnutls_text(rv));
  gnutls_certificate_set_verify_function(ctx->cred_, verify_peer);

  // The verify function is already set, so even without a certificate of its own this side still
  // checks the peer's.
  if (mode == TlsTestMode::no_certificate) return ctx;

  // The secret is imported separately for signing, because `key` is handed over to the credentials
  // below while `signer` is freed on return.
  PrivKey signer;
  if (auto r = import_secret(signer, secret); !r) return std::unexpected(r.error());
  PubKey pub;
  PrivKey key;
  if (mode == TlsTestMode::identity_point_key) {
    std::array<std::uint8_t, 32> identity{};
    identity[0] = 1;
    auto x = datum(identity.data(), identity.size());
    if ((rv = gnutls_pubkey_init(&pub.k)) != 0 ||
        (rv = gnutls_pubkey_import_ecc_raw(pub.k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) != 0 ||
        (rv = gnutls_privkey_init(&key.k)) != 0 ||
        (rv = gnutls_privkey_import_ext4(key.k, nullptr, fixed_sign, nullptr, nullptr, nullptr,
                                         fixed_info, 0)) != 0)
      return std::unexpected("test key: " + gnutls_text(rv));
    // GnuTLS otherwise checks that key and certificate belong together, a test the fixed signature
    // is not meant to face.
    gnutls_certificate_set_flags(ctx->cred_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  } else {
    if (auto r = import_secret(key, secret); !r) return std::unexpected(r.error());
    if ((rv = gnutls_pubkey_init(&pub.k)) != 0 ||
        (rv = gnutls_pubkey_import_privkey(pub.k, key.k, 0, 0)) != 0)
      return std::unexpected("public key: " + gnutls_text(rv));
  }
  Crt crt;
  // In the identity_point_key mode the certificate is still signed with the real secret; only the
  // key it holds is the test one.
  if (auto r = fill_certificate(crt, pub.k, signer.k); !r) return std::unexpected(r.error());
  gnutls_pcert_st pcert;
  if ((rv = gnutls_pcert_import_x509(&pcert, crt.c, 0)) != 0)
    return std::unexpected("pcert: " + gnutls_text(rv));
  // On success the credentials own the certificate and the key.
  rv = gnutls_certificate_set_key(ctx->cred_, nullptr, 0, &pcert, 1, key.k);
  if (rv != 0) {
    // `pcert` has no owning wrapper, so a failure must release it by hand; `key` is freed by its
    // destructor.
    gnutls_pcert_deinit(&pcert);
    return std::unexpected("set key: " + gnutls_text(rv));
  }
  // The credentials own the key now; without this reset, its destructor would free it a second
  // time.
  key.k = nullptr;
  return ctx;
}

// The caller owns the returned session and must release it with gnutls_deinit. `ref` is stored,
// not copied, so it must live as long as the session, with `user_data` set before the handshake
// runs.
std::expected<gnutls_session_t, std::string> TlsContext::new_session(
    bool server, const std::vector<std::string>& alpns, ngtcp2_crypto_conn_ref* ref) const {
  gnutls_session_t s = nullptr;
  // QUIC does not use TLS's EndOfEarlyData message, hence the flag.
  int rv = gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return std::unexpected(gnutls_text(rv));
  // From here on every error has to go through this, or the session would leak.
  auto fail = [&](std::string what) -> std::expected<gnutls_session_t, std::string> {
    gnutls_deinit(s);
    return std::unexpected(std::move(what));
  };
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(s)
              : ngtcp2_crypto_gnutls_configure_client_session(s)) != 0)
    return fail("quic session set-up failed");
  ref->get_conn = get_conn;
  gnutls_session_set_ptr(s, ref);
  if ((rv = gnutls_priority_set(s, priority_)) != 0) return fail(gnutls_text(rv));
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_)) != 0)
    return fail(gnutls_text(rv));
  // A client gets the server's certificate anyway; a server has to ask, and REQUIRE ends the
  // handshake if none comes.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (auto& a : alpns) protos.push_back(datum(a.data(), a.size()));
  // Mandatory means the handshake fails when the two sides share no protocol, instead of going on
  // without one.
  if ((rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                      GNUTLS_ALPN_MANDATORY)) != 0)
    return fail("alpn: " + gnutls_text(rv));
  return s;
}

// Only the key is taken from the certificate; its names and dates are not consulted. That the peer
// holds the matching secret is shown by its handshake signature, not here.
std::expected<PublicKey, std::string> peer_key_from_certificate(
    std::span<const std::uint8_t> der) {
  Crt crt;
  auto d = datum(der.data(), der.size());
  if (gnutls_x509_crt_init(&crt.c) != 0 ||
      gnutls_x509_crt_import(crt.c, &d, GNUTLS_X509_FMT_DER) != 0)
    return std::unexpected("peer certificate does not parse");
  if (gnutls_x509_crt_get_pk_algorithm(crt.c, nullptr) != GNUTLS_PK_EDDSA_ED25519)
    return std::unexpected("peer key is not an Ed25519 key");
  PubKey pub;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  // NO_LZ exports the coordinate without an extra leading zero byte, which would break the exact
  // size test below.
  if (gnutls_pubkey_init(&pub.k) != 0 || gnutls_pubkey_import_x509(pub.k, crt.c, 0) != 0 ||
      gnutls_pubkey_export_ecc_raw2(pub.k, &curve, &x, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ) != 0)
    return std::unexpected("peer key cannot be read");
  PublicKey key{};
  bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == key.size();
  if (ok) std::memcpy(key.data(), x.data, key.size());
  // GnuTLS allocated `x`, so it is freed before the verdict, on both paths. The size was tested
  // before the copy, so `key` cannot be overrun.
  gnutls_free(x.data);
  if (!ok) return std::unexpected("peer key is not an Ed25519 key");
  // The right length is not enough: not every 32-byte string encodes a point on the curve.
  if (!kiv::crypto::ed25519_is_valid_point(key))
    return std::unexpected("peer key is not a valid Ed25519 point");
  return key;
}

// The secret signs but need not belong to `key`, which is why a certificate can be made for a key
// without knowing its secret.
std::expected<std::vector<std::uint8_t>, std::string> make_certificate_for_key(
    std::span<const std::uint8_t> key, const SecretKey& signer_secret) {
  PrivKey signer;
  if (auto r = import_secret(signer, signer_secret); !r) return std::unexpected(r.error());
  PubKey pub;
  auto x = datum(key.data(), key.size());
  int rv;
  if ((rv = gnutls_pubkey_init(&pub.k)) != 0 ||
      (rv = gnutls_pubkey_import_ecc_raw(pub.k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) != 0)
    return std::unexpected(gnutls_text(rv));
  Crt crt;
  if (auto r = fill_certificate(crt, pub.k, signer.k); !r) return std::unexpected(r.error());
  gnutls_datum_t out{};
  if ((rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &out)) != 0)
    return std::unexpected(gnutls_text(rv));
  // Copied out so that GnuTLS's own buffer can be freed here and the caller gets a plain vector.
  std::vector<std::uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return der;
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(session, &p) != 0) return {};
  // The name belongs to the session, so it is copied to outlive it.
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

std::string alert_name(std::uint8_t alert) {
  // "GNUTLS_A_NO_APPLICATION_PROTOCOL" becomes the RFC's "no_application_protocol".
  const char* n = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  // A code GnuTLS has no name for is shown by number, for example "alert 200".
  if (n == nullptr) return "alert " + std::to_string(alert);
  std::string s(n);
  if (s.starts_with("GNUTLS_A_")) s.erase(0, 9);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace kiv::net::detail
