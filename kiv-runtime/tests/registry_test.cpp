// The adapter registry on real files in a temporary home: registration in
// both modes, listing, deactivation, resolution with shipped and local
// profiles, and the input it refuses.
#include "kiv/runtime/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/tcp.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"
#include "manifest_fixture.hpp"

namespace kiv::runtime {

// gtest looks this up by argument-dependent lookup, which ignores names in the unnamed namespace
// below, so it stands one level further out. With it a failed comparison of two errors prints
// their debug form.
inline void PrintTo(const RegistryError& e, std::ostream* os) { *os << e.debug(); }

namespace {

// Creates the missing parent folders, so a test can plant a file in a registry folder that does
// not exist yet. An existing file is replaced whole, and binary mode keeps the bytes exactly as
// given.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, since the stream then yields no
// characters.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names of everything below `dir`, relative to it, '/'-separated.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The error-code overloads keep the walk from throwing: a missing `dir` gives an empty set, and
  // an error on the way ends the walk with what was found so far. Folders are entries too, so
  // `sub/bye.txt` yields both "sub" and "sub/bye.txt".
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().lexically_relative(dir).generic_string());
  }
  return out;
}

// Both values go between TOML quotes as they are, so a caller writes TOML escapes itself: the C++
// literal "a\\\\b" becomes a\\b in the file and the name a\b once parsed.
std::string adapter_table(std::string_view name, std::string_view kind = "harness") {
  return fmt::format("[adapter]\nname = \"{}\"\nkind = \"{}\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n",
                     name, kind);
}

// Appending this to a manifest is what makes these tests register in pointer mode; without it they
// get a copy. The text ends inside [update], so whatever key is appended next belongs to that
// table.
constexpr std::string_view kDelegated = "[update]\navenue = \"delegated\"\ncommand = \"upd\"\n";

using log::LogCapture;

class Registry : public ::testing::Test {
 protected:
  // A source folder `sources/<folder>` holding `manifest_text` as manifest.toml.
  fs::path source(std::string_view folder, std::string_view manifest_text) {
    // Calling this again for the same folder rewrites only the manifest; other files already in
    // the folder stay.
    const fs::path dir = home_.path() / "sources" / folder;
    write_file(dir / kManifestFileName, manifest_text);
    return dir;
  }

  // A failure is recorded but does not stop the test: the caller gets an empty adapter, and its
  // own checks go on. The streamed `r.error()` is evaluated only when the expectation fails, so it
  // is not touched on success.
  RegisteredAdapter registered(const fs::path& src, std::uint64_t at = 1) {
    auto r = register_adapter(root_, src, at);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : RegisteredAdapter{};
  }

  // Keeps the order in which list_active returns the adapters, so callers check the order along
  // with the names.
  std::vector<std::string> listed_names() {
    std::vector<std::string> out;
    for (const auto& a : list_active(root_)) out.push_back(a.record.name);
    return out;
  }

  // The word "resolved" stands for success, which lets one string comparison cover both outcomes.
  std::string resolve_error(std::string_view reference) {
    auto r = resolve(root_, reference);
    return r ? "resolved" : r.error().to_string();
  }

  ::kiv::testing::TempHome home_;
  // Declared after home_ because members are initialised in declaration order: the temporary home
  // is in place before the adapters folder is asked for.
  fs::path root_ = store::adapters_dir();
};

// A manifest without an [update] table is registered as a copy: the manifest byte for byte and the
// whole strings tree, next to a record of where they came from.
TEST_F(Registry, CopyModeKeepsItsOwnCopies) {
  const std::string manifest =
      adapter_table("mock") +
      "[strings]\ngreeting = { file = \"hello.txt\" }\nplain = \"inline text\"\n"
      "[strings.more]\nfarewell = { file = \"sub/bye.txt\" }\n";
  const fs::path src = source("mock", manifest);
  write_file(src / "strings/hello.txt", "hello");
  write_file(src / "strings/sub/bye.txt", "bye");
  // No pointer in the manifest names this file. The comparison of the two trees further down still
  // expects it, so the copy takes the folder as a whole and not just the referenced files.
  write_file(src / "strings/unreferenced.txt", "kept too");

  const auto got = registered(src, 1234);
  // The fields are name, kind, mode, source folder, registration time and the active flag. The
  // same value is checked against the returned record and against the one read back from disk.
  const AdapterRecord want{"mock", AdapterKind::Harness, RecordMode::Copy, src.string(), 1234, true};
  EXPECT_EQ(got.record, want);
  EXPECT_EQ(got.manifest.adapter.name, "mock");

  const fs::path dir = root_ / "mock";
  EXPECT_EQ(read_file(dir / "manifest.toml"), manifest);
  // Compared as exact text, which fixes the order of the keys and their spelling on disk; changing
  // either breaks this test even if the record still loads.
  EXPECT_EQ(read_file(dir / "record.toml"), "name = \"mock\"\n"
                                            "kind = \"harness\"\n"
                                            "mode = \"copy\"\n"
                                            "source_dir = \"" + src.string() + "\"\n"
                                            "registered_at_ms = 1234\n"
                                            "active = true\n");
  EXPECT_EQ(tree(dir / "strings"), tree(src / "strings"));
  EXPECT_EQ(read_file(dir / "strings/sub/bye.txt"), "bye");
  EXPECT_EQ(load_record(root_, "mock"), want);

  // The copy is what loads: the source may go away.
  fs::remove_all(src);
  auto listed = list_active(root_);
  ASSERT_EQ(listed.size(), 1u);
  // Compares record and manifest together, so both must come out of the registry's own folder now
  // that the source is gone.
  EXPECT_EQ(listed[0], got);
}

