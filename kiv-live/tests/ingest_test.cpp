/*
 * Puts drop files through the ingest and checks what a merge leaves behind: the returned
 * IngestedFile list, the context files, and the commits on the agent's and the project's branch.
 * IngestHome supplies the paths of one agent, and its tick makes one pass over both drop folders
 * at a fixed time. Entry reduces each result to a few letters, so that the order of files and
 * merges can be compared at once. A drop is renamed, merged and then removed, and the later tests
 * disturb that path with a git that refuses, a drop rewritten during the merge and text that is
 * not UTF-8.
 */
#include "kiv/live/ingest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context_home.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::live {
namespace {

using kiv::testing::FakeGit;
using kiv::testing::kRefusingGit;
using kiv::testing::read_file;
using kiv::testing::write_file;
using store::MessageSource;
using testing::ContextHome;
using testing::names_in;
using testing::read_context;

constexpr std::uint64_t kNow = 1'700'000'000'000;
// Milliseconds for which a direct write holds off text from the model. The time is passed in and
// not read from a clock, so ages are exact: the suppressed case below uses a write 100 ms old,
// well inside the 2000.
constexpr std::uint64_t kWindow = 2000;

// One entry as the test expects it: signoff or not, and its results in
// order, 'W' for Written and 'S' for Suppressed.
struct Entry {
  bool is_signoff = false;
  std::string merges;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Entry. A
// failed comparison then prints "commune:WW" instead of raw bytes.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << (e.is_signoff ? "signoff:" : "commune:") << e.merges;
}

// Adds one letter per merge, so a drop with both a live and a project block becomes "WW". The path
// is left out on purpose of the comparison; tests that care about it check it separately.
std::vector<Entry> entries_of(const std::vector<IngestedFile>& files) {
  std::vector<Entry> out;
  for (const auto& f : files) {
    Entry e{f.is_signoff, {}};
    for (const auto& m : f.merges) e.merges += m.written() ? 'W' : 'S';
    out.push_back(std::move(e));
  }
  return out;
}

// The paths build on one another and on home in the base, so their order of declaration matters:
// drop needs commune to be set first. Nothing is created on disk here, which the test with missing
// folders relies on.
struct IngestHome : ContextHome {
  fs::path commune = home.path() / "commune";
  fs::path signoff = home.path() / "signoff";
  fs::path drop = commune / "agent-a-commune.md";
  fs::path project_context =
      home.path() / "tracked" / "projects" / "proj" / "agent-a" / "project-context.md";

  store::GitResult<std::vector<IngestedFile>> tick(std::uint64_t now = kNow) {
    return ingest_drop_folders(commune, signoff, "agent-a", "proj", now, kWindow);
  }
};

TEST(Ingest, ALiveBlockLandsInTheAgentsLiveContext) {
  IngestHome at;
  write_file(at.drop, "<live-context>likes tea</live-context>");
  // Calls the function for a single folder directly, where most of the other tests go through
  // tick.
  const auto files = ingest_turn_files(at.commune, "agent-a", "proj", kNow, kWindow);
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 1u);
  EXPECT_FALSE((*files)[0].is_signoff);
  // The reported path is the name under which the drop was written, not the one it carries while
  // it is being merged.
  EXPECT_EQ((*files)[0].path, at.drop);
  EXPECT_EQ((*files)[0].merges, std::vector<ContextWrite>{ContextWrite{ContextWrite::Written{kNow}}});
  // The marker takes the first line and records source and time; the body follows without its tags
  // and without a final line break.
  EXPECT_EQ(read_file(at.live_context("agent-a")),
            "<!-- kiv:source=llm kiv:routed_at_ms=" + std::to_string(kNow) + " -->\nlikes tea");
  // Subjects come newest first, so the seed commit that starts the branch is last.
  EXPECT_EQ(at.subjects("a-agent-a"),
            (std::vector<std::string>{"commune: live (agent-a)", "seed a-agent-a"}));
  EXPECT_EQ(names_in(at.commune), std::vector<std::string>{});
}

