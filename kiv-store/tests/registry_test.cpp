// The agent address registry (registration, lookups, pruning by liveness)
// and the provenance header (render, parse, version vectors).
#include "kiv/store/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

void write_status(const fs::path& zezava, std::string_view id, std::string_view status) {
  json::Json record = json::Json::object();
  record["status"] = status;
  // The path comes from endpoint_dir, so a nested id is written to its nested folder. ASSERT
  // leaves only this helper when it fails; the calling test carries on.
  ASSERT_TRUE(save_json_file(info_path_in(endpoint_dir(zezava, id)), record, JsonLayout::compact));
}

// A process that runs until it is killed.
platform::Child sleeper() {
  platform::Command command;
  command.program = testing::helper_program().string();
  command.args = {"sleep", "60000"};
  auto child = platform::Child::spawn(command);
  EXPECT_TRUE(child);
  // Ownership moves to the caller, which can then choose when the process ends.
  return std::move(*child);
}

TEST(Registry, RegisterLookUpReplaceAndRemove) {
  testing::TempDir dir;
  const auto zezava = dir.path() / "zezava";
  // The zezava folder does not exist yet; the first registration creates it together with the
  // .registry file. register_agent records the pid of the calling process, while insert_agent
  // takes the pid as an argument.
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:4100", zezava));
  EXPECT_TRUE(fs::is_regular_file(zezava / ".registry"));
  EXPECT_EQ(registry_address("a1", zezava), "127.0.0.1:4100");
  EXPECT_EQ(agent_pid("a1", zezava), platform::current_pid());

  // Registering again replaces the row whole.
  ASSERT_TRUE(insert_agent("a1", "[::1]:4200", 77, zezava));
  EXPECT_EQ(registry_address("a1", zezava), "[::1]:4200");
  EXPECT_EQ(agent_pid("a1", zezava), 77u);
  auto conn = open_registry(zezava);
  ASSERT_TRUE(conn);
  // Reads the table directly, because the lookups cannot show a leftover second row. With a count
  // of 1, the started column belongs to that single row.
  auto rows = conn->prepare("SELECT COUNT(*), started FROM agents");
  ASSERT_TRUE(rows && *rows->step());
  EXPECT_EQ(*rows->column_int(0), 1);
  // The start time is stored as text holding Unix seconds. The margin of 2 allows for the clock
  // moving on between the insert and this check.
  auto started = std::stoll(*rows->column_text(1));
  EXPECT_NEAR(static_cast<double>(started), static_cast<double>(now_unix_secs()), 2.0);

  ASSERT_TRUE(unregister_agent("a1", zezava));
  ASSERT_TRUE(unregister_agent("a1", zezava));  // no row: still success
  EXPECT_EQ(registry_address("a1", zezava), std::nullopt);
  EXPECT_EQ(agent_pid("a1", zezava), std::nullopt);
}

TEST(Registry, LookupsGiveNoneOnEveryFailure) {
  testing::TempDir dir;
  ASSERT_TRUE(platform::append_file(dir.path() / "file", "x", 0600));
  // A regular file stands where a parent folder is needed, so the registry cannot be created or
  // opened there. Lookups turn that into none, while registering and pruning report the failure.
  const auto unusable = dir.path() / "file" / "zezava";
  EXPECT_EQ(registry_address("a1", unusable), std::nullopt);
  EXPECT_EQ(agent_pid("a1", unusable), std::nullopt);
  EXPECT_EQ(resolve_agent_address("a1", unusable), std::nullopt);
  EXPECT_FALSE(register_agent("a1", "127.0.0.1:1", unusable));
  EXPECT_FALSE(prune_dead_agents(unusable));

  // Values of the wrong type or out of the pid range read as none.
  const auto zezava = dir.path() / "zezava";
  auto conn = open_registry(zezava);
  ASSERT_TRUE(conn);
  // Plain SQL puts in values that insert_agent's typed arguments rule out: 4294967296 is 2^32, one
  // above the largest 32-bit pid, followed by a negative pid, a pid that is text and an address
  // that is a blob.
  ASSERT_TRUE(conn->execute(
      "INSERT INTO agents VALUES ('big', '127.0.0.1:1', 4294967296, '0'), "
      "('neg', '127.0.0.1:1', -1, '0'), ('blob', x'00', 'pid', '0')"));
  EXPECT_EQ(agent_pid("big", zezava), std::nullopt);
  EXPECT_EQ(agent_pid("neg", zezava), std::nullopt);
  EXPECT_EQ(agent_pid("blob", zezava), std::nullopt);
  EXPECT_EQ(registry_address("blob", zezava), std::nullopt);
  // Unreadable rows are left alone by the prune.
  ASSERT_TRUE(prune_dead_agents(zezava, [](auto, auto, auto&) { return false; }));
  // The check above answers false for whatever it is asked, yet the row survives, because its pid
  // cannot be read as one. The address of the same row is still readable.
  EXPECT_EQ(registry_address("big", zezava), "127.0.0.1:1");
}