// A second registration overwrites the files it brings and removes nothing else. A file dropped
// from the source therefore outlives it in the registry's copy.
TEST_F(Registry, ReRegisteringReplacesFilesAndKeepsStrayOnes) {
  const fs::path src = source("mock", adapter_table("mock"));
  write_file(src / "strings/a.txt", "old");
  write_file(src / "strings/gone.txt", "from the first registration");
  registered(src, 1);
  write_file(src / "strings/a.txt", "new");
  fs::remove(src / "strings/gone.txt");
  // The added [[hints]] entry makes the second manifest differ from the first, so an old manifest
  // left in place would be noticed.
  write_file(src / kManifestFileName, adapter_table("mock") + "[[hints]]\ntext = \"t\"\n");
  registered(src, 2);

  const fs::path dir = root_ / "mock";
  EXPECT_EQ(read_file(dir / "strings/a.txt"), "new");
  EXPECT_EQ(read_file(dir / "strings/gone.txt"), "from the first registration");
  EXPECT_EQ(read_file(dir / "manifest.toml"), read_file(src / kManifestFileName));
  // The time 2 shows that the record was written anew, not kept from the first registration.
  EXPECT_EQ(load_record(root_, "mock")->registered_at_ms, 2u);
}

// A pointer adapter is read from its source folder at each load. When that folder is absent, the
// listing logs and skips the adapter, and resolving it gives a DeferredManifest error instead of
// treating it as unregistered.
TEST_F(Registry, PointerModeRecordsAnAbsoluteSourceAndDefersAMissingManifest) {
  const fs::path src = source("ptr", adapter_table("ptr") + std::string(kDelegated));
  write_file(src / "strings/s.txt", "not copied");
  const fs::path before = fs::current_path();
  // The relative path "ptr" below only means something from this folder. The old working directory
  // is restored before the first assertion, because an ASSERT that fails returns at once and would
  // leave the process in a folder that goes away with the temporary home.
  fs::current_path(home_.path() / "sources");
  auto r = register_adapter(root_, "ptr", 5);
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().to_string();

  EXPECT_EQ(r->record.mode, RecordMode::Pointer);
  // Registered as "ptr" but recorded as an absolute path, so later loads do not depend on the
  // working directory of whoever runs them.
  EXPECT_EQ(r->record.source_dir, src.string());
  // Only the record (and the lock that ordered its writers) is kept.
  EXPECT_EQ(tree(root_ / "ptr"), (std::set<std::string>{".adapter.lock", "record.toml"}));
  // With no manifest in the registry folder, an equal manifest here can only have been read from
  // the source.
  EXPECT_EQ(resolve(root_, "ptr")->manifest, r->manifest);

  fs::remove_all(src);
  LogCapture log;
  EXPECT_TRUE(list_active(root_).empty());
  // The same text is expected three ways: after "ADAPTER_SKIP:ptr" in the log, as the resolve
  // error's text, and with the folder name that the typed error carries.
  const std::string deferred = "adapter 'ptr' is registered as a pointer but its manifest is not present yet at " +
                               src.string() +
                               " \u2014 the adapter's binary/manifest has not been extracted/downloaded. Complete "
                               "the install (e.g. re-run the installer or `kiv adapter add`) so the source tree "
                               "exists, then retry.";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ADAPTER_SKIP:ptr \u2014 " + deferred});

  auto gone = resolve(root_, "ptr");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (RegistryError{RegistryError::DeferredManifest{"ptr", src.string()}}));
  EXPECT_EQ(gone.error().to_string(), deferred);
  EXPECT_EQ(gone.error().debug(), "DeferredManifest { adapter: \"ptr\", dir: \"" + src.string() + "\" }");

  // The source tree coming back ends the deferred state.
  source("ptr", adapter_table("ptr") + std::string(kDelegated));
  EXPECT_EQ(listed_names(), std::vector<std::string>{"ptr"});
}

// A path to a file is accepted for registration under any file name, but the record keeps the
// folder that holds it. Here that folder has other.toml and no manifest.toml, so registering
// succeeds and the next load is deferred.
TEST_F(Registry, RegisteringAManifestFileRecordsItsFolder) {
  const fs::path src = home_.path() / "sources" / "byfile";
  write_file(src / "other.toml", adapter_table("byfile") + std::string(kDelegated));
  auto r = register_adapter(root_, src / "other.toml", 1);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->record.source_dir, src.string());
  // Later loads look for manifest.toml in that folder, not for the file registered.
  EXPECT_TRUE(load_manifest(root_, r->record).error().is<RegistryError::DeferredManifest>());
}

