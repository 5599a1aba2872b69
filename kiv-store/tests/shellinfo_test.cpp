/*
 * Tests the records of shell instances, which live in one folder per instance under an owner's
 * shells folder. write_shell_info cuts the adapter name down to its stem, takes the smallest free
 * number for it and saves a record there; find_shell, list_shells and remove_shell then work from
 * those folders. Names and aliases are unique within one owner. Numbers are taken from folder
 * names, so a folder with a broken record still holds its number, while lookups and listings see
 * just the valid records.
 */
#include "kiv/store/shellinfo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/base/text.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

// Gives a marker text when the file cannot be read, so the comparison fails with a visible reason.
std::string read_text(const fs::path& p) {
  auto t = platform::read_file(p);
  return t ? *t : std::string("<unreadable>");
}

// Keeps the order of the list, so the tests can check sorting as well as content.
std::vector<std::string> names(const std::vector<ShellInstance>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test has its own temporary folder
// and its numbering starts from nothing.
class Shells : public ::testing::Test {
 protected:
  testing::TempDir dir_{"kiv-shells"};
  const fs::path& base() const { return dir_.path(); }
  fs::path folder(std::string_view owner, std::string_view name) const {
    return shell_path(base(), owner, name);
  }
  // An ASSERT in a helper returns from the helper alone, which is why it must be void; the calling
  // test goes on after a failure here.
  void make_folder(std::string_view name, std::string_view owner = "a") {
    ASSERT_TRUE(platform::create_dir_all(folder(owner, name), 0700));
  }
  // Writes the text as it is, without going through save_shell_info, so that broken records can be
  // put on disk.
  void put_record(std::string_view name, std::string_view text, std::string_view owner = "a") {
    make_folder(name, owner);
    ASSERT_TRUE(atomic_write(info_path_in(folder(owner, name)), text));
  }
};

TEST(ShellInfoRecord, WritesPrettyInFieldOrderWithoutAnAbsentAlias) {
  ShellInfo r = ShellInfo::make("a", "mock-shell");
  EXPECT_EQ(json::to_pretty(r.to_json()),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"a\",\n  \"adapter_name\": \"mock-shell\",\n"
            "  \"status\": \"offline\"\n}");
  // Once set, the alias is written as the last member; without it the key is missing, not null.
  r.alias = "buddy";
  EXPECT_EQ(json::to_compact(r.to_json()),
            R"({"type":"Shell","owner":"a","adapter_name":"mock-shell","status":"offline",)"
            R"("alias":"buddy"})");
}

TEST_F(Shells, ReadingTable) {
  struct Case {
    const char* text;
    std::optional<ShellInfo> want;
  };
  const ShellInfo plain{"Shell", "a", "m", "online", std::nullopt};
  const ShellInfo aliased{"Shell", "a", "m", "online", "x"};
  // Members may come in any order and unknown ones are ignored, but the type must be exactly
  // "Shell", and a repeated owner makes the record invalid. The array form may drop just its last
  // element, the alias: four elements read, three do not.
  const Case cases[] = {
      {R"({"status":"online","adapter_name":"m","owner":"a","type":"Shell","more":1})", plain},
      {R"({"type":"Shell","owner":"a","adapter_name":"m","status":"online","alias":null})", plain},
      {R"({"type":"Shell","owner":"a","adapter_name":"m","status":"online","alias":"x"})",
       aliased},
      {R"(["Shell","a","m","online"])", plain},
      {R"(["Shell","a","m","online","x"])", aliased},
      {R"(["Shell","a","m"])", std::nullopt},
      {R"({"type":"shell","owner":"a","adapter_name":"m","status":"online"})", std::nullopt},
      {R"({"type":"Shell","owner":"a","adapter_name":"m"})", std::nullopt},
      {R"({"type":"Shell","owner":"a","owner":"b","adapter_name":"m","status":"s"})",
       std::nullopt},
      {R"({"type":"Shell",)", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case overwrites the record of the same folder, so the read has to reflect the file as
    // it is now.
    put_record("m-0", c.text);
    EXPECT_EQ(read_shell_info(folder("a", "m-0")), c.want) << c.text;
  }
  // This folder was never made; a missing record gives nothing, just like an invalid one.
  EXPECT_FALSE(read_shell_info(folder("a", "m-9")));
}

TEST(ShellNames, StemAndInstanceNumber) {
  EXPECT_EQ(shell_stem("QuietShell"), "QuietShell");
  // The stem ends at the first colon, so everything after it, further colons included, plays no
  // part in the folder name.
  EXPECT_EQ(shell_stem("mock-shell:profile:x"), "mock-shell");
  struct Case {
    const char* folder;
    std::optional<std::uint32_t> number;
  };
  // What follows the stem and a dash must be all digits and fit 32 bits: "007" counts as 7, while
  // 4294967296 is one too large. "mock-shell-x-1" does not match because "x-1" is left after the
  // stem.
  const Case cases[] = {
      {"mock-shell-0", 0u},          {"mock-shell-12", 12u},
      {"mock-shell-007", 7u},        {"mock-shell-4294967295", 4294967295u},
      {"mock-shell-4294967296", {}}, {"mock-shell-", {}},
      {"mock-shell-1a", {}},         {"mock-shell-+1", {}},
      {"mock-shell-x-1", {}},        {"mock-shell", {}},
      {"mock-shell1", {}},           {"other-1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instance_number(c.folder, "mock-shell"), c.number) << c.folder;
  }
}

TEST_F(Shells, FirstInstanceCreatesTheFoldersAndTakesNumberZero) {
  // Neither the owner's folder nor its shells folder exists yet, so this one call has to make the
  // whole path.
  auto name = write_shell_info(base(), "a", "QuietShell", std::nullopt);
  ASSERT_TRUE(name) << name.error().to_string();
  EXPECT_EQ(*name, "QuietShell-0");
  const auto file = info_path_in(folder("a", "QuietShell-0"));
  EXPECT_EQ(read_text(file),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"a\",\n  \"adapter_name\": \"QuietShell\",\n"
            "  \"status\": \"offline\"\n}");
  // The record on disk equals what make builds, with status "offline" and no alias.
  EXPECT_EQ(read_shell_info(folder("a", "QuietShell-0")), ShellInfo::make("a", "QuietShell"));
}

TEST_F(Shells, SmallestFreeNumberIsTaken) {
  make_folder("mock-shell-0");
  make_folder("mock-shell-2");
  make_folder("mock-shell-02");  // a duplicate number
  make_folder("mock-shell-x");
  make_folder("other-1");
  // Taken are 0 and 2, the latter twice; "x" is no number and "other-1" has a different stem. The
  // smallest gap is 1.
  EXPECT_EQ(*next_shell_name(base(), "a", "mock-shell"), "mock-shell-1");
  ASSERT_TRUE(write_shell_info(base(), "a", "mock-shell", std::nullopt));
  // After 1 has been filled, 0, 1 and 2 are in use, so the next is 3.
  EXPECT_EQ(*next_shell_name(base(), "a", "mock-shell"), "mock-shell-3");
  // A folder without a valid record keeps its number; removal frees it.
  ASSERT_TRUE(write_shell_info(base(), "a", "mock-shell:p", std::nullopt));  // -3
  ASSERT_TRUE(remove_shell(base(), "a", "mock-shell-1"));
  // A different profile after the colon shares the numbering of the stem, and the gap left by the
  // removal is used before 4.
  EXPECT_EQ(*next_shell_name(base(), "a", "mock-shell:other"), "mock-shell-1");
  // A plain file is no instance folder: its number stays free, and making the
  // instance there fails with Io.
  testing::TempDir other{"kiv-shells"};
  ASSERT_TRUE(platform::create_dir_all(shells_dir(other.path(), "a"), 0700));
  ASSERT_TRUE(atomic_write(shell_path(other.path(), "a", "s-0"), "x"));
  EXPECT_EQ(*next_shell_name(other.path(), "a", "s"), "s-0");
  auto made = write_shell_info(other.path(), "a", "s", std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ShellInfoError::Kind::Io);
}

// The adapter's stem becomes a folder name only when it is one plain folder
// name, and the owner only when it is an endpoint id: nothing is ever made
// outside the owner's shells, and a refused name cannot be taken twice.
TEST_F(Shells, NamesThatWouldLeaveTheShellsFolderAreRefused) {
  // This local name hides the fixture's base(), hence this->base() further down. It lies two
  // levels below the temporary folder, so something made beside it would still be found by the
  // walk at the end.
  const fs::path base = this->base() / "home" / "zezava";
  ASSERT_TRUE(platform::create_dir_all(base, 0700));
  struct Case {
    std::string owner;
    std::string adapter;
  };
  // The check applies to the stem: ":only" has an empty one and ".:x" has ".". The explicit length
  // of 3 keeps the zero byte inside the string, which would otherwise end at "a".
  const std::vector<Case> refused = {
      {"a", "../../../escaped"}, {"a", "../x:profile"}, {"a", "a/b"},   {"a", "a\\b"},
      {"a", "/abs"},             {"a", ""},             {"a", ":only"}, {"a", "."},
      {"a", ".:x"},              {"a", ".."},           {"a", "..:x"},  {"a", std::string("a\0b", 3)},
      {"../a", "mock"},          {"", "mock"},          {"a/b", "mock"}, {"..", "mock"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(text::debug_quote(c.owner) + " " + text::debug_quote(c.adapter));
    for (int call = 0; call < 2; ++call) {
      auto name = next_shell_name(base, c.owner, c.adapter);
      ASSERT_FALSE(name) << *name;
      // Both calls must refuse the name for the same reason, invalid_input. A failure of another
      // kind would mean that the name had reached the file system.
      EXPECT_EQ(name.error().kind, platform::FsErrorKind::invalid_input);
      auto made = write_shell_info(base, c.owner, c.adapter, std::nullopt);
      ASSERT_FALSE(made) << *made;
      EXPECT_EQ(made.error().kind, ShellInfoError::Kind::Io);
      EXPECT_EQ(made.error().io.kind, platform::FsErrorKind::invalid_input);
    }
    auto removed = remove_shell(base, c.owner, "mock-0");
    // The name "mock-0" is a plain one, so removal is refused here because of the owner; for owner
    // "a" the outcome is left open.
    if (c.owner != "a") {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().kind, ShellInfoError::Kind::Io);
    }
  }
  // Nothing was made anywhere: not in the home, not beside it.
  std::vector<fs::path> made;
  // A recursive walk visits a folder before its contents, so "home" comes before the folder inside
  // it and the list can be compared in order.
  for (const auto& e : fs::recursive_directory_iterator(this->base())) made.push_back(e.path());
  EXPECT_EQ(made, (std::vector<fs::path>{this->base() / "home", base}));

  // Plain folder names that merely look odd are fine.
  for (const auto& [adapter, name] : std::vector<std::pair<std::string, std::string>>{
           {"my.shell:v2", "my.shell-0"}, {"..x", "..x-0"}, {"x..", "x..-0"}, {"Shell Two", "Shell Two-0"}}) {
    // A name is refused when the whole of it is "." or "..", not for containing dots, so "..x" and
    // "x.." pass.
    auto made_name = write_shell_info(base, "a", adapter, std::nullopt);
    ASSERT_TRUE(made_name) << made_name.error().to_string();
    EXPECT_EQ(*made_name, name);
    EXPECT_TRUE(read_shell_info(shell_path(base, "a", name)));
  }
}

TEST_F(Shells, UnlistableShellsFolderFailsInsteadOfReusingNumberZero) {
  // `shells` as a plain file stands for a folder that exists but cannot be listed.
  ASSERT_TRUE(platform::create_dir_all(base() / "a", 0700));
  ASSERT_TRUE(atomic_write(shells_dir(base(), "a"), "not a folder"));
  // Taking an unlistable folder for an empty one would hand out number 0 although instances might
  // exist, so this has to be an error.
  EXPECT_FALSE(next_shell_name(base(), "a", "s"));
  auto made = write_shell_info(base(), "a", "s", std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ShellInfoError::Kind::Io);
  // The listing has no way to report the failure and gives an empty list, so an empty result does
  // not mean that there are no shells.
  EXPECT_TRUE(list_shells(base(), "a").empty());
}

TEST_F(Shells, ListingSkipsInvalidRecordsAndSortsByteWise) {
  ASSERT_TRUE(save_shell_info(folder("a", "s-10"), ShellInfo::make("a", "s")));
  ASSERT_TRUE(save_shell_info(folder("a", "s-2"), ShellInfo::make("a", "s")));
  make_folder("s-3");                                       // no record
  put_record("s-4", "{oops");                               // invalid JSON
  put_record("s-5", R"({"type":"Other","owner":"a","adapter_name":"s","status":"x"})");
  // Names are compared as bytes, not as numbers: "1" sorts before "2", so s-10 comes ahead of s-2.
  EXPECT_EQ(names(list_shells(base(), "a")), (std::vector<std::string>{"s-10", "s-2"}));
  // An existing folder is not enough to be found; without a valid record the lookup fails as if
  // the instance were not there.
  EXPECT_FALSE(find_shell(base(), "a", "s-3"));
  EXPECT_FALSE(find_shell(base(), "a", "s-5"));
  EXPECT_TRUE(list_shells(base(), "nobody").empty());
}

TEST_F(Shells, FindByNameThenByAlias) {
  auto x = ShellInfo::make("a", "s");
  x.alias = "s-1";  // an alias equal to another instance's folder name
  ASSERT_TRUE(save_shell_info(folder("a", "s-0"), x));
  ASSERT_TRUE(save_shell_info(folder("a", "s-1"), ShellInfo::make("a", "s")));
  auto y = ShellInfo::make("a", "s");
  y.alias = "dup";
  // s-5 is saved before s-3 on purpose: a lookup by order of creation would return s-5, so the
  // result below shows that the name decides.
  ASSERT_TRUE(save_shell_info(folder("a", "s-5"), y));
  ASSERT_TRUE(save_shell_info(folder("a", "s-3"), y));

  EXPECT_EQ(find_shell(base(), "a", "s-1")->name, "s-1");  // the folder name wins
  EXPECT_EQ(find_shell(base(), "a", "dup")->name, "s-3");  // first by name among aliases
  EXPECT_FALSE(find_shell(base(), "a", "nothing"));
  EXPECT_FALSE(find_shell(base(), "other", "s-1"));
  // Names that are no plain folder name are looked up by alias only.
  const std::vector<std::string> odd_names = {"",     ".",     "..", "../a/shells/s-1",
                                              "s-1/", "c:s-1", std::string("s-1\0x", 5)};
  // The instance s-1 exists, so "s-1/" or "../a/shells/s-1" would reach it if joined to the path
  // unchecked. The same goes for the name with a zero byte, which a C string would cut to "s-1".
  for (const auto& odd : odd_names) {
    EXPECT_FALSE(find_shell(base(), "a", odd)) << odd;
  }
  auto z = ShellInfo::make("a", "s");
  // An alias is compared as text and not used as a path, so one that looks like a path can still
  // be looked up.
  z.alias = "../up";
  ASSERT_TRUE(save_shell_info(folder("a", "s-7"), z));
  EXPECT_EQ(find_shell(base(), "a", "../up")->name, "s-7");
}

TEST_F(Shells, AliasTakenByNameOrAliasOfTheSameOwnerOnly) {
  ASSERT_EQ(*write_shell_info(base(), "a", "s", "buddy"), "s-0");
  // A new alias must differ from the folder names as well as from the aliases in use. Otherwise a
  // lookup of "s-0" would find the folder and the alias could not be reached.
  for (const char* taken : {"buddy", "s-0"}) {
    auto r = write_shell_info(base(), "a", "s", std::string(taken));
    ASSERT_FALSE(r) << taken;
    EXPECT_EQ(r.error().kind, ShellInfoError::Kind::AliasTaken);
    EXPECT_EQ(r.error().name, taken);
    EXPECT_EQ(r.error().to_string(), "AliasTaken(\"" + std::string(taken) + "\")");
  }
  // The refused calls left no second instance behind, so the check comes before anything is saved.
  EXPECT_EQ(names(list_shells(base(), "a")), (std::vector<std::string>{"s-0"}));
  EXPECT_TRUE(alias_free(base(), "a", "pal"));
  // Owner "b" can use the same alias and starts again at number 0, as names and aliases count per
  // owner.
  EXPECT_EQ(*write_shell_info(base(), "b", "s", "buddy"), "s-0");
}

TEST_F(Shells, RemoveByAliasGivesTheFolderName) {
  ASSERT_TRUE(write_shell_info(base(), "a", "s", std::nullopt));
  ASSERT_EQ(*write_shell_info(base(), "a", "s", "buddy"), "s-1");
  // A further file beside the record makes sure that removal deletes the folder with all its
  // contents, not just the record.
  ASSERT_TRUE(atomic_write(folder("a", "s-1") / "shell.pid", "1"));
  auto removed = remove_shell(base(), "a", "buddy");
  ASSERT_TRUE(removed) << removed.error().to_string();
  // The caller passed an alias but gets the folder name, and so learns which instance is gone.
  EXPECT_EQ(*removed, "s-1");
  EXPECT_FALSE(fs::exists(folder("a", "s-1")));
  EXPECT_EQ(names(list_shells(base(), "a")), (std::vector<std::string>{"s-0"}));

  auto missing = remove_shell(base(), "a", "ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ShellInfoError::Kind::NotFound);
  // The error repeats the name that was asked for, since there is no folder name to give.
  EXPECT_EQ(missing.error().name, "ghost");
}

}  // namespace
}  // namespace kiv::store
