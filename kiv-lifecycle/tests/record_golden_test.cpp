// The exact bytes of the seed channel's payloads, the settings file and the
// deadline anchor file, and the exact texts their refusals give.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/json.hpp"
#include "kiv/lifecycle/config.hpp"
#include "kiv/lifecycle/deadline.hpp"
#include "kiv/lifecycle/launcher.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/lifecycle/seed.hpp"
#include "kiv/lifecycle/service.hpp"

namespace kiv::lifecycle {
namespace {

struct Case {
  std::string_view text;
  std::string_view expected;  // the error text, or "ok"
};

// Gives the first error met. Syntax errors and repeated keys are caught while parsing, so
// from_json sees only well-formed input with unique keys.
template <class T>
std::string read_outcome(std::string_view text) {
  auto value = json::parse(text, json::Duplicates::refuse);
  if (!value) return value.error().message;
  auto record = T::from_json(*value);
  return record ? std::string("ok") : record.error().message;
}

// Messages are compared whole, so any change of wording in the reader shows up here. The input
// text is printed on failure to tell the cases apart.
template <class T>
void expect_outcomes(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_outcome<T>(c.text), c.expected) << c.text;
}

// Returns the compact text and also proves that from_json undoes to_json for the same value, so
// each golden text checked through it comes with a round trip.
template <class T>
std::string written(const T& value) {
  std::string text = json::to_compact(value.to_json());
  auto back = T::from_json(value.to_json());
  EXPECT_TRUE(back.has_value()) << text;
  // The expectation above does not stop the function, so this guard keeps a failed read from being
  // dereferenced. The ASSERT macros cannot be used here because they need a void function.
  if (back) {
    EXPECT_EQ(*back, value) << text;
  }
  return text;
}

TEST(RecordGolden, TakeReq) {
  EXPECT_EQ(written(TakeReq{4242}), R"({"parent_pid":4242})");
  // The default still writes its field, since the reader treats a missing parent_pid as an error.
  EXPECT_EQ(written(TakeReq{}), R"({"parent_pid":0})");
  // The bounds are those of 32 unsigned bits: 4294967295 is accepted and 4294967296 refused.
  // Unknown keys are ignored, and null is reported as a wrong type, not as a missing field.
  expect_outcomes<TakeReq>({
      {R"({"parent_pid":4294967295,"x":null})", "ok"},
      {R"({})", "missing field `parent_pid`"},
      {R"({"parent_pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"parent_pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"parent_pid":"1"})", R"(invalid type: string "1", expected u32)"},
      {R"({"parent_pid":null})", "invalid type: null, expected u32"},
      {R"([1])", "invalid type: sequence, expected struct TakeReq"},
      {R"({"parent_pid":1,"parent_pid":2})", "duplicate field `parent_pid`"},
  });
}

TEST(RecordGolden, SeedResult) {
  const Seed seed{7, "sess", std::string("/w"), "2025-01-01"};
  EXPECT_EQ(written(SeedResult{seed}),
            R"({"seed":{"parent_pid":7,"session_id":"sess","cwd":"/w","created":"2025-01-01"}})");
  // An absent cwd is left out of the text, not written as null; an absent seed below behaves the
  // same way.
  EXPECT_EQ(written(SeedResult{Seed{7, "sess", std::nullopt, "c"}}),
            R"({"seed":{"parent_pid":7,"session_id":"sess","created":"c"}})");
  EXPECT_EQ(written(SeedResult{}), R"({})");
  // A null seed and a missing one both read as no seed. The inner Seed may also come as an array
  // in field order, here 7, "s", null, "c", while the outer record refuses an array. Errors inside
  // the seed are passed up without naming the path.
  expect_outcomes<SeedResult>({
      {R"({"seed":null})", "ok"},
      {R"({"other":1})", "ok"},
      {R"({"seed":[7,"s",null,"c"]})", "ok"},
      {R"({"seed":1})", "invalid type: integer `1`, expected struct Seed"},
      {R"({"seed":{"parent_pid":7,"created":"c"}})", "missing field `session_id`"},
      {R"("x")", R"(invalid type: string "x", expected struct SeedResult)"},
      {R"([])", "invalid type: sequence, expected struct SeedResult"},
      {R"({"seed":null,"seed":null})", "duplicate field `seed`"},
  });
}

TEST(RecordGolden, DaemonConfigDocument) {
  // The defaults fix the key order, the two-space indent and the lack of a final line end. Unset
  // optional settings such as auto_suspend_after_ms do not appear, but an empty subnet list is
  // still written as [].
  auto defaults = render_daemon_config(DaemonConfig{});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults,
            "{\n"
            "  \"pulse_period_ms\": 5000,\n"
            "  \"protection_window_ms\": 2000,\n"
            "  \"crash_grace_ms\": 2000,\n"
            "  \"full_auto_update\": false,\n"
            "  \"relay\": \"n0\",\n"
            "  \"peer_pump\": true,\n"
            "  \"registry_pump_period_ms\": 30000,\n"
            "  \"registry_evict_after_ms\": 300000,\n"
            "  \"notif_pump_period_ms\": 15000,\n"
            "  \"sync_pull_period_ms\": 60000,\n"
            "  \"update_check_period_ms\": 3600000,\n"
            "  \"detached_subnets\": []\n"
            "}");
  DaemonConfig set;
  set.relay = RelayChoice::Disabled;
  set.auto_suspend_after_ms = 90;
  set.resources_blurb = "8 cores";
  // The names are deliberately not in alphabetical order, so the expected text shows that the list
  // is written as given, unsorted.
  set.detached_subnets = {"lab", "home"};
  auto full = render_daemon_config(set);
  ASSERT_TRUE(full.has_value());
  // The optional keys take fixed places before detached_subnets instead of being added at the end.
  EXPECT_EQ(*full,
            "{\n"
            "  \"pulse_period_ms\": 5000,\n"
            "  \"protection_window_ms\": 2000,\n"
            "  \"crash_grace_ms\": 2000,\n"
            "  \"full_auto_update\": false,\n"
            "  \"relay\": \"disabled\",\n"
            "  \"peer_pump\": true,\n"
            "  \"registry_pump_period_ms\": 30000,\n"
            "  \"registry_evict_after_ms\": 300000,\n"
            "  \"notif_pump_period_ms\": 15000,\n"
            "  \"sync_pull_period_ms\": 60000,\n"
            "  \"update_check_period_ms\": 3600000,\n"
            "  \"auto_suspend_after_ms\": 90,\n"
            "  \"resources_blurb\": \"8 cores\",\n"
            "  \"detached_subnets\": [\n"
            "    \"lab\",\n"
            "    \"home\"\n"
            "  ]\n"
            "}");
  auto parsed = parse_daemon_config(*full);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // Parsing yields the file form of the settings, so the original is converted with from_config
  // before comparing.
  EXPECT_EQ(*parsed, DaemonConfigFile::from_config(set));
}

