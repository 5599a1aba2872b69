/*
 * Drives the check that turns a subnet name into a file name through a table of accepted and
 * refused names, then compares the texts of the refusals with each other.
 */
#include "kiv/store/subnetfile.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::store {
namespace {

using Err = SubnetFileNameError;

TEST(SubnetFileName, PlainNamesBecomeFileNamesAndTheRestIsRefused) {
  struct Case {
    std::string name;
    // Comparing whole `expected` values checks the outcome and its content at once: a name
    // accepted by mistake can't equal a refusal, and a refusal must carry the right reason.
    std::expected<std::string, Err> want;
  };
  const Case cases[] = {
      {"home", "home.json"},
      {"heard", "heard.json"},
      {"my subnet.v2", "my subnet.v2.json"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac.json"},
      {"...", "....json"},
      {"", std::unexpected(Err::empty)},
      {".", std::unexpected(Err::dot_name)},
      {"..", std::unexpected(Err::dot_name)},
      {"../x", std::unexpected(Err::separator)},
      {"a/b", std::unexpected(Err::separator)},
      {"/abs", std::unexpected(Err::separator)},
      {"a\\b", std::unexpected(Err::separator)},
      {std::string("a\0b", 3), std::unexpected(Err::nul)},
      {"\xff", std::unexpected(Err::not_utf8)},
      // 245 bytes + ".json" + ".lock" is exactly 255; one more is too long.
      {std::string(245, 'a'), std::string(245, 'a') + ".json"},
      {std::string(246, 'a'), std::unexpected(Err::too_long)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checked_subnet_file_name(c.name, ".json"), c.want) << "name: " << c.name;
  }
}

TEST(SubnetFileName, EveryRefusalHasItsOwnText) {
  const Err all[] = {Err::empty, Err::dot_name, Err::separator, Err::nul, Err::not_utf8, Err::too_long};
  for (std::size_t i = 0; i < std::size(all); ++i) {
    EXPECT_FALSE(message(all[i]).empty());
    // With `j` below `i` each pair is compared once, 15 for the six errors. A new error must be
    // added to `all` by hand to be covered.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(message(all[i]), message(all[j]));
  }
}

}  // namespace
}  // namespace kiv::store
