/*
 * Pins how the daemon's JSON settings file is read, checked and written. The loading tests write
 * exact bytes to a temporary file and compare the parsed config and the reported problem. The
 * saving tests compare the written text byte for byte and read it back. Two rules run through
 * them: one invalid value makes the whole file fall back to the defaults, and a save that fails
 * leaves no new or altered file behind.
 */
#include "kiv/lifecycle/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

#include "kiv/platform/fs.hpp"
#include "kiv/platform/fs_testing.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::lifecycle {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;
using kiv::testing::TempHome;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Binary mode and truncation put exactly these bytes in the file, which matters for the line
// endings, the byte order mark and the invalid UTF-8 among the cases.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// An unreadable file gives a text that no expectation matches, so the comparison fails and shows
// why.
std::string read(const fs::path& path) { return platform::read_file(path).value_or("<unreadable>"); }

// The exact text of a saved default config: two-space indent, fixed key order and no newline at
// the end. auto_suspend_after_ms and resources_blurb are absent because they are unset by default.
constexpr std::string_view kDefaultsText = R"({
  "pulse_period_ms": 5000,
  "protection_window_ms": 2000,
  "crash_grace_ms": 2000,
  "full_auto_update": false,
  "relay": "n0",
  "peer_pump": true,
  "registry_pump_period_ms": 30000,
  "registry_evict_after_ms": 300000,
  "notif_pump_period_ms": 15000,
  "sync_pull_period_ms": 60000,
  "update_check_period_ms": 3600000,
  "detached_subnets": []
})";

// ---- loading ---------------------------------------------------------------------------------------

struct LoadCase {
  std::string text;
  bool invalid;  // the file gives the defaults and is reported
  // Applies the expected changes to a default config. Left out, it changes nothing, so the case
  // expects the plain defaults.
  std::function<void(DaemonConfig&)> expect = [](DaemonConfig&) {};
};

TEST(DaemonConfigLoad, ValidFilesSetTheirKeysAndInvalidOnesGiveEveryDefault) {
  TempDir dir;
  const auto path = dir.path() / "daemon.json";
  // A null value counts as an absent key, and a relay name that is not known, including one that
  // differs only in case or by a space, quietly keeps the default. A value of the wrong type, a
  // repeated key or text after the document makes the file invalid. Cases that pair a good
  // crash_grace_ms with a bad pulse_period_ms show that the good key is dropped too.
  const LoadCase cases[] = {
      // Valid: present keys apply, the rest keep their defaults.
      {"{}", false},
      {" \n\t{}\r\n", false},
      {R"({"pulse_period_ms": null})", false},
      {R"({"pulse_period_ms": 250})", false, [](auto& c) { c.pulse_period = 250ms; }},
      {R"({"crash_grace_ms": 500})", false, [](auto& c) { c.crash_grace = 500ms; }},
      {R"({"crash_grace_ms": 0})", false, [](auto& c) { c.crash_grace = 0ms; }},
      {R"({"relay": "disabled"})", false, [](auto& c) { c.relay = RelayChoice::Disabled; }},
      {R"({"relay": "quantum-mesh"})", false},
      {R"({"relay": "Disabled"})", false},
      {R"({"relay": " disabled"})", false},
      {R"({"relay": "n0"})", false},
      {R"({"detached_subnets": ["work"]})", false, [](auto& c) { c.detached_subnets = {"work"}; }},
      {R"({"detached_subnets": ["b", "a", "b"]})", false, [](auto& c) { c.detached_subnets = {"b", "a", "b"}; }},
      {R"({"full_auto_update": true})", false, [](auto& c) { c.full_auto_update = true; }},
      {R"({"peer_pump": false})", false, [](auto& c) { c.peer_pump = false; }},
      {R"({"auto_suspend_after_ms": 300000})", false, [](auto& c) { c.auto_suspend_after_ms = 300000; }},
      {R"({"resources_blurb": ""})", false, [](auto& c) { c.resources_blurb = ""; }},
      {R"({"resources_blurb": "gpu box"})", false, [](auto& c) { c.resources_blurb = "gpu box"; }},
      {R"({"unknown": {"x": [1, "two"]}, "other": -3.5, "crash_grace_ms": 500})", false,
       [](auto& c) { c.crash_grace = 500ms; }},
      // Invalid: the whole file falls back, not only the offending key.
      {"", true},
      {"   ", true},
      {"not json {{{", true},
      {"\xEF\xBB\xBF{}", true},
      {"{} {}", true},
      {"{} x", true},
      {"null", true},
      {"42", true},
      {"\"text\"", true},
      {"true", true},
      {"[]", true},
      {"{\"relay\": \"caf\xE9\"}", true},
      {R"({"relay": "disabled", "relay": "disabled"})", true},
      {R"({"crash_grace_ms": 500, "pulse_period_ms": "250"})", true},
      {R"({"crash_grace_ms": 500, "pulse_period_ms": 250.5})", true},
      {R"({"peer_pump": 0})", true},
      {R"({"full_auto_update": "true"})", true},
      {R"({"relay": 1})", true},
      {R"({"resources_blurb": []})", true},
      {R"({"detached_subnets": "work"})", true},
      {R"({"detached_subnets": ["work", 7]})", true},
      {R"({"detached_subnets": ["work", null]})", true},
  };
  for (const auto& c : cases) {
    write(path, c.text);
    auto loaded = read_daemon_config(path);
    // Starts from the defaults, so each case states only its differences and a stray change to
    // another key is caught as well.
    DaemonConfig expected;
    c.expect(expected);
    EXPECT_EQ(loaded.config, expected) << c.text;
    EXPECT_EQ(loaded.problem.has_value(), c.invalid) << c.text;
  }
}

