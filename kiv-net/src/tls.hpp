// TLS 1.3 set-up of QUIC connections: the endpoint's self-signed Ed25519
// certificate, the session of one connection, and the check of the peer's
// key. This is the one place outside kiv-base's crypto module that talks to
// GnuTLS.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "kiv/net/endpoint.hpp"

namespace kiv::net::detail {

// What a connection must answer while its handshake runs. The session's
// pointer is ngtcp2's `ngtcp2_crypto_conn_ref`, whose `user_data` is the
// connection as a `TlsPeer*`.
class TlsPeer {
 public:
  virtual ~TlsPeer() = default;
  virtual ngtcp2_conn* quic_conn() = 0;
  // The key the peer's certificate holds (already a valid point); false
  // refuses the handshake, with `why` kept for the error.
  virtual bool accept_peer_key(const PublicKey& key) = 0;
  virtual void refuse_peer(std::string why) = 0;
};

// How a test makes this side misbehave in the handshake.
enum class TlsTestMode {
  none,
  no_certificate,         // present no certificate at all
  identity_point_key,     // present a certificate for the small-order identity point
};

// The endpoint's credentials: its certificate and key, shared by all of its
// sessions.
class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  [[nodiscard]] static std::expected<std::unique_ptr<TlsContext>, std::string> create(
      const SecretKey& secret, TlsTestMode mode = TlsTestMode::none);

  // A configured session for one connection: ALPN list (mandatory), the
  // credentials, and, on the accepting side, a required client certificate.
  [[nodiscard]] std::expected<gnutls_session_t, std::string> new_session(
      bool server, const std::vector<std::string>& alpns, ngtcp2_crypto_conn_ref* ref) const;

 private:
  TlsContext() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// The Ed25519 key in a DER certificate, or why it is refused: not one
// certificate, not Ed25519, or not a valid point.
[[nodiscard]] std::expected<PublicKey, std::string> peer_key_from_certificate(
    std::span<const std::uint8_t> der);

// A DER certificate for `key` signed by `signer_secret` (tests build
// certificates for keys nobody holds with it).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> make_certificate_for_key(
    std::span<const std::uint8_t> key, const SecretKey& signer_secret);

// The negotiated ALPN of a session ("" when none).
std::string selected_alpn(gnutls_session_t session);

// The name of a TLS alert ("no_application_protocol" style, or the number).
std::string alert_name(std::uint8_t alert);

}  // namespace kiv::net::detail
