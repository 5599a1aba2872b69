#include "kiv/store/branchstore.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "git_probe.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

using testing::FakeGit;
using testing::IsolatedGit;
using testing::TempDir;

using testing::kLoggingGit;
using testing::kRefusingGit;

std::vector<std::string> logged_calls(const FakeGit& fake) {
  std::ifstream in(fake.dir() / "calls");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class BranchStoreTest : public ::testing::Test {
 protected:
  IsolatedGit isolated_;
  TempDir dir_{"kiv-branchstore"};
  fs::path repo_ = dir_.path() / "ctx" / ".seed.git";
};

TEST_F(BranchStoreTest, OpenCreatesABareRepositoryWithoutLineEndingConversion) {
  auto store = BranchStore::open(repo_);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  EXPECT_EQ(store->repo(), repo_);
  EXPECT_TRUE(fs::exists(repo_ / "HEAD"));
  EXPECT_EQ(probe::in_repo(repo_, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(probe::in_repo(repo_, {"config", "core.autocrlf"}), "false");
  auto branches = store->list_branches();
  ASSERT_TRUE(branches.has_value()) << branches.error().message;
  EXPECT_TRUE(branches->empty());
}

TEST_F(BranchStoreTest, OpenRunsNothingWhenTheFolderHasAHead) {
  ASSERT_TRUE(BranchStore::open(repo_).has_value());
  // Also a folder that merely holds a file named HEAD counts as initialised.
  const fs::path fake_repo = dir_.path() / "not-a-repo";
  write_file(fake_repo / "HEAD", "junk");
  FakeGit refusing(kRefusingGit);
  EXPECT_TRUE(BranchStore::open(repo_).has_value());
  EXPECT_TRUE(BranchStore::open(fake_repo).has_value());
}

TEST_F(BranchStoreTest, OpenFailsWithTheFileSystemsErrorWhenTheFolderCannotBeMade) {
  write_file(dir_.path() / "file", "x");
  auto store = BranchStore::open(dir_.path() / "file" / ".seed.git");
  ASSERT_FALSE(store.has_value());
  EXPECT_FALSE(store.error().message.empty());
}

TEST_F(BranchStoreTest, EnsureBranchMakesOneParentlessSeedCommitOfTheEmptyTree) {
  auto store = BranchStore::open(repo_);
  ASSERT_TRUE(store.has_value());
  auto exists = store->branch_exists("a-x");
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);

  ASSERT_TRUE(store->ensure_branch("a-x").has_value());
  ASSERT_TRUE(store->ensure_branch("p-y").has_value());
  EXPECT_EQ(probe::history(repo_, "a-x"), std::string("seed a-x|") + probe::kEmptyTree + "|");
  EXPECT_EQ(probe::history(repo_, "p-y"), std::string("seed p-y|") + probe::kEmptyTree + "|");
  exists = store->branch_exists("a-x");
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);

  auto branches = store->list_branches();
  ASSERT_TRUE(branches.has_value());
  EXPECT_EQ(*branches, (std::vector<std::string>{"a-x", "p-y"}));

  // An existing branch costs only the existence check.
  FakeGit logging(kLoggingGit);
  ASSERT_TRUE(store->ensure_branch("a-x").has_value());
  EXPECT_EQ(logged_calls(logging),
            (std::vector<std::string>{"-C " + repo_.string() +
                                      " show-ref --verify --quiet refs/heads/a-x"}));
}

TEST_F(BranchStoreTest, EnsureWorktreeAttachesTheBranchOnceAndThenRunsNothing) {
  auto store = BranchStore::open(repo_);
  ASSERT_TRUE(store.has_value());
  const fs::path tree = dir_.path() / "ctx" / "agents" / "x";
  ASSERT_TRUE(store->ensure_worktree("a-x", tree).has_value());
  EXPECT_TRUE(fs::exists(tree / ".git"));
  EXPECT_EQ(probe::git_text({"-C", tree.string(), "branch", "--show-current"}), "a-x");

  // Whatever a folder with a `.git` entry holds, nothing is run for it.
  const fs::path other = dir_.path() / "ctx" / "agents" / "other";
  write_file(other / ".git", "not a link");
  FakeGit refusing(kRefusingGit);
  EXPECT_TRUE(store->ensure_worktree("a-x", tree).has_value());
  EXPECT_TRUE(store->ensure_worktree("a-zzz", other).has_value());
}

// git reads a relative worktree path against the repository it runs in; the
// store must still put the worktree where the caller named it.
TEST_F(BranchStoreTest, RelativePathsNameFoldersFromOurOwnFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  auto store = BranchStore::open(fs::path("rel") / ".seed.git");
  ASSERT_TRUE(store.has_value()) << store.error().message;
  auto made = store->ensure_worktree("a-x", fs::path("rel") / "agents" / "x");
  fs::current_path(before);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_TRUE(fs::exists(dir_.path() / "rel" / "agents" / "x" / ".git"));
  EXPECT_FALSE(fs::exists(dir_.path() / "rel" / ".seed.git" / "rel"));
}

TEST_F(BranchStoreTest, CommitWorktreeCommitsOnlyWhatIsStaged) {
  auto store = BranchStore::open(repo_);
  ASSERT_TRUE(store.has_value());
  const fs::path tree = dir_.path() / "ctx" / "projects" / "p";
  ASSERT_TRUE(store->ensure_worktree("p-p", tree).has_value());

  auto none = commit_worktree(tree, {}, "nothing");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  // Given paths: only those are staged.
  write_file(tree / "one.md", "1");
  write_file(tree / "two.md", "2");
  auto first = commit_worktree(tree, {"one.md"}, "first: one");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(probe::is_commit_id(**first)) << **first;
  EXPECT_EQ(**first, probe::in_repo(repo_, {"rev-parse", "p-p"}));
  EXPECT_EQ(probe::in_repo(repo_, {"ls-tree", "--name-only", "p-p"}), "one.md");

  // No paths: the whole worktree, folders included.
  write_file(tree / "agent" / "deep.md", "3");
  auto second = commit_worktree(tree, {}, "second");
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(probe::in_repo(repo_, {"ls-tree", "-r", "--name-only", "p-p"}),
            "agent/deep.md\none.md\ntwo.md");
  EXPECT_EQ(probe::in_repo(repo_, {"log", "--format=%s", "p-p"}), "second\nfirst: one\nseed p-p");
  EXPECT_EQ(probe::in_repo(repo_, {"log", "-1", "--format=%an <%ae>|%cn <%ce>", "p-p"}),
            "kiv-core <kiv-core@localhost>|kiv-core <kiv-core@localhost>");
}

// An odd answer to "is anything staged?" counts as yes; the commit then
// reports git's own error rather than a made-up success.
TEST_F(BranchStoreTest, OddStagedCheckCodeLeadsToTheCommitsOwnError) {
  auto store = BranchStore::open(repo_);
  ASSERT_TRUE(store.has_value());
  const fs::path tree = dir_.path() / "ctx" / "agents" / "x";
  ASSERT_TRUE(store->ensure_worktree("a-x", tree).has_value());
  FakeGit odd(R"(if [ "$1" = diff ]; then exit 2; fi; exec "$REAL_GIT" "$@")");
  auto out = commit_worktree(tree, {}, "msg here");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, GitErrorKind::other);
  EXPECT_TRUE(out.error().message.starts_with("git commit -m msg here failed (exit Some(1)): "))
      << out.error().message;
}

