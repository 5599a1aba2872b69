/*
 * Derives a one-time code from a seed and a step counter with HMAC-SHA1 and dynamic truncation,
 * and renders it as zero-padded text.
 */
#include "kiv/net/pairing/totp.hpp"

#include <fmt/format.h>

namespace kiv::net::pairing {

std::uint32_t totp(const TotpSeed& seed, std::uint64_t counter, std::uint32_t digits) {
  std::array<std::uint8_t, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  auto digest = crypto::hmac_sha1(seed, message);
  // The low nibble is at most 15, so at + 3 is at most 18 and stays inside the 20-byte digest.
  std::size_t at = digest[19] & 0x0f;
  std::uint32_t value = (std::uint32_t{digest[at]} & 0x7f) << 24 | std::uint32_t{digest[at + 1]} << 16 |
                        std::uint32_t{digest[at + 2]} << 8 | std::uint32_t{digest[at + 3]};
  // 10^digits in 64 bits: from 10 digits on it exceeds every 31-bit value.
  std::uint64_t modulus = 1;
  // With 6 digits, 1234567 stops at modulus 1000000 and yields 234567.
  for (std::uint32_t i = 0; i < digits && modulus <= value; ++i) modulus *= 10;
  return modulus > value ? value : static_cast<std::uint32_t>(value % modulus);
}

std::string expected_code(const TotpSeed& seed, std::uint64_t step) {
  return fmt::format("{:06}", totp(seed, step, TOTP_DIGITS));
}

}  // namespace kiv::net::pairing
