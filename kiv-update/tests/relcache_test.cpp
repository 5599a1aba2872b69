// The staged release cache on real folders: what it offers for each state of
// the folder, the stamp, the platform files and their names, stages cut
// short at every write (each leaving a half-written temporary file, as a
// crash does) with what planning makes of what is then offered, and input
// that must never reach outside the folder or into memory unbounded.
#include "kiv/update/relcache.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/base/text.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/update/update.hpp"
#include "release_fixture.hpp"

namespace kiv::update {
namespace {

using namespace testing;
using kiv::testing::read_file;
using kiv::testing::TempDir;
using kiv::testing::write_file;

// The Windows id sorts before the Linux one, p before u after x86_64-. Sets are staged in key
// order, so the tests of interrupted stages rely on this to know which platform file is written
// first.
const std::string kWindows = "x86_64-pc-windows-msvc";
const std::string kLinux = "x86_64-unknown-linux-gnu";

// The loaded bytes as text, or the error's message prefixed with "error: ".
std::string loaded(const platform::FsResult<Bytes>& r) {
  if (!r) return "error: " + r.error().message;
  return text_of(*r);
}

// Every file and folder under `root`, relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  // A root that does not exist sets ec and gives an empty set instead of an exception; an error
  // during the walk ends it with the names found so far.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), root).generic_string());
  }
  return out;
}

class Cache : public ::testing::Test {
 protected:
  // The members are built in this order and each needs the one before it. folder_ is not created
  // here, so the first stage has to make it, and the home level leaves room to notice a file that
  // lands above the cache folder.
  TempDir dir_{"kiv-relcache"};
  fs::path folder_ = dir_.path() / "home" / "update";
  ReleaseCache cache_{folder_};
};

TEST_F(Cache, AMissingOrEmptyFolderOffersNothing) {
  for (bool made : {false, true}) {
    if (made) fs::create_directories(folder_);
    EXPECT_EQ(fs::exists(folder_), made) << "the constructor touches nothing";
    EXPECT_EQ(cache_.staged_update(), std::nullopt);
    EXPECT_EQ(cache_.staged(), std::nullopt);
    EXPECT_EQ(cache_.staged_version(), std::nullopt);
    EXPECT_EQ(cache_.staged_channel(), std::nullopt);
    EXPECT_EQ(cache_.platform_stamp(), std::nullopt);
    auto none = cache_.load_artifact_for_platform(kWindows);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, platform::FsErrorKind::not_found);
    // This text separates having no offer at all from having one whose file for the asked platform
    // is missing, which is also not_found.
    EXPECT_EQ(none.error().message, "no complete staged update");
    ASSERT_FALSE(cache_.load_artifact());
    EXPECT_EQ(cache_.load_artifact().error().kind, platform::FsErrorKind::not_found);
  }
}

TEST_F(Cache, ASingleIsOfferedWhileItsArtifactIsThere) {
  const auto v6 = release_for(6, "v6 bytes");
  ASSERT_TRUE(cache_.stage(v6, bytes("v6 bytes")));
  EXPECT_EQ(cache_.staged(), v6);
  EXPECT_EQ(cache_.staged_update(), StagedUpdate(v6));
  EXPECT_EQ(loaded(cache_.load_artifact()), "v6 bytes");
  EXPECT_EQ(cache_.staged_version(), 6u);
  EXPECT_EQ(cache_.staged_channel(), "stable");
  EXPECT_EQ(cache_.staged_update()->product_version(), "0.6.0");
  // The envelope is written compact, and the single loads for any key.
  EXPECT_EQ(read_file(folder_ / "release.json"), write_record(v6));
  // A single carries one artifact and no list of platforms, so the key asked for plays no part in
  // the load.
  EXPECT_EQ(loaded(cache_.load_artifact_for_platform("any-key")), "v6 bytes");

  const auto v7 = release_for(7, "v7 bytes");
  ASSERT_TRUE(cache_.stage(v7, bytes("v7 bytes")));
  EXPECT_EQ(cache_.staged(), v7);
  EXPECT_EQ(cache_.staged_version(), 7u);
  EXPECT_EQ(loaded(cache_.load_artifact()), "v7 bytes");

  // The envelope is still there, but without its artifact the single is not offered. Staging again
  // repairs this, so the next check sees the damage to release.json alone.
  fs::remove(folder_ / "artifact.bin");
  EXPECT_EQ(cache_.staged_update(), std::nullopt);
  ASSERT_TRUE(cache_.stage(v7, bytes("v7 bytes")));
  write_file(folder_ / "release.json", "{ not json");
  EXPECT_EQ(cache_.staged_update(), std::nullopt);
  EXPECT_EQ(cache_.staged_version(), std::nullopt);
}

