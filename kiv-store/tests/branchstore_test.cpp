#include "kiv/store/branchstore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <thread>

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
            (std::vector<std::string>{"--git-dir=" + repo_.string() +
                                      " show-ref --verify --quiet refs/heads/a-x"}));
}

TEST_F(BranchStoreTest, EnsureWorktreeAttachesTheBranchOnceAndThenRunsNothing) {
  auto store = BranchStore::open(repo_);
  ASSERT_TRUE(store.has_value());
  const fs::path tree = dir_.path() / "ctx" / "agents" / "x";
  ASSERT_TRUE(store->ensure_worktree("a-x", tree).has_value());
  EXPECT_TRUE(fs::exists(tree / ".git"));
  EXPECT_EQ(probe::git_text({"-C", tree.string(), "branch", "--show-current"}), "a-x");
  auto git_dir = store->worktree_git_dir(tree);
  ASSERT_TRUE(git_dir.has_value()) << git_dir.error().message;
  EXPECT_TRUE(fs::equivalent(git_dir->parent_path(), repo_ / "worktrees"));

  // A worktree of the store runs nothing, whichever branch it holds.
  FakeGit refusing(kRefusingGit);
  EXPECT_TRUE(store->ensure_worktree("a-x", tree).has_value());
  EXPECT_TRUE(store->ensure_worktree("a-zzz", tree).has_value());
  // A `.git` that is not git's pointer to this repository is no worktree:
  // it would need git (refused here) to be made one.
  const fs::path other = dir_.path() / "ctx" / "agents" / "other";
  write_file(other / ".git", "not a link");
  EXPECT_FALSE(store->worktree_git_dir(other).has_value());
  EXPECT_FALSE(store->ensure_worktree("a-other", other).has_value());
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

  auto none = store->commit_worktree(tree, {}, "nothing");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  // Given paths: only those are staged.
  write_file(tree / "one.md", "1");
  write_file(tree / "two.md", "2");
  auto first = store->commit_worktree(tree, {"one.md"}, "first: one");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(probe::is_commit_id(**first)) << **first;
  EXPECT_EQ(**first, probe::in_repo(repo_, {"rev-parse", "p-p"}));
  EXPECT_EQ(probe::in_repo(repo_, {"ls-tree", "--name-only", "p-p"}), "one.md");

  // No paths: the whole worktree, folders included.
  write_file(tree / "agent" / "deep.md", "3");
  auto second = store->commit_worktree(tree, {}, "second");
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
  FakeGit odd(R"(if [ "$3" = diff ]; then exit 2; fi; exec "$REAL_GIT" "$@")");
  auto out = store->commit_worktree(tree, {}, "msg here");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, GitErrorKind::other);
  const std::string named = "git --git-dir=" + store->worktree_git_dir(tree)->string() +
                            " --work-tree=" + fs::absolute(tree).string();
  EXPECT_TRUE(out.error().message.starts_with(named + " commit -m msg here failed (exit Some(1)): "))
      << out.error().message;
}

TEST_F(BranchStoreTest, StrictFailuresCarryTheCommandAndGitsMessage) {
  auto store = BranchStore::open(repo_);
  ASSERT_TRUE(store.has_value());
  // git refuses to add the worktree (the repair's second add too).
  FakeGit failing(
      R"(if [ "$2 $3" = "worktree add" ]; then echo "fatal: no room" >&2; exit 128; fi; )"
      R"(exec "$REAL_GIT" "$@")");
  auto made = store->ensure_worktree("a-x", dir_.path() / "ctx" / "agents" / "x");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, GitErrorKind::other);
  EXPECT_TRUE(made.error().message.starts_with("git --git-dir=" + repo_.string() + " worktree add "))
      << made.error().message;
  EXPECT_NE(made.error().message.find(" failed (exit Some(128)): "), std::string::npos)
      << made.error().message;
  EXPECT_NE(made.error().message.find("fatal: no room"), std::string::npos) << made.error().message;
}

