/*
 * Checks how the program finds its home folder from environment variables and which paths it
 * builds below it. Each test first fixes the environment through HomeEnv, since the path functions
 * read it again on every call. An endpoint id's ending decides its kind and parent, and these
 * decide whether its folder lies directly under the base or in a parent's nested folder. The last
 * tests cover the checked variants for ids from outside and the listing of folders that exist on
 * disk.
 */
#include "kiv/store/perch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "kiv/platform/env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

// Every variable a case may set. HomeEnv clears and restores just these, so a new variable in the
// lookup must be added here or the machine's own value would leak into the tests.
constexpr const char* kHomeVars[] = {"KIV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME",
                                     "HOME"};

// Sets exactly the given home variables for one test and restores them after.
class HomeEnv {
 public:
  using Values = std::map<std::string, std::string>;
  // Clears all the variables before setting the given ones, so one that a case leaves out is
  // really unset and not inherited from the shell.
  explicit HomeEnv(const Values& values) {
    for (const char* name : kHomeVars) {
      saved_[name] = platform::get_env(name);
      platform::unset_env(name);
    }
    for (const auto& [k, v] : values) platform::set_env(k, v);
  }
  ~HomeEnv() {
    for (const auto& [k, v] : saved_) {
      // An empty optional means the variable was not set before. It is removed again and not set
      // to "", because the lookup can treat the two differently.
      if (v) platform::set_env(k, *v);
      else platform::unset_env(k);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HomeDir, ResolutionUnderEachEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> home;
  };
  // KIV_HOME is taken as it stands, while the other variables get a fixed tail ending in kiv-core.
  // Empty or non-UTF-8 values are passed over, except that an empty USERPROFILE still counts and
  // yields a relative path.
  const Case cases[] = {
      {"kiv home wins", {{"KIV_HOME", "/k"}, {"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, "/k"},
      {"relative kiv home unchanged", {{"KIV_HOME", "rel/dir"}}, "rel/dir"},
      {"blanks kept", {{"KIV_HOME", " /k "}, {"HOME", "/h"}}, " /k "},
      {"empty kiv home falls through", {{"KIV_HOME", ""}, {"LOCALAPPDATA", "/l"}}, "/l/kiv-core"},
      {"non-UTF-8 kiv home falls through", {{"KIV_HOME", "/k\xff"}, {"LOCALAPPDATA", "/l"}},
       "/l/kiv-core"},
      {"local app data", {{"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/u"}}, "/l/kiv-core"},
      {"empty local app data, user profile",
       {{"LOCALAPPDATA", ""}, {"USERPROFILE", "/u"}},
       "/u/AppData/Local/kiv-core"},
      {"empty user profile is still used", {{"USERPROFILE", ""}, {"HOME", "/h"}},
       "AppData/Local/kiv-core"},
      {"non-UTF-8 user profile falls through", {{"USERPROFILE", "\xff"}, {"HOME", "/h"}},
       "/h/.local/share/kiv-core"},
      {"xdg data home", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/kiv-core"},
      {"empty xdg data home", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/kiv-core"},
      {"home", {{"HOME", "/h"}}, "/h/.local/share/kiv-core"},
      {"nothing", {}, std::nullopt},
      {"only empty values", {{"KIV_HOME", ""}, {"LOCALAPPDATA", ""}, {"HOME", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so the previous case's variables are restored before the next ones
    // are set.
    HomeEnv env(c.env);
    EXPECT_EQ(resolve_home_dir(), c.home);
    // Without a home, home_dir() ends the process, so it is called only for cases that have one.
    if (c.home) {
      EXPECT_EQ(home_dir(), *c.home);
    }
  }
}

TEST(HomeDir, DefaultHomeIgnoresKivHome) {
  HomeEnv env(HomeEnv::Values{{"KIV_HOME", "/k"}, {"LOCALAPPDATA", "/l"}});
  EXPECT_EQ(default_home_dir(), fs::path("/l/kiv-core"));
}

TEST(HomeDirDeathTest, NoHomeIsFatalWithTheFixedMessage) {
  // In this style gtest runs the test binary again for each death check instead of going on in a
  // plain fork, so the child repeats this body and clears the variables itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HomeEnv env(HomeEnv::Values{});
  // The pattern is anchored at both ends, so the message must be the whole of what is written to
  // stderr.
  EXPECT_EXIT((void)home_dir(), ::testing::ExitedWithCode(1),
              "^LOCALAPPDATA or USERPROFILE must be set on Windows\n$");
  EXPECT_EXIT((void)zezava_dir(), ::testing::ExitedWithCode(1), "LOCALAPPDATA or USERPROFILE");
}

TEST(HomeLayout, FixedPaths) {
  HomeEnv env(HomeEnv::Values{{"KIV_HOME", "/h"}});
  const std::pair<fs::path, const char*> cases[] = {
      {zezava_dir(), "/h/zezava"},
      {identity_dir(), "/h/identity"},
      {trust_dir(), "/h/identity/trust"},
      {tracked_path(), "/h/tracked"},
      {adapters_dir(), "/h/adapters"},
      {locks_dir(), "/h/locks"},
      {epoch_path(), "/h/identity/epoch"},
      {node_key_path(), "/h/identity/node.key"},
      {notifs_db_path(), "/h/identity/notifs.db"},
      {roster_json_path(), "/h/identity/roster.json"},
      {subnet_json_path(), "/h/identity/subnet.json"},
      {visibility_json_path(), "/h/identity/visibility.json"},
      {access_json_path(), "/h/identity/trust/access.json"},
      {grants_json_path(), "/h/identity/trust/grants.json"},
      {recent_outbound_path(), "/h/identity/trust/recent-outbound.json"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, fs::path(want));
  // Resolved anew on every call.
  platform::set_env("KIV_HOME", "/other");
  EXPECT_EQ(node_key_path(), fs::path("/other/identity/node.key"));
}

TEST(EndpointKind, Table) {
  struct Case {
    const char* id;
    EndpointKind kind;
    std::optional<std::string> parent;
  };
  // A nested kind needs a non-empty parent before the ending, and "-w" must be lower case and
  // followed by digits up to the end. In "a-wb-w3" the last "-w" counts, which leaves "a-wb" as
  // the parent.
  const Case cases[] = {
      {"a", EndpointKind::Plain, std::nullopt},
      {"a-psyche", EndpointKind::Psyche, "a"},
      {"-psyche", EndpointKind::Plain, std::nullopt},
      {"a-w12", EndpointKind::Numbered, "a"},
      {"a-w", EndpointKind::Plain, std::nullopt},
      {"-w3", EndpointKind::Plain, std::nullopt},
      {"a-w1x", EndpointKind::Plain, std::nullopt},
      {"a-W3", EndpointKind::Plain, std::nullopt},
      {"a-wb-w3", EndpointKind::Numbered, "a-wb"},
      {"x-psyche-w2", EndpointKind::Numbered, "x-psyche"},
      {"a-w3-psyche", EndpointKind::Psyche, "a-w3"},
      {"a-w1-w", EndpointKind::Plain, std::nullopt},  // the last "-w" decides
      {"", EndpointKind::Plain, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(endpoint_kind(c.id), c.kind);
    EXPECT_EQ(is_w_endpoint(c.id), c.kind == EndpointKind::Numbered);
    EXPECT_EQ(is_nested_kind(c.kind), c.kind != EndpointKind::Plain);
    EXPECT_EQ(parent_endpoint_id(c.id, c.kind), c.parent);
  }
  // A kind the id does not have gives no parent.
  EXPECT_EQ(parent_endpoint_id("a-w3", EndpointKind::Psyche), std::nullopt);
  EXPECT_EQ(parent_endpoint_id("a-psyche", EndpointKind::Numbered), std::nullopt);
  EXPECT_EQ(parent_endpoint_id("a-psyche", EndpointKind::Plain), std::nullopt);
}

TEST(PerchLayout, PerchFolders) {
  HomeEnv env(HomeEnv::Values{{"KIV_HOME", "/h"}});
  struct Case {
    const char* id;
    std::optional<std::string_view> hint;
    const char* perch;
  };
  // A hint replaces the parent of a nested id only. For the plain id "a" the hint "b" changes
  // nothing.
  const Case cases[] = {
      {"a", std::nullopt, "/h/zezava/a"},
      {"a", "b", "/h/zezava/a"},
      {"a-psyche", std::nullopt, "/h/zezava/a/nested/a-psyche"},
      {"a-psyche", "b", "/h/zezava/b/nested/a-psyche"},
      {"a-w1", std::nullopt, "/h/zezava/a/nested/a-w1"},
      // One level only: the parent a-w1 is joined as a plain name.
      {"a-w1-psyche", std::nullopt, "/h/zezava/a-w1/nested/a-w1-psyche"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(perch_dir(c.id, c.hint), fs::path(c.perch));
    EXPECT_EQ(info_path(c.id, c.hint), fs::path(c.perch) / "info.json");
    EXPECT_EQ(ready_marker_path(c.id, c.hint), fs::path(c.perch) / "ready");
    EXPECT_EQ(more_done_marker_path(c.id, c.hint), fs::path(c.perch) / ".more-done");
  }
  EXPECT_EQ(endpoint_dir("/base", "a-psyche"), fs::path("/base/a/nested/a-psyche"));
  EXPECT_EQ(info_path_in("/f"), fs::path("/f/info.json"));
  // Shell folders do not follow the nesting: "a-psyche" is joined straight to the base, unlike its
  // perch.
  EXPECT_EQ(shells_dir(zezava_dir(), "a-psyche"), fs::path("/h/zezava/a-psyche/shells"));
  EXPECT_EQ(shell_path(zezava_dir(), "a-psyche", "s"), fs::path("/h/zezava/a-psyche/shells/s"));
}

// Ids from outside go through the checked forms, which refuse any id (or
// parent hint) that could name a folder outside its perch.
TEST(PerchLayout, CheckedFormsRefuseInvalidIds) {
  HomeEnv env(HomeEnv::Values{{"KIV_HOME", "/h"}});
  EXPECT_EQ(*checked_perch_dir("a-psyche"), fs::path("/h/zezava/a/nested/a-psyche"));
  EXPECT_EQ(*checked_endpoint_dir("/base", "a-w2", "b"), fs::path("/base/b/nested/a-w2"));
  EXPECT_EQ(*checked_shells_dir("/base", "a"), fs::path("/base/a/shells"));
  using Kind = proto::EndpointIdError::Kind;
  struct Case {
    std::string_view id;
    std::optional<std::string_view> hint;
    Kind kind;
  };
  // Joining an absolute path such as "/etc" to a base with fs::path drops the base, and ".."
  // climbs out of it. The hint becomes a folder name too, so it meets the same rules; an empty
  // hint is refused and not taken as absent.
  const Case cases[] = {
      {"", std::nullopt, Kind::Empty},
      {"..", std::nullopt, Kind::Disallowed},
      {"a/b", std::nullopt, Kind::Disallowed},
      {"/etc", std::nullopt, Kind::Disallowed},
      {"a-psyche", "..", Kind::Disallowed},
      {"a-psyche", "", Kind::Empty},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       std::nullopt, Kind::TooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    auto perch = checked_perch_dir(c.id, c.hint);
    ASSERT_FALSE(perch);
    EXPECT_EQ(perch.error().kind, c.kind);
    EXPECT_FALSE(checked_endpoint_dir("/base", c.id, c.hint));
    // The shells form takes no hint, and the id in the hint cases is valid by itself, so there is
    // nothing to refuse there.
    if (!c.hint) {
      EXPECT_FALSE(checked_shells_dir("/base", c.id));
    }
  }
}

void touch(const fs::path& p) { std::ofstream(p) << "{}"; }

TEST(ListPerches, OnlyRealFoldersWithAnInfoFile) {
  testing::TempDir dir;
  const auto z = dir.path() / "zezava";
  EXPECT_TRUE(list_perches(z).empty()) << "missing folder";
  // This nested perch gets an info file of its own and still must not be listed, because only
  // direct children of the folder are looked at.
  fs::create_directories(z / "a" / "nested" / "a-psyche");
  touch(z / "a" / "info.json");
  touch(z / "a" / "nested" / "a-psyche" / "info.json");
  fs::create_directories(z / "no-info");
  // Here info.json is itself a folder, so checking merely that the name exists would wrongly
  // accept the entry.
  fs::create_directories(z / "info-folder" / "info.json");
  fs::create_directories(z / "b");
  touch(z / "b" / "info.json");
  // A linked folder holding info.json is not a perch; an info.json that is a
  // link to a regular file counts (links are followed for the record).
  fs::create_directory_symlink(z / "b", z / "linked");
  fs::create_directories(z / "c");
  fs::create_symlink(z / "b" / "info.json", z / "c" / "info.json");
  fs::create_directories(z / "dangling");
  // The link's target does not exist, so following it finds no regular file and the folder is left
  // out.
  fs::create_symlink(z / "missing.json", z / "dangling" / "info.json");
  touch(z / "plain-file");
  // The byte 0xff never occurs in UTF-8. The folder is otherwise a complete perch, so its name
  // alone keeps it out.
  fs::create_directories(z / "bad\xff");
  touch(z / "bad\xff" / "info.json");

  auto names = list_perches(z);
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(list_perches(z / "plain-file").empty()) << "not a folder";
}

}  // namespace
}  // namespace kiv::store