TEST_F(Cache, ASetIsOfferedWhileOneListedPlatformFileIsThere) {
  const std::map<std::string, std::string> artifacts{{kWindows, "win"}, {kLinux, "linux"}};
  const auto set = set_for(42, artifacts);
  ASSERT_TRUE(cache_.stage_update_set(set, artifact_bytes(artifacts)));
  EXPECT_EQ(cache_.staged_update(), StagedUpdate(set));
  EXPECT_EQ(cache_.staged(), std::nullopt);
  EXPECT_EQ(cache_.staged_version(), 42u);
  EXPECT_EQ(cache_.staged_channel(), "stable");
  EXPECT_EQ(loaded(cache_.load_artifact_for_platform(kWindows)), "win");
  EXPECT_EQ(loaded(cache_.load_artifact_for_platform(kLinux)), "linux");
  EXPECT_EQ(tree(folder_), (std::set<std::string>{"artifacts", "artifacts/" + kWindows + ".bin",
                                                  "artifacts/" + kLinux + ".bin", "release.json"}));

  // One file left is enough for the set to stay on offer, so an offer does not promise that every
  // listed platform can be loaded: the caller still has to handle a failed load.
  fs::remove(folder_ / "artifacts" / (kWindows + ".bin"));
  EXPECT_EQ(cache_.staged_update(), StagedUpdate(set));
  auto gone = cache_.load_artifact_for_platform(kWindows);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, platform::FsErrorKind::not_found);
  EXPECT_NE(gone.error().message, "no complete staged update");
  EXPECT_EQ(loaded(cache_.load_artifact_for_platform(kLinux)), "linux");

  // Every listed file missing: nothing, whatever "artifact.bin" holds.
  fs::remove(folder_ / "artifacts" / (kLinux + ".bin"));
  // artifact.bin belongs to a single. The envelope now holds a set, so the file does not count,
  // although its bytes are those of a listed platform.
  write_file(folder_ / "artifact.bin", "win");
  EXPECT_EQ(cache_.staged_update(), std::nullopt);
  EXPECT_EQ(cache_.staged_version(), std::nullopt);

  // A set that lists no platform is never offered, whatever lies in "artifacts".
  ASSERT_TRUE(cache_.stage_update_set(set_for(43, {}), artifact_bytes(artifacts)));
  // Staging succeeds, but the offer depends on the platforms listed in the metadata, and there are
  // none for a file to match.
  EXPECT_EQ(cache_.staged_update(), std::nullopt);
  EXPECT_EQ(loaded(cache_.load_artifact_for_platform(kLinux)), "error: no complete staged update");
}