TEST(Registry, KilledChildIsPrunedBeforeTheLookup) {
  testing::TempDir dir;
  const auto zezava = dir.path() / "zezava";
  auto child = sleeper();
  ASSERT_TRUE(insert_agent("worker", "127.0.0.1:5000", child.pid(), zezava));
  // There is no perch record, so the running process alone keeps the row through the prune that
  // comes with this lookup.
  EXPECT_EQ(resolve_agent_address("worker", zezava), "127.0.0.1:5000");

  child.kill_tree();
  ASSERT_TRUE(child.wait());  // reaped: the pid names no process now
  // The order of kill, wait and lookup matters: an ended child that has not been waited for still
  // holds its pid.
  EXPECT_EQ(resolve_agent_address("worker", zezava), std::nullopt);
  // The row itself has been deleted, not just held back from the answer above.
  EXPECT_EQ(agent_pid("worker", zezava), std::nullopt);
}

TEST(Registry, PerchStatusOutranksTheProcess) {
  testing::TempDir dir;
  const auto zezava = dir.path() / "zezava";
  auto child = sleeper();
  const std::uint32_t live = child.pid();
  std::uint32_t dead = 0;
  {
    auto gone = sleeper();
    // Taken before the kill, so the number is known once the process is gone.
    dead = gone.pid();
    gone.kill_tree();
    ASSERT_TRUE(gone.wait());
  }
  struct Case {
    const char* id;
    std::optional<std::string_view> status;  // none: no perch record
    std::uint32_t pid;
    bool kept;
  };
  // With a status the pid has no say: "resting" drops a row whose process still runs, and "online"
  // keeps one whose process is gone. Without a status the pid decides.
  const Case cases[] = {
      {"online-dead", "online", dead, true},
      {"offline-live", "offline", live, false},
      {"resting-live", "resting", live, false},
      {"nostatus-live", std::nullopt, live, true},
      {"nostatus-dead", std::nullopt, dead, false},
      {"sub-psyche", "online", dead, true},  // a nested perch: sub/nested/sub-psyche
  };
  for (const auto& c : cases) {
    if (c.status) write_status(zezava, c.id, *c.status);
    ASSERT_TRUE(insert_agent(c.id, "127.0.0.1:1", c.pid, zezava));
  }
  EXPECT_TRUE(fs::exists(zezava / "sub" / "nested" / "sub-psyche" / "info.json"));
  // One prune handles the whole table, so all rows and records have to be in place first.
  ASSERT_TRUE(prune_dead_agents(zezava));
  for (const auto& c : cases) {
    EXPECT_EQ(registry_address(c.id, zezava).has_value(), c.kept) << c.id;
  }
}

TEST(Registry, PruneAsksTheInjectedCheckAboutEveryRow) {
  testing::TempDir dir;
  const auto zezava = dir.path() / "zezava";
  ASSERT_TRUE(insert_agent("keep", "127.0.0.1:1", 10, zezava));
  ASSERT_TRUE(insert_agent("drop", "127.0.0.1:2", 20, zezava));
  std::vector<std::pair<std::string, std::uint32_t>> asked;
  // Records each question and keeps only "keep", which takes real processes and perch records out
  // of the test.
  auto online = [&](std::string_view id, std::uint32_t pid, const fs::path& folder) {
    EXPECT_EQ(folder, zezava);
    asked.emplace_back(id, pid);
    return id == "keep";
  };
  EXPECT_EQ(resolve_agent_address("keep", zezava, online), "127.0.0.1:1");
  // Looking up one id prunes the whole registry first, so both rows were asked about. The order of
  // the questions is left open.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(registry_address("drop", zezava), std::nullopt);
}

// ---- provenance ------------------------------------------------------------------------

TEST(Provenance, RenderAndParseRoundTrip) {
  // The header is the first line and nothing after it affects the result, whether that line ends
  // in "\n", "\r\n" or the end of the text.
  const Provenance full{MessageSource::Llm, 999, "bb", {{"bb", 7}}};
  const auto header = render_provenance(full);
  EXPECT_EQ(header, "<!-- kiv:source=llm kiv:routed_at_ms=999 kiv:node=bb kiv:vector=bb:7 -->");
  EXPECT_EQ(parse_provenance(header + "\nthe body\nmore"), full);
  EXPECT_EQ(parse_provenance(header + "\r\nbody"), full);
  EXPECT_EQ(parse_provenance(header), full);

  // An absent node and an empty vector leave their keys out altogether.
  const Provenance bare{MessageSource::Direct, 0, std::nullopt, {}};
  EXPECT_EQ(render_provenance(bare), "<!-- kiv:source=direct kiv:routed_at_ms=0 -->");
  EXPECT_EQ(parse_provenance(render_provenance(bare)), bare);

  // An empty node is not the same as none: it is written as "kiv:node=" and reads back as an empty
  // string. The time is 2^64 - 1, the largest that fits, and the vector is written in key order
  // with its zero entry kept.
  const Provenance many{MessageSource::Direct, 18446744073709551615u, "",
                        {{"b", 2}, {"a", 1}, {"c", 0}}};
  EXPECT_EQ(render_provenance(many),
            "<!-- kiv:source=direct kiv:routed_at_ms=18446744073709551615 kiv:node= "
            "kiv:vector=a:1,b:2,c:0 -->");
  EXPECT_EQ(parse_provenance(render_provenance(many)), many);
}