// Upper case sorts before lower case by byte value ('A' is 0x41, 'a' 0x61, 'b' 0x62). Registering
// in the order b, A, a shows that the order of registration does not matter. "A" and "a" are two
// adapters, which needs a file system that tells case apart.
TEST_F(Registry, ListsActiveAdaptersInByteOrder) {
  for (const char* name : {"b", "A", "a"}) registered(source(name, adapter_table(name)));
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"A", "a", "b"}));
  // A registry folder that does not exist is an empty listing, not an error.
  EXPECT_TRUE(list_active(root_ / "missing").empty());
}

// The same damaged entries are seen two ways: list_active leaves them out without a word, while
// load_record, asked for one by name, says what is wrong with it.
TEST_F(Registry, UnreadableEntriesArePassedOverSilently) {
  registered(source("good", adapter_table("good")));
  const std::string good = read_file(root_ / "good/record.toml");
  // Each entry also gets a valid manifest under its own folder name, so a refusal can only come
  // from the record.
  const auto record_with = [&](std::string_view name, std::string_view text) {
    write_file(root_ / name / "record.toml", text);
    write_file(root_ / name / "manifest.toml", adapter_table(name));
  };
  // The remaining record keys with good values. Cases that put it after their own first lines
  // differ from a valid record in those lines alone.
  const std::string keys_after_name =
      "kind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/s\"\nregistered_at_ms = 1\nactive = true\n";
  // Lacks registered_at_ms: a missing key makes the record corrupt; no default is filled in.
  record_with("nokey", "name = \"nokey\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/s\"\nactive = true\n");
  record_with("badmode", "name = \"badmode\"\nkind = \"harness\"\nmode = \"link\"\nsource_dir = \"/s\"\n"
                         "registered_at_ms = 1\nactive = true\n");
  // The time is unsigned in the record, so a negative integer is refused although it is valid
  // TOML.
  record_with("negative", "name = \"negative\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/s\"\n"
                          "registered_at_ms = -1\nactive = true\n");
  // TOML forbids defining a key twice, even with equal values.
  record_with("twice", "name = \"twice\"\nname = \"twice\"\n" + keys_after_name);
  // A sound record whose name is not that of its folder. It is corrupt, and it must not show up as
  // a second "good" in the listing.
  record_with("foreign", "name = \"good\"\n" + keys_after_name);
  record_with("escape", "name = \"../escape\"\n" + keys_after_name);
  // The byte 0xff cannot occur in UTF-8. This fails as a read error ("io: ...") and not as a
  // corrupt record, unlike the other bad texts.
  record_with("notutf8", "name = \"notutf8\"\nsource_dir = \"\xff\"\n");
  // An unknown key is ignored, so this record loads and appears in the listing.
  record_with("extra", "name = \"extra\"\nnote = \"ignored\"\n" + keys_after_name);
  // Neither a folder without a record nor a plain file in the registry root counts as a
  // registration, even though the plain file holds the text of a valid record.
  fs::create_directories(root_ / "empty");
  write_file(root_ / "plainfile", good);

  LogCapture log;
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"extra", "good"}));
  // Silence is for bad records only. An adapter with a good record and a manifest that fails to
  // load is logged as ADAPTER_SKIP, as other tests here show.
  EXPECT_TRUE(log.lines().empty());

  struct Case {
    std::string name;
    std::string error;
  };
  // The error names the folder asked for, not the name inside the record: "foreign" reports
  // foreign, although its record says "good". A name that is really a path, such as "../good", is
  // simply not registered.
  const std::vector<Case> cases = {
      {"nokey", "corrupt adapter record: nokey"},
      {"badmode", "corrupt adapter record: badmode"},
      {"negative", "corrupt adapter record: negative"},
      {"twice", "corrupt adapter record: twice"},
      {"foreign", "corrupt adapter record: foreign"},
      {"escape", "corrupt adapter record: escape"},
      {"notutf8", "io: stream did not contain valid UTF-8"},
      {"empty", "adapter not registered: empty"},
      {"plainfile", "adapter not registered: plainfile"},
      {"../good", "adapter not registered: ../good"},
  };
  for (const auto& c : cases) {
    auto r = load_record(root_, c.name);
    // "loaded" matches none of the expected texts, so a record that loads by mistake fails its
    // case.
    EXPECT_EQ(r ? "loaded" : r.error().to_string(), c.error) << c.name;
  }
}