TEST(DaemonConfigLoad, EveryMillisecondKeyTakesTheWholeUnsignedRangeAndNothingElse) {
  TempDir dir;
  const auto path = dir.path() / "daemon.json";
  const std::string keys[] = {"pulse_period_ms",         "protection_window_ms",    "crash_grace_ms",
                              "registry_pump_period_ms", "registry_evict_after_ms", "notif_pump_period_ms",
                              "sync_pull_period_ms",     "update_check_period_ms",  "auto_suspend_after_ms"};
  // 18446744073709551616 is one more than the largest 64-bit unsigned value. "1.0" and "1e3" are
  // whole numbers but not written as integers, so they are refused too.
  const std::string refused[] = {"-1", "1.5", "1.0", "1e3", "18446744073709551616", "\"7\"", "true", "[1]", "{}"};
  for (const auto& key : keys) {
    for (const auto& value : refused) {
      write(path, "{\"" + key + "\": " + value + "}");
      auto loaded = read_daemon_config(path);
      EXPECT_TRUE(loaded.problem.has_value()) << key << " = " << value;
      EXPECT_EQ(loaded.config, DaemonConfig{}) << key << " = " << value;
    }
    // Both ends of the range are tried, since conversion to a duration could overflow at the top
    // and 0 could be taken for unset.
    for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1}, kU64Max}) {
      write(path, "{\"" + key + "\": " + std::to_string(value) + "}");
      auto loaded = read_daemon_config(path);
      EXPECT_FALSE(loaded.problem.has_value()) << key << " = " << value << ": " << loaded.problem.value_or("");
      // Converting back to the file form gives plain millisecond counts, so durations and raw
      // counts can be compared alike.
      auto file = DaemonConfigFile::from_config(loaded.config);
      // Counts stay exact; durations saturate past about 292 years; a zero
      // pulse period is the default.
      std::uint64_t shown = 0;
      if (key == "protection_window_ms") shown = *file.protection_window_ms;
      // 999 is none of the tried values, so an unset result fails the check. In particular a 0
      // must be kept as 0 and not dropped.
      if (key == "auto_suspend_after_ms") shown = file.auto_suspend_after_ms.value_or(999);
      if (key == "pulse_period_ms") shown = *file.pulse_period_ms;
      if (key == "crash_grace_ms") shown = *file.crash_grace_ms;
      if (key == "registry_pump_period_ms") shown = *file.registry_pump_period_ms;
      if (key == "registry_evict_after_ms") shown = *file.registry_evict_after_ms;
      if (key == "notif_pump_period_ms") shown = *file.notif_pump_period_ms;
      if (key == "sync_pull_period_ms") shown = *file.sync_pull_period_ms;
      if (key == "update_check_period_ms") shown = *file.update_check_period_ms;
      std::uint64_t expected = value;
      // These two keys are stored as plain counts and never pass through a duration, so they keep
      // the full range.
      const bool is_duration = key != "protection_window_ms" && key != "auto_suspend_after_ms";
      // The longest duration is 9'223'372'036'854'775'807 ns, the largest signed 64-bit count, and
      // whole milliseconds of it are 9'223'372'036'854.
      if (is_duration && value == kU64Max) expected = 9'223'372'036'854;
      if (key == "pulse_period_ms" && value == 0) expected = 5000;
      EXPECT_EQ(shown, expected) << key << " = " << value;
    }
  }
}