TEST(Provenance, ParseTable) {
  struct Case {
    std::string text;
    std::optional<Provenance> expected;
  };
  const Provenance direct5{MessageSource::Direct, 5, std::nullopt, {}};
  // Key order is free, a leading plus sign is accepted, unknown tokens are skipped, and Unicode
  // spaces separate and surround like plain ones. When a key is repeated the last value counts,
  // even a bad one: "direct" followed by "human" gives none. The time 18446744073709551616 is 2^64
  // and no longer fits.
  const Case cases[] = {
      {"<!-- kiv:source=direct kiv:routed_at_ms=5 -->", direct5},
      {"  \t<!--kiv:routed_at_ms=+5\tkiv:source=direct   other:token-->  ", direct5},
      {"\u00a0<!-- kiv:source=direct\u3000kiv:routed_at_ms=5 -->\u2003", direct5},
      {"<!-- kiv:source=llm kiv:routed_at_ms=5 kiv:source=direct -->", direct5},
      {"<!-- kiv:routed_at_ms=5 -->", std::nullopt},
      {"<!-- kiv:source=direct -->", std::nullopt},
      {"<!-- kiv:source=Direct kiv:routed_at_ms=5 -->", std::nullopt},
      {"<!-- kiv:source=direct kiv:source=human kiv:routed_at_ms=5 -->", std::nullopt},
      {"<!-- kiv:source=direct kiv:routed_at_ms=5 kiv:routed_at_ms=x -->", std::nullopt},
      {"<!-- kiv:source=direct kiv:routed_at_ms=-5 -->", std::nullopt},
      {"<!-- kiv:source=direct kiv:routed_at_ms=18446744073709551616 -->", std::nullopt},
      {"kiv:source=direct kiv:routed_at_ms=5 -->", std::nullopt},
      {"<!-- kiv:source=direct kiv:routed_at_ms=5", std::nullopt},
      {"body first\n<!-- kiv:source=direct kiv:routed_at_ms=5 -->", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_provenance(c.text), c.expected);
  }
}

TEST(Provenance, VectorTextAndMerges) {
  // Bad parts are skipped without spoiling the rest: "c" has no colon, ":3" no name and "d:x" no
  // number. Spaces around "b : 2" are trimmed, and the repeated "a" ends at 4, not 1.
  EXPECT_EQ(parse_vector("a:1,b : 2,c,:3,d:x,a:4"), (VersionVector{{"a", 4}, {"b", 2}}));
  EXPECT_EQ(parse_vector(""), VersionVector{});
  // Only "n:+7" survives. A negative count, 2^64 and an entry with two colons are dropped.
  EXPECT_EQ(parse_vector("n:+7,m:-1,k:18446744073709551616,x:y:1"),
            (VersionVector{{"n", 7}}));
  EXPECT_EQ(join_vector({{"b", 2}, {"a", 10}}), "a:10,b:2");
  EXPECT_EQ(join_vector({}), "");

  const VersionVector a{{"a", 3}, {"b", 1}}, b{{"b", 2}, {"c", 5}};
  // Each key takes the larger count, so "b" becomes 2 from 1 and 2, and keys found on one side
  // only are carried over.
  EXPECT_EQ(merge_vector(a, b), (VersionVector{{"a", 3}, {"b", 2}, {"c", 5}}));
  EXPECT_EQ(a, (VersionVector{{"a", 3}, {"b", 1}}));  // inputs unchanged

  VersionVector v{{"a", 3}};
  // A bump never lowers a count: 2 leaves the 3 alone, 9 raises it, and a new key is added even
  // with 0.
  bump_vector(v, "a", 2);
  EXPECT_EQ(v, (VersionVector{{"a", 3}}));
  bump_vector(v, "a", 9);
  bump_vector(v, "z", 0);
  EXPECT_EQ(v, (VersionVector{{"a", 9}, {"z", 0}}));
}

TEST(Provenance, MessageSourceText) {
  EXPECT_EQ(MessageSource(MessageSource::Direct).as_str(), "direct");
  EXPECT_EQ(MessageSource(MessageSource::Llm).as_str(), "llm");
  EXPECT_EQ(MessageSource::parse("llm"), MessageSource::Llm);
  // The match is exact, with no change of case and no trimming, so "LLM" and " direct" are both
  // refused.
  EXPECT_EQ(MessageSource::parse("LLM"), std::nullopt);
  EXPECT_EQ(MessageSource::parse(" direct"), std::nullopt);
}

}  // namespace
}  // namespace kiv::store
