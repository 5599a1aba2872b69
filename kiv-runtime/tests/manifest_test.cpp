/*
 * Checks how a manifest is read from TOML text, written back, copied and printed, with most detail
 * on the adapter and session tables. Text goes through `Manifest::parse`, directly or by way of a
 * fixture helper that returns a record or an error text, and the outcome is compared with a record
 * built by hand or with the exact message. Output of `to_value` is fed back through
 * `Manifest::read`, and in the broad round trip also through its text form. The tests share no
 * state, but expected line numbers depend on where the fixture texts place the adapter table.
 */
#include "kiv/runtime/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest_fixture.hpp"

namespace kiv::runtime {
namespace {

using testing::harness;
using testing::minimal_record;
using testing::parse_text;
using testing::shell;

// ---- the document and [adapter] ------------------------------------------------------

TEST(ManifestParse, MinimalHarnessHoldsEveryDefault) {
  auto m = Manifest::parse(harness());
  ASSERT_TRUE(m) << m.error().to_string();
  // Comparing whole records catches a default that the single checks below do not name. Those
  // checks in turn pin the defaults themselves, which a record from the fixture could otherwise
  // get wrong in the same way.
  EXPECT_EQ(*m, minimal_record());
  EXPECT_EQ(m->adapter.kind, AdapterKind::Harness);
  EXPECT_TRUE(m->adapter.hostable_types.empty());
  EXPECT_FALSE(m->adapter.shortcut_basename);
  EXPECT_TRUE(m->hooks.empty());
  EXPECT_TRUE(m->hints.empty());
  EXPECT_TRUE(m->session.is_empty());
  EXPECT_TRUE(m->session.roles().empty());
  EXPECT_TRUE(m->env.empty());
  EXPECT_TRUE(m->profiles.empty());
  EXPECT_TRUE(m->strings.empty());
  // One combined check for the optional sections: each must be absent, not present with default
  // content.
  EXPECT_FALSE(m->history || m->digest || m->inject || m->message_idle_translation_binary ||
               m->identity || m->update || m->shell);
}

// One row per document: the record it must equal, or the exact display text.
TEST(ManifestParse, AdapterSectionTable) {
  // Starts from the minimal harness record and changes only what the shell adapter text sets, so
  // the remaining members are still compared against their defaults.
  Manifest shell_adapter = minimal_record();
  shell_adapter.adapter.name = "s";
  shell_adapter.adapter.kind = AdapterKind::Shell;
  // The optional section has to exist before its `spawn` can be assigned.
  shell_adapter.shell = Shell{};
  shell_adapter.shell->spawn = "p {link_token}";

  // Expected result for lists taken as they stand: the repeated "a" and the empty entry both
  // survive.
  Manifest kept_lists = minimal_record();
  kept_lists.adapter.hostable_types = {"LiveAgent"};
  kept_lists.adapter.host_binaries = {"a", "a", ""};
  // An empty string is a given value and differs from an absent name, so this assignment matters
  // for the comparison.
  kept_lists.adapter.shortcut_basename = "";

  struct Case {
    std::string name;
    std::string text;
    // Holds the expected record for accepted documents. When it is empty the row expects `error`
    // instead.
    std::optional<Manifest> want;
    std::string error;
  };
  // Several rows fix which complaint comes first. With `name` and `version` both missing, only
  // `name` is reported, and a wrongly typed `version` is reported ahead of the missing `name`.
  // Unknown keys are dropped without a message, so a misspelt `min_kiv_core_version` ends as a
  // missing field, and `Kind = "shell"` leaves the kind at harness, which then clashes with
  // `[shell]`. The array form takes name, kind, version and core version first: four elements are
  // enough, three are too few, and eight exceed the seven members.
  const std::vector<Case> cases = {
      {"empty text", "", {}, "manifest parse error: missing field `adapter`"},
      {"minimal shell", shell("spawn = \"p {link_token}\"\n"), shell_adapter, ""},
      {"inline adapter",
       "adapter = { name = \"h\", version = \"1\", min_kiv_core_version = \"0\", kind = \"harness\" }\n",
       minimal_record(), ""},
      {"dotted adapter keys",
       "adapter.name = \"h\"\nadapter.version = \"1\"\nadapter.min_kiv_core_version = \"0\"\n",
       minimal_record(), ""},
      {"unknown table and adapter key dropped",
       "[adapter]\nname = \"h\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
       "description = [1, { x = 2 }]\n[whatever]\nk = 1978-01-01\n[whatever.deeper]\nz = nan\n",
       minimal_record(), ""},
      {"array form", "adapter = [\"h\", \"harness\", \"1\", \"0\"]\n", minimal_record(), ""},
      {"array form too short", "adapter = [\"h\", \"harness\", \"1\"]\n", {},
       "manifest parse error: invalid length 3, expected struct Adapter with 7 elements at line 1 "
       "column 11"},
      {"array form too long", "adapter = [\"h\", \"harness\", \"1\", \"0\", [], \"\", [], 1]\n", {},
       "manifest parse error: invalid length 8, expected struct Adapter with 7 elements at line 1 "
       "column 11"},
      {"kind with a capital", "[adapter]\nname = \"h\"\nkind = \"Shell\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n",
       {}, "manifest parse error: unknown variant `Shell`, expected `harness` or `shell` at line 3 column 8"},
      {"kind not a string", "[adapter]\nname = \"h\"\nkind = 1\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n",
       {}, "manifest parse error: wanted string or table at line 3 column 8"},
      {"Kind is an unknown key, so a [shell] breaks the kind rule",
       "[adapter]\nname = \"h\"\nKind = \"shell\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
       "[shell]\nspawn = \"p\"\n",
       {},
       "manifest invalid: harness adapter 'h' must not declare a [shell] section (set kind = \"shell\")"},
      {"name and version missing names name", "[adapter]\nmin_kiv_core_version = \"0\"\n", {},
       "manifest parse error: missing field `name` at line 1 column 1"},
      {"core version missing", "[adapter]\nname = \"h\"\nversion = \"1\"\nmin_kiv_core_versoin = \"0\"\n", {},
       "manifest parse error: missing field `min_kiv_core_version` at line 1 column 1"},
      {"a type error wins over a missing key", "[adapter]\nversion = 1\n", {},
       "manifest parse error: invalid type: integer `1`, expected a string at line 2 column 11"},
      {"version an integer", "[adapter]\nname = \"h\"\nversion = 1\nmin_kiv_core_version = \"0\"\n", {},
       "manifest parse error: invalid type: integer `1`, expected a string at line 3 column 11"},
      {"hostable_types a string",
       "[adapter]\nname = \"h\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\nhostable_types = \"LiveAgent\"\n",
       {}, "manifest parse error: invalid type: string \"LiveAgent\", expected a sequence at line 5 column 18"},
      {"lists keep duplicates and empty entries",
       harness("hostable_types = [\"LiveAgent\"]\nhost_binaries = [\"a\", \"a\", \"\"]\nshortcut_basename = \"\"\n"),
       kept_lists, ""},
      {"list of the wrong element type", harness("host_binaries = [\"a\", 2]\n"), {},
       "manifest parse error: invalid type: integer `2`, expected a string at line 6 column 23"},
      {"adapter not a table", "adapter = \"h\"\n", {},
       "manifest parse error: invalid type: string \"h\", expected struct Adapter at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_text(c.text);
    // Accepted rows compare the complete record, so an unknown key that leaked into some member
    // would show up.
    if (c.want) {
      ASSERT_TRUE(got.manifest) << got.error;
      EXPECT_EQ(*got.manifest, *c.want);
    } else {
      EXPECT_EQ(got.error, c.error);
    }
  }

  // The header is missing its closing bracket. `[adapter` fills eight columns, so the error is
  // placed at column 9, the end of the line. Only the start and the end of the message are
  // compared, leaving the wording of the syntax error open.
  auto syntax = parse_text("[adapter\nname = \"h\"\n");
  EXPECT_TRUE(syntax.error.starts_with("manifest parse error: ")) << syntax.error;
  EXPECT_TRUE(syntax.error.ends_with(" at line 1 column 9")) << syntax.error;
}

// Covers values whose type cannot hold the section, apart from any rule about their content. A
// list where a map is wanted, a scalar where a struct is wanted, and arrays too short for the
// required members each have their own message.
TEST(ManifestParse, SectionsOfTheWrongShapeAreRefused) {
  struct Case {
    std::string rest;
    std::string error;
  };
  // Every position counts from the start of the row's own text, as the adapter table is added
  // after it. In `hooks = { a = 1 }` the refused value is the 1 at column 15, not the table around
  // it.
  const std::vector<Case> cases = {
      {"[[hooks]]\nfires = \"x\"\n",
       "invalid type: sequence, expected a map at line 1 column 1"},
      {"[hints]\ntext = \"x\"\n", "invalid type: map, expected a sequence at line 1 column 1"},
      {"hooks = { a = 1 }\n", "invalid type: integer `1`, expected struct Hook at line 1 column 15"},
      {"hints = [\"x\"]\n", "invalid type: string \"x\", expected struct Hint at line 1 column 10"},
      {"[hooks.a]\nreads = []\n", "missing field `fires` at line 1 column 1"},
      {"hints = [[[\"kw\"]]]\n", "invalid length 1, expected struct Hint with 3 elements at line 1 column 10"},
      {"[env.A]\nvalue = \"x\"\n", "missing field `direction` at line 1 column 1"},
      {"env = { A = [] }\n", "invalid length 0, expected struct EnvVar with 3 elements at line 1 column 13"},
      {"profiles = 1\n", "invalid type: integer `1`, expected a map at line 1 column 12"},
      {"strings = []\n", "invalid type: sequence, expected a map at line 1 column 11"},
      {"session = 1\n", "invalid type: integer `1`, expected struct Session at line 1 column 11"},
      {"history = []\n", "invalid length 0, expected struct History with 4 elements at line 1 column 11"},
      {"[message-idle-translation-binary]\n",
       "missing field `path` at line 1 column 1"},
      {"message-idle-translation-binary = []\n",
       "invalid length 0, expected struct IdleTranslationBinary with 1 element at line 1 column 35"},
      {"[digest]\nextractor = \"x\"\nsource = \"y\"\nwindow_turns = 2.5\n",
       "invalid type: floating point `2.5`, expected u64 at line 4 column 16"},
      {"[digest]\nextractor = \"x\"\nsource = \"y\"\nwindow_turns = -1\n",
       "invalid value: integer `-1`, expected u64 at line 4 column 16"},
  };
  for (const auto& c : cases) {
    // Top-level keys come before the [adapter] header, or they would belong to it.
    auto got = parse_text(c.rest + std::string(testing::kMinimalAdapter));
    EXPECT_EQ(got.error, "manifest parse error: " + c.error) << c.rest;
  }
}

// Both tables are stored as generic values, so the reader does not apply the struct types to what
// is inside them. That is why a profile with `shell = 5` is accepted here.
TEST(ManifestParse, ProfilesAndStringsAreKeptUninterpreted) {
  auto m = Manifest::parse(
      shell("spawn = \"p\"\n",
            "[profiles.waker]\n[profiles.waker.shell]\nwake_command = \"w {id}\"\n"
            "[profiles.odd]\nshell = 5\n"
            "[strings]\ngreeting = { file = \"hello.txt\" }\nplain = \"text\"\n[strings.nested.deeper]\nn = 1\n"));
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(m->profiles.size(), 2u);
  // Borrowed from the manifest and valid only as long as `m` is alive and its profiles are not
  // changed.
  const toml::Value& waker = m->profiles.at("waker");
  ASSERT_NE(waker.as_table(), nullptr);
  ASSERT_EQ(waker.as_table()->size(), 1u);
  EXPECT_EQ(waker.as_table()->at("shell"), toml::Value(toml::Table{{"wake_command", toml::Value("w {id}")}}));
  EXPECT_FALSE(waker.as_table()->at("shell").position().known());  // no trace of the text
  // The number is kept as an integer value under its key, neither refused nor converted.
  EXPECT_EQ(m->profiles.at("odd"), toml::Value(toml::Table{{"shell", toml::Value(5)}}));
  // Reading a profile does not apply it: the waker's `wake_command` stays inside the profile.
  EXPECT_FALSE(m->shell->wake_command);  // the manifest's own shell is unaffected
  EXPECT_EQ(m->strings.at("greeting"), toml::Value(toml::Table{{"file", toml::Value("hello.txt")}}));
  EXPECT_EQ(m->strings.at("nested").as_table()->at("deeper"), toml::Value(toml::Table{{"n", toml::Value(1)}}));
}

// ---- [session] ----------------------------------------------------------------------------

TEST(ManifestSession, EmptyOrMissingSessionDeclaresNothing) {
  // Four spellings of the same thing: no table, a bare header, an inline table and an array
  // without elements. The empty array is accepted because no session member is required, in
  // contrast to `history = []`, which lacks its strategy.
  for (const std::string rest : {"", "[session]\n", "session = {}\n", "session = []\n"}) {
    auto m = Manifest::parse(rest + std::string(testing::kMinimalAdapter));
    ASSERT_TRUE(m) << rest << ": " << m.error().to_string();
    EXPECT_EQ(m->session, Session{}) << rest;
    EXPECT_TRUE(m->session.is_empty());
    auto written = m->to_value();
    ASSERT_TRUE(written);
    // A session that declares nothing is left out of the output, so after writing and reading
    // again the four spellings can no longer be told apart.
    EXPECT_FALSE(written->contains("session")) << rest;
  }
}

TEST(ManifestSession, RolesComeInTheirFixedOrder) {
  // The roles appear in the order notif, self, psyche_init, so an answer that followed the text
  // would fail below. The `[session]` header may come after its sub-tables, which TOML allows as
  // long as the parent was not defined before.
  auto m = Manifest::parse(harness(
      "[session.notif]\ncommand = \"n\"\n[session.self]\ncommand = \"s\"\n"
      "[session.psyche_init]\ncommand = \"p\"\n[session]\ncommune_dir = \"c\"\n"));
  ASSERT_TRUE(m) << m.error().to_string();
  std::vector<std::string> names;
  std::vector<std::string> commands;
  // `roles()` yields name and role pairs for declared roles only; the four roles missing from this
  // document are skipped and leave no gaps.
  for (const auto& [name, role] : m->session.roles()) {
    names.emplace_back(name);
    commands.push_back(role.command);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"self", "psyche_init", "notif"}));
  EXPECT_EQ(commands, (std::vector<std::string>{"s", "p", "n"}));
  EXPECT_FALSE(m->session.is_empty());