// A reference is an adapter name, optionally followed by ':' and a profile name. The profile is
// looked for in the manifest first and then as a file in the adapter's profiles folder, and it is
// laid over the base manifest.
TEST_F(Registry, ResolvesShippedAndLocalProfiles) {
  // The base sets require_approval to "remembered", which is the floor that the local profiles
  // below tighten or try to loosen. Two shipped profiles have names with a space and a colon,
  // which a local profile could not have.
  const std::string manifest = adapter_table("mock-wakeprof", "shell") +
                               "[shell]\nspawn = \"p\"\nrequire_approval = \"remembered\"\n"
                               "[profiles.waker.shell]\nwake_command = \"wake\"\n"
                               "[profiles.\"a b\".shell]\npre_close = \"spaced\"\n"
                               "[profiles.\"x:y\".shell]\npre_close = \"coloned\"\n";
  const auto reg = registered(source("wake", manifest));

  auto plain = resolve(root_, "mock-wakeprof");
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->record, reg.record);
  EXPECT_EQ(plain->manifest, reg.manifest);  // unchanged, its profiles kept
  // The base has no wake_command, so the value found with the waker profile can only come from
  // that profile.
  EXPECT_FALSE(plain->manifest.shell->wake_command);

  auto waker = resolve(root_, "mock-wakeprof:waker");
  ASSERT_TRUE(waker) << waker.error().to_string();
  EXPECT_EQ(waker->manifest.shell->wake_command, std::optional<std::string>("wake"));
  // A manifest with a profile applied carries no profiles of its own any more, while the plain
  // reference keeps them.
  EXPECT_TRUE(waker->manifest.profiles.empty());

  // A local file applies to a name the manifest does not ship; a shipped
  // profile wins over a file of its name, which is then not even read.
  const fs::path profiles = root_ / "mock-wakeprof" / "profiles";
  // "always" is stricter than the base's "remembered", so this profile is allowed.
  write_file(profiles / "x.toml", "[shell]\npre_close = \"local\"\nrequire_approval = \"always\"\n");
  write_file(profiles / "waker.toml", "this is no TOML");
  write_file(profiles / "bad.toml", "[shell\n");
  // "none" would be laxer than the base, so resolving this profile fails.
  write_file(profiles / "loose.toml", "[shell]\nrequire_approval = \"none\"\n");
  auto local = resolve(root_, "mock-wakeprof:x");
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ(local->manifest.shell->pre_close, std::optional<std::string>("local"));
  EXPECT_EQ(local->manifest.shell->require_approval, ShellApproval::Always);
  ASSERT_TRUE(resolve(root_, "mock-wakeprof:waker"));

  struct Case {
    std::string reference;
    std::string want;  // pre_close of the effective shell, or the error text
  };
  // Built by count, since a NUL inside a plain literal would end the string when it is converted.
  const std::string nul(1, '\0');
  const auto invalid = [](const std::string& name) {
    return "invalid profile name '" + name + "' (no ':', path separators, or whitespace)";
  };
  // The reference splits at its first colon: "mock-wakeprof:x:y" asks for the profile "x:y", and
  // ":waker" for an adapter with an empty name. Shipped names are matched before the name rules
  // apply, so "a b" and "x:y" resolve while the unshipped "c d" and "c:d" are invalid. An empty
  // profile name passes the rules and is then not found. Adapter names that could lead out of the
  // registry folder get the same answer as unknown ones.
  const std::vector<Case> cases = {
      {"mock-wakeprof:a b", "spaced"},
      {"mock-wakeprof:x:y", "coloned"},
      {"mock-wakeprof:c d", invalid("c d")},
      {"mock-wakeprof:c:d", invalid("c:d")},
      {"mock-wakeprof:../x", invalid("../x")},
      {"mock-wakeprof:a\\x", invalid("a\\x")},
      {"mock-wakeprof:tab\tbed", invalid("tab\tbed")},
      {"mock-wakeprof:x" + nul + "y", invalid("x" + nul + "y")},
      {"mock-wakeprof:", "local profile not found: "},
      {"mock-wakeprof:nope", "local profile not found: nope"},
      {"mock-wakeprof:bad", "corrupt adapter record: profiles/bad"},
      {"mock-wakeprof:loose",
       "manifest invalid: manifest invalid: profile loosens a consent floor: require_approval None is laxer than "
       "parent Remembered (tighten-only)"},
      {"Mock-wakeprof", "adapter not registered: Mock-wakeprof"},
      {"", "adapter not registered: "},
      {":waker", "adapter not registered: "},
      {".", "adapter not registered: ."},
      {"..:x", "adapter not registered: .."},
      {"../mock-wakeprof", "adapter not registered: ../mock-wakeprof"},
      {"sub\\mock-wakeprof", "adapter not registered: sub\\mock-wakeprof"},
      {"mock-wakeprof" + nul, "adapter not registered: mock-wakeprof" + nul},
  };
  for (const auto& c : cases) {
    auto r = resolve(root_, c.reference);
    // "?" stands for an effective shell without pre_close; as no case expects it, a missing value
    // shows up as a mismatch.
    EXPECT_EQ(r ? r->manifest.shell->pre_close.value_or("?") : r.error().to_string(), c.want) << c.reference;
  }

  // Resolution in a listing reads no record or manifest, and matches names exactly.
  const auto listed = list_active(root_);
  // With the record gone, resolving against the registry could not succeed. The earlier listing
  // still can, and only the local profile file is read from disk.
  fs::remove(root_ / "mock-wakeprof" / "record.toml");
  auto in_list = resolve_in(listed, root_, "mock-wakeprof:x");
  ASSERT_TRUE(in_list) << in_list.error().to_string();
  EXPECT_EQ(in_list->shell->pre_close, std::optional<std::string>("local"));
  // The three are the shipped waker, "a b" and "x:y"; local profile files are not counted among
  // them.
  EXPECT_EQ(resolve_in(listed, root_, "mock-wakeprof")->profiles.size(), 3u);
  EXPECT_EQ(resolve_in(listed, root_, "MOCK-WAKEPROF").error(),
            (RegistryError{RegistryError::NotRegistered{"MOCK-WAKEPROF"}}));
}