// One pulse tick over drop files; what lands where and what is committed.
TEST(Ingest, DropFilesOfATick) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> drops;  // file in the commune folder, text
    bool direct_before = false;  // the live context holds a direct write 100 ms old
    bool one_folder = false;     // commune_dir and signoff_dir are the same folder
    std::vector<Entry> entries;
    std::optional<std::string> live;     // the live context's body afterwards
    std::optional<std::string> project;  // the project context's body afterwards
    std::vector<std::string> agent_commits;    // newest first, without the seed
    std::vector<std::string> project_commits;  // newest first, without the seed
  };
  const std::string live_commit = "commune: live (agent-a)";
  const std::string project_commit = "commune: project (agent-a)";
  // A complete block decides where its text goes, and text outside the blocks, such as "notes" in
  // the first row, is dropped. Without a complete block the whole text becomes live context, so an
  // unclosed tag loses nothing. Bodies are trimmed at the ends: "\n builds kiv \n" becomes "builds
  // kiv". When a commune and a signoff both hold live text, each gets its own commit and the later
  // one, the signoff, is what remains in the file.
  const Case cases[] = {
      {"both blocks: live first, two commits",
       {{"agent-a-commune.md",
         "notes\n<project-context>\n builds kiv \n</project-context>\n<live-context>likes tea</live-context>"}},
       false, false, {{false, "WW"}}, "likes tea", "builds kiv", {live_commit}, {project_commit}},
      {"no tags: the whole text is live context",
       {{"agent-a-commune.md", "Source: echo-commune\n  likes tea\n\n"}}, false, false,
       {{false, "W"}}, "Source: echo-commune\n  likes tea", std::nullopt, {live_commit}, {}},
      {"an unclosed project block: the whole text is live context",
       {{"agent-a-commune.md", "<project-context>half a thought\n"}}, false, false, {{false, "W"}},
       "<project-context>half a thought", std::nullopt, {live_commit}, {}},
      {"a recent direct write wins: no commit, the drop still goes",
       {{"agent-a-commune.md", "<live-context>from the model</live-context>"}}, true, false,
       {{false, "S"}}, "typed by hand", std::nullopt, {}, {}},
      {"commune and signoff in one folder: commune first",
       {{"agent-a-commune.md", "<live-context>from the echo</live-context>"},
        {"agent-a-signoff.md", "<live-context>signing off</live-context>"}},
       false, false, {{false, "W"}, {true, "W"}}, "signing off", std::nullopt,
       {live_commit, live_commit}, {}},
      {"commune_dir = signoff_dir: each file once",
       {{"agent-a-commune.md", "<live-context>from the echo</live-context>"},
        {"agent-a-signoff.md", "<live-context>signing off</live-context>"}},
       false, true, {{false, "W"}, {true, "W"}}, "signing off", std::nullopt,
       {live_commit, live_commit}, {}},
      {"another agent's drop is not taken", {{"agent-b-commune.md", "<live-context>b</live-context>"}},
       false, false, {}, std::nullopt, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IngestHome at;
    if (c.direct_before) {
      // The context has to exist before it can be written by hand. This write makes no commit, and
      // neither does the suppressed drop, so the row expects no commit besides the seed.
      auto path = at.store().ensure_live_context("agent-a");
      ASSERT_TRUE(path);
      ASSERT_TRUE(write_context(*path, "typed by hand", MessageSource::Direct, kNow - 100, 0));
    }
    for (const auto& [name, text] : c.drops) write_file(at.commune / name, text);

    // On a normal tick the signoff folder does not exist here, yet a signoff in the commune folder
    // is taken: the file name decides the kind, not the folder. Giving the same folder twice must
    // not list or merge a file twice.
    const auto files = c.one_folder ? ingest_drop_folders(at.commune, at.commune, "agent-a", "proj",
                                                          kNow, kWindow)
                                    : at.tick();
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(entries_of(*files), c.entries);
    for (const auto& f : *files) {
      // Rebuilding the name from is_signoff ties the reported kind to the file it came from.
      EXPECT_EQ(f.path, at.commune / (f.is_signoff ? "agent-a-signoff.md" : "agent-a-commune.md"));
    }

    // An absent expectation is stricter than an empty body: the file must not have been created at
    // all.
    if (c.live) {
      const auto live = read_context(at.live_context("agent-a"));
      EXPECT_EQ(live.body, *c.live);
    } else {
      EXPECT_FALSE(fs::exists(at.live_context("agent-a")));
    }
    if (c.project) {
      const auto project = read_context(at.project_context);
      ASSERT_TRUE(project.marker);
      EXPECT_EQ(project.marker->source, MessageSource::Llm);
      EXPECT_EQ(project.body, *c.project);
    } else {
      EXPECT_FALSE(fs::exists(at.project_context));
    }
    auto agent_commits = at.subjects("a-agent-a");
    // The seed is the oldest commit and so the last entry. A branch without commits gives an empty
    // list, on which pop_back would be undefined.
    if (!agent_commits.empty()) agent_commits.pop_back();  // the seed
    EXPECT_EQ(agent_commits, c.agent_commits);
    auto project_commits = at.subjects("p-proj");
    if (!project_commits.empty()) project_commits.pop_back();
    EXPECT_EQ(project_commits, c.project_commits);

    // Every drop of the agent is gone, nothing else was touched.
    for (const auto& [name, text] : c.drops) {
      // The comparison yields the expected state: true for the other agent's drop, false for the
      // rest. That includes the suppressed drop, which is removed although nothing of it was
      // written.
      EXPECT_EQ(fs::exists(at.commune / name), name.starts_with("agent-b"));
    }
  }
}

