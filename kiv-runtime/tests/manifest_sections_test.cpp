// The sections beyond [adapter] and [session]: how each reads, refuses and
// writes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kiv/runtime/manifest.hpp"
#include "manifest_fixture.hpp"

namespace kiv::runtime {
namespace {

using toml::Table;
using toml::Value;

// `snippet` first, then the adapter table: plain keys in the snippet stay at
// the top level and positions count from its first line.
std::string harness_doc(std::string_view snippet) {
  // The snippet needs its own final newline, or the adapter header would run on from its last
  // line. Coming after the snippet, the header also ends whatever table the snippet left open, so
  // a snippet that is just `[inject]` needs nothing more.
  return std::string(snippet) + std::string(testing::kMinimalAdapter);
}
// Snippets with a `[shell]` section need this adapter text, because a harness adapter that
// declares `[shell]` is refused as invalid.
std::string shell_doc(std::string_view snippet) {
  return std::string(snippet) + std::string(testing::kShellAdapter);
}

// Stream buffer iterators copy the file character by character, keeping the whitespace that
// formatted reading would skip. If the file cannot be opened the result is an empty string and no
// exception, so the caller has to test for emptiness first.
std::string kitchen_sink_text() {
  // The document belongs to the fuzz corpus, so an edit made there for fuzzing also changes what
  // the kitchen sink test must expect.
  const auto path = std::filesystem::path(KIV_RUNTIME_SOURCE_DIR) / "fuzz/corpus/manifest/kitchen_sink_shell";
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gathers just the names at one level, not those of nested tables. The set makes comparisons
// independent of the order in which a table holds its keys. An empty result means either an empty
// table or a value that is no table at all.
std::set<std::string> keys_of(const Value& v) {
  std::set<std::string> out;
  if (const auto* t = v.as_table()) {
    for (const auto& [key, item] : *t) out.insert(key);
  }
  return out;
}

// Takes one document from text to record, from record to generic table, and from the table back to
// a record. Comparing the two records is not enough: a key that the reader ignored would be
// missing from both and they would still be equal. The spot values and the key sets close that
// gap.
TEST(ManifestSections, KitchenSinkRoundTripsThroughTheGenericValue) {
  const std::string text = kitchen_sink_text();
  // A corpus file that could not be opened shows up as empty text. Stopping here names the real
  // cause instead of a parse error about a missing `adapter`.
  ASSERT_FALSE(text.empty());
  auto m = Manifest::parse(text);
  ASSERT_TRUE(m) << m.error().to_string();

  // A few values from each section, to be sure they were read at all.
  EXPECT_EQ(m->hooks.at("on_start").reads, (std::vector<std::string>{"env", "cwd"}));
  EXPECT_EQ(m->env.at("KIV_SESSION").channel, "stdio");
  EXPECT_EQ(m->history->strategy, HistoryStrategy::LocateNormalize);
  EXPECT_EQ(m->digest->arg_truncation, 40u);
  // Compared with `false` and not merely tested for it, since this member can also be absent: an
  // empty optional would pass EXPECT_FALSE, but it is not equal to `false`.
  EXPECT_EQ(m->digest->sprint_collapse, false);
  EXPECT_EQ(m->inject->idle, (std::vector<InjectMethod>{InjectMethod::Relay, InjectMethod::Http, InjectMethod::Pty}));
  EXPECT_EQ(m->identity->session_id_source, SessionIdSource::UuidInject);
  EXPECT_EQ(m->update->avenue, UpdateAvenue::FilePull);
  EXPECT_TRUE(m->update->self_verifies && m->update->version_check);
  EXPECT_EQ(m->shell->broadcast, Broadcast::SameNode);
  EXPECT_EQ(m->shell->command_receipt, CommandReceipt::Stdin);
  EXPECT_EQ(m->shell->close_timeout_ms, 2500u);
  EXPECT_EQ(m->shell->max_instances_per_owner, 3u);
  EXPECT_EQ(m->shell->over_cap, OverCap::Approve);
  EXPECT_EQ(m->shell->tunnel, (Tunnel{true, "wg"}));
  EXPECT_EQ(m->hints.size(), 2u);

  // Writing can fail, for instance on an integer above the signed 64-bit range that TOML allows,
  // so the result is checked before it is used.
  auto written = m->to_value();
  ASSERT_TRUE(written) << written.error().to_string();
  // The table is copied into the Value because the key checks further down still read `written`.
  auto back = Manifest::read(Value(*written));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, *m);
  // Every key of every section was set, so every key is written.
  EXPECT_EQ(keys_of(written->at("shell")),
            (std::set<std::string>{"spawn", "ephemeral", "broadcast", "command_receipt", "pre_close",
                                   "close_timeout_ms", "persistent", "wake_command", "can_shutdown",
                                   "require_approval", "max_instances_per_owner", "over_cap", "capabilities",
                                   "sensory", "drive", "tunnel"}));
  // Nine keys, as many as the reader counts for Update in its array length error. A member added
  // to that struct has to be set in the corpus file and listed here as well.
  EXPECT_EQ(keys_of(written->at("update")),
            (std::set<std::string>{"avenue", "command", "repo", "path_regex", "asset", "signing_key",
                                   "self_verifies", "version_check", "uninstall"}));
  EXPECT_EQ(keys_of(written->at("digest")),
            (std::set<std::string>{"extractor", "source", "window_turns", "arg_truncation", "sprint_collapse"}));
  // Counts the top-level tables: the adapter, the session and twelve further sections. An empty
  // session, an empty hook map or an absent optional section is not written at all, so the count
  // also drops if the corpus file stops filling one of them.
  EXPECT_EQ(written->size(), 14u);
}

// Each row: a document, the section written back, and the exact keys it holds
// (or that the section is not written at all).
TEST(ManifestSections, WrittenKeysTable) {
  // The document is parsed and written, `path` then picks one value out of the written tree, and
  // `keys` says what that value must hold.
  struct Case {
    std::string name;
    std::string document;
    // For example {"shell", "capabilities", "list"} goes from the root into `shell`, then into
    // `capabilities`, then into the table named `list`.
    std::vector<std::string> path;  // top-level key, then keys inside it
    // An empty set is not the same as nullopt. A bare `[inject]` is written as a table without
    // keys and expects the empty set, while hooks that were never declared expect nullopt. The
    // hint row also holds nullopt but has its own branch below.
    std::optional<std::set<std::string>> keys;  // nullopt: not written
  };
  // The rows fix which members are written regardless and which need a reason. With `spawn` alone,
  // the shell section still writes `ephemeral`, `persistent` and `can_shutdown`.
  // `require_approval` and `over_cap` appear once they leave `none` and `reject`, whereas
  // `broadcast` appears whenever it was given, even as `none`. Sub-tables holding nothing but
  // defaults, such as a tunnel with `enable = false`, disappear from the output.
  const std::vector<Case> cases = {
      {"shell with only spawn", shell_doc("[shell]\nspawn = \"p\"\n"), {"shell"},
       std::set<std::string>{"spawn", "ephemeral", "persistent", "can_shutdown"}},
      {"update with avenue and command", harness_doc("[update]\navenue = \"delegated\"\ncommand = \"u\"\n"),
       {"update"}, std::set<std::string>{"avenue", "command", "self_verifies", "version_check"}},
      {"digest with extractor and window_turns",
       harness_doc("[digest]\nextractor = \"x\"\nwindow_turns = 3\nsource = \"s\"\n"), {"digest"},
       std::set<std::string>{"extractor", "window_turns", "source"}},
      {"empty inject", harness_doc("[inject]\n"), {"inject"}, std::set<std::string>{}},
      {"inject with activity only", harness_doc("[inject]\nactivity = [\"pty\", \"hook\"]\n"), {"inject"},
       std::set<std::string>{"activity"}},
      {"tunnel enable only", shell_doc("[shell]\nspawn = \"p\"\n[shell.tunnel]\nenable = true\n"),
       {"shell", "tunnel"}, std::set<std::string>{"enable"}},
      {"bare capability", shell_doc("[shell]\nspawn = \"p\"\n[shell.capabilities.list]\n"),
       {"shell", "capabilities", "list"}, std::set<std::string>{}},
      {"full capability",
       shell_doc("[shell]\nspawn = \"p\"\n[shell.capabilities.attach]\nargs = [\"busid\"]\n"
                 "require_approval = \"remembered\"\nclass_key = \"hid\"\n"),
       {"shell", "capabilities", "attach"}, std::set<std::string>{"args", "require_approval", "class_key"}},
      {"defaults not written",
       shell_doc("[shell]\nspawn = \"p\"\nrequire_approval = \"none\"\nover_cap = \"reject\"\n"
                 "[shell.sensory]\ntypes = []\n[shell.tunnel]\nenable = false\n"),
       {"shell"}, std::set<std::string>{"spawn", "ephemeral", "persistent", "can_shutdown"}},
      {"raised floors written",
       shell_doc("[shell]\nspawn = \"p\"\nrequire_approval = \"remembered\"\nover_cap = \"approve\"\n"), {"shell"},
       std::set<std::string>{"spawn", "ephemeral", "persistent", "can_shutdown", "require_approval", "over_cap"}},
      {"broadcast none written", shell_doc("[shell]\nspawn = \"p\"\nbroadcast = \"none\"\n"), {"shell"},
       std::set<std::string>{"spawn", "ephemeral", "persistent", "can_shutdown", "broadcast"}},
      {"env channel kept", harness_doc("[env.X]\ndirection = \"read\"\nchannel = \"c\"\n"), {"env", "X"},
       std::set<std::string>{"direction", "channel"}},
      {"identity ancestor kept",
       harness_doc("[identity]\nsession_id_source = \"post_spawn\"\nparent_ancestor_name = \"p\"\n"),
       {"identity"}, std::set<std::string>{"session_id_source", "parent_ancestor_name"}},
      {"hook reads kept", harness_doc("[hooks.h]\nfires = \"f\"\nreads = [\"r\"]\n"), {"hooks", "h"},
       std::set<std::string>{"fires", "reads", "can_inject"}},
      {"hook without reads", harness_doc("[hooks.h]\nfires = \"f\"\n"), {"hooks", "h"},
       std::set<std::string>{"fires", "can_inject"}},
      {"hint with only text", harness_doc("[[hints]]\ntext = \"t\"\n"), {"hints"}, std::nullopt},
      {"history strategy only", harness_doc("[history]\nstrategy = \"native\"\n"), {"history"},
       std::set<std::string>{"strategy"}},
      {"no hooks, hints or sections", harness_doc(""), {"hooks"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Manifest::parse(c.document);
    // A failed ASSERT leaves the whole test function, so the rows after it do not run. The trace
    // set above tells which row stopped the table.
    ASSERT_TRUE(m) << m.error().to_string();
    auto written = m->to_value();
    ASSERT_TRUE(written) << written.error().to_string();
    // The pointer `at` walks inside this value, so `root` has to stay alive and unchanged until
    // the checks are done. It is used once more for reading back.
    const Value root(*written);
    const Value* at = &root;
    // Follows the path one key at a time. Meeting a value that is no table before the path ends is
    // a test failure, while a missing key ends the walk with a null pointer, which is the outcome
    // that rows expecting nullopt look for.
    for (const auto& key : c.path) {
      const auto* table = at->as_table();
      ASSERT_NE(table, nullptr);
      auto it = table->find(key);
      if (it == table->end()) {
        at = nullptr;
        break;
      }
      at = &it->second;
    }
    // Picked by name because a set of keys cannot describe a list. The string must match the row's
    // name exactly: otherwise the row would fall through to the nullopt branch, which fails
    // because the list is written.
    if (c.name == "hint with only text") {
      // A list of tables: the one hint holds `text` and `regex`.
      ASSERT_NE(at, nullptr);
      // `regex` is written although the document left it out, while the empty keyword list is not.
      EXPECT_EQ(keys_of(at->as_array()->at(0)), (std::set<std::string>{"text", "regex"}));
    } else if (c.keys) {
      // Has to stop here on null, since the next line dereferences the pointer.
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(keys_of(*at), *c.keys) << toml::debug_form(*at);
    } else {
      EXPECT_EQ(at, nullptr);
    }
    // Shows that what the writer left out carried no information: each omitted member must come
    // back as the same default, or as absent again, for the records to be equal.
    auto back = Manifest::read(root);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, *m);
  }
}

// Separates two kinds of member. An optional one remembers whether it was given, so `broadcast =
// "none"` differs from no `broadcast`. One with a plain default does not: `require_approval =
// "none"` and no `require_approval` give the same record.
TEST(ManifestSections, AbsentAndDefaultValuedSectionsStayDistinct) {
  auto empty_inject = Manifest::parse(harness_doc("[inject]\n"));
  ASSERT_TRUE(empty_inject);
  ASSERT_TRUE(empty_inject->inject);  // present, with two empty lists
  EXPECT_EQ(*empty_inject->inject, Inject{});

  auto none = Manifest::parse(shell_doc("[shell]\nspawn = \"p\"\nbroadcast = \"none\"\n"));
  auto absent = Manifest::parse(shell_doc("[shell]\nspawn = \"p\"\n"));
  ASSERT_TRUE(none && absent);
  EXPECT_EQ(none->shell->broadcast, Broadcast::None);
  EXPECT_FALSE(absent->shell->broadcast);
  // Equality must see this difference, because the round trip checks elsewhere rely on it to
  // notice a writer that drops an explicit `none`.
  EXPECT_NE(*none, *absent);

  // Tables holding only defaults equal missing tables.
  auto defaults = Manifest::parse(
      shell_doc("[shell]\nspawn = \"p\"\n[shell.sensory]\n[shell.drive]\ntypes = []\n[shell.tunnel]\nenable = false\n"));
  ASSERT_TRUE(defaults) << defaults.error().to_string();
  EXPECT_EQ(*defaults, *absent);

  // Only `spawn` is set by hand, so the comparison fails if the defaults used by the reader and
  // those of the struct ever drift apart.
  Shell only_spawn;
  only_spawn.spawn = "p";
  EXPECT_EQ(*absent->shell, only_spawn);
  EXPECT_EQ(absent->shell->require_approval, ShellApproval::None);
  EXPECT_EQ(absent->shell->over_cap, OverCap::Reject);
}

// Snippet -> a check on the record, or the exact reader message.
TEST(ManifestSections, ReaderTable) {
  struct Case {
    std::string name;
    std::string document;
    // Null marks a row that must be refused. The loop chooses its branch by testing this function,
    // so a row with a check never has its `error` compared.
    std::function<void(const Manifest&)> check;
    std::string error;  // after "manifest parse error: "
  };
  auto shell_key = [](std::string_view line) { return shell_doc("[shell]\nspawn = \"p\"\n" + std::string(line)); };
  // A bad value is reported where that value starts and a missing field where its table starts. In
  // `activity = ["pty", "PTY"]` the fault is at column 20, the second element and not the list.
  // Integers must fit their type, so 4294967295 is read as u32 and 4294967296 is refused, and a
  // float is never taken as an integer, not even `3.0`. Structs may also be given as arrays,
  // members by position, with trailing members that have defaults left out.
  const std::vector<Case> cases = {
      {"same-node keeps its hyphen", shell_key("broadcast = \"same-node\"\n"),
       [](const Manifest& m) { EXPECT_EQ(m.shell->broadcast, Broadcast::SameNode); }, ""},
      {"same_node", shell_key("broadcast = \"same_node\"\n"), nullptr,
       "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none` at line 3 column 13"},
      {"the printed form is not a document text", shell_key("broadcast = \"Subnet\"\n"), nullptr,
       "unknown variant `Subnet`, expected one of `subnet`, `same-node`, `none` at line 3 column 13"},
      {"broadcast a boolean", shell_key("broadcast = true\n"), nullptr, "wanted string or table at line 3 column 13"},
      {"command_receipt", shell_key("command_receipt = \"HTTP\"\n"), nullptr,
       "unknown variant `HTTP`, expected one of `http`, `stdin`, `relay` at line 3 column 19"},
      {"http reads", shell_key("command_receipt = \"http\"\n"),
       [](const Manifest& m) { EXPECT_EQ(m.shell->command_receipt, CommandReceipt::Http); }, ""},
      {"over_cap Reject", shell_key("over_cap = \"Reject\"\n"), nullptr,
       "unknown variant `Reject`, expected `reject` or `approve` at line 3 column 12"},
      {"require_approval Always", shell_key("require_approval = \"Always\"\n"), nullptr,
       "unknown variant `Always`, expected one of `none`, `remembered`, `always` at line 3 column 20"},
      {"direction Inject", harness_doc("[env.A]\ndirection = \"Inject\"\nvalue = \"v\"\n"), nullptr,
       "unknown variant `Inject`, expected `inject` or `read` at line 2 column 13"},
      {"direction an array", harness_doc("[env.A]\ndirection = [\"inject\"]\n"), nullptr,
       "wanted string or table at line 2 column 13"},
      {"strategy Fetcher", harness_doc("[history]\nstrategy = \"Fetcher\"\nfetcher = \"f\"\n"), nullptr,
       "unknown variant `Fetcher`, expected one of `fetcher`, `locate_normalize`, `native` at line 2 column 12"},
      {"session_id_source uuid", harness_doc("[identity]\nsession_id_source = \"uuid\"\n"), nullptr,
       "unknown variant `uuid`, expected `post_spawn` or `uuid_inject` at line 2 column 21"},
      {"avenue with a hyphen", harness_doc("[update]\navenue = \"file-pull\"\n"), nullptr,
       "unknown variant `file-pull`, expected one of `delegated`, `file_pull`, `gh_release` at line 2 column 10"},
      {"activity PTY", harness_doc("[inject]\nactivity = [\"pty\", \"PTY\"]\n"), nullptr,
       "unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http` at line 2 column 20"},
      {"activity a string", harness_doc("[inject]\nactivity = \"pty\"\n"), nullptr,
       "invalid type: string \"pty\", expected a sequence at line 2 column 12"},
      {"methods repeat in any order", harness_doc("inject = [[\"http\", \"pty\", \"http\"], [\"relay\"]]\n"),
       [](const Manifest& m) {
         // The outer array stands for the Inject struct: its first list is `activity`, its second
         // `idle`. The repeated `http` stays, as lists keep both order and duplicates.
         EXPECT_EQ(m.inject->activity,
                   (std::vector<InjectMethod>{InjectMethod::Http, InjectMethod::Pty, InjectMethod::Http}));
         EXPECT_EQ(m.inject->idle, std::vector<InjectMethod>{InjectMethod::Relay});
       },
       ""},
      {"close_timeout_ms -1", shell_key("close_timeout_ms = -1\n"), nullptr,
       "invalid value: integer `-1`, expected u64 at line 3 column 20"},
      {"close_timeout_ms largest", shell_key("close_timeout_ms = 9223372036854775807\n"),
       [](const Manifest& m) { EXPECT_EQ(m.shell->close_timeout_ms, 9223372036854775807u); }, ""},
      {"max_instances_per_owner beyond u32", shell_key("max_instances_per_owner = 4294967296\n"), nullptr,
       "invalid value: integer `4294967296`, expected u32 at line 3 column 27"},
      {"max_instances_per_owner largest", shell_key("max_instances_per_owner = 4294967295\n"),
       [](const Manifest& m) { EXPECT_EQ(m.shell->max_instances_per_owner, 4294967295u); }, ""},
      {"max_instances_per_owner zero", shell_key("max_instances_per_owner = 0\nclose_timeout_ms = 0\n"),
       [](const Manifest& m) {
         // Zero is an ordinary value for both limits. Neither the reader nor the later rules
         // refuse it, unlike `window_turns`, where 0 makes the manifest invalid.
         EXPECT_EQ(m.shell->max_instances_per_owner, 0u);
         EXPECT_EQ(m.shell->close_timeout_ms, 0u);
       },
       ""},
      {"window_turns -1", harness_doc("[digest]\nextractor = \"x\"\nsource = \"s\"\nwindow_turns = -1\n"), nullptr,
       "invalid value: integer `-1`, expected u64 at line 4 column 16"},
      {"window_turns 2.5", harness_doc("[digest]\nextractor = \"x\"\nsource = \"s\"\nwindow_turns = 2.5\n"), nullptr,
       "invalid type: floating point `2.5`, expected u64 at line 4 column 16"},
      {"window_turns quoted", harness_doc("[digest]\nextractor = \"x\"\nsource = \"s\"\nwindow_turns = \"3\"\n"),
       nullptr, "invalid type: string \"3\", expected u64 at line 4 column 16"},
      {"arg_truncation 3.0 is not an integer", harness_doc("[digest]\nextractor = \"x\"\nsource = \"s\"\narg_truncation = 3.0\n"),
       nullptr, "invalid type: floating point `3.0`, expected u64 at line 4 column 18"},
      {"sprint_collapse a string", harness_doc("[digest]\nextractor = \"x\"\nsource = \"s\"\nsprint_collapse = \"no\"\n"),
       nullptr, "invalid type: string \"no\", expected a boolean at line 4 column 19"},
      {"self_verifies a string", harness_doc("[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\nself_verifies = \"yes\"\n"),
       nullptr, "invalid type: string \"yes\", expected a boolean at line 4 column 17"},
      {"[[hooks]]", harness_doc("[[hooks]]\nfires = \"f\"\n"), nullptr,
       "invalid type: sequence, expected a map at line 1 column 1"},
      {"[hints] as a table", harness_doc("[hints]\ntext = \"t\"\n"), nullptr,
       "invalid type: map, expected a sequence at line 1 column 1"},
      {"a hint array of keywords alone", harness_doc("hints = [[[\"k\"]]]\n"), nullptr,
       "invalid length 1, expected struct Hint with 3 elements at line 1 column 10"},
      {"a hint array of keywords and text", harness_doc("hints = [[[\"k\"], \"t\"]]\n"),
       [](const Manifest& m) {
         // A failure here leaves only this lambda and the table goes on with its next row. The
         // check also protects the index on the following line.
         ASSERT_EQ(m.hints.size(), 1u);
         // Two of the three elements are given, so `regex` falls back to false. The keyword list
         // alone is too short, as the row before shows, because the text cannot be left out.
         EXPECT_EQ(m.hints[0], (Hint{{"k"}, "t", false}));
       },
       ""},
      {"a hook array of fires alone", harness_doc("hooks = { h = [\"f\"] }\n"),
       [](const Manifest& m) { EXPECT_EQ(m.hooks.at("h"), (Hook{"f", {}, false})); }, ""},
      {"Fires is not fires", harness_doc("[hooks.h]\nFires = \"f\"\n"), nullptr,
       "missing field `fires` at line 1 column 1"},
      {"can_inject a string", harness_doc("[hooks.h]\nfires = \"f\"\ncan_inject = \"true\"\n"), nullptr,
       "invalid type: string \"true\", expected a boolean at line 3 column 14"},
      {"Spawn is not spawn", shell_doc("[shell]\nSpawn = \"p {link_token}\"\n"), nullptr,
       "missing field `spawn` at line 1 column 1"},
      {"capability array form", shell_key("capabilities = { move = [[\"direction\", \"steps\"]] }\n"),
       [](const Manifest& m) {
         // The outer array is the capability and the inner one its first member, `args`. The
         // approval and the class key are left at their defaults.
         EXPECT_EQ(m.shell->capabilities.at("move"), (ShellCapability{{"direction", "steps"}, ShellApproval::None, {}}));
       },
       ""},
      {"capability args a string", shell_key("[shell.capabilities.attach]\nargs = \"busid\"\n"), nullptr,
       "invalid type: string \"busid\", expected a sequence at line 4 column 8"},
      {"class_key a number", shell_key("[shell.capabilities.attach]\nclass_key = 5\n"), nullptr,
       "invalid type: integer `5`, expected a string at line 4 column 13"},
      {"types of numbers", shell_key("[shell.drive]\ntypes = [1]\n"), nullptr,
       "invalid type: integer `1`, expected a string at line 4 column 10"},
      {"enable a number", shell_key("[shell.tunnel]\nenable = 1\n"), nullptr,
       "invalid type: integer `1`, expected a boolean at line 4 column 10"},
      {"capabilities held in name order", shell_key("[shell.capabilities.wipe]\n[shell.capabilities.attach]\n[shell.capabilities.list]\n"),
       [](const Manifest& m) {
         // The document declares wipe, attach, list and the loop sees attach, list, wipe. The
         // document's order is not kept, so nothing may depend on it.
         std::vector<std::string> names;
         for (const auto& [name, cap] : m.shell->capabilities) names.push_back(name);
         EXPECT_EQ(names, (std::vector<std::string>{"attach", "list", "wipe"}));
       },
       ""},
      {"inline sub-tables", shell_key("drive = { types = [\"stick\"] }\nsensory = [[\"bumped\"]]\ntunnel = [true, \"wg\"]\n"),
       [](const Manifest& m) {
         // Covers both spellings in one document: `drive` is an inline table, `sensory` an array
         // whose single element is the `types` list, and `tunnel` an array of `enable` followed by
         // `protocol`.
         EXPECT_EQ(m.shell->drive.types, std::vector<std::string>{"stick"});
         EXPECT_EQ(m.shell->sensory.types, std::vector<std::string>{"bumped"});
         EXPECT_EQ(m.shell->tunnel, (Tunnel{true, "wg"}));
       },
       ""},
      {"EnvVar empty array", harness_doc("env = { A = [] }\n"), nullptr,
       "invalid length 0, expected struct EnvVar with 3 elements at line 1 column 13"},
      {"EnvVar array form", harness_doc("env = { A = [\"inject\", \"{id}\"] }\n"),
       [](const Manifest& m) { EXPECT_EQ(m.env.at("A"), (EnvVar{EnvDirection::Inject, "{id}", {}})); }, ""},
      {"env entry a string", harness_doc("env = { A = \"inject\" }\n"), nullptr,
       "invalid type: string \"inject\", expected struct EnvVar at line 1 column 13"},
      {"Identity empty array", harness_doc("identity = []\n"), nullptr,
       "invalid length 0, expected struct Identity with 2 elements at line 1 column 12"},
      {"History empty array", harness_doc("history = []\n"), nullptr,
       "invalid length 0, expected struct History with 4 elements at line 1 column 11"},
      {"IdleTranslationBinary empty array", harness_doc("message-idle-translation-binary = []\n"), nullptr,
       "invalid length 0, expected struct IdleTranslationBinary with 1 element at line 1 column 35"},
      {"Inject too long", harness_doc("inject = [[], [], []]\n"), nullptr,
       "invalid length 3, expected struct Inject with 2 elements at line 1 column 10"},
      {"Update empty array", harness_doc("update = []\n"), nullptr,
       "invalid length 0, expected struct Update with 9 elements at line 1 column 10"},
      {"Digest empty array", harness_doc("digest = []\n"), nullptr,
       "invalid length 0, expected struct Digest with 5 elements at line 1 column 10"},
      {"history without strategy", harness_doc("[history]\nfetcher = \"f\"\n"), nullptr,
       "missing field `strategy` at line 1 column 1"},
      {"digest without extractor",
       harness_doc("[digest]\nsource = \"s\"\nwindow_turns = 1\narg_truncation = 1\nsprint_collapse = true\n"), nullptr,
       "missing field `extractor` at line 1 column 1"},
      {"update without avenue",
       harness_doc("[update]\ncommand = \"c\"\nrepo = \"r\"\nsigning_key = \"k\"\nself_verifies = true\n"), nullptr,
       "missing field `avenue` at line 1 column 1"},
      {"identity without session_id_source", harness_doc("[identity]\nparent_ancestor_name = \"p\"\n"), nullptr,
       "missing field `session_id_source` at line 1 column 1"},
      {"translation program without path", harness_doc("[message-idle-translation-binary]\npath_ = \"p\"\n"), nullptr,
       "missing field `path` at line 1 column 1"},
      {"unknown keys dropped everywhere",
       shell_doc("[shell]\nspawn = \"p\"\nmystery = { a = 1 }\n[shell.capabilities.a]\nextra = []\n[shell.tunnel]\nx = 1\n"
                 "[shell.sensory]\ny = 2\n[history]\nstrategy = \"native\"\ntimeout = 5\n[digest]\nextractor = \"e\"\n"
                 "source = \"s\"\nformat = \"x\"\n[update]\navenue = \"delegated\"\ncommand = \"c\"\nmirror = 1\n"
                 "[identity]\nsession_id_source = \"post_spawn\"\nz = 0\n[inject]\nq = 1\n"
                 "[message-idle-translation-binary]\npath = \"t\"\nargs = []\n[env.E]\ndirection = \"read\"\nw = 1\n"
                 "[hooks.h]\nfires = \"f\"\ndescription = \"d\"\n[[hints]]\ntext = \"t\"\nnote = 1\n"),
       [](const Manifest& m) {
         // The same document with the unknown keys taken out. `[shell.tunnel]` and
         // `[shell.sensory]` can go altogether, because sub-tables without set members equal
         // missing ones. `[inject]` has to stay, since a section that is present and empty differs
         // from an absent one.
         auto without = Manifest::parse(
             shell_doc("[shell]\nspawn = \"p\"\n[shell.capabilities.a]\n[history]\nstrategy = \"native\"\n"
                       "[digest]\nextractor = \"e\"\nsource = \"s\"\n[update]\navenue = \"delegated\"\ncommand = \"c\"\n"
                       "[identity]\nsession_id_source = \"post_spawn\"\n[inject]\n"
                       "[message-idle-translation-binary]\npath = \"t\"\n[env.E]\ndirection = \"read\"\n"
                       "[hooks.h]\nfires = \"f\"\n[[hints]]\ntext = \"t\"\n"));
         ASSERT_TRUE(without) << without.error().to_string();
         EXPECT_EQ(m, *without);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = testing::parse_text(c.document);
    // The two branches exclude each other: a row proves either a record or a message.
    if (c.check) {
      ASSERT_TRUE(got.manifest) << got.error;
      c.check(*got.manifest);
    } else {
      // The whole text is compared, position included, so moving a line in a row's document means
      // changing its numbers too. A document that was accepted leaves the error empty and fails
      // here.
      EXPECT_EQ(got.error, "manifest parse error: " + c.error);
    }
  }
}

// The rules that concern these sections, reached from text.
TEST(ManifestSections, RulesFireFromText) {
  struct Case {
    std::string name;
    std::string document;
    std::string error;  // empty: valid
  };
  // Shared by two rows, `protocol` without `enable` and `protocol` with `enable = false`, because
  // both leave the tunnel switched off.
  const std::string kRule5 =
      "manifest invalid: [shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only "
      "describes an enabled tunnel's opaque wire";
  // The first row breaks two rules and expects only the tunnel message, so the order in which
  // rules run is part of what is fixed. Other rows sit on the edge of a rule: an empty `fetcher`
  // or an empty injected `value` counts as given, but an `extractor` or `path` made of blanks
  // counts as empty. `window_turns = 0` gets through the reader as a valid u64 and is stopped by a
  // rule, whereas -1 already fails in the reader.
  const std::vector<Case> cases = {
      {"protocol without enable, before an ungated class key",
       shell_doc("[shell]\nspawn = \"p\"\n[shell.tunnel]\nprotocol = \"wg\"\n[shell.capabilities.a]\nclass_key = \"k\"\n"),
       kRule5},
      {"protocol with enable false", shell_doc("[shell]\nspawn = \"p\"\ntunnel = { enable = false, protocol = \"wg\" }\n"),
       kRule5},
      {"protocol with enable", shell_doc("[shell]\nspawn = \"p\"\ntunnel = { enable = true, protocol = \"wg\" }\n"), ""},
      {"class key alone",
       shell_doc("[shell]\nspawn = \"p\"\n[shell.capabilities.attach]\nclass_key = \"hid\"\n"),
       "manifest invalid: [shell.capabilities.attach]: `class_key` needs a gated `require_approval` "
       "(remembered|always) \u2014 a class key only scopes a grant"},
      {"class key gated", shell_doc("[shell]\nspawn = \"p\"\n[shell.capabilities.attach]\nclass_key = \"hid\"\n"
                                    "require_approval = \"remembered\"\n"),
       ""},
      {"fetcher empty", harness_doc("[history]\nstrategy = \"fetcher\"\nfetcher = \"\"\n"), ""},
      {"locate_normalize half", harness_doc("[history]\nstrategy = \"locate_normalize\"\nnormalize_command = \"n\"\n"),
       "manifest invalid: [history] strategy = \"locate_normalize\" requires both `locate_template` and "
       "`normalize_command`"},
      {"extractor of spaces", harness_doc("[digest]\nextractor = \" \\t \"\nsource = \"s\"\n"),
       "manifest invalid: [digest] requires a non-empty `extractor` command"},
      {"window_turns 0", harness_doc("[digest]\nextractor = \"x\"\nsource = \"s\"\nwindow_turns = 0\n"),
       "manifest invalid: [digest] `window_turns` must be greater than 0"},
      {"digest from a native history's locate_template",
       harness_doc("[digest]\nextractor = \"x\"\n[history]\nstrategy = \"native\"\nlocate_template = \"l\"\n"), ""},
      {"path of spaces", harness_doc("[message-idle-translation-binary]\npath = \"   \"\n"),
       "manifest invalid: [message-idle-translation-binary] `path` must be non-empty (omit the table entirely "
       "for no translation binary)"},
      {"inject without value", harness_doc("[env.KIV_SESSION]\ndirection = \"inject\"\n"),
       "manifest invalid: [env.KIV_SESSION] direction = \"inject\" requires a `value`"},
      {"inject with an empty value", harness_doc("[env.KIV_SESSION]\ndirection = \"inject\"\nvalue = \"\"\n"), ""},
      {"file_pull with repo only", harness_doc("[update]\navenue = \"file_pull\"\nrepo = \"u/r\"\n"),
       "manifest invalid: [update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
      {"gh_release alone", harness_doc("[update]\navenue = \"gh_release\"\n"),
       "manifest invalid: [update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases "
       "ship updates)"},
      {"identity on a shell adapter", shell_doc("[shell]\nspawn = \"p\"\n[identity]\nsession_id_source = \"uuid_inject\"\n"), ""},
      // Neither is a floor or a rule: an author may switch on can_shutdown and
      // leave a capability ungated.
      {"can_shutdown and an ungated capability",
       shell_doc("[shell]\nspawn = \"p\"\ncan_shutdown = true\n[shell.capabilities.wipe]\n"), ""},
  };
  for (const auto& c : cases) {
    auto got = testing::parse_text(c.document);
    // Valid rows expect the empty text that `parse_text` leaves on success. EXPECT lets the
    // remaining rows run after a mismatch.
    EXPECT_EQ(got.error, c.error) << c.name;
  }
}

TEST(ManifestSections, AvenuePicksTheRegistrationMode) {
  struct Case {
    std::optional<UpdateAvenue> avenue;
    RecordMode want;
  };
  const Case cases[] = {
      {std::nullopt, RecordMode::Copy},
      {UpdateAvenue::FilePull, RecordMode::Copy},
      {UpdateAvenue::Delegated, RecordMode::Pointer},
      {UpdateAvenue::GhRelease, RecordMode::Pointer},
  };
  for (const auto& c : cases) {
    // Stays empty in the first row: having no update section is a case of its own, and it copies
    // just as FilePull does.
    std::optional<Update> update;
    if (c.avenue) {
      update = Update{};
      // The other members keep their defaults and no rules are run on this struct, so GhRelease
      // can be tried without the `repo` that a document would have to give.
      update->avenue = *c.avenue;
    }
    EXPECT_EQ(registration_mode(update), c.want) << (c.avenue ? record::enum_text(*c.avenue) : "absent");
  }
  EXPECT_EQ(record::enum_text(RecordMode::Pointer), "pointer");
}

TEST(ManifestSections, EnumerationFormsAndStrictness) {
  // The text form is what documents contain, the display name is the enumerator's own spelling.
  // The hyphen is particular to this value: `locate_normalize` and `gh_release` below use
  // underscores.
  EXPECT_EQ(record::enum_text(Broadcast::SameNode), "same-node");
  EXPECT_EQ(record::display_name(Broadcast::SameNode), "SameNode");
  EXPECT_EQ(record::enum_text(HistoryStrategy::LocateNormalize), "locate_normalize");
  EXPECT_EQ(record::display_name(ShellApproval::Remembered), "Remembered");
  EXPECT_EQ(record::enum_text(UpdateAvenue::GhRelease), "gh_release");
  EXPECT_EQ(record::enum_from_text<InjectMethod>("http"), InjectMethod::Http);
  // Matching respects case, and a text that names no enumerator yields nullopt.
  EXPECT_EQ(record::enum_from_text<InjectMethod>("Http"), std::nullopt);

  // Only the order of the results matters here, not the numbers themselves: None, Remembered,
  // Always from loosest to strictest.
  EXPECT_LT(approval_strictness(ShellApproval::None), approval_strictness(ShellApproval::Remembered));
  EXPECT_LT(approval_strictness(ShellApproval::Remembered), approval_strictness(ShellApproval::Always));
  // Reject is the stricter although it is declared first.
  EXPECT_LT(over_cap_strictness(OverCap::Approve), over_cap_strictness(OverCap::Reject));
}

}  // namespace
}  // namespace kiv::runtime