// Deactivating keeps the record and only turns its active flag off. The adapter then counts as
// unregistered for listing and resolving, and a new registration brings it back.
TEST_F(Registry, DeactivationHidesTheAdapterUntilItIsRegisteredAgain) {
  // The uninstall key joins the [update] table that kDelegated leaves open.
  const fs::path src = source("un", adapter_table("un") + std::string(kDelegated) + "uninstall = \"rm -r un\"\n");
  registered(src, 1);
  auto uninstall = deactivate(root_, "un");
  ASSERT_TRUE(uninstall) << uninstall.error().to_string();
  // The result has two layers: the outer one says whether deactivation worked, the inner one holds
  // the uninstall command if the manifest has one. The command is returned here, not run, as the
  // record still exists afterwards.
  EXPECT_EQ(*uninstall, std::optional<std::string>("rm -r un"));
  EXPECT_FALSE(load_record(root_, "un")->active);
  EXPECT_TRUE(listed_names().empty());
  EXPECT_EQ(resolve_error("un"), "adapter not registered: un");
  EXPECT_TRUE(fs::exists(root_ / "un" / "record.toml"));

  registered(src, 2);
  EXPECT_EQ(listed_names(), std::vector<std::string>{"un"});

  // No [update] table, or a manifest that no longer loads: no command, and
  // the record is stored inactive all the same.
  registered(source("plain", adapter_table("plain")));
  // True only if deactivation succeeded and gave no command; an error counts as false.
  const auto no_command = [&](std::string_view name) {
    auto r = deactivate(root_, name);
    return r && !*r;
  };
  EXPECT_TRUE(no_command("plain"));
  // "un" is registered as a pointer, so removing its source is enough to make its manifest
  // unloadable.
  fs::remove_all(src);
  EXPECT_TRUE(no_command("un"));
  EXPECT_FALSE(load_record(root_, "un")->active);

  EXPECT_EQ(deactivate(root_, "never").error(), (RegistryError{RegistryError::NotRegistered{"never"}}));
  EXPECT_EQ(deactivate(root_, "..").error(), (RegistryError{RegistryError::NotRegistered{".."}}));
}

// All checks come before the first write: after each refused registration even the registry's root
// folder must still be absent.
TEST_F(Registry, RefusedRegistrationsWriteNothing) {
  struct Case {
    std::string name;
    std::string manifest;
    std::string error;
  };
  // "manifest invalid: " appears twice because the registry error puts it before the manifest
  // error's own text, which starts the same way.
  const auto named = [](std::string_view name) {
    return fmt::format(
        "manifest invalid: manifest invalid: adapter name '{}' cannot name a registry folder (no '/', '\\', ':', "
        "control characters, '.' or '..')",
        name);
  };
  const auto refused = [](std::string_view pointer) {
    return fmt::format(
        "invalid [strings] file pointer: pointer '{}' must be a relative path inside the strings/ dir (no absolute "
        "paths, no `..` traversal)",
        pointer);
  };
  const std::vector<Case> cases = {
      {"not toml", "[adapter", "manifest invalid: manifest parse error: "},
      {"blank name", adapter_table(""), "manifest invalid: manifest invalid: adapter.name must not be empty"},
      {"dot dot", adapter_table(".."), named("..")},
      {"slash", adapter_table("a/b"), named("a/b")},
      {"backslash", adapter_table("a\\\\b"), named("a\\b")},
      {"colon", adapter_table("a:b"), named("a:b")},
      {"nul", adapter_table("a\\u0000b"), named(std::string_view("a\0b", 3))},
      {"escape", adapter_table("a\\u001bb"), named("a\x1b" "b")},
      {"bad pointer", adapter_table("p") + "[strings]\ns = { file = \"../up\" }\n", refused("../up")},
      {"first bad pointer depth first",
       adapter_table("p") + "[strings]\nb = { file = \"/abs\" }\n[strings.a.inner]\nc = { file = \"C:x\" }\n",
       refused("C:x")},
      {"missing file", adapter_table("p") + "[strings]\ns = { file = \"none.txt\" }\n",
       "invalid [strings] file pointer: pointer 'none.txt' names a file that does not exist at {S}/none.txt"},
      {"bad pointer in a shipped profile",
       adapter_table("p") + "[profiles.q.strings]\ns = { file = \"\\\\\\\\srv\\\\x\" }\n", refused("\\\\srv\\x")},
  };
  for (const auto& c : cases) {
    const fs::path src = source("refused", c.manifest);
    std::string want = c.error;
    // The source path is known only at run time, so {S} in the expected text stands for the
    // strings folder; 3 is the length of that mark.
    if (auto at = want.find("{S}"); at != std::string::npos) want.replace(at, 3, (src / "strings").string());
    auto r = register_adapter(root_, src, 1);
    ASSERT_FALSE(r) << c.name;
    // Only the beginning is compared here, as the rest is the TOML parser's own wording.
    if (c.name == "not toml") {
      EXPECT_TRUE(r.error().to_string().starts_with(want)) << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string(), want) << c.name;
    }
    // Holds for each case only because none before it wrote anything: the cases share one registry
    // root.
    EXPECT_FALSE(fs::exists(root_)) << c.name << " wrote into the registry";
  }
  auto missing = register_adapter(root_, home_.path() / "nowhere", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<RegistryError::Io>());
}

