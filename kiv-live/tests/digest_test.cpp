/*
 * Runs extract_digest_lines with the helper program as the extractor and checks which transcript
 * it is given, which lines come back and which error variant a failure yields. The fixture writes
 * two transcripts with different texts, so the result shows whether the digest section's source or
 * the history location was used. Where nothing may run, the extractor's first step would create a
 * file, and the test checks that the file is absent.
 */
#include "kiv/live/digest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using kiv::testing::TempDir;
using kiv::testing::write_file;

// Quoted, so that a path with blanks stays one word of the extractor's command.
const std::string kHelper = "\"" + kiv::testing::helper_program().string() + "\"";

runtime::Digest section(std::string extractor, std::optional<std::string> source) {
  return {std::move(extractor), std::move(source), std::nullopt, std::nullopt, std::nullopt};
}
std::optional<runtime::History> history_locating(std::string locate_template) {
  return runtime::History{runtime::HistoryStrategy::Native, std::nullopt,
                          std::move(locate_template), std::nullopt};
}

class ExtractDigestLines : public ::testing::Test {
 protected:
  ExtractDigestLines() {
    // The empty line and the carriage return are there to be dropped: passed through unchanged by
    // cat, this text must still come back as just "own one" and "own two".
    write_file(dir_.path() / "own-s1.jsonl", "own one\n\nown two\r\n");
    write_file(dir_.path() / "hist-s1.jsonl", "from history\n");
  }

  auto extract(const runtime::Digest& digest, const std::optional<runtime::History>& history,
               runtime::Variables vars = {{"id", "agent"}, {"session_id", "s1"}},
               std::optional<fs::path> program_dir = std::nullopt) {
    return extract_digest_lines(digest, history, vars, 60s, program_dir);
  }

  // A template, not a path: with session_id s1 it renders to own-s1.jsonl in the fixture's folder.
  std::string own() const { return (dir_.path() / "own-{session_id}.jsonl").string(); }
  std::string hist() const { return (dir_.path() / "hist-{session_id}.jsonl").string(); }
  fs::path ran() const { return dir_.path() / "ran"; }

  TempDir dir_;
};

TEST_F(ExtractDigestLines, TheTranscriptGoesToTheExtractor) {
  EXPECT_EQ(extract(section(kHelper + " cat", own()), std::nullopt), (Lines{"own one", "own two"}));
  EXPECT_EQ(extract(section(kHelper + " print line1\\n\\nline2\\r\\n", own()), std::nullopt),
            (Lines{"line1", "line2"}));
  // An extractor that prints nothing gives an empty list, not an error.
  EXPECT_EQ(extract(section(kHelper + " drain", own()), std::nullopt), Lines{});
}