TEST(DaemonConfigLoad, MissingFileIsQuietAndUnreadableOnesAreReported) {
  TempDir dir;
  auto missing = read_daemon_config(dir.path() / "daemon.json");
  EXPECT_EQ(missing.config, DaemonConfig{});
  EXPECT_EQ(missing.config.pulse_period, 5s);
  EXPECT_EQ(missing.config.crash_grace, 2s);
  // No problem is reported, because a missing file is the normal state before anything was saved.
  EXPECT_EQ(missing.problem, std::nullopt);

  // What is no regular file of at most 1 MiB is not read (a FIFO would hold
  // the open, a huge file the start): the defaults and a problem.
  fs::create_directory(dir.path() / "folder");
  ASSERT_TRUE(platform::make_fifo(dir.path() / "fifo"));
  // The text is valid JSON and 13 bytes over the limit, so only its size can be the reason for
  // refusing it.
  write(dir.path() / "huge", "{\"relay\": \"" + std::string(kDaemonConfigMaxBytes, 'x') + "\"}");
  for (const char* name : {"folder", "fifo", "huge"}) {
    auto unread = read_daemon_config(dir.path() / name);
    EXPECT_EQ(unread.config, DaemonConfig{}) << name;
    // An ASSERT, because the next line reads the problem text and must not run without one.
    ASSERT_TRUE(unread.problem.has_value()) << name;
    EXPECT_TRUE(unread.problem->starts_with("cannot be read: ")) << *unread.problem;
  }
}

TEST(DaemonConfigLoad, AnInvalidFileLogsOneLineAndAMissingOneNothing) {
  TempDir dir;
  const auto path = dir.path() / "daemon.json";
  ::testing::internal::CaptureStderr();
  // The file does not exist yet, so this covers the silent case before the same path gets bad
  // content.
  auto quiet = DaemonConfig::load_from(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(quiet, DaemonConfig{});

  // The relay setting is valid by itself, so the defaults expected below also show that it was
  // discarded with the bad key.
  write(path, R"({"relay": "disabled", "pulse_period_ms": -5})");
  ::testing::internal::CaptureStderr();
  auto loaded = DaemonConfig::load_from(path);
  const auto logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded, DaemonConfig{});
  // The whole of stderr is compared, which proves that there is just one line and that it names
  // the path, the bad value and the consequence.
  EXPECT_EQ(logged, "DAEMON_CONFIG_INVALID: " + path.string() +
                        ": invalid value: integer `-5`, expected u64 \u2014 every setting takes its default\n");
}

TEST(DaemonConfigLoad, TheHomeFoldersFileIsRead) {
  // Points the home folder at a temporary one, so the test neither reads nor changes the user's
  // own settings.
  TempHome home;
  EXPECT_EQ(daemon_config_path(), home.path() / "daemon.json");
  EXPECT_EQ(load_daemon_config(), DaemonConfig{});
  write(home.path() / "daemon.json", R"({"peer_pump": false})");
  // The second load sees the new file, so the first result was not cached.
  EXPECT_FALSE(load_daemon_config().peer_pump);
}

// ---- saving ------------------------------------------------------------------------------------------

TEST(DaemonConfigSave, DefaultsWriteTheTwelveKeyDocument) {
  TempDir dir;
  const auto path = dir.path() / "daemon.json";
  ASSERT_TRUE(save_daemon_config(DaemonConfig{}, path));
  EXPECT_EQ(read(path), kDefaultsText);
  // Only the owner may read or write the file. A mode that cannot be read becomes 0 and fails the
  // check.
  EXPECT_EQ(platform::file_mode(path).value_or(0), 0600u);
  EXPECT_EQ(DaemonConfig::load_from(path), DaemonConfig{});
}

