/*
 * Drives the context store against real git repositories in temporary folders and checks the
 * outcome through separate git queries. Each agent has a branch and worktree of its own, while the
 * agents of a project share one; an ensure call must come first, since commits and conflict
 * records are accepted only in a worktree of the store. Conflicting contents become tagged files
 * under `.conflicts`, committed to the worktree's branch until they are resolved. Other tests pin
 * down what must stay untouched: the disk after a refused name, and a user's repository around the
 * root.
 */
#include "kiv/store/contextstore.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "git_probe.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

using testing::FakeGit;
using testing::IsolatedGit;
using testing::TempDir;

using testing::kRefusingGit;

// Binary mode keeps "\r\n" as given on every platform, which the byte-for-byte commit check relies
// on. The parent folder must already exist, so tests call an ensure or create the folder first.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a fixed list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Member order matters: `root_` is built from `dir_`, so `dir_` must be declared before it. The
// store is an optional because it comes from a call that can fail, and a fatal assertion can be
// used in `SetUp` but not in a constructor.
class ContextStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ContextStore::open(root_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_.emplace(std::move(*opened));
  }
  fs::path repo() const { return root_ / ".seed.git"; }
  // Gives one subject per line, newest first, so a branch's seed commit is the last line.
  std::string subjects(const std::string& branch) const {
    return probe::in_repo(repo(), {"log", "--format=%s", branch});
  }

  IsolatedGit isolated_;
  TempDir dir_{"kiv-context"};
  fs::path root_ = dir_.path() / "tracked";
  std::optional<ContextStore> store_;
};

