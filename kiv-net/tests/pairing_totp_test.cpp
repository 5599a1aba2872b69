/*
 * Checks that a seed and a Unix time give the right six-digit pairing code. The expected codes
 * come from a fixed table and, for random seeds and times, from the oathtool program when it is
 * installed. Both take the same path: current_step turns seconds into a 30-second step, and
 * expected_code turns seed and step into text. The other tests pin the digit modulus, the step
 * edges and the one-step window.
 */
#include "kiv/net/pairing/totp.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ranges>
#include <string>

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::net::pairing {
namespace {

std::optional<std::filesystem::path> on_path(std::string_view name) {
  auto path = platform::get_env("PATH").value_or("/usr/bin:/bin");
  for (const auto part : std::views::split(path, ':')) {
    std::filesystem::path p = std::filesystem::path(std::string_view(part)) / name;
    std::error_code ec;
    // An empty PATH entry leaves just the name, with no parent path, and is skipped instead of
    // being looked up in the current directory. The error_code overload makes a failed lookup
    // count as no match instead of throwing.
    if (!p.parent_path().empty() && std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

TotpSeed rfc_seed() {
  TotpSeed s{};
  std::memcpy(s.data(), "12345678901234567890", 20);
  return s;
}

TEST(PairingTotp, Rfc6238Sha1Vectors) {
  struct Case { std::uint64_t unix_secs; const char* code; };
  // Second 59 falls in step 1, and 20000000000 needs more than 32 bits. Codes such as 005924 fail
  // if leading zeros are dropped.
  for (auto [t, code] : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"},
                         Case{1234567890, "005924"}, Case{2000000000, "279037"},
                         Case{20000000000, "353130"}}) {
    EXPECT_EQ(expected_code(rfc_seed(), current_step(t)), code) << t;
    EXPECT_EQ(expected_code(rfc_seed(), current_step(t)).size(), 6u);
  }
}

TEST(PairingTotp, DigitsChooseTheModulusWithoutOverflow) {
  auto seed = rfc_seed();
  std::uint32_t full = totp(seed, 1, 10);  // 10^10 exceeds every 31-bit value
  EXPECT_LT(full, 1u << 31);
  EXPECT_EQ(totp(seed, 1, 12), full);
  // Multiplying by ten in 64 bits wraps to 0 after 64 factors, so a huge digit count must leave
  // the value whole and not reach a modulo by that product.
  EXPECT_EQ(totp(seed, 1, 4'000'000'000u), full);
  EXPECT_EQ(totp(seed, 1, 8), full % 100'000'000);
  EXPECT_EQ(totp(seed, 1, 6), full % 1'000'000);
  EXPECT_EQ(totp(seed, 1, 0), 0u);
}

TEST(PairingTotp, StepsAndWindow) {
  struct Step { std::uint64_t secs, step; };
  for (auto [secs, step] : {Step{0, 0}, Step{29, 0}, Step{30, 1}, Step{59, 1}, Step{60, 2}})
    EXPECT_EQ(current_step(secs), step) << secs;
  struct Win { std::uint64_t a, b; bool in; };
  // Unsigned 0 minus the largest value wraps to 1, so a plain subtraction would wrongly accept the
  // last pair.
  for (auto [a, b, in] : {Win{5, 6, true}, Win{6, 5, true}, Win{5, 7, false}, Win{7, 5, false}, Win{0, 0, true},
                          Win{0, ~std::uint64_t{0}, false}})
    EXPECT_EQ(step_in_window(a, b), in) << a << "," << b;
}

// Random seeds at random times against oathtool, someone else's reading of
// the same RFC.
TEST(PairingTotp, AgreesWithOathtool) {
  auto tool = on_path("oathtool");
  if (!tool) GTEST_SKIP() << "oathtool is not installed (scripts/deps.sh installs it)";
  for (int i = 0; i < 12; ++i) {
    auto seed = crypto::random_array<TOTP_SEED_LEN>();
    std::uint64_t secs = 0;
    crypto::random_bytes({reinterpret_cast<std::uint8_t*>(&secs), sizeof secs});
    secs %= 4'000'000'000ull;
    platform::Command cmd;
    cmd.program = tool->string();
    cmd.args = {"--totp", "-d", "6", "-N", "@" + std::to_string(secs), text::to_hex(seed)};
    auto out = platform::run(cmd, std::nullopt, std::chrono::seconds(30));
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_TRUE(out->status.success()) << out->err;
    EXPECT_EQ(out->out, expected_code(seed, current_step(secs)) + "\n") << text::to_hex(seed) << " @" << secs;
  }
}

}  // namespace
}  // namespace kiv::net::pairing
