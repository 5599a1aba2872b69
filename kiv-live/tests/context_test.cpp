/*
 * Checks how a context file's text splits into marker and body, how a marker is read back, and how
 * a write is stamped, suppressed or refused. A write looks at the marker already in the file: its
 * source and time decide whether an llm write yields, and its version vector is merged into the
 * new one. With a node key present, the write also bumps the epoch file and raises this node's
 * counter. The tests therefore set up key, epoch and file text before they write.
 */
#include "kiv/live/context.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context_home.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::live {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;
using kiv::testing::TempHome;
using kiv::testing::write_file;
using store::MessageSource;
using testing::names_in;

// A fixed time handed to the writes as now, so that stamps and ages are exact: a marker at kNow -
// 1000 is one second old.
constexpr std::uint64_t kNow = 1'700'000'000'000;

TEST(ContextText, SplitsTheMarkerLineFromTheBody) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> routed_at_ms;  // the marker's, when there is one
    std::string body;
  };
  // The line feed that ends a marker line belongs to neither part, so a marker with or without it
  // gives an empty body. When the first line is no marker, the body is the whole text, that line
  // included.
  const Case cases[] = {
      {"<!-- kiv:source=llm kiv:routed_at_ms=5 -->\nline one\nline two\n", 5, "line one\nline two\n"},
      {"<!-- kiv:source=direct kiv:routed_at_ms=7 -->", 7, ""},
      {"<!-- kiv:source=direct kiv:routed_at_ms=7 -->\n", 7, ""},
      {"plain text\n", std::nullopt, "plain text\n"},
      {"", std::nullopt, ""},
      // Not a marker: no source, an unknown source, a time that is no number.
      {"<!-- kiv:routed_at_ms=5 -->\nbody", std::nullopt, "<!-- kiv:routed_at_ms=5 -->\nbody"},
      {"<!-- kiv:source=model kiv:routed_at_ms=5 -->\nb", std::nullopt,
       "<!-- kiv:source=model kiv:routed_at_ms=5 -->\nb"},
      {"<!-- kiv:source=llm kiv:routed_at_ms=soon -->\nb", std::nullopt,
       "<!-- kiv:source=llm kiv:routed_at_ms=soon -->\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto split = split_context_text(c.text);
    EXPECT_EQ(split.marker.has_value(), c.routed_at_ms.has_value());
    if (split.marker && c.routed_at_ms) {
      EXPECT_EQ(split.marker->routed_at_ms, *c.routed_at_ms);
    }
    EXPECT_EQ(split.body, c.body);
  }
}

TEST(ReadProvenance, OnlyAReadableUtf8FileWithAMarkerHasOne) {
  TempHome home;
  const fs::path dir = home.path() / "f";
  write_file(dir / "marked.md", "<!-- kiv:source=direct kiv:routed_at_ms=42 kiv:vector=a:1 -->\nx");
  write_file(dir / "plain.md", "x\n");
  // The marker line itself is well formed and the bad byte comes after it: the whole file must be
  // valid UTF-8, not just its first line.
  write_file(dir / "bad.md", "<!-- kiv:source=direct kiv:routed_at_ms=42 -->\n\xff");
  const auto marked = read_provenance(dir / "marked.md");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->source, MessageSource::Direct);
  EXPECT_EQ(marked->routed_at_ms, 42u);
  EXPECT_EQ(marked->vector, (store::VersionVector{{"a", 1}}));
  EXPECT_FALSE(read_provenance(dir / "plain.md"));
  EXPECT_FALSE(read_provenance(dir / "bad.md"));
  EXPECT_FALSE(read_provenance(dir / "missing.md"));
  EXPECT_FALSE(read_provenance(dir));  // a folder
}