TEST_F(Cache, EachStageReplacesTheOtherKindAndClearsTheStamp) {
  const std::map<std::string, std::string> artifacts{{kLinux, "linux"}};
  const auto single = release_for(6, "v6 bytes");

  ASSERT_TRUE(cache_.stage(single, bytes("v6 bytes")));
  EXPECT_EQ(cache_.platform_stamp(), std::nullopt);
  // The stamp lives in platform.json beside the release and is optional. A stage without one has
  // to remove an older stamp, or the new artifact would be labelled with the platform of the
  // previous one.
  ASSERT_TRUE(cache_.stage_for_platform(single, bytes("v6 bytes"), kWindows));
  EXPECT_EQ(cache_.platform_stamp(), kWindows);
  EXPECT_EQ(read_file(folder_ / "platform.json"), R"({"platform":"x86_64-pc-windows-msvc"})");
  EXPECT_EQ(cache_.staged(), single);
  ASSERT_TRUE(cache_.stage(single, bytes("v6 bytes")));
  EXPECT_EQ(cache_.platform_stamp(), std::nullopt);

  ASSERT_TRUE(cache_.stage_for_platform(single, bytes("v6 bytes"), kLinux));
  ASSERT_TRUE(cache_.stage_update_set(set_for(7, artifacts), artifact_bytes(artifacts)));
  EXPECT_EQ(cache_.platform_stamp(), std::nullopt);
  EXPECT_FALSE(fs::exists(folder_ / "artifact.bin"));

  ASSERT_TRUE(cache_.stage(single, bytes("v6 bytes")));
  EXPECT_FALSE(fs::exists(folder_ / "artifacts"));
  EXPECT_EQ(cache_.staged(), single);
}

TEST_F(Cache, TheStampReadsOnlyAStringUnderPlatform) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> stamp;
  };
  // No stage is made in this test, so the stamp is read without regard to release.json. An extra
  // key is ignored, but a doubled platform key, a value that is not a string, and bytes that are
  // not UTF-8 all read as no stamp instead of an error.
  const Case cases[] = {
      {R"({"platform":"x86_64-pc-windows-msvc"})", kWindows},
      {R"({"other":1,"platform":"p"})", "p"},
      {std::nullopt, std::nullopt},
      {"{ not json", std::nullopt},
      {R"({"platform":5})", std::nullopt},
      {R"({"platform":null})", std::nullopt},
      {R"({"other":"p"})", std::nullopt},
      {R"(["p"])", std::nullopt},
      {R"({"platform":"p","platform":"q"})", std::nullopt},
      {"{\"platform\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, which the first round needs, when even the
    // folder is missing.
    fs::remove(folder_ / "platform.json");
    if (c.text) write_file(folder_ / "platform.json", *c.text);
    EXPECT_EQ(cache_.platform_stamp(), c.stamp) << c.text.value_or("<absent>");
  }
}

