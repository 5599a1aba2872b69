/*
 * Checks how an endpoint's digest is put together: choosing the options, parsing log lines into
 * records and contexts, merging the two by time stamp and cutting the result to a window of
 * inputs. The first tests call these steps directly on small values. The `EndpointDigest` tests
 * instead write a record, a session list, transcripts or a digest log into a temporary home and
 * compare what `project_endpoint` makes of them. Such a test writes its files before it projects,
 * since the projection reads what is on disk at that moment.
 */
#include "kiv/hosting/digest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/base/log_testing.hpp"
#include "kiv/hosting/digesthub.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/history.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/sessions.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::hosting {
namespace {

namespace fs = std::filesystem;
using term::Boundary;
using term::ContextRecord;
using term::DigestEntry;
using term::DigestRecord;
using term::DigestRole;
using term::ProjectionItem;
using term::ToolRef;
using term::ToolUse;
using term::Turn;
using kiv::testing::TempDir;
using kiv::testing::write_file;
using kiv::testing::TempHome;

// ---- transcript lines and items ----------------------------------------------------------

std::string input_line(std::string_view text, std::string_view ts = {}) {
  // The text goes between the JSON quotes unescaped, so a caller must not pass quotes, backslashes
  // or line breaks. An empty `ts` leaves the field out, which gives a record without a stamp.
  std::string out = R"({"role":"input","text":")" + std::string(text) + "\"";
  if (!ts.empty()) out += R"(,"ts":")" + std::string(ts) + "\"";
  return out + "}";
}
std::string agent_line(std::string_view text) {
  return R"({"role":"agent","text":")" + std::string(text) + "\"}";
}
std::string tool_line(std::string_view name, std::string_view arg) {
  return R"({"role":"tool","tool":{"name":")" + std::string(name) + R"(","arg":")" +
         std::string(arg) + "\"}}";
}

ProjectionItem record(std::string text, std::optional<std::string> ts) {
  return {DigestRecord{DigestRole::input, std::move(text), std::nullopt, std::move(ts)}};
}
ProjectionItem context(std::string body, std::optional<std::string> ts) {
  return {ContextRecord{"k", std::move(body), std::move(ts)}};
}
ProjectionItem boundary(std::optional<std::string> ts) { return {Boundary{"clear", std::move(ts)}}; }

// The texts of the items, in order: a record's text, a context's body, "|"
// for a boundary.
std::vector<std::string> texts(const std::vector<ProjectionItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (auto* r = std::get_if<DigestRecord>(&item.value)) out.push_back(r->text);
    else if (auto* c = std::get_if<ContextRecord>(&item.value)) out.push_back(c->body);
    else out.push_back("|");
  }
  return out;
}

// A turn with `std::nullopt` as input is one that no input opened, such as the turn that holds
// only a session boundary; it is not equal to a turn with an empty input.
Turn turn(std::optional<std::string> input, std::vector<DigestEntry> entries = {}) {
  return {std::move(input), std::move(entries)};
}
DigestEntry cut(std::string kind, std::optional<std::string> ts) {
  return {Boundary{std::move(kind), std::move(ts)}};
}

// ---- pure steps ----------------------------------------------------------------------------