// Lock files (every atomic save leaves `<name>.lock`) and temporary files
// are excluded by the repository itself, for every worktree and commit.
TEST_F(BranchStoreTest, LockAndTemporaryFilesNeverLandInACommit) {
  ASSERT_TRUE(BranchStore::open(repo_).has_value());
  // A repository made before the exclusions were kept gets them on open,
  // after what its file already holds, and only once.
  const fs::path exclude = repo_ / "info" / "exclude";
  write_file(exclude, "# mine\nnotes");
  ASSERT_TRUE(BranchStore::open(repo_).has_value());
  auto store = BranchStore::open(repo_);
  ASSERT_TRUE(store.has_value());
  std::ifstream in(exclude);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "# mine\nnotes\n*.lock\n*.tmp*\n");

  const fs::path tree = dir_.path() / "ctx" / "agents" / "x";
  ASSERT_TRUE(store->ensure_worktree("a-x", tree).has_value());
  for (const char* name : {"live-context.md", "live-context.md.lock", "live-context.md.tmp",
                           "live-role.md.tmp-1a2b", "sub/deep.md", "sub/deep.md.lock"}) {
    write_file(tree / name, name);
  }
  auto id = store->commit_worktree(tree, {}, "everything");
  ASSERT_TRUE(id.has_value() && id->has_value()) << (id ? "" : id.error().message);
  EXPECT_EQ(probe::in_repo(repo_, {"ls-tree", "-r", "--name-only", "a-x"}),
            "live-context.md\nsub/deep.md");
}

// However a worktree folder was lost or left half-made, the next ensure
// makes it a worktree of its branch again, with the committed files checked
// out, and whatever stood in the way is kept beside it.
TEST_F(BranchStoreTest, BrokenWorktreesAreRepaired) {
  auto store = BranchStore::open(repo_);
  ASSERT_TRUE(store.has_value());
  const auto git_in_repo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--git-dir=" + repo_.string());
    return probe::git_text(args);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    // What "<folder>.orphan-1" holds (its entries, or a file's text); empty: nothing is there.
    std::vector<std::string> kept_aside;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& w) { fs::remove_all(w); }, {}},
      {"emptied",
       [](const fs::path& w) {
         fs::remove_all(w);
         fs::create_directory(w);
       },
       {}},
      {"lost its .git",
       [](const fs::path& w) {
         fs::remove(w / ".git");
         write_file(w / "draft.md", "not committed");
       },
       {"draft.md", "kept.md"}},
      // An add cut short: its registration stays locked, with no folder yet
      // or with part of the checkout.
      {"half-made, no folder",
       [&](const fs::path& w) {
         git_in_repo({"worktree", "lock", w.string()});
         fs::remove_all(w);
       },
       {}},
      {"half-made, part checked out",
       [&](const fs::path& w) {
         git_in_repo({"worktree", "lock", w.string()});
         fs::remove(w / "kept.md");
       },
       {".git"}},
      {"a file in its place",
       [](const fs::path& w) {
         fs::remove_all(w);
         write_file(w, "junk");
       },
       {"junk"}},
      {"another repository in its place",
       [](const fs::path& w) {
         fs::remove_all(w);
         probe::git_text({"init", "-q", w.string()});
       },
       {".git"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string branch = "a-c" + std::to_string(n);
    const fs::path tree = dir_.path() / "ctx" / "agents" / ("c" + std::to_string(n++));
    ASSERT_TRUE(store->ensure_worktree(branch, tree).has_value());
    write_file(tree / "kept.md", "committed");
    auto before = store->commit_worktree(tree, {}, "kept");
    ASSERT_TRUE(before.has_value() && before->has_value());

    c.damage(tree);
    EXPECT_FALSE(store->worktree_git_dir(tree).has_value());
    auto repaired = store->ensure_worktree(branch, tree);
    ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
    ASSERT_TRUE(store->worktree_git_dir(tree).has_value());
    EXPECT_EQ(probe::git_text({"-C", tree.string(), "branch", "--show-current"}), branch);
    std::ifstream kept(tree / "kept.md");
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "committed");

    const fs::path aside = tree.string() + ".orphan-1";
    std::vector<std::string> kept_aside;
    if (fs::is_regular_file(aside)) {
      std::ifstream(aside) >> kept_aside.emplace_back();
    } else if (fs::is_directory(aside)) {
      for (const auto& e : fs::directory_iterator(aside)) kept_aside.push_back(e.path().filename());
      std::sort(kept_aside.begin(), kept_aside.end());
    }
    EXPECT_EQ(kept_aside, c.kept_aside);
    // The repaired worktree commits on top of what the branch had.
    write_file(tree / "after.md", "after");
    auto after = store->commit_worktree(tree, {}, "after repair");
    ASSERT_TRUE(after.has_value() && after->has_value()) << (after ? "" : after.error().message);
    EXPECT_EQ(probe::in_repo(repo_, {"log", "--format=%s", branch}), "after repair\nkept\nseed " + branch);
  }
  // One registration per worktree is left, every one of them live.
  EXPECT_EQ(std::distance(fs::directory_iterator(repo_ / "worktrees"), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(cases.size()));
}