  Session all;
  // Iterates over pointers to the optional members, so that the assignment fills `all` itself. A
  // list of the members by value would set copies and leave the session empty.
  for (auto* role : {&all.self, &all.resume, &all.psyche_init, &all.psyche_resume, &all.echo_commune,
                     &all.signoff, &all.notif})
    *role = SessionRole{};
  names.clear();
  for (const auto& [name, role] : all.roles()) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"self", "resume", "psyche_init", "psyche_resume",
                                             "echo_commune", "signoff", "notif"}));
  // Emptiness and the role list answer different questions. A folder set to an empty string still
  // counts as declared, so the session is not empty even though it has no roles.
  Session folders_only;
  folders_only.signoff_dir = "";
  EXPECT_FALSE(folders_only.is_empty());
  EXPECT_TRUE(folders_only.roles().empty());
}

TEST(ManifestSession, RoleReadingTable) {
  SessionRole only_command;
  only_command.command = "cmd";

  // Uses a value other than the default for each member, so none can be dropped unnoticed. The
  // repeated "B" and the unsorted order check that `env_remove` is neither sorted nor reduced to
  // distinct names.
  SessionRole full;
  full.command = "run {id}";
  full.cwd = "{psyche_dir}";
  full.recursion_guard_env = "GUARD";
  full.detach = true;
  full.env_remove = {"B", "A", "B"};
  full.keys = {"session_id", "id"};

  struct Case {
    std::string name;
    std::string session;  // the [session] table's body
    // The expected `self` role. The row's session must contain nothing besides it, and an empty
    // optional marks a row that expects `error`.
    std::optional<SessionRole> self;
    std::string error;
  };
  // The table form and the array form must give the same role. An array needs at least the command
  // and takes at most six elements. Misspelt role names are dropped like any unknown key, whatever
  // their value: `Self = 1` raises no type error because it is never read as a role.
  const std::vector<Case> cases = {
      {"only command", "[session.self]\ncommand = \"cmd\"\n", only_command, ""},
      {"every member",
       "[session.self]\ncommand = \"run {id}\"\ncwd = \"{psyche_dir}\"\nrecursion_guard_env = \"GUARD\"\n"
       "detach = true\nenv_remove = [\"B\", \"A\", \"B\"]\nkeys = [\"session_id\", \"id\"]\n",
       full, ""},
      {"inline role", "[session]\nself = { command = \"cmd\", extra = [1, {}] }\n", only_command, ""},
      {"array of one", "[session]\nself = [\"cmd\"]\n", only_command, ""},
      {"array of all",
       "[session]\nself = [\"run {id}\", \"{psyche_dir}\", \"GUARD\", true, [\"B\", \"A\", \"B\"], "
       "[\"session_id\", \"id\"]]\n",
       full, ""},
      {"misspelt roles and unknown keys dropped",
       "[session]\necho-commune = { command = \"e\" }\nSelf = 1\n[session.self]\ncommand = \"cmd\"\n"
       "Command = 2\n[session.notify]\nanything = true\n",
       only_command, ""},
      {"role without command", "[session.self]\ncwd = \"x\"\n", {},
       "missing field `command` at line 6 column 1"},
      {"role a string", "[session]\nself = \"x\"\n", {},
       "invalid type: string \"x\", expected struct SessionRole at line 7 column 8"},
      {"role an empty array", "[session]\nself = []\n", {},
       "invalid length 0, expected struct SessionRole with 6 elements at line 7 column 8"},
      {"role array too long", "[session]\nself = [\"c\", \"d\", \"g\", false, [], [], 7]\n", {},
       "invalid length 7, expected struct SessionRole with 6 elements at line 7 column 8"},
      {"detach a string", "[session.self]\ncommand = \"c\"\ndetach = \"yes\"\n", {},
       "invalid type: string \"yes\", expected a boolean at line 8 column 10"},
      {"env_remove a string", "[session.self]\ncommand = \"c\"\nenv_remove = \"X\"\n", {},
       "invalid type: string \"X\", expected a sequence at line 8 column 14"},
      {"command an integer", "[session.self]\ncommand = 1\n", {},
       "invalid type: integer `1`, expected a string at line 7 column 11"},
      {"folder not a string", "[session]\ncommune_dir = true\n", {},
       "invalid type: boolean `true`, expected a string at line 7 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_text(harness(c.session));
    if (c.self) {
      ASSERT_TRUE(got.manifest) << got.error;
      // Compares a complete session, so a misspelt role that was taken for another one would fail
      // the row.
      Session want;
      want.self = c.self;
      EXPECT_EQ(got.manifest->session, want);
    } else {
      EXPECT_EQ(got.error, "manifest parse error: " + c.error);
    }
  }
}

TEST(ManifestSession, SessionArrayFormTakesMembersByPosition) {
  // By position the two folders come first, then the roles beginning with `self` and `resume`. The
  // forms may be mixed inside the array: `self` is an array of one element and `resume` an inline
  // table.
  auto m = Manifest::parse("session = [\"c\", \"s\", [\"self\"], { command = \"resume\" }]\n" +
                           std::string(testing::kMinimalAdapter));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->session.commune_dir, "c");
  EXPECT_EQ(m->session.signoff_dir, "s");
  // Both roles must exist before the next lines dereference them.
  ASSERT_TRUE(m->session.self && m->session.resume);
  EXPECT_EQ(m->session.self->command, "self");
  EXPECT_EQ(m->session.resume->command, "resume");
  // The array stops after four elements and the members it does not reach stay absent.
  EXPECT_FALSE(m->session.notif);
}