TEST(Ingest, MissingFoldersAndAnInvalidAgentId) {
  IngestHome at;
  const auto none = at.tick();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  // Folders that are not configured give the same result as folders that do not exist: success
  // with an empty list.
  EXPECT_TRUE(ingest_drop_folders(std::nullopt, std::nullopt, "agent-a", "proj", kNow, kWindow)
                  ->empty());

  // Lies next to the commune folder, not in it, and must survive the refused calls below.
  write_file(at.home.path() / "agent-a-commune.md", "<live-context>x</live-context>");
  for (const std::string agent : {"", "..", "a/b"}) {
    SCOPED_TRACE(agent);
    const auto refused = ingest_turn_files(at.commune, agent, "proj", kNow, kWindow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, store::GitErrorKind::invalid_input);
  }
  EXPECT_TRUE(fs::exists(at.home.path() / "agent-a-commune.md"));
  // Takes the text itself instead of a file. The project name is checked as strictly as the agent
  // id.
  const auto bad_project = ingest_file_text("agent-a", "../p", "<project-context>x</project-context>",
                                            kNow, kWindow);
  ASSERT_FALSE(bad_project);
  EXPECT_EQ(bad_project.error().kind, store::GitErrorKind::invalid_input);
}

// A drop whose merge fails stays, taken aside, and is merged on a later tick.
TEST(Ingest, AFailedMergeKeepsTheDropForTheNextTick) {
  IngestHome at;
  write_file(at.drop, "<live-context>kept for later</live-context>");
  {
    // Replaces git until the end of this block, so the second tick below runs with the ordinary
    // one again.
    FakeGit refusing(kRefusingGit);
    const auto failed = at.tick();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.contains("refused")) << failed.error().message;
  }
  // The rename happens before the merge. A failure therefore leaves the text under the second
  // name, and the first name is free for a newer drop.
  EXPECT_EQ(names_in(at.commune), std::vector<std::string>{"agent-a-commune.md.ingest"});

  // A newer drop meanwhile: the older one is merged first, both by this tick.
  write_file(at.drop, "<live-context>newer</live-context>");
  const auto files = at.tick();
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(entries_of(*files), (std::vector<Entry>{{false, "W"}, {false, "W"}}));
  // The older drop was read from its ".ingest" name but is still reported under the original one.
  for (const auto& f : *files) EXPECT_EQ(f.path, at.drop);
  EXPECT_EQ(read_context(at.live_context("agent-a")).body, "newer");
  // "~1" is the commit before the tip. It holds the older text with its marker, so that text is
  // kept in the history although the file now says "newer".
  EXPECT_EQ(testing::git_in_repo(at.repo(), {"show", "a-agent-a~1:live-context.md"}).substr(0, 4),
            "<!--");
  EXPECT_TRUE(testing::git_in_repo(at.repo(), {"show", "a-agent-a~1:live-context.md"})
                  .ends_with("kept for later"));
  EXPECT_EQ(names_in(at.commune), std::vector<std::string>{});
}