// A home folder that moved (or was restored elsewhere): the worktrees are
// attached again where they now are, with what they hold left in place.
TEST_F(BranchStoreTest, AMovedStoreKeepsItsWorktreesInPlace) {
  const fs::path old_tree = dir_.path() / "ctx" / "agents" / "x";
  {
    auto store = BranchStore::open(repo_);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->ensure_worktree("a-x", old_tree).has_value());
    write_file(old_tree / "kept.md", "committed");
    ASSERT_TRUE(store->commit_worktree(old_tree, {}, "kept").has_value());
    write_file(old_tree / "draft.md", "not yet committed");
  }
  fs::rename(dir_.path() / "ctx", dir_.path() / "moved");
  const fs::path tree = dir_.path() / "moved" / "agents" / "x";
  auto store = BranchStore::open(dir_.path() / "moved" / ".seed.git");
  ASSERT_TRUE(store.has_value());
  EXPECT_FALSE(store->worktree_git_dir(tree).has_value());
  auto repaired = store->ensure_worktree("a-x", tree);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
  EXPECT_FALSE(fs::exists(tree.string() + ".orphan-1"));
  auto id = store->commit_worktree(tree, {}, "draft");
  ASSERT_TRUE(id.has_value() && id->has_value()) << (id ? "" : id.error().message);
  EXPECT_EQ(probe::in_repo(store->repo(), {"ls-tree", "--name-only", "a-x"}), "draft.md\nkept.md");
}

// Two first uses of one worktree at once (threads here; the lock is a file
// lock, so processes take turns the same way): every one succeeds, and the
// branch gets one seed and one worktree.
TEST_F(BranchStoreTest, ConcurrentFirstUsesAllSucceed) {
  ASSERT_TRUE(BranchStore::open(repo_).has_value());
  constexpr int kUsers = 4;
  for (int round = 0; round < 3; ++round) {
    const std::string branch = "a-r" + std::to_string(round);
    const fs::path tree = dir_.path() / "ctx" / "agents" / ("r" + std::to_string(round));
    std::latch start(kUsers);
    std::vector<std::string> errors(kUsers);
    {
      std::vector<std::jthread> users;
      for (int i = 0; i < kUsers; ++i) {
        users.emplace_back([&, i] {
          auto store = BranchStore::open(repo_);
          start.arrive_and_wait();
          auto made = store ? store->ensure_worktree(branch, tree) : GitResult<>(std::unexpected(store.error()));
          if (!made) errors[i] = made.error().message;
        });
      }
    }
    EXPECT_EQ(errors, std::vector<std::string>(kUsers)) << branch;
    EXPECT_EQ(probe::history(repo_, branch), "seed " + branch + "|" + probe::kEmptyTree + "|");
    auto store = BranchStore::open(repo_);
    ASSERT_TRUE(store.has_value());
    EXPECT_TRUE(store->worktree_git_dir(tree).has_value()) << branch;
    EXPECT_FALSE(fs::exists(tree.string() + ".orphan-1")) << branch;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(repo_ / "worktrees"), fs::directory_iterator()), 3);
}

// git refuses a second add or commit while another holds the worktree's
// index; commits in one worktree take turns instead.
TEST_F(BranchStoreTest, ConcurrentCommitsInOneWorktreeAllSucceed) {
  auto store = BranchStore::open(repo_);
  ASSERT_TRUE(store.has_value());
  const fs::path tree = dir_.path() / "ctx" / "agents" / "a";
  ASSERT_TRUE(store->ensure_worktree("a-a", tree).has_value());
  constexpr int kCommitters = 3;
  constexpr int kRounds = 15;
  std::latch start(kCommitters);
  std::vector<std::vector<std::string>> errors(kCommitters);
  {
    std::vector<std::jthread> committers;
    for (int i = 0; i < kCommitters; ++i) {
      committers.emplace_back([&, i] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          write_file(tree / ("c" + std::to_string(i) + ".md"), std::to_string(round));
          auto made = store->commit_worktree(tree, {}, "c" + std::to_string(i));
          if (!made) errors[i].push_back(made.error().message);
        }
      });
    }
  }
  EXPECT_EQ(errors, std::vector<std::vector<std::string>>(kCommitters));
  for (int i = 0; i < kCommitters; ++i) {
    EXPECT_EQ(probe::in_repo(repo_, {"show", "a-a:c" + std::to_string(i) + ".md"}),
              std::to_string(kRounds - 1));
  }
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
      {"a-p-x", "/r/agents/p-x"},
      {"p-a-x", "/r/projects/a-x"},
      {"a-x/y", "/r/agents/x/y"},
      {"main", nullptr},
      {"", nullptr},
      // A prefix alone would name the folder of every agent's (project's) worktree.
      {"a-", nullptr},
      {"p-", nullptr},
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
