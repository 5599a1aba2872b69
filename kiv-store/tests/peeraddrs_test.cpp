/*
 * Checks the file that records, for each peer id, a JSON value with its addresses. A put loads the
 * store, sets one entry and saves only if the value changed, so the tests look at the file's exact
 * text as well as at the loaded store. They also cover damaged files, which are moved aside before
 * a new one is written, and two processes writing at once.
 */
#include "kiv/store/peeraddrs.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "kiv/store/atomic.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"
#include "member_test_util.hpp"

namespace kiv::store {
namespace {

using json::Json;
using member_test::files_with;
using member_test::put;
using member_test::read;

// A value in the shape used for real entries. The store does not insist on it: other tests put
// null, numbers and plain arrays.
Json addr(const char* id, const char* ip) { return Json{{"id", id}, {"addrs", Json::array({ip})}}; }

TEST(PeerAddrs, PutWritesOnlyWhenTheValueChanged) {
  testing::TempHome home;
  const auto path = peer_addrs_path();
  EXPECT_EQ(path, identity_dir() / "peer-addrs.json");
  ASSERT_TRUE(peer_addrs_put(path, "bb", addr("bb", "10.0.0.2:1")));
  // The mode is checked right after the first put, so the file is private from its creation.
  EXPECT_EQ(*platform::file_mode(path), kPrivateFileMode);
  EXPECT_EQ(read(path),
            "{\n  \"addrs\": {\n    \"bb\": {\n      \"id\": \"bb\",\n      \"addrs\": [\n"
            "        \"10.0.0.2:1\"\n      ]\n    }\n  }\n}");
  // Hand the file a form of its own: a rewrite would make it pretty again.
  const std::string compact = R"({"addrs":{"bb":{"id":"bb","addrs":["10.0.0.2:1"]}}})";
  put(path, compact);
  // The same value with its members swapped. Were the comparison on text, this put would count as
  // a change and rewrite the file.
  const Json reordered = Json::parse(R"({"addrs":["10.0.0.2:1"],"id":"bb"})");
  ASSERT_TRUE(peer_addrs_put(path, "bb", reordered));
  EXPECT_EQ(read(path), compact) << "an equal value, members reordered, writes nothing";

  ASSERT_TRUE(peer_addrs_put(path, "aa", addr("aa", "10.0.0.1:1")));
  ASSERT_TRUE(peer_addrs_put(path, "bb", addr("bb", "10.0.0.9:9")));
  const auto store = load_peer_addrs(path);
  ASSERT_EQ(store.addrs.size(), 2u);
  EXPECT_EQ(*peer_addr_for(store, "aa"), addr("aa", "10.0.0.1:1")) << "other peers are kept";
  EXPECT_EQ(*peer_addr_for(store, "bb"), addr("bb", "10.0.0.9:9"));
}

TEST(PeerAddrs, SetAndLookUp) {
  PeerAddrStore store;
  EXPECT_EQ(peer_addr_for(store, "aa"), nullptr);
  // The result says whether the store changed, which is what lets a put skip the save.
  EXPECT_TRUE(set_peer_addrs(store, "aa", addr("aa", "1")));
  EXPECT_FALSE(set_peer_addrs(store, "aa", addr("aa", "1")));
  EXPECT_TRUE(set_peer_addrs(store, "aa", addr("aa", "2")));
  EXPECT_TRUE(set_peer_addrs(store, "n", Json(nullptr)));
  // The lookup returns a pointer, so "no entry" (nullptr) and "an entry holding null" stay apart.
  ASSERT_NE(peer_addr_for(store, "n"), nullptr) << "a null value is a stored value";
  EXPECT_TRUE(peer_addr_for(store, "n")->is_null());
  EXPECT_FALSE(set_peer_addrs(store, "n", Json(nullptr)));
  // Array order matters; object member order does not.
  EXPECT_TRUE(set_peer_addrs(store, "l", Json::array({1, 2})));
  EXPECT_TRUE(set_peer_addrs(store, "l", Json::array({2, 1})));
}

TEST(PeerAddrs, MissingOrDamagedFilesLoadEmptyAndAPutWritesOnlyTheNewPeer) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool set_aside;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"addrs is an array", R"({"addrs":[1,2]})", true},
      {"addrs twice", R"({"addrs":{},"addrs":{}})", true},
      {"not JSON", "{", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "deep" / "identity" / "peer-addrs.json";
    if (c.content) put(path, *c.content);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(load_peer_addrs(path).addrs.empty());
    (void)::testing::internal::GetCapturedStderr();
    const auto aside = files_with(path.parent_path(), ".corrupt-");
    // Only content that cannot be used is moved aside; a missing file leaves nothing behind. The
    // count is asserted first because aside[0] is read next.
    ASSERT_EQ(aside.size(), c.set_aside ? 1u : 0u);
    if (c.set_aside) {
      EXPECT_EQ(read(aside[0]), *c.content);
    }
    // In the missing case neither parent folder exists yet, so the put has to create them. In the
    // damaged cases the text shows that nothing of the old content returns.
    ASSERT_TRUE(peer_addrs_put(path, "p", Json(nullptr)));
    EXPECT_EQ(read(path), "{\n  \"addrs\": {\n    \"p\": null\n  }\n}");
  }
}