TEST_F(ContextStoreTest, OpenMakesTheSeedRepository) {
  EXPECT_EQ(store_->root(), root_);
  EXPECT_EQ(store_->branches().repo(), repo());
  EXPECT_EQ(probe::in_repo(repo(), {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(probe::in_repo(repo(), {"config", "core.autocrlf"}), "false");
}

// `open_tracked` takes no root, so the temporary home has to be in place before the call.
TEST(ContextStoreTracked, OpensInTheHomeFoldersTrackedFolder) {
  IsolatedGit isolated;
  testing::TempHome home;
  auto store = ContextStore::open_tracked();
  ASSERT_TRUE(store.has_value()) << store.error().message;
  EXPECT_EQ(store->root(), home.path() / "tracked");
  EXPECT_TRUE(fs::exists(home.path() / "tracked" / ".seed.git" / "HEAD"));
}

TEST_F(ContextStoreTest, LiveContextGetsItsBranchSeedAndWorktreeOnce) {
  auto path = store_->ensure_live_context("ag");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  const fs::path worktree = root_ / "agents" / "ag";
  EXPECT_EQ(*path, worktree / "live-context.md");
  // Ensuring prepares the branch and the worktree but leaves the file itself to the caller; a
  // missing file means no context has been written yet.
  EXPECT_FALSE(fs::exists(*path));
  // The text after the last bar would list parents. It is empty because the seed commit starts the
  // branch.
  EXPECT_EQ(probe::history(repo(), "a-ag"), std::string("seed a-ag|") + probe::kEmptyTree + "|");
  EXPECT_EQ(probe::git_text({"-C", worktree.string(), "branch", "--show-current"}), "a-ag");

  // From now on the worktree exists: no git command runs.
  FakeGit refusing(kRefusingGit);
  auto again = store_->ensure_live_context("ag");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *path);
  // The role file lives in the same worktree as the context, so asking for it needs no git command
  // either, although this is the first request for it.
  auto role = store_->ensure_live_role("ag");
  ASSERT_TRUE(role.has_value()) << role.error().message;
  EXPECT_EQ(*role, worktree / "live-role.md");
}

TEST_F(ContextStoreTest, AgentContextCommitsGiveTheNewIdOrNone) {
  auto path = store_->ensure_live_context("ag");
  ASSERT_TRUE(path.has_value());
  // The result has two levels: the outer one tells whether the operation worked, the inner one
  // whether a commit was made. Nothing to commit is therefore a success without an id, not an
  // error.
  auto nothing = store_->commit_agent_context("ag", "empty");
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message;
  EXPECT_FALSE(nothing->has_value());

  write_file(*path, "context\r\n");
  // Context and role share one worktree, so the single commit below covers both files.
  write_file(*store_->ensure_live_role("ag"), "role");
  auto id = store_->commit_agent_context("ag", "commune: live (ag)");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_TRUE(id->has_value());
  EXPECT_TRUE(probe::is_commit_id(**id)) << **id;
  EXPECT_EQ(**id, probe::in_repo(repo(), {"rev-parse", "a-ag"}));
  EXPECT_EQ(subjects("a-ag"), "commune: live (ag)\nseed a-ag");
  // The bytes are committed as written (no line-ending conversion).
  EXPECT_EQ(probe::in_repo(repo(), {"cat-file", "blob", "a-ag:live-context.md"}), "context");
  // The probe's answer above came back without its line ending, so it cannot show whether "\r\n"
  // survived. The raw output of `run_git` can.
  auto raw = run_git({"-C", repo().string(), "cat-file", "blob", "a-ag:live-context.md"});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->stdout, "context\r\n");
}

TEST_F(ContextStoreTest, ProjectContextSharesOneBranchAmongItsAgents) {
  // Both agents get a folder inside the project's one worktree, and here the folder is created
  // even though the context file is not.
  auto one = store_->ensure_project_context("proj", "ag1");
  auto two = store_->ensure_project_context("proj", "ag2");
  ASSERT_TRUE(one.has_value()) << one.error().message;
  ASSERT_TRUE(two.has_value()) << two.error().message;
  const fs::path worktree = root_ / "projects" / "proj";
  EXPECT_EQ(*one, worktree / "ag1" / "project-context.md");
  EXPECT_EQ(*two, worktree / "ag2" / "project-context.md");
  EXPECT_TRUE(fs::is_directory(worktree / "ag1"));
  EXPECT_TRUE(fs::is_directory(worktree / "ag2"));
  EXPECT_FALSE(fs::exists(*one));

  write_file(*one, "a");
  write_file(*two, "b");
  auto id = store_->commit_project_context("proj", "commune: project (ag1)");
  ASSERT_TRUE(id.has_value() && id->has_value());
  EXPECT_EQ(probe::in_repo(repo(), {"ls-tree", "-r", "--name-only", "p-proj"}),
            "ag1/project-context.md\nag2/project-context.md");
  auto branches = store_->list_branches();
  ASSERT_TRUE(branches.has_value());
  // Ensuring a project context makes no branch for the agents named in it.
  EXPECT_EQ(*branches, std::vector<std::string>{"p-proj"});
}

// A refused name touches neither the disk nor git, whatever the operation.
TEST_F(ContextStoreTest, BadNamesAreRefusedBeforeAnythingIsTouched) {
  // One character over the limit of 64, the shortest length that must be refused.
  const std::string long_name(65, 'a');
  struct Case {
    std::string name;
    std::string message;
  };
  // An empty `message` means that only the start of the error text is compared, as with the names
  // holding a disallowed character.
  const Case cases[] = {
      {"", "endpoint id must not be empty"},
      {long_name, "endpoint id too long (65 chars; max 64)"},
      {"a/b", ""},
      {"a:b", ""},
      {"..", ""},
      {"a\\b", ""},
  };
  using Op = std::function<GitError(const std::string&)>;
  // Turns results of different value types into one error type. An operation that wrongly succeeds
  // yields a default error, whose text then fails the message check.
  auto err = [](auto result) { return result.has_value() ? GitError{} : result.error(); };
  const std::vector<std::pair<const char*, Op>> ops = {
      {"ensure_live_context", [&](const std::string& n) { return err(store_->ensure_live_context(n)); }},
      {"ensure_live_role", [&](const std::string& n) { return err(store_->ensure_live_role(n)); }},
      {"ensure_project_context project",
       [&](const std::string& n) { return err(store_->ensure_project_context(n, "ag")); }},
      {"ensure_project_context agent",
       [&](const std::string& n) { return err(store_->ensure_project_context("proj", n)); }},
      {"commit_agent_context", [&](const std::string& n) { return err(store_->commit_agent_context(n, "m")); }},
      {"commit_project_context",
       [&](const std::string& n) { return err(store_->commit_project_context(n, "m")); }},
  };
  FakeGit refusing(kRefusingGit);
  for (const auto& c : cases) {
    for (const auto& [op_name, op] : ops) {
      SCOPED_TRACE(std::string(op_name) + " \"" + c.name + "\"");
      GitError e = op(c.name);
      EXPECT_EQ(e.kind, GitErrorKind::invalid_input);
      if (!c.message.empty()) {
        EXPECT_EQ(e.message, c.message);
      } else {
        EXPECT_TRUE(e.message.starts_with("endpoint id has a disallowed character")) << e.message;
      }
    }
  }
  // Neither `agents` nor `projects` may appear, which shows that the names were checked before any
  // folder was made.
  EXPECT_EQ(names_in(root_), std::vector<std::string>{".seed.git"});
}

// A context root inside a folder the user keeps in git (a home folder in a
// repository): whatever the store is asked, and whatever the environment
// says about repositories, the user's repository gets no commit, no staged
// file, no branch and no worktree.
TEST(ContextStoreOuterRepository, NothingIsEverCommittedToTheRepositoryAroundTheRoot) {
  IsolatedGit isolated;
  TempDir dir("kiv-outer");
  const fs::path outer = dir.path() / "outer";
  probe::git_text({"init", "-q", outer.string()});
  write_file(outer / "readme.md", "mine");
  probe::git_text({"-C", outer.string(), "add", "readme.md"});
  probe::git_text({"-C", outer.string(), "commit", "-q", "-m", "the user's own"});
  // Joins refs, staged entries, worktrees and commits into one string, so a change to any of them
  // makes the final comparison fail.
  const auto state_of_outer = [&] {
    return probe::git_text({"-C", outer.string(), "for-each-ref", "--format=%(refname) %(objectname)"}) +
           "|" + probe::git_text({"-C", outer.string(), "ls-files", "--stage"}) + "|" +
           probe::git_text({"-C", outer.string(), "worktree", "list", "--porcelain"}) + "|" +
           probe::git_text({"-C", outer.string(), "log", "--all", "--format=%H %s"});
  };
  // Taken before the environment is changed and before the store is opened, so it describes the
  // repository as the user left it.
  const std::string before = state_of_outer();

  // As if the daemon had been started from one of the repository's hooks.
  testing::ScopedEnv env;
  // Git obeys these variables ahead of its own search for a repository, so a store command that
  // let them through would work on the user's repository and index.
  env.set("GIT_DIR", (outer / ".git").string());
  env.set("GIT_WORK_TREE", outer.string());
  env.set("GIT_INDEX_FILE", (outer / ".git" / "index").string());

  // The root lies inside the outer repository's working tree, so git's upward search from a plain
  // folder here would also end at the user's repository.
  const fs::path root = outer / "home" / "tracked";
  auto store = ContextStore::open(root);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  auto path = store->ensure_live_context("ag");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  write_file(*path, "context");
  auto id = store->commit_agent_context("ag", "mine");
  ASSERT_TRUE(id.has_value() && id->has_value()) << (id ? "" : id.error().message);
  auto project = store->ensure_project_context("proj", "ag");
  ASSERT_TRUE(project.has_value()) << project.error().message;
  write_file(*project, "project");
  ASSERT_TRUE(store->commit_project_context("proj", "project").has_value());
  EXPECT_EQ(probe::in_repo(root / ".seed.git", {"ls-tree", "-r", "--name-only", "a-ag"}), "live-context.md");

  // Folders that are not worktrees of the store: refused, and nothing is
  // written into them.
  const fs::path ghost = root / "agents" / "ghost";
  // The stray conflict file carries the name that the resolve case asks for. A resolve that
  // skipped the worktree check would find it and delete it, which the listing after the loop would
  // reveal.
  fs::create_directories(ghost / ".conflicts");
  write_file(ghost / "live-context.md", "stray");
  write_file(ghost / ".conflicts" / "live-context.md.00000000.md", "stray");
  using Op = std::function<GitError()>;
  auto err = [](auto result) { return result.has_value() ? GitError{} : result.error(); };
  // The last case is the subtle one: `project->parent_path()` is the agent's folder inside a real
  // worktree, and only the top folder of a worktree is accepted.
  const std::vector<std::pair<std::string, Op>> refused = {
      {"commit of a worktree never made", [&] { return err(store->commit_agent_context("ghost", "m")); }},
      {"conflict in a plain folder", [&] { return err(store->record_conflict(ghost, "live-context.md", "x")); }},
      {"resolve in a plain folder", [&] { return err(store->resolve_conflicts(ghost, "live-context.md")); }},
      {"conflict in the root", [&] { return err(store->record_conflict(root, "a.md", "x")); }},
      {"conflict in the user's repository", [&] { return err(store->record_conflict(outer, "a.md", "x")); }},
      {"conflict below a worktree", [&] { return err(store->record_conflict(project->parent_path(), "a.md", "x")); }},
  };
  for (const auto& [what, op] : refused) {
    SCOPED_TRACE(what);
    const GitError e = op();
    EXPECT_EQ(e.kind, GitErrorKind::invalid_input);
    EXPECT_TRUE(e.message.starts_with("not a worktree of the context store: ")) << e.message;
  }
  // The refused calls must have neither added a conflict file nor removed the stray one.
  EXPECT_EQ(names_in(ghost / ".conflicts"), std::vector<std::string>{"live-context.md.00000000.md"});
  EXPECT_FALSE(fs::exists(root / ".conflicts"));
  EXPECT_FALSE(fs::exists(outer / ".conflicts"));
  EXPECT_FALSE(fs::exists(project->parent_path() / ".conflicts"));

  // A worktree that lost its `.git`: its commit is refused, and the next
  // ensure makes it a worktree of the store again.
  fs::remove(root / "agents" / "ag" / ".git");
  EXPECT_EQ(err(store->commit_agent_context("ag", "m")).kind, GitErrorKind::invalid_input);
  ASSERT_TRUE(store->ensure_live_context("ag").has_value());
  // The text differs from what was committed earlier, so the commit after the repair has a change
  // to record and must return an id.
  write_file(*path, "context again");
  auto again = store->commit_agent_context("ag", "again");
  ASSERT_TRUE(again.has_value() && again->has_value()) << (again ? "" : again.error().message);
  ASSERT_TRUE(store->record_conflict(root / "agents" / "ag", "live-context.md", "theirs").has_value());

  // Compared last, so it covers the successful commits, the refusals and the repair together.
  EXPECT_EQ(state_of_outer(), before);
}

// The digest is SHA-256: that of "abc" starts with the bytes ba 78 16 bf, which gives eight hex
// digits. Conflict file names are built from these tags, so a different tag would stop a repeated
// conflict from finding its earlier file.
TEST(ContentTag, IsTheFirstFourDigestBytesInHex) {
  EXPECT_EQ(content_tag("abc"), "ba7816bf");
  EXPECT_EQ(content_tag(""), "e3b0c442");
  // Each separator becomes one underscore, so a name with a path in it still gives a single file
  // name.
  EXPECT_EQ(conflict_safe_name("a/b\\c.md"), "a_b_c.md");
  EXPECT_EQ(agent_branch("ag"), "a-ag");
  EXPECT_EQ(project_branch("pr"), "p-pr");
}

TEST_F(ContextStoreTest, TheSameConflictRecordedTwiceIsOneFileAndOneCommit) {
  ASSERT_TRUE(store_->ensure_live_context("ag").has_value());
  const fs::path worktree = root_ / "agents" / "ag";

  // The file name is the safe name, the content's tag and ".md" joined by dots. The same name and
  // content therefore lead to the same path each time.
  auto first = store_->record_conflict(worktree, "live-context.md", "abc");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, worktree / ".conflicts" / "live-context.md.ba7816bf.md");
  EXPECT_EQ(read_file(*first), "abc");
  auto again = store_->record_conflict(worktree, "live-context.md", "abc");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *first);
  // The repeated call left no second conflict commit, only the first one above the seed.
  EXPECT_EQ(subjects("a-ag"), "conflict: live-context.md (live-context.md.ba7816bf.md)\nseed a-ag");

  // Another content: a second file whose name differs only in the tag.
  auto other = store_->record_conflict(worktree, "live-context.md", "");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->filename(), "live-context.md.e3b0c442.md");
  EXPECT_EQ(names_in(worktree / ".conflicts"),
            (std::vector<std::string>{"live-context.md.ba7816bf.md", "live-context.md.e3b0c442.md"}));
  EXPECT_EQ(probe::in_repo(repo(), {"ls-tree", "-r", "--name-only", "a-ag"}),
            ".conflicts/live-context.md.ba7816bf.md\n.conflicts/live-context.md.e3b0c442.md");
}

