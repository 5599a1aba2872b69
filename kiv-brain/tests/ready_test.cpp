/*
 * Checks how the ready stamp is written and read, and how the brain's executable is hashed and
 * chosen. The readers give nullopt for input they cannot use instead of failing. The written stamp
 * is read back through the same readers, so writer and readers must agree on the format.
 */
#include "kiv/brain/ready.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::brain {
namespace {

using kiv::testing::TempDir;

// Replaces the whole content. Binary mode keeps the bytes as given, and the temporary stream
// closes at the end of the statement, before a reader opens the file.
void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A generation counts if it is an unsigned 64-bit integer: 18446744073709551615 is read, while the
// next number, -1, 7.0, 7e0 and "7" are not. Text after the object other than blanks spoils the
// whole stamp, even if the object itself is good.
TEST(ReadyStamp, ReadersAreLenient) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> generation;
    std::optional<std::string> hash;
  };
  const Case cases[] = {
      {R"({"pid":4321,"generation":7})", 7, std::nullopt},
      {R"({"pid":4321,"generation":6})", 6, std::nullopt},
      {R"({"pid":4321,"generation":7,"exe_hash":"deadbeef"})", 7, "deadbeef"},
      {" \n{\"generation\":7,\"exe_hash\":\"DEAD\"}\t", 7, "DEAD"},  // returned unchanged
      {R"({"pid":1,"generation":42,"exe_hash":"ab","later_key":{"x":[1]}})", 42, "ab"},
      {R"({"generation":18446744073709551615})", UINT64_MAX, std::nullopt},
      {"4321", std::nullopt, std::nullopt},  // a bare pid, as an older stamp held it
      {"{ not json", std::nullopt, std::nullopt},
      {R"({"pid":4321})", std::nullopt, std::nullopt},
      {R"({"generation":"7","exe_hash":7})", std::nullopt, std::nullopt},
      {R"({"generation":-1})", std::nullopt, std::nullopt},
      {R"({"generation":7.0})", std::nullopt, std::nullopt},
      {R"({"generation":7e0})", std::nullopt, std::nullopt},
      {R"({"generation":18446744073709551616})", std::nullopt, std::nullopt},
      {R"({"generation":null,"exe_hash":null})", std::nullopt, std::nullopt},
      {R"([{"generation":7}])", std::nullopt, std::nullopt},
      {R"({"generation":7} {"generation":8})", std::nullopt, std::nullopt},
      {R"({"generation":7,"exe_hash":"a"})" "x", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ready_generation(c.text), c.generation) << c.text;
    EXPECT_EQ(ready_exe_hash(c.text), c.hash) << c.text;
  }
}

TEST(ReadyStamp, GenerationAtAFile) {
  TempDir dir;
  const auto stamp = dir.path() / kReadyStampFile;
  EXPECT_EQ(ready_generation_at(stamp), std::nullopt);
  put(stamp, R"({"pid":1,"generation":42})");
  EXPECT_EQ(ready_generation_at(stamp), 42u);
  // The byte ff cannot occur in UTF-8, so the whole text is refused although its generation is
  // well formed.
  put(stamp, "{\"generation\":42,\"note\":\"\xff\"}");  // not UTF-8
  EXPECT_EQ(ready_generation_at(stamp), std::nullopt);
  EXPECT_EQ(ready_generation_at(dir.path()), std::nullopt);  // a folder
}

TEST(ReadyStamp, WrittenStampNamesThisProcessAndItsBytes) {
  TempDir dir;
  // The folder "nested" does not exist yet, so the writer has to create it.
  const auto stamp = dir.path() / "nested" / kReadyStampFile;
  ASSERT_TRUE(write_ready_stamp(stamp, 9).has_value());
  auto text = platform::read_file(stamp);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(ready_generation(*text), 9u);
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(ready_exe_hash(*text), file_sha256_hex(*exe).value());
  EXPECT_EQ(*text, ready_stamp_text(platform::current_pid(), 9, file_sha256_hex(*exe).value()));
  // Only the owner may read or write the stamp.
  EXPECT_EQ(platform::file_mode(stamp).value_or(0), 0600u);
}

TEST(ExeHash, CoversEveryByte) {
  TempDir dir;
  const auto file = dir.path() / "exe";
  put(file, "");
  EXPECT_EQ(file_sha256_hex(file).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string bytes(200'000, 'k');  // more than one read
  put(file, bytes);
  const auto plain = file_sha256_hex(file).value();
  // Sixteen zero bytes at the end must change the hash; padding is part of the file.
  put(file, bytes + std::string(16, '\0'));
  const auto padded = file_sha256_hex(file).value();
  EXPECT_EQ(plain.size(), 64u);
  EXPECT_NE(plain, padded);
  EXPECT_FALSE(file_sha256_hex(dir.path() / "missing").has_value());
}

// A rollback path wins over the canonical one, and the running executable is the last resort. The
// choice is made from the paths alone, so these files need not exist.
TEST(SelectBrainExe, RollbackThenCanonicalThenTheRunningExecutable) {
  const fs::path canonical = "/opt/kiv/kiv";
  const fs::path rollback = "/opt/kiv/kiv.old-7";
  EXPECT_EQ(select_brain_exe(std::nullopt, canonical).value(), canonical);
  EXPECT_EQ(select_brain_exe(rollback, canonical).value(), rollback);
  EXPECT_EQ(select_brain_exe(rollback, std::nullopt).value(), rollback);
  EXPECT_EQ(select_brain_exe(std::nullopt, std::nullopt).value(), platform::current_exe().value());
}

}  // namespace
}  // namespace kiv::brain
