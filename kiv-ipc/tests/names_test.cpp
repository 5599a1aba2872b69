#include "kiv/ipc/names.hpp"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/crypto.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::ipc {
namespace {

using namespace std::string_literals;

std::uint64_t siphash_of(const std::string& message) {
  return kiv::crypto::siphash13(0, 0, kiv::crypto::bytes_of(message));
}

// The hashed message written out byte by byte, so the code is not its own
// judge: components without separators, then the running count as 8 bytes
// little-endian (4 -> rotr2 -> 1; +1 -> rotr2 -> 2^63; +3 -> rotr2 -> 0xE0..0).
TEST(SocketNames, SuffixIsSipHash13OfTheComponentMessage) {
  const std::string posix_message = "homeukiv"s + "\x00\x00\x00\x00\x00\x00\x00\xE0"s;
  EXPECT_EQ(home_path_hash("/home/u/kiv", PathStyle::posix), siphash_of(posix_message));
  EXPECT_EQ(socket_suffix_for("/home/u/kiv", PathStyle::posix), fmt::format("{:016x}", siphash_of(posix_message)));

  // Disk prefix: kind 5 as 8 bytes, then the letter as one byte;
  // counts 5, 2, 8 give 0x3400000000000002.
  const std::string windows_message = "\x05\x00\x00\x00\x00\x00\x00\x00"s + "C" + "Usersmekiv-core" +
                                      "\x02\x00\x00\x00\x00\x00\x00\x34"s;
  EXPECT_EQ(home_path_hash(R"(C:\Users\me\kiv-core)", PathStyle::windows), siphash_of(windows_message));

  // UNC prefix: kind 4, server and share each as length and bytes; one component.
  const std::string unc_message = "\x04\x00\x00\x00\x00\x00\x00\x00"s + "\x03\x00\x00\x00\x00\x00\x00\x00"s + "srv" +
                                  "\x02\x00\x00\x00\x00\x00\x00\x00"s + "sh" + "kiv" +
                                  "\x00\x00\x00\x00\x00\x00\x00\xC0"s;
  EXPECT_EQ(home_path_hash(R"(\\srv\sh\kiv)", PathStyle::windows), siphash_of(unc_message));
}

TEST(SocketNames, SpellingsOfOneFolderShareASuffixAndOtherFoldersDoNot) {
  struct Group {
    PathStyle style;
    std::vector<std::string> same;
  };
  const std::vector<Group> groups = {
      {PathStyle::windows,
       {R"(C:\Users\me\kiv)", "C:/Users/me/kiv", R"(C:\Users\me\kiv\)", R"(C:\Users\.\me\kiv)", R"(C:\\Users\\\me\kiv)", R"(C:\Users/me\kiv/.)"}},
      {PathStyle::windows, {R"(c:\Users\me\kiv)"}},    // the drive letter's case counts
      {PathStyle::windows, {R"(C:\users\me\kiv)"}},    // so does a component's
      {PathStyle::windows, {R"(C:\Users\me\kiv2)"}},
      {PathStyle::windows, {R"(\\?\C:\Users\me\kiv)"}},  // verbatim disk is another prefix
      {PathStyle::windows, {R"(\\?\C:\Users\.\me\kiv)"}},  // verbatim keeps "." components
      {PathStyle::windows, {R"(\\?\C:\Users/me\kiv)"}},    // and "/" is no separator there
      {PathStyle::windows, {R"(\\?\UNC\srv\sh\kiv)", R"(\\?\UNC\srv\sh\kiv\)"}},
      {PathStyle::windows, {R"(\\srv\sh\kiv)", "//srv/sh/kiv", R"(\\srv\sh\.\kiv\)"}},
      {PathStyle::windows, {R"(\\.\pipe\kiv)", "//./pipe/kiv"}},
      {PathStyle::windows, {R"(\\?\pipe\kiv)"}},
      {PathStyle::posix, {"/home/me/kiv", "/home/me/kiv/", "//home/./me//kiv/.", "/home/me/./kiv"}},
      {PathStyle::posix, {R"(/home/me\kiv)"}},  // a backslash is part of a POSIX name
      {PathStyle::posix, {"/home/me/Kiv"}},
  };
  std::set<std::string> seen;
  for (const auto& group : groups) {
    const auto suffix = socket_suffix_for(group.same.front(), group.style);
    for (const auto& spelling : group.same) EXPECT_EQ(socket_suffix_for(spelling, group.style), suffix) << spelling;
    EXPECT_TRUE(seen.insert(suffix).second) << group.same.front() << " shares a suffix with another folder";
  }
  // Windows separators in a POSIX-style path would merge these two.
  EXPECT_EQ(socket_suffix_for(R"(/home/me\kiv)", PathStyle::windows), socket_suffix_for("/home/me/kiv", PathStyle::windows));
}

TEST(SocketNames, SuffixIsSixteenHexDigitsEvenWithLeadingZeroBits) {
  bool saw_leading_zero = false;
  for (int i = 0; i < 2000 && !saw_leading_zero; ++i) {
    const auto path = "/home/u" + std::to_string(i);
    const auto suffix = socket_suffix_for(path, PathStyle::posix);
    ASSERT_EQ(suffix.size(), 16u) << path;
    ASSERT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
    saw_leading_zero = home_path_hash(path, PathStyle::posix) < (std::uint64_t{1} << 60);
    if (saw_leading_zero) {
      EXPECT_EQ(suffix[0], '0') << path;
    }
  }
  EXPECT_TRUE(saw_leading_zero);
}

TEST(SocketNames, FourNamesFollowTheCurrentHome) {
  kiv::testing::TempHome first;
  const std::vector<std::string> a = {seed_socket_name(), broker_socket_name(), drive_socket_name(),
                                      tunnel_socket_name()};
  const auto suffix = socket_suffix_for(first.path());
  EXPECT_EQ(home_socket_suffix(), suffix);
  EXPECT_EQ(a, (std::vector<std::string>{"kiv-daemon-seed-" + suffix + ".sock", "kiv-daemon-broker-" + suffix + ".sock",
                                         "kiv-daemon-drive-" + suffix + ".sock",
                                         "kiv-daemon-tunnel-" + suffix + ".sock"}));
  EXPECT_EQ(broker_socket_name(), a[1]);  // the same home, the same names

  // Another home in the same process: all four change.
  kiv::testing::TempDir other_home;
  platform::set_env("KIV_HOME", other_home.path().string());
  const std::vector<std::string> b = {seed_socket_name(), broker_socket_name(), drive_socket_name(),
                                      tunnel_socket_name()};
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i], b[i]);
  EXPECT_EQ(b[1], "kiv-daemon-broker-" + socket_suffix_for(other_home.path()) + ".sock");
  platform::set_env("KIV_HOME", first.path().string());
}

}  // namespace
}  // namespace kiv::ipc