TEST(ResolveConfig, TheOverrideWinsOverTheSectionOverTheDefaults) {
  const runtime::Digest section{"x", std::nullopt, 7, 40, false};
  struct Case {
    std::optional<runtime::Digest> section;
    DigestOverride override;
    term::DigestOptions want;
  };
  // The fields are resolved one by one: with 7, 40 and false in the section and an override of 2,
  // unset and true, the result is 2 from the override, 40 from the section and true from the
  // override. The last case shows that 0, false and `kNoWindow` count as set values and do not
  // fall back to the defaults.
  const Case cases[] = {
      {std::nullopt, {}, {3, 25, true}},
      {section, {}, {7, 40, false}},
      {section, {2, std::nullopt, true}, {2, 40, true}},
      {runtime::Digest{"x", std::nullopt, std::nullopt, 9, std::nullopt}, {}, {3, 9, true}},
      {std::nullopt, {term::kNoWindow, 0, false}, {term::kNoWindow, 0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_config(c.section, c.override), c.want);
}

TEST(MergeByTs, InterleavesContextsByTimeStamp) {
  struct Case {
    std::string name;
    std::vector<ProjectionItem> records;
    std::vector<ProjectionItem> contexts;
    std::vector<std::string> want;
  };
  // Stamps are compared as text and a missing one counts as the empty text, which sorts before
  // "t1". In the third case b has no stamp and takes t1 from a; x also has t1, and since a tie
  // puts the record first, x lands after b but before c at t3. In the boundary case b inherits t5
  // from the boundary, so x at t4 comes before both.
  const Case cases[] = {
      {"by time",
       {record("first", "2026-06-13T21:00:00Z"), record("third", "2026-06-13T21:00:20Z")},
       {context("msg", "2026-06-13T21:00:10Z")},
       {"first", "msg", "third"}},
      {"a tie puts the record first",
       {record("r", "t1")},
       {context("c", "t1")},
       {"r", "c"}},
      {"a record without a stamp takes the last one seen",
       {record("a", "t1"), record("b", std::nullopt), record("c", "t3")},
       {context("x", "t1")},
       {"a", "b", "x", "c"}},
      {"records before any stamp sort with the empty text",
       {record("a", std::nullopt), record("b", "t2")},
       {context("x", "t1")},
       {"a", "x", "b"}},
      {"a context without a stamp comes first, after stamp-less records",
       {record("a", std::nullopt), record("b", "t1")},
       {context("x", std::nullopt)},
       {"a", "x", "b"}},
      {"each kind keeps its order",
       {record("b", "t2"), record("a", "t2")},
       {context("y", "t1"), context("x", "t1")},
       {"y", "x", "b", "a"}},
      {"a boundary's own stamp counts",
       {record("a", "t1"), boundary("t5"), record("b", std::nullopt)},
       {context("x", "t4")},
       {"a", "x", "|", "b"}},
      {"no contexts: unchanged (even out of order)",
       {record("b", "t2"), record("a", "t1")},
       {},
       {"b", "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(merge_by_ts(c.records, c.contexts)), c.want) << c.name;
  }
}

TEST(CommonPrefixLen, CountsEqualLeadingTurns) {
  const Turn a = turn("a"), b = turn("b"), c = turn("c"), d = turn("d");
  // Same input as `a` but with one more entry. Turns are compared whole, so this one already ends
  // the common prefix at 0, and the equal `b` behind it does not count.
  const Turn a_grown = turn("a", {{DigestEntry::Agent{"more"}}});
  struct Case {
    std::vector<Turn> x, y;
    std::size_t want;
  };
  const Case cases[] = {
      {{a, b}, {a, b, c}, 2},
      {{a, b}, {b, c, d}, 0},
      {{a, b}, {a, b}, 2},
      {{}, {a}, 0},
      {{a, b}, {a_grown, b}, 0},
      {{turn(std::nullopt)}, {turn("")}, 0},
  };
  for (const auto& c : cases) {
    // Checked in both directions, since the length must not depend on which list is the longer
    // one.
    EXPECT_EQ(common_prefix_len(c.x, c.y), c.want);
    EXPECT_EQ(common_prefix_len(c.y, c.x), c.want);
  }
}

TEST(DigestLog, RecordsContextsAndOneReportOfDroppedLines) {
  const std::string text = "\n" + input_line("go") + "\r\n" +
                           R"({"context_kind":"note","body":"b","ts":"t"})" + "\n" +
                           "  \n" + R"({"role":"Input"})" + "\n" +
                           R"({"context_kind":null,"body":"x"})" + "\n" + agent_line("ok") +
                           "\nnot json";
  log::LogCapture log;
  EXPECT_EQ(texts(records_from_digest_log("agent", text)), (std::vector<std::string>{"go", "ok"}));
  EXPECT_EQ(
      log.lines(),
      std::vector<std::string>{
          "DIGEST_SKIP:agent dropped=3 first_line=5 reason=not a valid contract record: unknown "
          "variant `Input`, expected one of `input`, `agent`, `tool`"});

  // The line with the null `context_kind` is missing here as well: it yields neither a record nor
  // a context.
  EXPECT_EQ(contexts_from_digest_log(text),
            (std::vector<ProjectionItem>{{ContextRecord{"note", "b", "t"}}}));
  EXPECT_TRUE(records_from_digest_log("agent", "").empty());
}

TEST(DigestLog, AnUnreadableLogIsEmpty) {
  TempDir dir;
  EXPECT_EQ(read_digest_log(dir.path()), "");
  // The first line is valid, but one bad byte further on makes the whole log read as empty instead
  // of losing just its own line.
  write_file(dir.path() / store::kDigestLogName, input_line("x") + "\n\xff\n");
  EXPECT_EQ(read_digest_log(dir.path()), "") << "not UTF-8";
  write_file(dir.path() / store::kDigestLogName, input_line("x"));
  EXPECT_EQ(read_digest_log(dir.path()), input_line("x"));
}

// Sets the window alone; the other fields stay unset, so the adapter's section or the defaults
// still decide them.
DigestOverride window(std::uint64_t turns) {
  DigestOverride out;
  out.window_turns = turns;
  return out;
}
DigestOverride no_window() { return window(term::kNoWindow); }

// ---- the endpoint's digest -------------------------------------------------------------------

// A home with one agent endpoint, its perch and, on request, a registered
// adapter whose extractor copies each session's transcript file
// `<transcripts>/sess-<session id>.jsonl` to its output.
class EndpointDigest : public ::testing::Test {
 protected:
  static constexpr std::string_view kAgent = "agent";

  // The perch folder must exist before a test writes the record, the session list or the digest
  // log into it.
  EndpointDigest() : perch_(store::perch_dir(kAgent)) { fs::create_directories(perch_); }

  // The manifest text is joined with plain `+`, so `{session_id}` reaches the file as it stands
  // and is filled in per session when the extractor runs. The helper's path is in double quotes so
  // that a space in it does not split the command.
  void register_adapter() {
    const fs::path source = sources_.path() / "h";
    write_file(source / runtime::kManifestFileName,
               "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\n"
               "min_kiv_core_version = \"0\"\n\n[digest]\nextractor = '\"" +
                   kiv::testing::helper_program().string() + "\" cat'\nsource = '" +
                   (transcripts_.path() / "sess-{session_id}.jsonl").string() + "'\n");
    auto registered = runtime::register_adapter(store::adapters_dir(), source, 1);
    // A failed assertion returns from this helper only: the test is marked as failed but its body
    // goes on. The same holds for the other helpers of the fixture that assert.
    ASSERT_TRUE(registered) << registered.error().to_string();
  }

  // `adapter` decides where records come from: the name of a registered adapter has the sessions
  // extracted, while `std::nullopt` leaves the digest log as the source. The session id is used
  // when no session list was written.
  void write_info(std::string session_id, std::optional<std::string> adapter) {
    auto info = store::InfoJson::make(std::string(kAgent), "t", 1, std::move(session_id), "agent");
    info.adapter = std::move(adapter);
    ASSERT_TRUE(store::write_info(perch_, info));
  }

  void add_session(std::string id, store::SessionTrigger trigger, std::string ts) {
    auto added = store::append_session(perch_, {std::move(ts), std::move(id), trigger, std::nullopt});
    // Two things must hold: the call gave no error, and the value it returned says that the
    // session was added.
    ASSERT_TRUE(added && *added);
  }

  void transcript(std::string_view session, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_file(transcripts_.path() / ("sess-" + std::string(session) + ".jsonl"), text);
  }

  void digest_log(const std::vector<std::string>& lines) {
    for (const auto& line : lines) ASSERT_TRUE(store::append_digest_line(perch_, line));
  }

  term::Digest project(const DigestOverride& override = {}) {
    return project_endpoint(kAgent, override);
  }

  // Members are built in the order of their declaration, so the temporary home is set up before
  // the constructor asks the store for the perch path. Keep `home_` ahead of `perch_`.
  TempHome home_;
  TempDir sources_;
  TempDir transcripts_;
  fs::path perch_;
};

TEST_F(EndpointDigest, SessionsOfTheAdapterAreExtractedWithBoundariesBetween) {
  register_adapter();
  write_info("B", "h");
  add_session("A", store::SessionTrigger::Boot, "2026-06-13T20:00:00Z");
  add_session("B", store::SessionTrigger::Clear, "2026-06-13T21:00:00Z");
  // The two tool lines follow each other without agent text between them, so they are expected as
  // one sprint with two uses. The empty first line of session B must leave no trace.
  transcript("A", {input_line("build it"), tool_line("Write", "a.c"), tool_line("Run", "make")});
  transcript("B", {"", input_line("now test it"), agent_line("on it")});

  const term::Digest digest = project();
  ASSERT_EQ(digest.turns.size(), 3u) << render(digest);
  EXPECT_EQ(digest.turns[0],
            turn("build it", {{DigestEntry::ToolSprint{{ToolUse{"Write", "a.c"}, ToolUse{"Run", "make"}}}}}));
  // The boundary takes its kind and its stamp from the session that begins there, B. Session A
  // gets none, as nothing comes before it.
  EXPECT_EQ(digest.turns[1], turn(std::nullopt, {cut("clear", "2026-06-13T21:00:00Z")}));
  EXPECT_EQ(digest.turns[2], turn("now test it", {{DigestEntry::Agent{"on it"}}}));
  EXPECT_EQ(render(digest),
            "\u00bb build it\n"
            "  used: Write(a.c), Run(make)\n"
            "\u2500\u2500 /clear \u2500\u2500\n"
            "\u00bb now test it\n"
            "  on it\n");
}

TEST_F(EndpointDigest, OnlyTheLastFiveSessionsAreExtracted) {
  register_adapter();
  write_info("s6", "h");
  for (int i = 1; i <= 6; ++i) {
    const std::string id = "s" + std::to_string(i);
    add_session(id, i == 1 ? store::SessionTrigger::Boot : store::SessionTrigger::Compact,
                "2026-06-13T2" + std::to_string(i) + ":00:00Z");
    transcript(id, {input_line("in " + id)});
  }
  // Six sessions are listed and s1 falls out. That leaves five inputs and the four boundaries
  // between them, nine turns in all; s2 was started by a compact too, but as the first one
  // extracted it shows no boundary. The window is switched off because the default of three inputs
  // would hide the limit on sessions.
  std::vector<std::optional<std::string>> inputs;
  for (const auto& t : project(no_window()).turns) inputs.push_back(t.input);
  EXPECT_EQ(inputs, (std::vector<std::optional<std::string>>{
                        "in s2", std::nullopt, "in s3", std::nullopt, "in s4", std::nullopt,
                        "in s5", std::nullopt, "in s6"}));
}

TEST_F(EndpointDigest, TheWindowCountsInputsAcrossSessions) {
  register_adapter();
  write_info("B", "h");
  add_session("A", store::SessionTrigger::Boot, "t1");
  add_session("B", store::SessionTrigger::Clear, "t2");
  transcript("A", {input_line("a1"), input_line("a2")});
  transcript("B", {input_line("b1"), input_line("b2")});
  // The default window keeps three inputs. Counted from the end these are b2, b1 and a2, so a1 is
  // cut; the boundary turn lies inside the window but uses up none of the three.
  EXPECT_EQ(project().turns, (std::vector<Turn>{turn("a2"), turn(std::nullopt, {cut("clear", "t2")}),
                                                turn("b1"), turn("b2")}));
  EXPECT_EQ(project(window(1)).turns, std::vector<Turn>{turn("b2")}) << "the caller's window";
}

TEST_F(EndpointDigest, WithoutASessionLogTheRecordsSessionIsExtracted) {
  register_adapter();
  write_info("only", "h");
  transcript("only", {input_line("hello")});
  // No session was added, so there is no list to go by and the session id in the endpoint's record
  // is the one extracted.
  EXPECT_EQ(project().turns, std::vector<Turn>{turn("hello")});

  write_info("", "h");
  EXPECT_TRUE(project().turns.empty()) << "no session at all: nothing to extract";
}

TEST_F(EndpointDigest, UnparsableLinesAreDroppedAndReportedOnce) {
  register_adapter();
  write_info("B", "h");
  add_session("A", store::SessionTrigger::Boot, "t1");
  add_session("B", store::SessionTrigger::Clear, "t2");
  transcript("A", {input_line("a"), "{", R"({"role":"tool"})", R"({"context_kind":"k"})"});
  transcript("B", {"[]", input_line("b")});
  log::LogCapture log;
  const auto digest = project();
  EXPECT_EQ(digest.turns,
            (std::vector<Turn>{turn("a"), turn(std::nullopt, {cut("clear", "t2")}), turn("b")}));
  const auto lines = log.lines();
  // An assertion and not an expectation, because the next check reads `lines[0]`.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("DIGEST_SKIP:agent dropped=4 first_session=A first_line=2 "
                                   "reason=not a valid contract record: "))
      << lines[0];
}

TEST_F(EndpointDigest, AFailingSessionIsLeftOutAndTheOthersStillCome) {
  register_adapter();
  write_info("C", "h");
  add_session("A", store::SessionTrigger::Boot, "t1");
  add_session("B", store::SessionTrigger::Clear, "t2");
  add_session("C", store::SessionTrigger::Compact, "t3");
  transcript("A", {input_line("a")});
  transcript("C", {input_line("c")});  // B has no transcript
  // B still leaves its boundary although extracting it failed, so the clear and the compact stand
  // next to each other as two turns without input. The reader can see that a session was there.
  EXPECT_EQ(project().turns,
            (std::vector<Turn>{turn("a"), turn(std::nullopt, {cut("clear", "t2")}),
                               turn(std::nullopt, {cut("compact", "t3")}), turn("c")}));
}

TEST_F(EndpointDigest, ASessionIdThatWouldLeaveTheTranscriptFolderAddsNothing) {
  register_adapter();
  write_info("B", "h");
  // What the traversing id would reach: <transcripts>/sess-../../secret.jsonl
  // is <transcripts>/secret.jsonl.
  fs::create_directories(transcripts_.path() / "sess-..");
  const std::string sneaky = "../../secret";
  write_file(transcripts_.path() / "secret.jsonl", input_line("secret") + "\n");
  add_session("A", store::SessionTrigger::Boot, "t1");
  add_session(sneaky, store::SessionTrigger::Clear, "t2");
  add_session("B", store::SessionTrigger::Clear, "t3");
  transcript("A", {input_line("a")});
  transcript("B", {input_line("b")});
  // The path the id would make names the secret file: the refusal is what
  // keeps it out.
  ASSERT_TRUE(fs::exists(transcripts_.path() / ("sess-" + sneaky + ".jsonl")));

  // The refused session is treated like one that fails: its boundary at t2 stays and its records
  // are missing. With no window set, a missing record cannot be put down to the cut.
  const auto turns = project(no_window()).turns;
  EXPECT_EQ(turns, (std::vector<Turn>{turn("a"), turn(std::nullopt, {cut("clear", "t2")}),
                                      turn(std::nullopt, {cut("clear", "t3")}), turn("b")}));
}

TEST_F(EndpointDigest, WithoutAnAdapterTheDigestLogHoldsTheRecords) {
  write_info("s", std::nullopt);
  digest_log({input_line("build it"), agent_line("on it"), tool_line("Write", "a.rs")});
  // Agent text and a tool sprint are separate entries of the same turn, kept in the order of the
  // log.
  EXPECT_EQ(project().turns,
            (std::vector<Turn>{turn("build it", {{DigestEntry::Agent{"on it"}},
                                                 {DigestEntry::ToolSprint{{ToolUse{"Write", "a.rs"}}}}})}));

  // The digest log is left as it was, so the single turn must again come from there although the
  // record now names an adapter.
  write_info("s", "not-registered");
  EXPECT_EQ(project().turns.size(), 1u) << "an adapter that does not resolve counts as none";
}

TEST_F(EndpointDigest, ContextsJoinTheTurnOfTheirTime) {
  // No record is written for the endpoint in this test: the digest log is the source in that case
  // too.
  digest_log({input_line("first", "2026-06-13T21:00:00Z")});
  ASSERT_TRUE(store::append_digest(perch_, "ziz_message", "hello", "2026-06-13T21:00:05Z"));
  digest_log({input_line("second", "2026-06-13T21:00:10Z")});
  const auto turns = project().turns;
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].input, "first");
  // The context was stamped five seconds after the first input and five before the second, so it
  // belongs to the turn that was open at that time.
  EXPECT_EQ(turns[0].entries, (std::vector<DigestEntry>{{DigestEntry::Context{
                                  "ziz_message", "hello", "2026-06-13T21:00:05Z"}}}));
  EXPECT_EQ(turns[1], turn("second"));
}