TEST(StagedUpdateReads, VersionChannelAndProductVersionAreReadRaw) {
  struct Case {
    std::string metadata;
    std::optional<std::uint64_t> version;
    std::optional<std::string> channel;
    std::optional<std::string> product_version;
  };
  // Each value is read on its own: a version of -1 is dropped while the channel beside it is kept,
  // and an empty product_version is a value, not an absence. With a doubled version neither 6 nor
  // 7 is taken. 18446744073709551615 is 2^64 - 1; one more does not fit and gives nothing.
  const Case cases[] = {
      {R"({"version":6,"channel":"stable","product_version":"0.6.0"})", 6, "stable", "0.6.0"},
      {R"({"version":18446744073709551615})", 18446744073709551615u, std::nullopt, std::nullopt},
      {R"({"version":-1,"channel":"beta","product_version":""})", std::nullopt, "beta", std::nullopt},
      {R"({"version":1.5,"channel":5,"product_version":5})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"version":"6"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"version":18446744073709551616})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"version":6,"version":7})", std::nullopt, std::nullopt, std::nullopt},
      {R"([6])", std::nullopt, std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row runs as a single and as a set, since both must read these values in the same way.
    // The signature 00 does not stop them, so a value read here says nothing about whether the
    // release verifies.
    for (const StagedUpdate& staged : {StagedUpdate(SignedRelease{c.metadata, "00"}),
                                      StagedUpdate(SignedUpdateSet{c.metadata, "00"})}) {
      EXPECT_EQ(staged.version(), c.version) << staged;
      EXPECT_EQ(staged.channel(), c.channel) << staged;
      EXPECT_EQ(staged.product_version(), c.product_version) << staged;
    }
  }
  EXPECT_EQ(debug_text(SignedRelease{"m", "s"}), R"(Single(SignedRelease { metadata_json: "m", signature_hex: "s" }))");
  EXPECT_EQ(debug_text(SignedUpdateSet{"m", "s"}),
            R"(Set(SignedUpdateSet { metadata_json: "m", signature_hex: "s" }))");
}

TEST_F(Cache, ASingleWhoseMetadataIsNotJsonIsStillOffered) {
  // An offer asks for a readable envelope and an artifact, not for sound metadata. Version and
  // channel are then nullopt, so code that uses an offer cannot count on having them.
  const SignedRelease odd{"not json at all", "00"};
  ASSERT_TRUE(cache_.stage(odd, bytes("bytes")));
  EXPECT_EQ(cache_.staged_update(), StagedUpdate(odd));
  EXPECT_EQ(cache_.staged_version(), std::nullopt);
  EXPECT_EQ(cache_.staged_channel(), std::nullopt);
}

TEST(PlatformArtifactPath, EveryOtherCharacterBecomesOneUnderscore) {
  struct Case {
    std::string key;
    std::string file;
  };
  // Letters, digits, dot, underscore and hyphen pass through. Dots can stay because .bin is
  // appended: the key .. gives ...bin, an ordinary name and no longer the parent folder. The
  // mapping is not one to one, as a b/c and a_b_c both give a_b_c.bin.
  const Case cases[] = {
      {"x86_64-pc-windows-msvc", "x86_64-pc-windows-msvc.bin"},
      {"x86_64-unknown-linux-gnu", "x86_64-unknown-linux-gnu.bin"},
      {"a b/c", "a_b_c.bin"},
      {"../../etc/passwd", ".._.._etc_passwd.bin"},
      {"..\\..\\x", ".._.._x.bin"},
      {"/abs", "_abs.bin"},
      {"C:x", "C_x.bin"},
      {"..", "...bin"},
      {".", "..bin"},
      {"", ".bin"},
      {std::string("a\0b", 3), "a_b.bin"},
      {"\xc3\xa9t\xc3\xa9", "_t_.bin"},       // one character, one underscore
      {"\xe6\x97\xa5\xe6\x9c\xac", "__.bin"},  // two characters of three bytes each
      {"\xff\xfe", "__.bin"},                  // each invalid byte is one character
      {"a\xf0\x9f\x98\x80z", "a_z.bin"},       // four bytes, one character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform_artifact_path(c.key), fs::path("artifacts") / c.file) << text::debug_quote(c.key);
  }
}

TEST_F(Cache, KeysFromMetadataNeverNameAFileOutsideTheArtifactsFolder) {
  // The contents 1 to 7 all differ, so two keys that landed on one file would show up as a wrong
  // load below.
  const std::map<std::string, std::string> hostile{
      {"../../escaped", "1"}, {"..\\..\\win", "2"}, {"/tmp/escaped", "3"}, {"..", "4"},
      {"", "5"},              {std::string("n\0ul", 4), "6"},                {"artifacts/../../x", "7"},
  };
  const auto set = set_for(9, hostile);
  ASSERT_TRUE(cache_.stage_update_set(set, artifact_bytes(hostile)));
  EXPECT_EQ(cache_.staged_update(), StagedUpdate(set));
  for (const auto& [key, artifact] : hostile) {
    EXPECT_EQ(loaded(cache_.load_artifact_for_platform(key)), artifact) << text::debug_quote(key);
  }
  // Nothing beside the cache folder, nothing in it but the stage.
  EXPECT_EQ(tree(dir_.path()), (std::set<std::string>{"home", "home/update", "home/update/artifacts",
                                                      "home/update/artifacts/.bin",
                                                      "home/update/artifacts/...bin",
                                                      "home/update/artifacts/.._.._escaped.bin",
                                                      "home/update/artifacts/.._.._win.bin",
                                                      "home/update/artifacts/_tmp_escaped.bin",
                                                      "home/update/artifacts/artifacts_.._.._x.bin",
                                                      "home/update/artifacts/n_ul.bin",
                                                      "home/update/release.json"}));
  // Loading with a hostile key reads inside the folder too.
  write_file(dir_.path() / "home" / "secret.bin", "secret");
  // ../secret is turned into .._secret.bin under artifacts, a name that was not staged, so the
  // answer is not_found.
  EXPECT_EQ(cache_.load_artifact_for_platform("../secret").error().kind, platform::FsErrorKind::not_found);
}

TEST_F(Cache, KeysThatCollideShareOneFileAndTheLaterKeyWins) {
  // ' ' (0x20) sorts before '/' (0x2f): "a/b" is written last.
  const std::map<std::string, std::string> artifacts{{"a b", "first"}, {"a/b", "second"}};
  ASSERT_TRUE(cache_.stage_update_set(set_for(8, artifacts), artifact_bytes(artifacts)));
  EXPECT_EQ(loaded(cache_.load_artifact_for_platform("a b")), "second");
  EXPECT_EQ(loaded(cache_.load_artifact_for_platform("a/b")), "second");
  // a_b is not a key of the set, yet it loads: the lookup goes by the file name made from the key
  // and does not check that the metadata lists it.
  EXPECT_EQ(loaded(cache_.load_artifact_for_platform("a_b")), "second");
}

TEST_F(Cache, OversizedOrForeignFilesAreNotReadIntoMemory) {
  const auto v6 = release_for(6, "v6 bytes");
  ASSERT_TRUE(cache_.stage_for_platform(v6, bytes("v6 bytes"), kWindows));

  // A sparse artifact above the bound: refused from its size alone.
  fs::resize_file(folder_ / "artifact.bin", kMaxArtifactBytes + 1);
  // The offer rests on the artifact's presence, not its size, so a release can be on offer and its
  // load still fail.
  EXPECT_EQ(cache_.staged(), v6);
  for (const auto& r : {cache_.load_artifact(), cache_.load_artifact_for_platform(kWindows)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, platform::FsErrorKind::invalid_input);
    EXPECT_NE(r.error().message.find("above the limit"), std::string::npos) << r.error().message;
  }

  // Something other than a file: an error, nothing read.
  fs::remove(folder_ / "artifact.bin");
  fs::create_directory(folder_ / "artifact.bin");
  EXPECT_EQ(cache_.load_artifact().error().kind, platform::FsErrorKind::is_a_directory);
  fs::remove(folder_ / "platform.json");
  fs::create_directory(folder_ / "platform.json");
  EXPECT_EQ(cache_.platform_stamp(), std::nullopt);
  fs::remove(folder_ / "platform.json");

  // The envelope and the stamp padded past their bound read as absent.
  write_file(folder_ / "platform.json",
             R"({"platform":"x86_64-pc-windows-msvc"})" + std::string(kMaxEnvelopeBytes, ' '));
  // Trailing spaces leave the JSON valid, so it is the length alone that makes the stamp
  // unreadable: the padding by itself is already kMaxEnvelopeBytes long.
  EXPECT_EQ(cache_.platform_stamp(), std::nullopt);
  write_file(folder_ / "release.json", write_record(v6) + std::string(kMaxEnvelopeBytes, ' '));
  EXPECT_EQ(cache_.staged_update(), std::nullopt);
}

TEST_F(Cache, AStageRefusedUpFrontLeavesThePreviousStageWhole) {
  const auto v6 = release_for(6, "v6 bytes");
  ASSERT_TRUE(cache_.stage_for_platform(v6, bytes("v6 bytes"), kWindows));
  // Only names are compared through this snapshot; the contents are checked by reading the
  // release, stamp and artifact back in the loop.
  const auto before = tree(folder_);

  struct Case {
    std::string name;
    std::function<platform::FsResult<>()> stage;
  };
  // 251 letters plus .bin make a name of 255, and the temporary file beside it adds .tmp for 259.
  // The key that is accepted below has 246 letters: 250 with .bin and 254 with .tmp.
  const std::map<std::string, std::string> long_key{{std::string(251, 'k'), "bytes"}};
  const Case cases[] = {
      {"a key whose file name does not fit",
       [&] { return cache_.stage_update_set(set_for(7, long_key), artifact_bytes(long_key)); }},
      {"metadata that is not UTF-8",
       [&] { return cache_.stage(SignedRelease{"{\"version\":7,\"x\":\"\xff\"}", "00"}, bytes("v7")); }},
      {"a set's metadata that is not UTF-8",
       [&] { return cache_.stage_update_set(SignedUpdateSet{"\xff", "00"}, artifact_bytes({{kLinux, "l"}})); }},
      {"a platform key that is not UTF-8",
       [&] { return cache_.stage_for_platform(release_for(7, "v7"), bytes("v7"), "x86\xff"); }},
  };
  for (const auto& c : cases) {
    auto refused = c.stage();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, platform::FsErrorKind::invalid_input) << c.name;
    EXPECT_EQ(tree(folder_), before) << c.name;
    EXPECT_EQ(cache_.staged(), v6) << c.name;
    // A stage that goes ahead clears the previous stamp, so a refusal must come before that step.
    // A check made later would leave the old release in place without its stamp.
    EXPECT_EQ(cache_.platform_stamp(), kWindows) << c.name;
    EXPECT_EQ(loaded(cache_.load_artifact()), "v6 bytes") << c.name;
  }
  // The longest key that fits is staged and loads back.
  const std::map<std::string, std::string> longest{{std::string(250 - 4, 'k'), "bytes"}};
  ASSERT_TRUE(cache_.stage_update_set(set_for(7, longest), artifact_bytes(longest)));
  EXPECT_EQ(loaded(cache_.load_artifact_for_platform(longest.begin()->first)), "bytes");
}