TEST(DaemonConfigSave, EveryFieldChangedSurvivesTheRoundTrip) {
  TempDir dir;
  const auto path = dir.path() / "daemon.json";
  // Every value differs from its default, so a field lost on the way would show. The numbers also
  // differ from one another, so two swapped keys would show as well.
  DaemonConfig changed{
      .pulse_period = 750ms,
      .protection_window_ms = 99,
      .crash_grace = 1234ms,
      .full_auto_update = true,
      .relay = RelayChoice::Disabled,
      .peer_pump = false,
      .registry_pump_period = 11000ms,
      .registry_evict_after = 16000ms,
      .notif_pump_period = 12000ms,
      .sync_pull_period = 13000ms,
      .update_check_period = 14000ms,
      .auto_suspend_after_ms = 15000,
      .resources_blurb = "node default services",
      .detached_subnets = {"work"},
  };
  ASSERT_TRUE(save_daemon_config(changed, path));
  auto loaded = read_daemon_config(path);
  EXPECT_EQ(loaded.problem, std::nullopt);
  EXPECT_EQ(loaded.config, changed);

  // Saving again replaces the whole file.
  ASSERT_TRUE(save_daemon_config(DaemonConfig{}, path));
  // The earlier text was longer and had two optional keys. An exact match proves that neither they
  // nor leftover bytes remain.
  EXPECT_EQ(read(path), kDefaultsText);
}

TEST(DaemonConfigSave, LayoutOfArraysStringsAndSubMillisecondDurations) {
  TempDir dir;
  const auto path = dir.path() / "daemon.json";
  DaemonConfig config;
  // Fractions of a millisecond are cut off, not rounded: 1500 us is written as 1 and 999 us as 0.
  config.pulse_period = 1500us;
  config.crash_grace = 999us;
  // Quote, backslash, newline and tab must come out as JSON escapes, while the accented letter
  // stays as its UTF-8 bytes.
  config.resources_blurb = "say \"hi\"\\ \n\t caf\u00e9";
  config.detached_subnets = {"work", "home"};
  ASSERT_TRUE(save_daemon_config(config, path));
  EXPECT_EQ(read(path), R"({
  "pulse_period_ms": 1,
  "protection_window_ms": 2000,
  "crash_grace_ms": 0,
  "full_auto_update": false,
  "relay": "n0",
  "peer_pump": true,
  "registry_pump_period_ms": 30000,
  "registry_evict_after_ms": 300000,
  "notif_pump_period_ms": 15000,
  "sync_pull_period_ms": 60000,
  "update_check_period_ms": 3600000,
  "resources_blurb": "say \"hi\"\\ \n\t caf)" "\u00e9" R"(",
  "detached_subnets": [
    "work",
    "home"
  ]
})");
  auto loaded = DaemonConfig::load_from(path);
  // The reloaded period is 1 ms and not 1.5 ms, so a config with finer durations does not survive
  // a round trip unchanged. The text does.
  EXPECT_EQ(loaded.pulse_period, 1ms);
  EXPECT_EQ(loaded.resources_blurb, config.resources_blurb);
}

TEST(DaemonConfigSave, FailuresWriteNothing) {
  TempDir dir;
  // A folder that does not exist is not created.
  auto missing = save_daemon_config(DaemonConfig{}, dir.path() / "nowhere" / "daemon.json");
  // Has to hold before error() is read, since an expected with a value has no error to give.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, platform::FsErrorKind::not_found);
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  // A text that is not UTF-8 is refused, not written mangled.
  const auto path = dir.path() / "daemon.json";
  // A good file is put in place first, so the last check can show that the refused save left it as
  // it was.
  ASSERT_TRUE(save_daemon_config(DaemonConfig{}, path));
  DaemonConfig bad;
  // A lone E9 byte starts a UTF-8 sequence that never continues, so the string is not valid UTF-8.
  bad.resources_blurb = "caf\xE9";
  auto refused = save_daemon_config(bad, path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, platform::FsErrorKind::other);
  EXPECT_EQ(read(path), kDefaultsText);
}

}  // namespace
}  // namespace kiv::lifecycle