TEST(WriteContext, StampsAFreshMarkerAndKeepsTheBodyAsGiven) {
  TempHome home;
  const fs::path file = home.path() / "ctx" / "live-context.md";
  fs::create_directories(file.parent_path());
  // The llm write has to come first. After the direct one, stamped kNow, it would meet a direct
  // write of age 0, inside the window of 2000, and be suppressed.
  for (const MessageSource source : {MessageSource(MessageSource::Llm), MessageSource(MessageSource::Direct)}) {
    const std::string body = std::string("first line\n  second, no line feed after it ") +
                             std::string(source.as_str());
    const auto written = write_context(file, body, source, kNow, 2000);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, ContextWrite{ContextWrite::Written{kNow}});
    // The whole file is compared: the marker has no node or vector, as there is no node key and no
    // vector was passed in, and the body gets no line feed added.
    EXPECT_EQ(read_file(file), "<!-- kiv:source=" + std::string(source.as_str()) +
                                   " kiv:routed_at_ms=" + std::to_string(kNow) + " -->\n" + body);
  }
  // The lock lived outside the file's folder and went with the write.
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"live-context.md"});
  EXPECT_TRUE(fs::is_directory(store::locks_dir()));
  EXPECT_EQ(names_in(store::locks_dir()), std::vector<std::string>{});
}