TEST(ManifestSession, RoleWritesCommandAndDetachAlwaysTheRestWhenGiven) {
  auto m = Manifest::parse(harness(
      "[session]\ncommune_dir = \"\"\n[session.self]\ncommand = \"c\"\n"
      "[session.resume]\ncommand = \"r\"\ncwd = \"w\"\nkeys = [\"id\", \"session_id\"]\n"));
  ASSERT_TRUE(m) << m.error().to_string();
  auto written = m->to_value();
  ASSERT_TRUE(written) << written.error().to_string();
  using toml::Array;
  using toml::Table;
  using toml::Value;
  // `detach` is written as false for both roles though neither sets it, while `cwd` and `keys`
  // appear only for `resume`, which gave them. The folder is written even though it is an empty
  // string, because it was given; the other folder is absent and so is its key.
  const Value want(Table{
      {"commune_dir", Value("")},
      {"self", Value(Table{{"command", Value("c")}, {"detach", Value(false)}})},
      {"resume", Value(Table{{"command", Value("r")},
                             {"cwd", Value("w")},
                             {"detach", Value(false)},
                             {"keys", Value(Array{Value("id"), Value("session_id")})}})},
  });
  EXPECT_EQ(written->at("session"), want) << toml::debug_form(written->at("session"));
  // Reads from a copy of the written table, and the result must restore both the explicit empty
  // folder and the members that were left out.
  auto back = Manifest::read(Value(*written));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, *m);
}

