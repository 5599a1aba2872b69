// The six-digit pairing code: a time-based one-time password (HMAC-SHA-1,
// 30-second steps from the Unix epoch, 6 digits) keyed with a subnet's
// 20-byte seed, and the step arithmetic both sides of a pairing share.
//
// Everything here is pure. Steps come from the corrected pairing clock
// (kiv/net/pairing/ntp.hpp), never from the bare system clock.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "kiv/base/crypto.hpp"

namespace kiv::net::pairing {

inline constexpr std::size_t TOTP_SEED_LEN = 20;
inline constexpr std::uint64_t TOTP_STEP_SECS = 30;
inline constexpr std::uint32_t TOTP_DIGITS = 6;

using TotpSeed = std::array<std::uint8_t, TOTP_SEED_LEN>;

// The truncated HMAC-SHA-1 of the counter (8 bytes big-endian) under the
// seed, modulo 10^digits. 10^digits is taken in 64 bits, so from 10 digits on
// the whole 31-bit value comes back.
std::uint32_t totp(const TotpSeed& seed, std::uint64_t counter, std::uint32_t digits);

// The step of a Unix time: seconds / 30.
constexpr std::uint64_t current_step(std::uint64_t unix_secs) { return unix_secs / TOTP_STEP_SECS; }

// The code of a step as six decimal characters, zero-filled on the left.
std::string expected_code(const TotpSeed& seed, std::uint64_t step);

// Whether two steps are at most one apart.
constexpr bool step_in_window(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= 1; }

}  // namespace kiv::net::pairing
