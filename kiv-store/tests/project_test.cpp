/*
 * Checks how a folder gets its project name and how a perch record decides who counts as online.
 * The naming tests run the text normaliser over a table, then ask real git repositories in a
 * temporary folder, stepping down from the origin remote to the top folder, the folder itself and
 * a fixed last name. The liveness tests write info.json by hand and read it back, with this
 * process as the live pid and a reaped child as the dead one. They pin down when the status text
 * decides, when the pid does, and what happens when neither is usable.
 */
#include "kiv/store/project.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "git_probe.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

using testing::FakeGit;
using testing::IsolatedGit;
using testing::TempDir;

TEST(ProjectNameFrom, NormalisesEveryFormOfARemote) {
  struct Case {
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {"host:team/app.git", "host-team-app"},
      {"ssh://git@host/team/app.git", "host-team-app"},
      {"https://user@host/team/app.git", "host-team-app"},
      {"ssh://Host:7999/Team/My_App.git", "host-7999-team-my-app"},
      {"x.git.git", "x-git"},
      {".git", ""},
      {"  \tMy Project!\n", "my-project"},
      {"--a--b--", "a-b"},
      {"caf\xc3\xa9-bar", "caf-bar"},
      {"\xe6\x97\xa5\xe6\x9c\xac", ""},
      {"a@b@c", "b-c"},           // only up to the first "@"
      {"x://y://z", "y-z"},       // only up to the first "://"
      {"APP.GIT", "app"},         // lower case before ".git" is looked for
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_name_from(c.text), c.name) << c.text;
  }
  // No length limit applies: the name keeps all 100 letters after "host-", 105 characters in
  // total.
  const std::string long_remote = "ssh://host/" + std::string(100, 'a') + ".git";
  EXPECT_EQ(project_name_from(long_remote), "host-" + std::string(100, 'a'));
}

// gtest builds a new fixture for each test, so repositories made in one test are not seen by the
// next.
class ProjectNameTest : public ::testing::Test {
 protected:
  fs::path make_repo(const std::string& name, const std::optional<std::string>& origin) {
    const fs::path repo = dir_.path() / name;
    probe::git_text({"init", "--quiet", repo.string()});
    // Adding a remote only records its text in the repository's config. Nothing is contacted, so
    // the host need not exist and even ".git" can be used.
    if (origin) probe::git_text({"-C", repo.string(), "remote", "add", "origin", *origin});
    return repo;
  }

  IsolatedGit isolated_;
  TempDir dir_{"kiv-project"};
};

TEST_F(ProjectNameTest, TheOriginRemoteNamesTheProjectFromAnyFolderInside) {
  const auto repo = make_repo("checkout", "ssh://Host:7999/Team/My_App.git");
  fs::create_directories(repo / "src" / "deep");
  EXPECT_EQ(project_name(repo), "host-7999-team-my-app");
  // Asking from a subfolder must give the same answer. A rule based on the asked folder would give
  // "deep" here.
  EXPECT_EQ(project_name(repo / "src" / "deep"), "host-7999-team-my-app");
}

TEST_F(ProjectNameTest, WithoutAUsableRemoteTheTopFolderNamesIt) {
  const auto plain = make_repo("Top Folder", std::nullopt);
  fs::create_directories(plain / "sub");
  // The question is asked from "sub", so the expected name shows that the top of the repository is
  // used, not the folder passed in.
  EXPECT_EQ(project_name(plain / "sub"), "top-folder");
  // A remote that normalises to nothing falls through as well.
  const auto dotgit = make_repo("Other_Top", ".git");
  // ".git" normalises to an empty string, as in the table above, and an empty name is never
  // accepted as the answer.
  EXPECT_EQ(project_name(dotgit), "other-top");
}

// These folders get no git init, so the last path component is the source of the name. It is
// normalised too, and when nothing is left the fixed "unnamed-project" takes over.
TEST_F(ProjectNameTest, OutsideARepositoryTheFolderNamesIt) {
  struct Case {
    const char* folder;
    const char* name;
  };
  const Case cases[] = {
      {"My Project!", "my-project"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "unnamed-project"},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir_.path() / c.folder;
    fs::create_directories(folder);
    EXPECT_EQ(project_name(folder), c.name) << c.folder;
    // A trailing separator names the same folder.
    EXPECT_EQ(project_name(folder.string() + "/"), c.name) << c.folder;
  }
  // The root has no last component to take a name from, so it ends at the fixed name as well.
  EXPECT_EQ(project_name("/"), "unnamed-project");
}

TEST_F(ProjectNameTest, GitFailuresOnlyMoveOnToTheNextRule) {
  const auto repo = make_repo("Repo Name", "host:team/app.git");
  {
    // Git answers with an error for everything: the folder's own name.
    FakeGit failing("echo nope >&2; exit 1");
    EXPECT_EQ(project_name(repo), "repo-name");
  }
  {
    // Git ended by a signal.
    FakeGit killed("kill -9 $$");
    // In the shell "$$" is the script's own pid, so the script ends by signal and has no exit code
    // of its own.
    EXPECT_EQ(project_name(repo), "repo-name");
  }
  {
    // No git at all.
    TempDir empty;
    testing::ScopedEnv env;
    // PATH names just an empty folder, so starting git fails outright. The environment object is
    // declared after the folder and is therefore destroyed before it.
    env.set("PATH", empty.path().string());
    EXPECT_EQ(project_name(repo), "repo-name");
  }
}