TEST_F(ContextStoreTest, ConflictNamesWithSeparatorsAreStoredSafeAndFoundAgain) {
  ASSERT_TRUE(store_->ensure_project_context("proj", "ag").has_value());
  const fs::path worktree = root_ / "projects" / "proj";
  const std::string name = "ag/sub\\project-context.md";
  // Content that is not UTF-8 is kept as text with the replacement character;
  // the tag is taken from the bytes as given.
  const std::string content = "x\xff";
  auto path = store_->record_conflict(worktree, name, content);
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(path->filename(), "ag_sub_project-context.md." + content_tag(content) + ".md");
  EXPECT_EQ(read_file(*path), "x\xef\xbf\xbd");
  // The caller passes the original name with its separators; the listing has to apply the same
  // replacement to find the file.
  EXPECT_EQ(ContextStore::list_conflicts(worktree, name), std::vector<fs::path>{*path});
  EXPECT_EQ(probe::in_repo(repo(), {"log", "-1", "--format=%s", "p-proj"}),
            "conflict: " + name + " (" + path->filename().string() + ")");
}

TEST_F(ContextStoreTest, ListingMatchesTheNameFollowedByADot) {
  ASSERT_TRUE(store_->ensure_live_context("ag").has_value());
  const fs::path worktree = root_ / "agents" / "ag";
  const fs::path c = worktree / ".conflicts";
  // No conflict has been recorded yet, and the second folder does not exist at all. Both count as
  // having no conflicts rather than as errors.
  EXPECT_TRUE(ContextStore::list_conflicts(worktree, std::nullopt).empty());
  EXPECT_TRUE(ContextStore::list_conflicts(worktree / "missing", "live-role.md").empty());

  // Each name doubles as its own content, so each file gets a tag that the `file` helper below can
  // work out from the name alone.
  for (const char* name : {"live-role.md", "live-role.md.bak", "live-context.md", "live-role"}) {
    ASSERT_TRUE(store_->record_conflict(worktree, name, name).has_value());
  }
  const auto file = [&](const char* name) {
    return c / (std::string(name) + "." + content_tag(name) + ".md");
  };
  std::vector<fs::path> role{file("live-role.md"), file("live-role.md.bak")};
  // Whether "live-role.md.<tag>.md" sorts before "live-role.md.bak.<tag>.md" depends on the tag's
  // hex digits, so the expected list is sorted instead of written in a fixed order.
  std::sort(role.begin(), role.end());
  // "live-role.md." is also the start of the ".bak" file's name, so both are listed.
  // "live-role.<tag>.md" is not, because a hex tag cannot begin with "md".
  EXPECT_EQ(ContextStore::list_conflicts(worktree, "live-role.md"), role);
  EXPECT_EQ(ContextStore::list_conflicts(worktree, "live-role.md.bak"),
            std::vector<fs::path>{file("live-role.md.bak")});
  auto all = ContextStore::list_conflicts(worktree, std::nullopt);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST_F(ContextStoreTest, ResolvingRemovesTheNamesConflictsAndCommitsOnce) {
  ASSERT_TRUE(store_->ensure_live_context("ag").has_value());
  const fs::path worktree = root_ / "agents" / "ag";
  ASSERT_TRUE(store_->record_conflict(worktree, "live-context.md", "one").has_value());
  ASSERT_TRUE(store_->record_conflict(worktree, "live-context.md", "two").has_value());
  auto kept = store_->record_conflict(worktree, "live-role.md", "r");
  ASSERT_TRUE(kept.has_value());
  // Remembered as the branch tip after three recorded conflicts; both later checks are measured
  // against it.
  const std::string head = probe::in_repo(repo(), {"rev-parse", "a-ag"});

  auto none = store_->resolve_conflicts(worktree, "nothing.md");
  ASSERT_TRUE(none.has_value());
  // With no matching conflict the count is zero and the tip stays where it was, so no commit is
  // made.
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(probe::in_repo(repo(), {"rev-parse", "a-ag"}), head);

  // Left uncommitted on purpose, to show that resolving also commits the merged text.
  write_file(worktree / "live-context.md", "merged");
  auto removed = store_->resolve_conflicts(worktree, "live-context.md");
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(ContextStore::list_conflicts(worktree, std::nullopt), std::vector<fs::path>{*kept});
  // `%P` prints the new commit's parent. It equals the remembered tip, so removing two files took
  // one commit and not two.
  EXPECT_EQ(probe::in_repo(repo(), {"log", "-1", "--format=%s|%P", "a-ag"}),
            "conflict resolved: live-context.md|" + head);
  // The merged file went into the same commit.
  EXPECT_EQ(probe::in_repo(repo(), {"ls-tree", "-r", "--name-only", "a-ag"}),
            ".conflicts/live-role.md." + content_tag("r") + ".md\nlive-context.md");
}

}  // namespace
}  // namespace kiv::store