// The psyche (here: git, on its first run of the merge) writes a new drop
// while the previous one is being merged: it is not lost, the next tick takes it.
TEST(Ingest, ADropRewrittenDuringAMergeIsTakenNextTick) {
  IngestHome at;
  // Creates the context while the plain git is still in place. The first run of the rewriting git
  // then belongs to the merge and not to this setup.
  ASSERT_TRUE(at.store().ensure_live_context("agent-a"));
  const fs::path flag = at.home.path() / "rewrite-once";
  write_file(flag, "");
  // The flag makes the rewrite happen once: the script deletes it, writes the new drop and then
  // hands over to the real git with the same arguments. Without the deletion, each later git run
  // would write the drop again.
  FakeGit rewriting("if [ -f '" + flag.string() + "' ]; then rm '" + flag.string() +
                    "'; printf '<live-context>second</live-context>' > '" + at.drop.string() +
                    "'; fi\nexec \"$REAL_GIT\" \"$@\"");

  write_file(at.drop, "<live-context>first</live-context>");
  auto files = at.tick();
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(entries_of(*files), (std::vector<Entry>{{false, "W"}}));
  EXPECT_FALSE(fs::exists(flag)) << "the drop was not rewritten during the merge";
  EXPECT_EQ(read_context(at.live_context("agent-a")).body, "first");
  // The clean-up after the merge removes the renamed file, not whatever now has the drop's own
  // name.
  EXPECT_EQ(read_file(at.drop), "<live-context>second</live-context>");

  files = at.tick();
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(entries_of(*files), (std::vector<Entry>{{false, "W"}}));
  EXPECT_EQ(read_context(at.live_context("agent-a")).body, "second");
  EXPECT_EQ(names_in(at.commune), std::vector<std::string>{});
}

TEST(Ingest, ADropThatIsNotUtf8IsSetAsideAndTheIngestGoesOn) {
  IngestHome at;
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but '<' follows it, so the text is
  // invalid.
  const std::string bad = "<live-context>caf\xe9</live-context>";
  write_file(at.drop, bad);
  write_file(at.signoff / "agent-a-signoff.md", "<live-context>signed off</live-context>");
  log::LogCapture log;
  auto files = at.tick();
  ASSERT_TRUE(files) << files.error().message;
  // The bad drop gives neither an entry nor an error, and the signoff in the other folder is still
  // merged in the same tick.
  EXPECT_EQ(entries_of(*files), (std::vector<Entry>{{true, "W"}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INGEST_BAD_DROP: " + at.drop.string()});
  const auto left = names_in(at.commune);
  ASSERT_EQ(left.size(), 1u);
  // The end of the name varies, so just its beginning is compared. The content is kept byte for
  // byte.
  EXPECT_TRUE(left[0].starts_with("agent-a-commune.md.corrupt-")) << left[0];
  EXPECT_EQ(read_file(at.commune / left[0]), bad);

  write_file(at.drop, "<live-context>next</live-context>");
  files = at.tick();
  ASSERT_TRUE(files) << files.error().message;
  // One entry: the file set aside is not picked up again, and a new drop under the usual name is
  // handled normally.
  EXPECT_EQ(entries_of(*files), (std::vector<Entry>{{false, "W"}}));
  EXPECT_EQ(read_context(at.live_context("agent-a")).body, "next");
}

// The call asks and clears in one step: true means that the marker was there and is now gone, so
// each marker gives one true. An id that is no valid endpoint id gives false, just like a missing
// marker.
TEST(TakeMoreDone, TakesTheMarkerOnce) {
  IngestHome at;
  EXPECT_FALSE(take_more_done("agent-a"));
  write_file(store::more_done_marker_path("agent-a"), "");
  EXPECT_TRUE(take_more_done("agent-a"));
  EXPECT_FALSE(fs::exists(store::more_done_marker_path("agent-a")));
  EXPECT_FALSE(take_more_done("agent-a"));
  write_file(store::more_done_marker_path("agent-a"), "");
  EXPECT_TRUE(take_more_done("agent-a"));
  EXPECT_FALSE(take_more_done(".."));
}

}  // namespace
}  // namespace kiv::live
