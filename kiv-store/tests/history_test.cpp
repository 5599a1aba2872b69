/*
 * Checks appending to log files: the folder and file are created on demand with private modes,
 * each entry ends in a newline, and failures come back as results. Digest entries are built as
 * compact JSON, so a body with line breaks still takes one line.
 */
#include "kiv/store/history.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kiv/base/json.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

// Expects the file to exist, since the result is dereferenced without a check.
std::string read(const fs::path& p) { return *platform::read_file(p); }

TEST(AppendLogLine, CreatesFolderAndFileAndEndsEveryLine) {
  testing::TempDir dir;
  const auto folder = dir.path() / "zezava" / "a";
  ASSERT_TRUE(append_log_line(folder, "sessions.log", "one"));
  ASSERT_TRUE(append_log_line(folder, "sessions.log", "two\n"));
  ASSERT_TRUE(append_log_line(folder, "sessions.log", "\n"));
  ASSERT_TRUE(append_log_line(folder, "sessions.log", ""));
  // A newline is added only where the text lacks one: "two\n" gets no second one, while "\n" and
  // "" each give one blank line.
  EXPECT_EQ(read(folder / "sessions.log"), "one\ntwo\n\n\n");
  EXPECT_EQ(*platform::file_mode(folder), kPrivateDirMode);
  EXPECT_EQ(*platform::file_mode(folder / "sessions.log"), kPrivateFileMode);
}

TEST(AppendLogLine, ErrorsComeBack) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto r = append_log_line(dir.path() / "file", "x.log", "line");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::FsErrorKind::not_a_directory);
  fs::create_directory(dir.path() / "d");
  // A folder in the place of the log file makes the append itself fail, although its parent folder
  // is fine.
  fs::create_directory(dir.path() / "d" / "digest.log");
  EXPECT_FALSE(append_digest_line(dir.path() / "d", "{}"));
}

TEST(AppendDigest, ContextEntriesStayOnOneLine) {
  testing::TempDir dir;
  ASSERT_TRUE(append_digest(dir.path(), "ziz_message", "line one\nline \"two\" \u6f22",
                            "2023-11-14T22:13:20Z"));
  ASSERT_TRUE(append_digest_line(dir.path(), R"({"role":"user"})"));
  EXPECT_EQ(read(dir.path() / "digest.log"),
            "{\"context_kind\":\"ziz_message\",\"body\":\"line one\\nline \\\"two\\\" \u6f22\","
            "\"ts\":\"2023-11-14T22:13:20Z\"}\n{\"role\":\"user\"}\n");
  const auto line = context_entry_line("k", "b", "t");
  auto parsed = json::parse(line);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 3u);
  EXPECT_EQ(line, R"({"context_kind":"k","body":"b","ts":"t"})");
}

}  // namespace
}  // namespace kiv::store
