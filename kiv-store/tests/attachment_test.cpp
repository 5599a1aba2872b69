/*
 * Checks the set of detached names from three sides: changing it in memory, keeping it in
 * `attachment.json`, and using it to filter subnets. A name's presence in the set is its whole
 * state, so most checks compare sets. The file tests write and load inside temporary folders,
 * which keeps one test's names from reaching the next.
 */
#include "kiv/store/attachment.hpp"

#include <gtest/gtest.h>

#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"
#include "member_test_util.hpp"

namespace kiv::store {
namespace {

using member_test::files_with;
using member_test::put;
using member_test::read;

// The return value tells whether the set changed, not whether the name is now detached: the second
// `true` for "Work" gives false although the name stays detached.
TEST(Attachment, SetDetachedAndIsDetached) {
  AttachmentStore store;
  EXPECT_TRUE(set_detached(store, "Work", true));
  EXPECT_FALSE(set_detached(store, "Work", true));
  EXPECT_EQ(store.detached.size(), 1u);
  EXPECT_TRUE(is_detached(store, "Work"));
  EXPECT_FALSE(is_detached(store, "work")) << "names are case-sensitive";
  EXPECT_FALSE(set_detached(store, "work", false)) << "clearing a name not there changes nothing";
  EXPECT_EQ(store.detached.size(), 1u);
  EXPECT_TRUE(set_detached(store, "Work", false));
  EXPECT_FALSE(is_detached(store, "Work"));
}

TEST(Attachment, SavesInByteOrderAndLoadsBack) {
  testing::TempHome home;
  EXPECT_EQ(attachment_path(), identity_dir() / "attachment.json");
  EXPECT_EQ(load_attachment(), AttachmentStore{});
  AttachmentStore store;
  // Inserted out of order on purpose. By first byte "B" is 0x42, "a" 0x61, "b" 0x62 and the
  // accented letter 0xC3, which is the order expected in the file.
  for (const char* n : {"b", "a", "B", "\u00e9"}) set_detached(store, n, true);
  ASSERT_TRUE(save_attachment(store));
  EXPECT_EQ(read(attachment_path()),
            "{\n  \"detached\": [\n    \"B\",\n    \"a\",\n    \"b\",\n    \"\u00e9\"\n  ]\n}");
  EXPECT_EQ(*platform::file_mode(attachment_path()), kPrivateFileMode);
  EXPECT_EQ(load_attachment(), store);
  ASSERT_TRUE(save_attachment(AttachmentStore{}));
  EXPECT_EQ(read(attachment_path()), "{\n  \"detached\": []\n}");
}

TEST(Attachment, ReadingRules) {
  struct Case {
    const char* name;
    std::string content;
    std::set<std::string, std::less<>> want;
    bool set_aside;
  };
  // When `set_aside` is true the content is rejected as a whole: `["a",1]` loads as an empty set,
  // not as "a" alone.
  const Case cases[] = {
      {"empty object", "{}", {}, false},
      {"unknown key dropped", R"({"detached":["a"],"other":1})", {"a"}, false},
      {"duplicates collapse", R"({"detached":["b","a","b"]})", {"a", "b"}, false},
      {"array form", R"([["x"]])", {"x"}, false},
      {"a single string", R"({"detached":"a"})", {}, true},
      {"a number inside", R"({"detached":["a",1]})", {}, true},
      {"key twice", R"({"detached":[],"detached":["a"]})", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "attachment.json";
    put(path, c.content);
    ::testing::internal::CaptureStderr();
    const auto store = load_attachment_from(path);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(store.detached, c.want);
    EXPECT_EQ(files_with(dir.path(), ".corrupt-").size(), c.set_aside ? 1u : 0u);
    // Accepted content must survive a save and a second load; saving also drops the unknown key.
    if (!c.set_aside) {
      ASSERT_TRUE(save_attachment_to(store, path));
      EXPECT_EQ(load_attachment_from(path), store);
      EXPECT_EQ(read(path).find("other"), std::string::npos);
    }
  }
  testing::TempDir dir;
  // A regular file stands where the parent folder would be, so saving has to return false.
  put(dir.path() / "blocked", "a file");
  EXPECT_FALSE(save_attachment_to(AttachmentStore{}, dir.path() / "blocked" / "attachment.json"));
}

TEST(Attachment, RetainAttachedKeepsTheOrderOfTheRest) {
  AttachmentStore detached;
  set_detached(detached, "b", true);
  // "zz" matches no subnet and must have no effect on the filtering.
  set_detached(detached, "zz", true);
  SubnetStore store;
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(create_subnet(store, n));
  // Copied before filtering, so the list overload and the store overload each start from all three
  // subnets.
  auto list = store.subnets;
  retain_attached(detached, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[1].name, "c");
  retain_attached(detached, store);
  EXPECT_EQ(store.subnets, list);
}

}  // namespace
}  // namespace kiv::store