TEST_F(ExtractDigestLines, SourceBeatsTheHistoryLocation) {
  const auto cat = kHelper + " cat";
  EXPECT_EQ(extract(section(cat, own()), history_locating(hist())), (Lines{"own one", "own two"}));
  EXPECT_EQ(extract(section(cat, std::nullopt), history_locating(hist())), Lines{"from history"});

  const std::string marker = kHelper + " pidfile " + ran().string() + " cat";
  // A history without a location counts the same as no history at all.
  auto none = extract(section(marker, std::nullopt), runtime::History{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<DigestExtractError::NoSource>());
  auto no_history = extract(section(marker, std::nullopt), std::nullopt);
  ASSERT_FALSE(no_history);
  EXPECT_TRUE(no_history.error().is<DigestExtractError::NoSource>());
  EXPECT_FALSE(fs::exists(ran())) << "nothing runs without a source";
}

TEST_F(ExtractDigestLines, TheRenderedPathReplacesTheCallersSource) {
  // The caller's own source variable must lose to the rendered path, or it could point the
  // extractor at another file. The id is printed too, to show that the other variables still pass
  // through.
  auto got = extract(section(kHelper + " argv {source} {id}", own()), std::nullopt,
                     {{"id", "agent"}, {"session_id", "s1"}, {"source", "/etc/passwd"}});
  EXPECT_EQ(got, (Lines{(dir_.path() / "own-s1.jsonl").string(), "agent"}));
}

TEST_F(ExtractDigestLines, TheExtractorIsLookedUpInTheProgramFolderFirst) {
  TempDir programs;
  fs::copy_file(kiv::testing::helper_program(), programs.path() / "extract");
  EXPECT_EQ(extract(section("extract argv found", own()), std::nullopt,
                    {{"session_id", "s1"}}, programs.path()),
            Lines{"found"});
  // The same command without the program folder finds no such program, which shows that the lines
  // above came from the copy.
  auto not_found = extract(section("extract argv found", own()), std::nullopt, {{"session_id", "s1"}});
  ASSERT_FALSE(not_found);
  EXPECT_TRUE(not_found.error().is<DigestExtractError::Run>());
}

TEST_F(ExtractDigestLines, EachFailureHasItsVariant) {
  auto failed = extract(section(kHelper + " drain eprint bad exit 3", own()), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<DigestExtractError::Failed>(failed.error().reason), (CommandFailed{3, "bad"}));

  auto unreadable = extract(section(kHelper + " cat", own()), std::nullopt,
                            {{"session_id", "absent"}});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is<DigestExtractError::Io>());

  // An unknown placeholder in the source is a Render error; the same one in the extractor's
  // command, below, surfaces as Run.
  auto unrendered = extract(section(kHelper + " cat", (dir_.path() / "{nope}").string()), std::nullopt);
  ASSERT_FALSE(unrendered);
  EXPECT_TRUE(unrendered.error().is<DigestExtractError::Render>());

  auto bad_template = extract(section(kHelper + " argv {nope}", own()), std::nullopt);
  ASSERT_FALSE(bad_template);
  EXPECT_TRUE(bad_template.error().is<DigestExtractError::Run>());

  // Called directly, because extract() fixes the time-out at 60 s.
  auto slow = extract_digest_lines(section(kHelper + " sleep 60000", own()), std::nullopt,
                                   {{"session_id", "s1"}}, 300ms, std::nullopt);
  ASSERT_FALSE(slow);
  ASSERT_TRUE(slow.error().is<DigestExtractError::Run>());
  EXPECT_TRUE(std::holds_alternative<runtime::RuntimeError::Timeout>(
      std::get<DigestExtractError::Run>(slow.error().reason).error.reason));
}

TEST_F(ExtractDigestLines, AnIdThatWouldLeaveTheTranscriptFolderReadsAndRunsNothing) {
  // <dir>/own-../../secret.jsonl is <dir>/secret.jsonl.
  fs::create_directories(dir_.path() / "own-..");
  write_file(dir_.path() / "secret.jsonl", "secret\n");
  // Proves that the path really leads to the file, so the refusal below cannot be mistaken for a
  // missing transcript.
  ASSERT_TRUE(fs::exists(dir_.path() / "own-../../secret.jsonl"));
  const std::string marker = kHelper + " pidfile " + ran().string() + " cat";
  // Ids are refused for what they are, not for where the path ends up: ".." would render to
  // own-...jsonl, still inside the folder, and the bad id in the last case is not even used by the
  // source template.
  for (const auto& vars : {runtime::Variables{{"session_id", "../../secret"}},
                           runtime::Variables{{"session_id", ".."}},
                           runtime::Variables{{"session_id", "s1"}, {"id", "../../x"}}}) {
    auto got = extract(section(marker, own()), std::nullopt, vars);
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is<DigestExtractError::Io>());
    // The kind tells a refused id from a transcript that cannot be read, which is an Io error as
    // well.
    EXPECT_EQ(std::get<DigestExtractError::Io>(got.error().reason).error.kind,
              platform::FsErrorKind::invalid_input);
  }
  EXPECT_FALSE(fs::exists(ran())) << "the extractor never ran";
}

}  // namespace
}  // namespace kiv::live
