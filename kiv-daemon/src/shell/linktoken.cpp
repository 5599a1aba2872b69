/*
 * Makes, stores and checks the secret that ties a shell instance to its link, and signs frames
 * with a key derived from it. A token is minted, parked in the instance's folder and handed on as
 * an environment variable; verify_link later compares a presented token with the parked one. For
 * frames, link_key hashes the token into an HMAC key, and stamp_frame and verify_stamped_frame add
 * and check the code.
 */
#include "kiv/daemon/shell/linktoken.hpp"

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/shellinfo.hpp"

namespace kiv::daemon::shell {
namespace {

// One byte gives two hex digits, so half as many random bytes fill a token.
constexpr std::size_t kTokenBytes = kLinkTokenLength / 2;

}  // namespace

std::string mint_link_token() {
  auto bytes = crypto::random_array<kTokenBytes>();
  auto token = text::to_hex(bytes);
  crypto::wipe(bytes);
  return token;
}

platform::FsResult<> park_link_token(const fs::path& instance_folder, std::string_view token) {
  return platform::write_file_in_place(instance_folder / kLinkTokenFile, token,
                                       store::kPrivateFileMode);
}

std::optional<std::string> parked_link_token(const fs::path& instance_folder) {
  auto content = platform::read_file(instance_folder / kLinkTokenFile);
  if (!content) return std::nullopt;
  auto token = text::trim_unicode_whitespace(*content);
  // A file of nothing but whitespace counts as no token.
  if (token.empty()) return std::nullopt;
  return std::string(token);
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
  // The code is hex and holds no space, so the first space ends it; later spaces belong to the
  // frame.
  auto space = stamped.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto frame = stamped.substr(space + 1);
  if (!verify_frame_mac(key, frame, stamped.substr(0, space))) return std::nullopt;
  // This is a view into stamped, valid only as long as that buffer.
  return frame;
}

bool verify_link(const fs::path& zezava, std::string_view owner, std::string_view instance,
                 std::string_view token) {
  if (token.empty()) return false;
  auto folder = store::checked_shell_path(zezava, owner, instance);
  if (!folder) return false;
  auto parked = parked_link_token(*folder);
  if (!parked) return false;
  // The parked token is a secret: compare without an early exit.
  return crypto::constant_time_equal(crypto::bytes_of(*parked), crypto::bytes_of(token));
}

std::pair<std::string, std::string> link_token_env(std::string_view token) {
  return {std::string(kLinkTokenEnv), std::string(token)};
}

}  // namespace kiv::daemon::shell