TEST_F(EndpointDigest, ContextsOfTheDigestLogJoinExtractedSessions) {
  register_adapter();
  write_info("A", "h");
  transcript("A", {input_line("first", "2026-06-13T21:00:00Z"), input_line("second", "2026-06-13T21:00:10Z")});
  // With a working extractor the records in the digest log are skipped and only its contexts are
  // used. The note at second 5 must therefore land in the first extracted turn, and this line must
  // not show up as a third turn.
  digest_log({input_line("ignored: the adapter extracts")});
  ASSERT_TRUE(store::append_digest(perch_, "note", "n", "2026-06-13T21:00:05Z"));
  const auto turns = project().turns;
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].input, "first");
  EXPECT_EQ(turns[0].entries.size(), 1u);
  EXPECT_EQ(turns[1], turn("second"));
}

// A long log is read back from its end only as far as the window needs, and
// projects exactly as the whole log does; with extracted sessions, only the
// contexts from the window's cut on are read.
TEST_F(EndpointDigest, ALongLogIsReadBackOnlyAsFarAsTheWindowNeeds) {
  write_info("s", std::nullopt);
  std::string whole;
  const std::string pad(300, 'p');  // long lines: the log spans many read chunks
  for (int i = 0; i < 2000; ++i) {
    // One second per turn, with zero-padded fields so that the order of the text is the order in
    // time; the last turn, 1999, gets 00:33:19.
    const std::string ts = fmt::format("2026-06-13T{:02}:{:02}:{:02}Z", i / 3600, i / 60 % 60, i % 60);
    for (const std::string& line :
         {input_line("turn " + std::to_string(i), ts), agent_line(pad),
          R"({"context_kind":"note","body":"c)" + std::to_string(i) + R"(","ts":")" + ts + "\"}"}) {
      whole += line + "\n";
    }
  }
  write_file(perch_ / store::kDigestLogName, whole);
  for (const std::uint64_t turns : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{50}, std::uint64_t{5000}}) {
    SCOPED_TRACE(turns);
    const std::string tail = read_digest_log_tail(perch_, inputs_window_rule(turns));
    EXPECT_TRUE(whole.ends_with(tail));
    if (turns < 2000) {
      // The tail reaches back one input further than the window shows: for a window of 3 it starts
      // at turn 1996, while the digest begins with turn 1997. The closing quote in the expected
      // text pins the number, so that 199 could not pass for 1996.
      EXPECT_TRUE(tail.starts_with(R"({"role":"input","text":"turn )" + std::to_string(2000 - turns - 1) + "\""))
          << tail.substr(0, 80);
    } else {
      // A window of 5000 is larger than the 2000 inputs there are, so nothing stops the reading
      // before the start of the file.
      EXPECT_EQ(tail, whole);
    }
    auto options = term::DigestOptions::defaults();
    options.window_turns = turns;
    // The expected digest is made from the whole log by the single steps. Comparing it with the
    // projection shows that reading only the tail changes nothing in the result.
    const auto expected = term::project_digest(
        merge_by_ts(records_from_digest_log(kAgent, whole), contexts_from_digest_log(whole)), options);
    EXPECT_EQ(project(window(turns)), expected);
  }
  EXPECT_EQ(read_digest_log_tail(perch_, inputs_window_rule(term::kNoWindow)), whole);
  // A log whose needed part is not UTF-8 reads as empty.
  write_file(perch_ / store::kDigestLogName, whole + "\xff\n");
  // The bad byte is in the last line and thus inside any tail, however small the window.
  EXPECT_EQ(read_digest_log_tail(perch_, inputs_window_rule(3)), "");
}

TEST_F(EndpointDigest, EndpointsWithoutAPerchAreEmpty) {
  EXPECT_TRUE(project_endpoint("nobody", {}).turns.empty());
  // Both files hold a valid input line, so an id that led out of the perches to one of them would
  // show up as a turn. The ids below are not plain names and must give an empty digest instead.
  write_file(home_.path() / store::kDigestLogName, input_line("outside") + "\n");
  write_file(store::zezava_dir() / store::kDigestLogName, input_line("outside") + "\n");
  for (std::string_view id : {"..", "../x", "", "a/b", "."}) {
    EXPECT_TRUE(project_endpoint(id, {}).turns.empty()) << id;
  }
}

}  // namespace
}  // namespace kiv::hosting