TEST(PeerAddrs, FileOrderAndUnknownMembers) {
  testing::TempDir dir;
  const auto path = dir.path() / "peer-addrs.json";
  put(path, R"({"version":2,"addrs":{"b1":1,"a2":2,"B3":3,"03":4}})");
  auto store = load_peer_addrs(path);
  // Saving writes only what the store holds, so the unknown "version" member is gone from the text
  // below.
  ASSERT_TRUE(save_peer_addrs_at(store, path));
  EXPECT_EQ(read(path), "{\n  \"addrs\": {\n    \"03\": 4,\n    \"B3\": 3,\n    \"a2\": 2,\n    \"b1\": 1\n  }\n}")
      << "byte order: digits, then upper case, then lower case";
  put(path, "{}");
  EXPECT_TRUE(load_peer_addrs(path).addrs.empty());
  ASSERT_TRUE(save_peer_addrs_at(PeerAddrStore{}, path));
  EXPECT_EQ(read(path), "{\n  \"addrs\": {}\n}");
  put(dir.path() / "blocked", "a file");
  EXPECT_FALSE(peer_addrs_put(dir.path() / "blocked" / "peer-addrs.json", "p", 1));
}

// Two processes recording peers at once used to lose most of them (each put
// read the file, and the other's save landed in between) and sometimes left a
// torn file behind, which the next load then moved aside whole.
TEST(PeerAddrs, TwoProcessesPuttingTogetherKeepEveryPeerAndNeverTearTheFile) {
  constexpr int kPuts = 300;
  testing::TempDir dir("kiv-peers-race", testing::ScratchMedium::memory);
  const auto path = dir.path() / "identity" / "peer-addrs.json";
  EXPECT_TRUE(member_test::race_two_children("peers", path, kPuts, dir.path()));

  std::set<std::string> reported;
  for (const auto& out : {dir.path() / "a.out", dir.path() / "b.out"}) {
    // The children's output is read as one peer id per line. Collecting them in a set makes the
    // count of 600 also prove that no id was reported twice.
    std::istringstream lines(read(out));
    for (std::string peer; std::getline(lines, peer);) reported.insert(peer);
  }
  ASSERT_EQ(reported.size(), 2u * kPuts);
  // The checked loader is used for its state: a plain load gives an empty store for a missing file
  // and a damaged one alike.
  auto loaded = load_json_store_checked<PeerAddrStore>(path);
  ASSERT_EQ(loaded.state, JsonFileState::parsed) << "the file is whole";
  EXPECT_EQ(loaded.store.addrs.size(), 2u * kPuts);
  for (const auto& peer : reported) EXPECT_NE(peer_addr_for(loaded.store, peer), nullptr) << peer;
  // Nothing was ever found torn and set aside, and no scratch file is left.
  EXPECT_EQ(files_with(path.parent_path(), ".corrupt-"), std::vector<fs::path>{});
  EXPECT_EQ(files_with(path.parent_path(), ".tmp"), std::vector<fs::path>{});
  EXPECT_EQ(files_with(path.parent_path(), ".lock"), std::vector<fs::path>{});
}

}  // namespace
}  // namespace kiv::store