TEST_F(BranchStoreTest, StrictFailuresCarryTheCommandAndGitsMessage) {
  auto store = BranchStore::open(repo_);
  ASSERT_TRUE(store.has_value());
  // A worktree folder that is a file: git refuses to add it.
  write_file(dir_.path() / "ctx" / "agents" / "x", "in the way");
  auto made = store->ensure_worktree("a-x", dir_.path() / "ctx" / "agents" / "x");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, GitErrorKind::other);
  EXPECT_TRUE(made.error().message.starts_with("git -C " + repo_.string() + " worktree add "))
      << made.error().message;
  EXPECT_NE(made.error().message.find(" failed (exit Some(128)): "), std::string::npos)
      << made.error().message;
  EXPECT_NE(made.error().message.find("fatal: "), std::string::npos) << made.error().message;
}

TEST(BranchDir, MapsContextBranchesAndRefusesEverythingElse) {
  const fs::path root = "/r";
  struct Case {
    const char* branch;
    const char* folder;  // nullptr: refused
  };
  const Case cases[] = {
      {"a-ag", "/r/agents/ag"},
      {"p-proj", "/r/projects/proj"},
      {"a-", "/r/agents"},
      {"p-", "/r/projects"},
      {"a-p-x", "/r/agents/p-x"},
      {"p-a-x", "/r/projects/a-x"},
      {"a-x/y", "/r/agents/x/y"},
      {"main", nullptr},
      {"", nullptr},
      {"A-x", nullptr},
      // Names that would lead out of their folder.
      {"a-/etc", nullptr},
      {"p-../../x", nullptr},
      {"a-x/../../y", nullptr},
      {"a-.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    auto dir = branch_dir(root, c.branch);
    if (c.folder) {
      ASSERT_TRUE(dir.has_value()) << dir.error().message;
      EXPECT_EQ(dir->string(), c.folder);
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().kind, GitErrorKind::invalid_input);
      EXPECT_EQ(dir.error().message, std::string("not a context branch: ") + c.branch);
    }
  }
}

}  // namespace
}  // namespace kiv::store