TEST(RecordGolden, DaemonConfigReading) {
  EXPECT_EQ(parse_daemon_config("{}"), DaemonConfigFile{});
  // Expected result of the next read: the null period counts as not given, the unknown key is
  // ignored, and the relay stays plain text, so "custom" passes at this stage.
  DaemonConfigFile sparse;
  sparse.relay = "custom";
  sparse.detached_subnets = std::vector<std::string>{};
  EXPECT_EQ(parse_daemon_config(R"({"pulse_period_ms":null,"relay":"custom","detached_subnets":[],"x":1})"),
            sparse);
  // One bad value refuses the whole document; nothing falls back to a default. With two bad
  // fields, as in the pulse_period_ms and relay case, only the first is reported. The invalid byte
  // needs an ordinary literal, because raw strings do not process escapes.
  const Case cases[] = {
      {R"({"pulse_period_ms":"5"})", R"(invalid type: string "5", expected u64)"},
      {R"({"crash_grace_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"full_auto_update":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"relay":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"peer_pump":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"update_check_period_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"detached_subnets":"lab"})", R"(invalid type: string "lab", expected a sequence)"},
      {R"({"detached_subnets":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"resources_blurb":{}})", "invalid type: map, expected a string"},
      {R"({"pulse_period_ms":"5","relay":1})", R"(invalid type: string "5", expected u64)"},
      {R"([])", "invalid type: sequence, expected struct DaemonConfigFile"},
      {R"(5)", "invalid type: integer `5`, expected struct DaemonConfigFile"},
      {R"({"relay":"a","relay":"b"})", "duplicate field `relay`"},
      {"{\"relay\":\"\xff\"}", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_daemon_config(c.text);
    // Must stop the test here, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.expected) << c.text;
  }
}

TEST(RecordGolden, DeadlineAnchorFile) {
  EXPECT_EQ(render_deadline_anchor(DeadlineAnchor{1700000000000, 5000}),
            R"({"anchor_ms":1700000000000,"interval_ms":5000})");
  // The default interval is 1 and not 0, which matches the reader below: it refuses an interval of
  // 0.
  EXPECT_EQ(render_deadline_anchor(DeadlineAnchor{}), R"({"anchor_ms":0,"interval_ms":1})");
  struct AnchorCase {
    std::string_view text;
    std::optional<DeadlineAnchor> anchor;
  };
  // Unlike the settings, a bad anchor file gives no message, just nothing. Key order and extra
  // keys do not matter, but both numbers are required, as is the absence of repeated keys and of
  // text after the closing brace.
  const AnchorCase cases[] = {
      {R"({"anchor_ms":10,"interval_ms":5})", DeadlineAnchor{10, 5}},
      {R"({"interval_ms":5,"anchor_ms":10,"x":"y"})", DeadlineAnchor{10, 5}},
      {R"({"anchor_ms":10,"interval_ms":0})", std::nullopt},
      {R"({"anchor_ms":10})", std::nullopt},
      {R"({"interval_ms":5})", std::nullopt},
      {R"({"anchor_ms":-1,"interval_ms":5})", std::nullopt},
      {R"({"anchor_ms":10,"interval_ms":"5"})", std::nullopt},
      {R"({"anchor_ms":null,"interval_ms":5})", std::nullopt},
      {R"([10,5])", std::nullopt},
      {R"({"anchor_ms":10,"anchor_ms":11,"interval_ms":5})", std::nullopt},
      {R"({"anchor_ms":10,"interval_ms":5} x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_deadline_anchor(c.text), c.anchor) << c.text;
}

TEST(RecordGolden, EnumerationNames) {
  struct RungNames {
    LaunchRung rung;
    std::string_view diagnostic, force, log;
  };
  // The three spellings cannot be derived from one another by changing case: InJob is "injob" when
  // forced but "IN_JOB" in the log.
  for (const auto& c : {RungNames{LaunchRung::Wmi, "Wmi", "wmi", "WMI"},
                        RungNames{LaunchRung::Schtasks, "Schtasks", "schtasks", "SCHTASKS"},
                        RungNames{LaunchRung::Breakaway, "Breakaway", "breakaway", "BREAKAWAY"},
                        RungNames{LaunchRung::InJob, "InJob", "injob", "IN_JOB"}}) {
    EXPECT_EQ(diagnostic_name(c.rung), c.diagnostic);
    EXPECT_EQ(force_name(c.rung), c.force);
    EXPECT_EQ(log_name(c.rung), c.log);
  }

  struct StateNames {
    RestState state;
    std::string_view text, debug;
  };
  for (const auto& c : {StateNames{RestState::Active, "active", "Active"},
                        StateNames{RestState::Dormant, "dormant", "Dormant"},
                        StateNames{RestState::Suspended, "suspended", "Suspended"}}) {
    EXPECT_EQ(rest_state_name(c.state), c.text);
    EXPECT_EQ(debug_name(c.state), c.debug);
    // Only the lowercase text reads back. Parsing is case-sensitive, so the debug form "Active" is
    // refused where "active" is accepted.
    EXPECT_EQ(parse_rest_state(c.text), c.state);
    EXPECT_EQ(parse_rest_state(c.debug), std::nullopt);
  }
  EXPECT_EQ(parse_rest_state(""), std::nullopt);

  // Plan names repeat the enumerator spelling exactly, unlike the lowercase state texts above.
  EXPECT_EQ(to_string(StartPlan::AlreadyRunning), "AlreadyRunning");
  EXPECT_EQ(to_string(StartPlan::ServiceStart), "ServiceStart");
  EXPECT_EQ(to_string(StartPlan::ManualSpawn), "ManualSpawn");
  EXPECT_EQ(to_string(StopPlan::NotRunning), "NotRunning");
  EXPECT_EQ(to_string(StopPlan::ServiceStop), "ServiceStop");
  EXPECT_EQ(to_string(StopPlan::IpcStop), "IpcStop");
}

}  // namespace
}  // namespace kiv::lifecycle