// ---- writing and copying ----------------------------------------------------------------

TEST(ManifestWrite, MinimalHarnessWritesOnlyItsAdapter) {
  // The kind is written even though the document left it out.
  auto m = Manifest::parse("[adapter]\nname = \"h\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n");
  ASSERT_TRUE(m) << m.error().to_string();
  auto written = m->to_value();
  ASSERT_TRUE(written) << written.error().to_string();
  using toml::Table;
  using toml::Value;
  // The entire table is compared, so an empty session, hook map or any other extra top-level key
  // in the output fails the test.
  EXPECT_EQ(*written, (Table{{"adapter", Value(Table{{"name", Value("h")},
                                                    {"kind", Value("harness")},
                                                    {"version", Value("1")},
                                                    {"min_kiv_core_version", Value("0")}})}}));
}

// Documents covering every adapter and session form, and one key of every
// section, survive writing and reading back, through the generic value and
// through its text.
TEST(ManifestWrite, ReadOfWriteGivesTheSameManifest) {
  // Many values here are the ones a writer could mistake for absent: empty strings, zeros,
  // `false`, a bare `[inject]`, a capability without members. Repeated list entries and names
  // given out of order are included for the same reason. The shell document also uses 4294967295,
  // the largest u32, for the instance limit.
  const std::vector<std::string> documents = {
      harness(),
      harness("hostable_types = [\"LiveAgent\", \"\"]\nshortcut_basename = \"\"\nhost_binaries = [\"a\", \"a\"]\n"),
      "adapter = [\"h\", \"harness\", \"1\", \"0\", [\"T\"], \"short\", [\"bin\"]]\n",
      harness("[session]\ncommune_dir = \"c\"\nsignoff_dir = \"c\"\n"
              "[session.self]\ncommand = \"s {id}\"\ncwd = \"\"\nrecursion_guard_env = \"G\"\n"
              "detach = true\nenv_remove = [\"X\", \"X\"]\nkeys = [\"id\"]\n"
              "[session.resume]\ncommand = \"\"\n[session.psyche_init]\ncommand = \"p\"\n"
              "[session.psyche_resume]\ncommand = \"pr\"\n[session.echo_commune]\ncommand = \"e\"\n"
              "[session.signoff]\ncommand = \"so\"\n[session.notif]\ncommand = \"n\"\n"),
      harness("[hooks.b]\nfires = \"x\"\n[hooks.a]\nfires = \"y\"\nreads = [\"r\"]\ncan_inject = true\n"
              "[[hints]]\ntext = \"t\"\n[[hints]]\nkeywords = [\"k\"]\ntext = \"u\"\nregex = true\n"
              "[env.B]\ndirection = \"read\"\nchannel = \"\"\n[env.A]\ndirection = \"inject\"\nvalue = \"{id}\"\n"
              "[history]\nstrategy = \"locate_normalize\"\nlocate_template = \"l\"\nnormalize_command = \"n\"\n"
              "[digest]\nextractor = \"x\"\nwindow_turns = 7\narg_truncation = 0\nsprint_collapse = false\n"
              "[inject]\n[message-idle-translation-binary]\npath = \"tr\"\n"
              "[identity]\nsession_id_source = \"post_spawn\"\nparent_ancestor_name = \"\"\n"
              "[update]\navenue = \"file_pull\"\nrepo = \"u/r\"\nsigning_key = \"k\"\npath_regex = \"\"\n"
              "asset = \"a\"\nversion_check = true\nuninstall = \"un\"\n"
              "[profiles.p]\nadapter = { version = \"2\" }\n[strings]\nx = { file = \"f\" }\n"),
      shell("spawn = \"p\"\nephemeral = true\nbroadcast = \"none\"\ncommand_receipt = \"stdin\"\npre_close = \"\"\n"
            "close_timeout_ms = 0\npersistent = true\nwake_command = \"w\"\ncan_shutdown = true\n"
            "require_approval = \"remembered\"\nmax_instances_per_owner = 4294967295\nover_cap = \"approve\"\n"
            "[shell.capabilities.wipe]\nrequire_approval = \"always\"\n[shell.capabilities.list]\n"
            "[shell.capabilities.attach]\nargs = [\"busid\"]\nrequire_approval = \"remembered\"\nclass_key = \"hid\"\n"
            "[shell.sensory]\ntypes = [\"bumped\"]\n[shell.drive]\ntypes = [\"stick\", \"stick\"]\n"
            "[shell.tunnel]\nenable = true\nprotocol = \"\"\n"),
  };
  for (const auto& text : documents) {
    SCOPED_TRACE(text);
    auto m = Manifest::parse(text);
    ASSERT_TRUE(m) << m.error().to_string();
    auto written = m->to_value();
    ASSERT_TRUE(written) << written.error().to_string();
    // First route back, straight from the generic table, which tests the manifest writer without
    // involving text.
    auto back = Manifest::read(toml::Value(*written));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, *m);
    // Second route, through printed TOML. If the first route passes and this one fails, the loss
    // lies in printing or in parsing the text.
    auto again = Manifest::parse(toml::to_text(*written));
    ASSERT_TRUE(again) << again.error().to_string() << "\n" << toml::to_text(*written);
    EXPECT_EQ(*again, *m);
  }
}