// Pointers are judged by their text. The files expected here are never created, so a good pointer
// yields a path without anything being there.
TEST(StringPointer, RelativePathsInsideTheStringsFolderOnly) {
  const fs::path s = "/src/strings";
  struct Case {
    std::string pointer;
    std::optional<fs::path> want;  // nothing: refused
  };
  // Both slash and backslash separate parts, and drive letters and UNC forms count as absolute
  // whatever the platform. ".." is refused only as a whole part: "a..b" is a plain file name,
  // while "a/../b" is refused although it would end inside the folder. Path equality goes part by
  // part, so the "." of "./a.txt" has to appear in the expected path.
  const std::vector<Case> cases = {
      {"a.txt", s / "a.txt"},
      {"sub/a.txt", s / "sub" / "a.txt"},
      {"sub\\a.txt", s / "sub" / "a.txt"},
      {"./a.txt", s / "." / "a.txt"},
      {"a..b", s / "a..b"},
      {"", {}},
      {"/a", {}},
      {"\\a", {}},
      {"C:a", {}},
      {"C:\\a", {}},
      {"z:/a", {}},
      {"\\\\s\\x", {}},
      {"//s/x", {}},
      {"a/../b", {}},
      {"..", {}},
      {"a\\..", {}},
      {std::string("a\0b", 3), {}},
  };
  for (const auto& c : cases) {
    auto got = check_string_pointer(s, c.pointer);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.pointer;
    } else {
      ASSERT_FALSE(got) << c.pointer;
      EXPECT_EQ(got.error(), "pointer '" + c.pointer +
                                 "' must be a relative path inside the strings/ dir (no absolute paths, no `..` "
                                 "traversal)");
    }
  }
}

// Listing is repeated often, so a broken adapter is reported once for each error text and again
// only after the text changed or the adapter loaded in between.
TEST_F(Registry, ABrokenAdapterIsLoggedOncePerErrorTextWithItsControlCharactersEscaped) {
  registered(source("mock", adapter_table("mock")));
  // The adapter is in copy mode, so breaking it means changing the registry's manifest; edits to
  // the source would go unnoticed.
  const fs::path copy = root_ / "mock" / kManifestFileName;
  const std::string good = read_file(copy);
  // A manifest value that reaches the error text: ESC [2J (clear screen) and a NUL.
  const auto broken = [&](std::string_view version) {
    write_file(copy, "[adapter]\nname = \"ev\\u001b[2J\\u0000il\"\nkind = \"harness\"\nversion = \"" +
                         std::string(version) + "\"\nmin_kiv_core_version = \"0\"\n");
  };
  // The expected log holds the visible characters \x1b and \x00 in place of the raw bytes, so a
  // manifest cannot send terminal commands through the log.
  const std::string line =
      "ADAPTER_SKIP:mock \u2014 manifest invalid: manifest invalid: adapter 'ev\\x1b[2J\\x00il': version must "
      "not be empty";

  LogCapture log;
  broken("");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(listed_names().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{line});

  // Mended, it loads; broken again the same way, it is reported again.
  write_file(copy, good);
  // A successful load forgets the reported error, which is why the same fault below is logged a
  // second time.
  EXPECT_EQ(listed_names(), std::vector<std::string>{"mock"});
  broken("");
  EXPECT_TRUE(listed_names().empty());
  EXPECT_TRUE(listed_names().empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));

  // Another error text is another line.
  write_file(copy, "[adapter");
  EXPECT_TRUE(listed_names().empty());
  EXPECT_TRUE(listed_names().empty());
  // Fatal on a mismatch, since the next check indexes the third line.
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_TRUE(log.lines()[2].starts_with("ADAPTER_SKIP:mock \u2014 manifest invalid: manifest parse error: "))
      << log.lines()[2];
}