// ---- perch liveness ---------------------------------------------------------------

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
  auto child = platform::Child::spawn(
      platform::Command{.program = testing::helper_program().string(), .args = {"exit", "0"}});
  EXPECT_TRUE(child.has_value());
  if (!child) return 0;
  // The pid is copied while the handle is still valid, because the child is moved away below.
  const auto pid = child->pid();
  // Waiting reaps the child. Until then an ended process still holds its pid and could be taken
  // for a live one.
  EXPECT_TRUE(child->wait().has_value());
  { auto gone = std::move(*child); }
  return pid;
}

void write_info(const fs::path& perch, const std::string& text) {
  fs::create_directories(perch);
  // The text is written as it stands, so broken records can be made too. The stream is a temporary
  // that closes at the end of this statement, so the file is complete before anyone reads it.
  std::ofstream(perch / "info.json") << text;
}

// The rule the table follows: a string status decides alone, and only the exact text "online"
// means online. Without one a usable pid decides, and without either the perch counts as online.
TEST(PerchLiveness, StatusOutranksThePidAndOddValuesCountAsMissing) {
  TempDir dir("kiv-liveness");
  const auto live = platform::current_pid();
  const auto dead = dead_pid();
  // If the pid had been reused, or the spawn had failed in a way that left a live pid, the rows
  // for a dead process would mean nothing.
  ASSERT_FALSE(platform::pid_alive(dead));
  const auto dead_s = std::to_string(dead);
  const auto live_s = std::to_string(live);
  // The low 32 bits of a larger number are the pid.
  const auto live_wide = std::to_string((std::uint64_t{1} << 32) + live);

  struct Case {
    const char* what;
    std::optional<std::string> info;  // none: no info.json
    bool online;
    std::optional<std::string> status;
  };
  // Several rows use the dead pid on purpose. As a string or with ".5" it is ignored and the
  // answer is online, while beside a numeric status it still counts and the answer is offline.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, true, std::nullopt},
      {"online, dead pid", R"({"status":"online","pid":)" + dead_s + "}", true, "online"},
      {"offline, live pid", R"({"status":"offline","pid":)" + live_s + "}", false, "offline"},
      {"other status", R"({"status":"Online"})", false, "Online"},
      {"no status, dead pid", R"({"pid":)" + dead_s + "}", false, std::nullopt},
      {"no status, live pid", R"({"pid":)" + live_s + "}", true, std::nullopt},
      {"pid above 32 bits", R"({"pid":)" + live_wide + "}", true, std::nullopt},
      {"pid as a string", R"({"pid":")" + dead_s + "\"}", true, std::nullopt},
      {"negative pid", R"({"pid":-1})", true, std::nullopt},
      {"fractional pid", R"({"pid":)" + dead_s + ".5}", true, std::nullopt},
      {"status not a string", R"({"status":1,"pid":)" + dead_s + "}", false, std::nullopt},
      {"bare number", "42", true, std::nullopt},
      {"not JSON", "{\"status\":\"offline\"", true, std::nullopt},
      {"empty file", "", true, std::nullopt},
      {"repeated key, last wins", R"({"status":"online","status":"offline"})", false, "offline"},
  };
  // The counter names the folders p0, p1 and so on in row order, and the checks after the loop
  // depend on that order.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path perch = dir.path() / ("p" + std::to_string(n++));
    // For a row without a record not even the perch folder is created.
    if (c.info) write_info(perch, *c.info);
    EXPECT_EQ(perch_online(perch), c.online);
    EXPECT_EQ(perch_status(perch), c.status);
  }
  EXPECT_FALSE(read_info_value(dir.path() / "p0").has_value());
  // p11 is the "bare number" row, the twelfth. Adding or moving a row before it means changing
  // this index.
  auto bare = read_info_value(dir.path() / "p11");
  ASSERT_TRUE(bare.has_value());
  // The reader hands back whatever JSON value the file holds, not only objects.
  EXPECT_EQ(*bare, json::Json(42));
}

// Without a status the given process decides, also when there is no record;
// the perch is found by the nesting rule of the id.
TEST(PerchLiveness, EndpointOnlineDefersToTheGivenPid) {
  TempDir dir("kiv-liveness");
  const fs::path perches = dir.path() / "zezava";
  const auto live = platform::current_pid();
  const auto dead = dead_pid();
  write_info(perches / "off", R"({"status":"offline"})");
  write_info(perches / "on", R"({"status":"online"})");
  write_info(perches / "nostatus", R"({"pid":)" + std::to_string(dead) + "}");
  // An id ending in "-psyche" has its perch below its parent's: "ag-psyche" is found at
  // ag/nested/ag-psyche.
  write_info(perches / "ag" / "nested" / "ag-psyche", R"({"status":"online"})");
  // A record outside the perches folder is never consulted.
  write_info(dir.path() / "outside", R"({"status":"online"})");

  struct Case {
    const char* id;
    std::uint32_t pid;
    bool online;
  };
  // Each id without a status appears with a live and a dead pid and the answer follows the pid.
  // "nostatus" with the live pid is online although its own record names the dead one.
  // "../outside" would be online if its record were read, so false shows that the dead pid
  // decided.
  const Case cases[] = {
      {"missing", live, true},       {"missing", dead, false},
      {"off", live, false},          {"on", dead, true},
      {"nostatus", live, true},      {"nostatus", dead, false},
      {"ag-psyche", dead, true},     {"../outside", dead, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_online(c.id, c.pid, perches), c.online)
        << c.id << " pid " << c.pid;
  }
  // With no record and no pid given, the perch counts as online, unlike "missing" with the dead
  // pid above.
  EXPECT_TRUE(perch_online(perches / "missing"));
}

}  // namespace
}  // namespace kiv::store