TEST(ManifestWrite, IntegerBeyondTomlRangeFailsTheWriter) {
  Manifest m = minimal_record();
  // Built by hand because the value is 2^63, one more than a TOML integer can hold, so no document
  // could supply it. The member is unsigned and has room for it, which makes the writer the place
  // where it must be caught.
  m.digest = Digest{"x", "s", 9223372036854775808u, {}, {}};
  auto written = m.to_value();
  ASSERT_FALSE(written);
  // The writer reports the value it could not convert instead of letting it wrap to a negative
  // number. The message has neither the parse prefix nor a position, as no text was read.
  EXPECT_EQ(written.error().to_string(), "invalid value: integer `9223372036854775808`, expected i64");

  // One less is the largest value that fits, so writing must succeed and reading must return the
  // same number.
  m.digest->window_turns = 9223372036854775807u;
  auto largest = m.to_value();
  ASSERT_TRUE(largest) << largest.error().to_string();
  auto back = Manifest::read(toml::Value(*largest));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->digest->window_turns, 9223372036854775807u);
}

TEST(ManifestRead, GenericValueErrorsHaveNoPositionAndRootMustBeATable) {
  // The value comes from text, yet the message expected below names no line or column, unlike the
  // same mistake reported by `Manifest::parse`.
  auto doc = toml::parse("[adapter]\nname = 1\n");
  ASSERT_TRUE(doc);
  auto m = Manifest::read(toml::Value(*doc));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "manifest parse error: invalid type: integer `1`, expected a string");
  auto scalar = Manifest::read(toml::Value(5));
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().to_string(), "manifest parse error: invalid type: integer `5`, expected struct Manifest");
  // Only the kind of the error is checked. Unlike a session, the root has a required member, the
  // adapter, so an empty array cannot pass.
  auto array = Manifest::read(toml::Value(toml::Array{}));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().kind, ManifestError::Kind::Parse);
}