// ---- stages cut short ---------------------------------------------------------------------

// Writes through the store's atomic write until write number `fail_at` (from
// 1); that write stops as a crash would: half of its bytes in the temporary
// file beside the target, the target untouched, and an error.
struct CrashAt {
  int fail_at = 0;
  int calls = 0;

  // The returned function keeps a pointer to this object, so the CrashAt must outlive any use of a
  // cache that was given the writer; a test can read calls from it afterwards.
  StageWriteFn writer() {
    return [this](const fs::path& target, ByteView data) -> platform::FsResult<> {
      // Only the one numbered write fails and a later one would go through, so a stage that
      // carried on after an error would be noticed by its count of calls.
      if (++calls != fail_at) return store::atomic_write(target, data);
      // Integer halving: the 8 bytes of "v6 bytes" leave "v6 b", and the 5 of "linux" leave "li".
      write_file(store::temp_path_for(target), text_of(data.first(data.size() / 2)));
      return std::unexpected(platform::fs_error(platform::FsErrorKind::no_space, "injected failure"));
    };
  }
};

TEST_F(Cache, AStageCutShortIsNeverOfferedAsAMatchingPair) {
  const std::string local(local_platform());
  const std::string foreign = local == kLinux ? kWindows : kLinux;
  const std::map<std::string, std::string> set6{{local, "local v6"}, {foreign, "foreign v6"}};
  const std::map<std::string, std::string> set7{{local, "local v7"}, {foreign, "foreign v7"}};
  const auto single6 = release_for(6, "v6 bytes");
  const auto single7 = release_for(7, "v7 bytes");
  const auto policy = base_policy();
  const auto compat = broker_compat_current();
  const UpdatePlan brain_only{1, 1, UpdateClass::BrainOnly};

  auto stage_single6 = [&](const ReleaseCache& c) { return c.stage(single6, bytes("v6 bytes")); };
  auto stage_set6 = [&](const ReleaseCache& c) { return c.stage_update_set(set_for(6, set6), artifact_bytes(set6)); };
  auto stage_single7 = [&](const ReleaseCache& c) { return c.stage(single7, bytes("v7 bytes")); };
  auto stamp_single7 = [&](const ReleaseCache& c) { return c.stage_for_platform(single7, bytes("v7 bytes"), local); };
  auto stage_set7 = [&](const ReleaseCache& c) { return c.stage_update_set(set_for(7, set7), artifact_bytes(set7)); };

  // What planning says of each platform's bytes under what is offered:
  // the plan's debug form, or the refusal's.
  auto plans = [&]() {
    std::map<std::string, std::string> out;
    auto staged = cache_.staged_update();
    // No offer gives an empty map, and a platform whose file cannot be loaded is left out of it,
    // so the map also records which platforms have bytes.
    if (!staged) return out;
    for (const auto& key : {local, foreign}) {
      auto artifact = cache_.load_artifact_for_platform(key);
      if (!artifact) continue;
      // single() is null when a set is on offer. A set is planned for a named platform, while a
      // single has no platform to pass.
      auto plan = staged->single() != nullptr
                      ? plan_verified(compat, *staged->single(), *artifact, policy)
                      : plan_verified_update_set(compat, *staged->set(), key, *artifact, policy);
      if (plan) {
        EXPECT_EQ(*plan, brain_only);
        out[key] = "plan";
      } else {
        // Cuts the refusal down to its variant name, the text before the first space. With no
        // space find returns npos and the whole text is kept.
        out[key] = plan.error().debug_form().substr(0, plan.error().debug_form().find(' '));
      }
    }
    return out;
  };

  using Stage = std::function<platform::FsResult<>(const ReleaseCache&)>;
  struct Case {
    std::string name;
    Stage before;
    Stage restage;
    int fail_at;
    std::optional<StagedUpdate> offered;
    std::map<std::string, std::string> planned;  // key to "plan" or the refusal's variant
    std::optional<std::string> stamp = std::nullopt;
  };
  // A single writes artifact.bin, release.json and, if stamped, platform.json; a set writes its
  // platform files in key order and then release.json. Within one kind a cut can leave new bytes
  // under the old envelope, which planning refuses as ArtifactMismatch. Between kinds nothing is
  // offered even when write 1 fails, so the old stage is taken apart before the first write. With
  // the stamp cut off, the new single is whole but unstamped, and an old stamp must be gone
  // already.
  const Case cases[] = {
      {"single over single, stopped after artifact.bin", stage_single6, stage_single7, 2, single6,
       {{local, "ArtifactMismatch"}, {foreign, "ArtifactMismatch"}}},
      {"single over single, stopped in artifact.bin", stage_single6, stage_single7, 1, single6,
       {{local, "plan"}, {foreign, "plan"}}},
      {"single over set, stopped in artifact.bin", stage_set6, stage_single7, 1, std::nullopt, {}},
      {"single over set, stopped before release.json", stage_set6, stage_single7, 2, std::nullopt, {}},
      {"set over single, stopped in the first platform file", stage_single6, stage_set7, 1, std::nullopt, {}},
      {"set over single, stopped before release.json", stage_single6, stage_set7, 3, std::nullopt, {}},
      {"set over set, stopped after the first platform file", stage_set6, stage_set7, 2,
       set_for(6, set6),
       {{std::min(local, foreign), "ArtifactMismatch"}, {std::max(local, foreign), "plan"}}},
      {"set over set, stopped before release.json", stage_set6, stage_set7, 3, set_for(6, set6),
       {{local, "ArtifactMismatch"}, {foreign, "ArtifactMismatch"}}},
      {"stamped single, stopped before platform.json", stage_single6, stamp_single7, 3, single7,
       {{local, "plan"}, {foreign, "plan"}}},
      {"stamped single over a stamped one, stopped before platform.json", stamp_single7, stamp_single7, 3, single7,
       {{local, "plan"}, {foreign, "plan"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    ASSERT_TRUE(c.before(cache_));
    CrashAt crash{c.fail_at};
    // This cache shares the folder with cache_ but has the failing writer. The checks that follow
    // go through cache_, which sees what was left on disk.
    auto cut = c.restage(ReleaseCache(folder_, crash.writer()));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "injected failure");
    EXPECT_EQ(crash.calls, c.fail_at) << "a writer stops at its first failure";

    EXPECT_EQ(cache_.staged_update(), c.offered);
    EXPECT_EQ(plans(), c.planned);
    EXPECT_EQ(cache_.platform_stamp(), c.stamp);

    // The next stage replaces the partial one, its half-written file included.
    ASSERT_TRUE(c.restage(cache_));
    EXPECT_EQ(plans(), (std::map<std::string, std::string>{{local, "plan"}, {foreign, "plan"}}));
    for (const auto& name : tree(folder_)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

TEST_F(Cache, AHalfWrittenArtifactIsNeverTakenAsStaged) {
  // A first stage that died inside its artifact write: only the temporary
  // file holds bytes.
  CrashAt crash{1};
  ASSERT_FALSE(ReleaseCache(folder_, crash.writer()).stage(release_for(6, "v6 bytes"), bytes("v6 bytes")));
  ASSERT_EQ(read_file(folder_ / "artifact.bin.tmp"), "v6 b");
  EXPECT_EQ(cache_.staged_update(), std::nullopt);
  EXPECT_EQ(cache_.load_artifact().error().kind, platform::FsErrorKind::not_found);

  // The same within a set: the cut platform's file (the second in key
  // order) is absent, not torn.
  const std::map<std::string, std::string> artifacts{{kLinux, "linux"}, {kWindows, "win"}};
  // Write 2 is the Linux file, because the map puts the Windows id first whatever the order in the
  // braces.
  CrashAt crash_set{2};
  ASSERT_FALSE(ReleaseCache(folder_, crash_set.writer())
                   .stage_update_set(set_for(7, artifacts), artifact_bytes(artifacts)));
  // One platform file is complete, but a set's envelope is written after its platform files, so
  // nothing names that file yet and there is no offer.
  EXPECT_EQ(cache_.staged_update(), std::nullopt);
  EXPECT_TRUE(fs::exists(folder_ / "artifacts" / (kWindows + ".bin")));
  EXPECT_FALSE(fs::exists(folder_ / "artifacts" / (kLinux + ".bin")));
  EXPECT_EQ(read_file(folder_ / "artifacts" / (kLinux + ".bin.tmp")), "li");
}

TEST_F(Cache, WriterErrorsComeBackUnchanged) {
  // The cache folder's place is a file: the first step fails.
  write_file(dir_.path() / "home" / "update", "not a folder");
  // All three calls run before the first check, as the list is built in full. record_outcome fails
  // as well, so it too needs the folder to be a real one.
  for (const auto& r : {cache_.stage(release_for(6, "x"), bytes("x")),
                        cache_.stage_update_set(set_for(6, {{kLinux, "l"}}), artifact_bytes({{kLinux, "l"}})),
                        cache_.record_outcome("apply-pending")}) {
    ASSERT_FALSE(r);
    // invalid_input is what a request refused up front returns, as in the earlier test, so a
    // failure of the file system must carry a different kind.
    EXPECT_NE(r.error().kind, platform::FsErrorKind::invalid_input) << r.error().message;
  }
  EXPECT_EQ(cache_.staged_update(), std::nullopt);
  // The reads turn the same broken place into plain absence and report no error.
  EXPECT_EQ(cache_.applied_state(), std::nullopt);
}

}  // namespace
}  // namespace kiv::update