// Links and special files inside strings/ are refused rather than followed, even when the manifest
// refers to none of them, and nothing is written to the registry.
TEST_F(Registry, NothingFromOutsideTheAdapterIsTaken) {
  const fs::path outside = home_.path() / "outside";
  write_file(outside / "secret.txt", "not the adapter's");
  // Creates the parent folder and hands the path back, so it can be wrapped around the argument of
  // the call that plants the link.
  const auto made = [](const fs::path& path) { fs::create_directories(path.parent_path()); return path; };
  const auto fifo = [](const fs::path& path) {
    auto ran = platform::run(platform::Command{.program = "mkfifo", .args = {path.string()}}, std::nullopt,
                             std::chrono::seconds(20));
    // A fatal assertion returns from this lambda only, not from the test; the case then goes on
    // without its FIFO.
    ASSERT_TRUE(ran && ran->status.success());
  };
  struct Case {
    std::string name;
    std::string strings;  // the manifest's [strings] table
    // Runs after the source folder, with its manifest and one plain file, is in place.
    std::function<void(const fs::path& strings)> plant;
    std::string error;  // {S}: the source's strings folder
  };
  // A dangling link is refused as a link, not reported as a missing file. In the last case the
  // link itself would be refused as well, but the error about the pointer is the one returned.
  const std::vector<Case> cases = {
      {"a link to a file outside", "",
       [&](const fs::path& s) { fs::create_symlink(outside / "secret.txt", made(s / "host")); },
       "io: {S}/host is a link or special file inside strings/ (only folders and plain files are taken)"},
      {"a link to a folder", "",
       [&](const fs::path& s) { fs::create_directory_symlink(outside, made(s / "sub/etc")); },
       "io: {S}/sub/etc is a link or special file inside strings/ (only folders and plain files are taken)"},
      {"a dangling link", "",
       [&](const fs::path& s) { fs::create_symlink(outside / "none", made(s / "gone")); },
       "io: {S}/gone is a link or special file inside strings/ (only folders and plain files are taken)"},
      {"a FIFO", "", [&](const fs::path& s) { fifo(made(s / "pipe")); },
       "io: {S}/pipe is a link or special file inside strings/ (only folders and plain files are taken)"},
      {"the strings folder itself a link", "",
       [&](const fs::path& s) {
         // The folder already holds plain.txt at this point, and a link cannot be created where
         // something exists.
         fs::remove_all(s);
         fs::create_directory_symlink(outside, s);
       },
       "io: {S} is a link or special file inside strings/ (only folders and plain files are taken)"},
      {"a pointer through a link that leaves the folder", "[strings]\ns = { file = \"out/secret.txt\" }\n",
       [&](const fs::path& s) { fs::create_directory_symlink(outside, made(s / "out")); },
       "invalid [strings] file pointer: pointer 'out/secret.txt' leads through a link to a file outside the "
       "strings/ dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before planted, as the cases share the folder name "linked". Links are
    // removed as links; their targets stay.
    fs::remove_all(home_.path() / "sources");
    const fs::path src = source("linked", adapter_table("linked") + c.strings);
    // An ordinary file that would be accepted, so the refusal is due to what the case plants.
    write_file(src / "strings/plain.txt", "fine");
    c.plant(src / "strings");
    auto r = register_adapter(root_, src, 1);
    ASSERT_FALSE(r);
    std::string want = c.error;
    if (auto at = want.find("{S}"); at != std::string::npos) want.replace(at, 3, (src / "strings").string());
    EXPECT_EQ(r.error().to_string(), want);
    EXPECT_FALSE(fs::exists(root_)) << "the registry was written";
  }
}

// A pointer adapter's manifest is read from outside the registry, so its folder and file must
// belong to this user or root and be writable by their owner alone. The test applies this at each
// load, after a registration that succeeded.
TEST_F(Registry, APointerSourceOthersMayWriteIsLeftOut) {
  const fs::path src = source("ptr", adapter_table("ptr") + std::string(kDelegated));
  using fs::perms;
  struct Case {
    std::string name;
    perms folder;
    perms manifest;
    // Points at `src` or `manifest` themselves, as the loop below tells the two apart by address.
    const fs::path* refused;  // which of the two is named; none: it loads
  };
  const fs::path manifest = src / kManifestFileName;
  // 0775 gives write access to the group, 0777 and 0646 to everyone; either bit on either path is
  // enough. The last case shows that a refusal does not stick once the modes are tight again.
  const std::vector<Case> cases = {
      {"private", perms(0755), perms(0644), nullptr},
      {"a folder the group may write", perms(0775), perms(0644), &src},
      {"a folder anyone may write", perms(0777), perms(0644), &src},
      {"a manifest anyone may write", perms(0755), perms(0646), &manifest},
      {"private again", perms(0700), perms(0600), nullptr},
  };
  // Set explicitly because the modes of newly created files depend on the umask; a umask of 0002
  // would leave the folder at 0775.
  fs::permissions(src, perms(0755));
  fs::permissions(manifest, perms(0644));
  registered(src);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(src, c.folder);
    fs::permissions(manifest, c.manifest);
    LogCapture log;
    if (!c.refused) {
      EXPECT_EQ(listed_names(), std::vector<std::string>{"ptr"});
      EXPECT_EQ(resolve_error("ptr"), "resolved");
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    EXPECT_TRUE(listed_names().empty());
    // The error quotes the mode of the path it names, in four octal digits: 0775 for the folder
    // case, 0646 for the manifest case.
    const auto mode = static_cast<unsigned>(c.refused == &src ? c.folder : c.manifest);
    const std::string error = fmt::format(
        "io: pointer-mode source {} must belong to this user or root and be writable by no one else (owner uid "
        "{}, mode {:04o})",
        c.refused->string(), platform::current_uid(), mode);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ADAPTER_SKIP:ptr \u2014 " + error});
    EXPECT_EQ(resolve_error("ptr"), error);
  }
}

// TOML integers are signed 64-bit, while the time in the record is unsigned. The upper half of its
// range therefore cannot be stored, and writing such a record fails rather than wrapping round to
// a negative number.
TEST_F(Registry, RecordTimeAboveTheTomlMaximumIsABadRecord) {
  registered(source("mock", adapter_table("mock")), 7);
  const std::string before = read_file(root_ / "mock/record.toml");
  AdapterRecord record = *load_record(root_, "mock");
  record.registered_at_ms = std::numeric_limits<std::uint64_t>::max();
  auto r = write_record(root_, record);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "corrupt adapter record: mock: invalid value: integer `18446744073709551615`, expected i64");
  // A write that fails leaves the former record untouched.
  EXPECT_EQ(read_file(root_ / "mock/record.toml"), before);

  // The largest TOML integer itself is stored and read back.
  record.registered_at_ms = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(write_record(root_, record));
  EXPECT_EQ(load_record(root_, "mock"), record);

  // write_record checks the name itself, as the name becomes part of the path it writes to.
  record.name = "../mock";
  EXPECT_TRUE(write_record(root_, record).error().is<RegistryError::Manifest>());
}