// Changes the clone and checks the source, then changes the source and checks the clone. Both
// directions are needed to show that neither object sees the other's edits.
TEST(ManifestCopy, CloneSharesNothingWithItsSource) {
  auto source = Manifest::parse(
      shell("spawn = \"p\"\n[shell.capabilities.a]\nargs = [\"x\"]\n",
            "[profiles.p]\nshell = { wake_command = \"w\" }\n[strings]\nk = [\"v\"]\n[[hints]]\ntext = \"t\"\n"));
  ASSERT_TRUE(source) << source.error().to_string();
  // A snapshot taken before the edits, needed because `copy` itself is about to be changed.
  const Manifest before = *source;
  Manifest copy = source->clone();
  ASSERT_EQ(copy, *source);

  // These edits reach into nested containers: a list inside a capability, a table two levels down
  // in a profile, an array among the strings, and a hint. A clone that shared an inner table or
  // list would pass a test that changed only top-level members.
  copy.shell->capabilities["a"].args.push_back("y");
  copy.profiles.at("p").as_table()->at("shell").as_table()->insert_or_assign("wake_command", toml::Value("z"));
  copy.strings.at("k").as_array()->push_back(toml::Value(1));
  copy.hints[0].text = "changed";
  EXPECT_EQ(*source, before);

  // The opposite direction, including a cleared map, after which the copy must still hold its one
  // string.
  source->shell->spawn = "q";
  source->strings.clear();
  EXPECT_EQ(copy.shell->spawn, "p");
  EXPECT_EQ(copy.strings.size(), 1u);
}

