/*
 * Mints launch tokens, derives a key from a token, and stamps or checks frames with that key. The
 * sender calls link_key and then stamp_frame; the receiver derives the same key and calls
 * verify_stamped_frame, which splits the text and leaves the decision to verify_frame_mac.
 */
#include "kiv/proto/linktoken.hpp"

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"

namespace kiv::proto {
namespace {

// Two hex characters per byte, so 32 characters need 16 bytes.
constexpr std::size_t kTokenBytes = kLinkTokenLength / 2;

}  // namespace

std::string mint_link_token() {
  auto bytes = crypto::random_array<kTokenBytes>();
  auto token = text::to_hex(bytes);
  crypto::wipe(bytes);
  return token;
}

LinkKey link_key(std::string_view token) { return crypto::sha256(crypto::bytes_of(token)); }

std::string frame_mac(const LinkKey& key, std::string_view frame) {
  return text::to_hex(crypto::hmac_sha256(key, crypto::bytes_of(frame)));
}

std::string stamp_frame(const LinkKey& key, std::string_view frame) {
  std::string out;
  out.reserve(kFrameMacLength + 1 + frame.size());
  out += frame_mac(key, frame);
  out += ' ';
  out += frame;
  return out;
}

bool verify_frame_mac(const LinkKey& key, std::string_view frame, std::string_view mac) {
  // Malformed hex (odd length, a pair that is no hex number) and a decoded
  // value of any length but 32 bytes are all simply false.
  crypto::Digest32 given{};
  if (!text::from_hex_into(mac, given)) return false;
  return crypto::constant_time_equal(given, crypto::hmac_sha256(key, crypto::bytes_of(frame)));
}

std::optional<std::string_view> verify_stamped_frame(const LinkKey& key, std::string_view stamped) {
  // A hex MAC holds no space, so the first one is the separator and later spaces belong to the
  // frame.
  auto space = stamped.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto frame = stamped.substr(space + 1);
  if (!verify_frame_mac(key, frame, stamped.substr(0, space))) return std::nullopt;
  // Points into the caller's text, which must outlive the result.
  return frame;
}

std::pair<std::string, std::string> link_token_env(std::string_view token) {
  return {std::string(kLinkTokenEnv), std::string(token)};
}

}  // namespace kiv::proto