// The precedence rule: an llm write yields to a direct write younger than
// the window; nothing else ever yields.
TEST(WriteContext, AnLlmWriteYieldsToARecentDirectWrite) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the file's text before the write; none: no file
    MessageSource source;
    std::uint64_t window;
    std::optional<std::uint64_t> suppressed_by;  // the direct write's time, when suppressed
  };
  const auto marker = [](std::string_view source, std::uint64_t at) {
    return "<!-- kiv:source=" + std::string(source) + " kiv:routed_at_ms=" + std::to_string(at) +
           " -->\nearlier";
  };
  // The age must be strictly less than the window: 999 < 1000 suppresses, 1000 < 1000 does not,
  // and nothing is less than a window of 0. A stamp after now counts as age 0, below even a window
  // of 1; a plain unsigned subtraction would wrap to a huge age and let the write through.
  const Case cases[] = {
      {"no file", std::nullopt, MessageSource::Llm, 5000, std::nullopt},
      {"a file without marker", "earlier", MessageSource::Llm, 5000, std::nullopt},
      {"direct 1000 ms ago, window 5000", marker("direct", kNow - 1000), MessageSource::Llm, 5000,
       kNow - 1000},
      {"direct 999 ms ago, window 1000", marker("direct", kNow - 999), MessageSource::Llm, 1000,
       kNow - 999},
      {"direct 1000 ms ago, window 1000", marker("direct", kNow - 1000), MessageSource::Llm, 1000,
       std::nullopt},
      {"direct stamped in the future counts as now", marker("direct", kNow + 60'000),
       MessageSource::Llm, 1, kNow + 60'000},
      {"window 0 never suppresses", marker("direct", kNow), MessageSource::Llm, 0, std::nullopt},
      {"an llm marker never takes precedence", marker("llm", kNow), MessageSource::Llm, 5000,
       std::nullopt},
      {"a direct write always proceeds", marker("direct", kNow), MessageSource::Direct, 5000,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path file = home.path() / "live-context.md";
    if (c.before) write_file(file, *c.before);
    log::LogCapture log;
    const auto result = write_context(file, "new body", c.source, kNow, c.window);
    // A suppressed write is a success with its own outcome, not an error, so this holds for the
    // suppressed cases too.
    ASSERT_TRUE(result) << result.error().message;
    if (c.suppressed_by) {
      EXPECT_EQ(*result, ContextWrite{ContextWrite::Suppressed{*c.suppressed_by}});
      EXPECT_EQ(read_file(file), *c.before);
      EXPECT_EQ(log.lines(), std::vector<std::string>{
                                 "PRECEDENCE_SUPPRESS:" + file.string() + " (llm write within " +
                                 std::to_string(c.window) + "ms of direct write @ " +
                                 std::to_string(*c.suppressed_by) + ")"});
    } else {
      EXPECT_EQ(*result, ContextWrite{ContextWrite::Written{kNow}});
      EXPECT_EQ(split_context_text(read_file(file)).body, "new body");
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
  }
}

std::string marker_line(const fs::path& file) {
  const std::string text = read_file(file);
  return text.substr(0, text.find('\n'));
}

// Vectors are merged even without a node key: aa:3 from the file and bb:7 from the caller both
// land in the marker. Only the node's own part is left out, so there is no node field and the
// epoch file keeps its 5.
TEST(WriteContext, WithoutANodeKeyNoNodeIsStampedAndTheEpochStaysAsItWas) {
  TempHome home;
  write_file(store::epoch_path(), "5");
  const fs::path file = home.path() / "live-context.md";
  write_file(file, "<!-- kiv:source=llm kiv:routed_at_ms=1 kiv:vector=aa:3 -->\nold");
  const auto written = write_context_with_vector(file, "new", MessageSource::Llm, kNow, 0,
                                                 store::VersionVector{{"bb", 7}});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(marker_line(file),
            "<!-- kiv:source=llm kiv:routed_at_ms=" + std::to_string(kNow) + " kiv:vector=aa:3,bb:7 -->");
  EXPECT_EQ(read_file(store::epoch_path()), "5");
  // The write must not make a key as a side effect, or later writes would start to stamp a node.
  EXPECT_FALSE(fs::exists(store::node_key_path()));
}

// With a node key every write bumps the node epoch and raises this node's
// counter to it, keeping the larger of every other counter.
TEST(WriteContext, WithANodeKeyTheWriteCarriesTheNodeAndAFreshEpoch) {
  TempHome home;
  // Loading the identity puts the node key in place in this fresh home, so it has to happen before
  // the writes.
  const auto identity = store::load_node_identity();
  ASSERT_TRUE(identity) << identity.error().message();
  const std::string self = proto::public_key_hex(identity->public_key());
  write_file(store::epoch_path(), "41");
  const fs::path file = home.path() / "live-context.md";
  write_file(file, "<!-- kiv:source=llm kiv:routed_at_ms=1 kiv:vector=aa:3," + self + ":10 -->\nold");

  auto written = write_context_with_vector(file, "new", MessageSource::Llm, kNow, 0,
                                           store::VersionVector{{"aa", 1}, {"bb", 7}});
  ASSERT_TRUE(written) << written.error().message;
  auto marker = read_provenance(file);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->node, self);
  // Each counter is the larger of the file's and the caller's: aa is max(3, 1) = 3, and bb comes
  // from the caller alone. This node's own is max(10, 42) = 42, where 42 is the epoch 41 bumped by
  // one.
  EXPECT_EQ(marker->vector, (store::VersionVector{{"aa", 3}, {"bb", 7}, {self, 42}}));
  EXPECT_EQ(read_file(store::epoch_path()), "42");

  // This node's counter never goes down, even below a larger one in the file.
  write_file(file, "<!-- kiv:source=llm kiv:routed_at_ms=1 kiv:vector=" + self + ":100 -->\nold");
  written = write_context(file, "newer", MessageSource::Direct, kNow, 0);
  ASSERT_TRUE(written) << written.error().message;
  marker = read_provenance(file);
  ASSERT_TRUE(marker);
  // The epoch goes from 42 to 43, but the file's counter is larger and stays: max(100, 43) = 100.
  // The epoch file still moves on by one.
  EXPECT_EQ(marker->vector, (store::VersionVector{{self, 100}}));
  EXPECT_EQ(read_file(store::epoch_path()), "43");
}

TEST(WriteContext, FailuresLeaveTheFileAsItWas) {
  TempHome home;
  // Without a node key a write leaves the epoch alone, and the first case below would not fail.
  ASSERT_TRUE(store::load_node_identity());
  const fs::path file = home.path() / "live-context.md";
  write_file(file, "kept");

  // The epoch cannot be bumped: its file's name is taken by a folder.
  fs::create_directories(store::epoch_path());
  auto written = write_context(file, "lost", MessageSource::Direct, kNow, 0);
  EXPECT_FALSE(written);
  EXPECT_EQ(read_file(file), "kept");
  // Clears the way, so that the next failures have their own cause and not this one.
  fs::remove(store::epoch_path());

  // The file's folder does not exist.
  written = write_context(home.path() / "missing" / "live-context.md", "x", MessageSource::Llm, kNow, 0);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, platform::FsErrorKind::not_found);
  // The write does not create the file's folder; that is left to the caller.
  EXPECT_FALSE(fs::exists(home.path() / "missing"));

  // The locks folder cannot be made.
  fs::remove_all(store::locks_dir());
  write_file(store::locks_dir(), "a file in the way");
  written = write_context(file, "lost", MessageSource::Direct, kNow, 0);
  EXPECT_FALSE(written);
  EXPECT_EQ(read_file(file), "kept");
}

}  // namespace
}  // namespace kiv::live