TEST(ManifestError, DisplayAndDebugForms) {
  EXPECT_EQ(ManifestError::validation("x").to_string(), "manifest invalid: x");
  // The pair {2, 1} is line and column, and the position is appended after the message text.
  EXPECT_EQ(ManifestError::parse(toml::Error{"missing field `a`", {2, 1}}).to_string(),
            "manifest parse error: missing field `a` at line 2 column 1");
  EXPECT_EQ(ManifestError::unknown_profile("waker").to_string(), "unknown adapter profile 'waker'");
  // Quotes inside the text are escaped in the debug form, while `to_string` passes the text on as
  // it is.
  EXPECT_EQ(ManifestError::validation("a \"b\"").debug(), "Validation(\"a \\\"b\\\"\")");
  EXPECT_EQ(ManifestError::unknown_profile("w").debug(), "UnknownProfile(\"w\")");
}

TEST(ManifestDebug, ListsMembersByName) {
  Tunnel t;
  t.enable = true;
  // An absent optional prints as `None`, and a plain boolean prints its bare value.
  EXPECT_EQ(debug_form(t), "Tunnel { enable: true, protocol: None }");
  SessionRole role;
  role.command = "c";
  role.cwd = "d";
  role.keys = {"id"};
  // Given optionals are wrapped in `Some`. Empty lists and `detach` are printed too, so the debug
  // form shows members that the TOML writer would leave out.
  EXPECT_EQ(debug_form(role),
            "SessionRole { command: \"c\", cwd: Some(\"d\"), recursion_guard_env: None, detach: false, "
            "env_remove: [], keys: [\"id\"] }");
  Manifest m = minimal_record();
  // The member is printed under its C++ name with underscores, not under the hyphenated name that
  // documents use.
  m.message_idle_translation_binary = IdleTranslationBinary{"p"};
  const std::string form = debug_form(m);
  EXPECT_TRUE(form.starts_with("Manifest { adapter: Adapter { name: \"h\", kind: Harness,")) << form;
  // Searches for one member instead of comparing the complete text, so changes to other sections
  // leave this test alone.
  EXPECT_NE(form.find("message_idle_translation_binary: Some(IdleTranslationBinary { path: \"p\" })"),
            std::string::npos)
      << form;
}

}  // namespace
}  // namespace kiv::runtime