// Two writers register different sources under one adapter name while this thread keeps reading.
// Each read must give one of the two records in full, never a mixture, a partial file or a moment
// without a record.
TEST_F(Registry, ConcurrentRegistrationsPublishWholeRecords) {
  constexpr int kRounds = 200;
  const fs::path first = source("one", adapter_table("shared"));
  const fs::path second = source("two", adapter_table("shared") + std::string(kDelegated));
  // Done before the threads start, so a record exists from the first read on and "not registered"
  // counts as a failure.
  const AdapterRecord one = registered(first, 1).record;
  // Written out by hand: kDelegated makes the second source a pointer registration, so the two
  // records differ in mode, source and time.
  const AdapterRecord two{"shared", AdapterKind::Harness, RecordMode::Pointer, second.string(), 2, true};

  std::atomic<int> failures{0};
  std::atomic<int> running{2};
  const auto writer = [&](const fs::path& src, std::uint64_t at) {
    for (int i = 0; i < kRounds; ++i) {
      if (!register_adapter(root_, src, at)) ++failures;
    }
    // The reading loop ends when both writers have counted themselves out.
    --running;
  };
  std::jthread a(writer, first, 1);
  std::jthread b(writer, second, 2);
  int reads = 0;
  std::vector<std::string> torn;
  // The second condition guarantees at least one read even if both writers finish before the loop
  // is entered.
  while (running > 0 || reads == 0) {
    auto r = load_record(root_, "shared");
    ++reads;
    if (!r) {
      torn.push_back(r.error().to_string());
    } else if (*r != one && *r != two) {
      torn.push_back("a record of neither registration");
    }
  }
  // Joined before the final checks, so that no writer is still active when the last record is
  // read.
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(torn.empty()) << torn.size() << " bad reads of " << reads << ", first: " << torn.front();
  const auto last = load_record(root_, "shared");
  ASSERT_TRUE(last);
  // Either registration may finish last; only a complete record is required.
  EXPECT_TRUE(*last == one || *last == two);
}

// to_string is the text for users, debug the nested form with quoted strings. Where an error wraps
// another, each adds its own prefix, so a validation error "v" reads "manifest invalid: manifest
// invalid: v".
TEST(RegistryError, DisplayAndDebugForms) {
  struct Case {
    RegistryError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {{RegistryError::Io{platform::fs_error(platform::FsErrorKind::other, "disk gone")}}, "io: disk gone",
       "Io(\"disk gone\")"},
      {{RegistryError::Manifest{ManifestError::validation("v")}}, "manifest invalid: manifest invalid: v",
       "Manifest(Validation(\"v\"))"},
      {{RegistryError::ProfileShadowsShipped{"p"}},
       "local profile 'p' would shadow a shipped profile of the same name", "ProfileShadowsShipped(\"p\")"},
      {{RegistryError::ShippedProfileImmutable{"p"}},
       "profile 'p' is shipped (adapter-owned); only local profiles are editable", "ShippedProfileImmutable(\"p\")"},
      {{RegistryError::BadStringPointer{"m"}}, "invalid [strings] file pointer: m", "BadStringPointer(\"m\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace kiv::runtime
