/*
 * Tests the session log of a perch, a text file with one JSON entry per line. append_session reads
 * the existing entries, skips a repeat of the last id, keeps at most 64 entries and writes the
 * result back; read_sessions and recent_sessions give the entries oldest first. Reading is
 * lenient, since bad lines are skipped and an unreadable log yields an empty list. Appending is
 * strict about a log it cannot read, because writing after such a read would lose the old entries.
 */
#include "kiv/store/sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/store/atomic.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

// A failed read gives a marker text instead of stopping, so a missing log shows up as a plain
// mismatch in the comparison.
std::string read_text(const fs::path& p) {
  auto t = platform::read_file(p);
  return t ? *t : std::string("<unreadable>");
}

// The timestamp is fixed, so the expected log lines can be written out as constants.
SessionEntry entry(std::string id, SessionTrigger trigger = SessionTrigger::Boot,
                   std::optional<std::string> cwd = std::nullopt) {
  return SessionEntry{"2024-05-01T10:00:00Z", std::move(id), trigger, std::move(cwd)};
}

std::vector<std::string> ids(const std::vector<SessionEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.session_id);
  return out;
}

TEST(SessionTriggerText, AsStr) {
  EXPECT_EQ(as_str(SessionTrigger::Boot), "boot");
  EXPECT_EQ(as_str(SessionTrigger::Clear), "clear");
  EXPECT_EQ(as_str(SessionTrigger::Compact), "compact");
}

TEST(SessionLog, AppendCreatesTheFolderAndSkipsARepeatOfTheLastId) {
  testing::TempDir dir{"kiv-sessions"};
  const auto perch = dir.path() / "zezava" / "a";
  // The result carries a bool, true for written and false for skipped; a failure carries none.
  // Comparing with true therefore checks for success and for a written entry at once.
  ASSERT_EQ(append_session(perch, entry("A")), true);
  EXPECT_EQ(read_text(sessions_log_path(perch)),
            "{\"ts\":\"2024-05-01T10:00:00Z\",\"session_id\":\"A\",\"trigger\":\"boot\"}\n");
  const auto before = read_text(sessions_log_path(perch));
  // The id alone decides what a repeat is: trigger and cwd differ here, yet the log stays the same
  // byte for byte.
  EXPECT_EQ(append_session(perch, entry("A", SessionTrigger::Compact, "/x")), false);
  EXPECT_EQ(read_text(sessions_log_path(perch)), before);
  EXPECT_EQ(append_session(perch, entry("B", SessionTrigger::Clear, "/w")), true);
  EXPECT_EQ(read_text(sessions_log_path(perch)),
            before + "{\"ts\":\"2024-05-01T10:00:00Z\",\"session_id\":\"B\","
                     "\"trigger\":\"clear\",\"cwd\":\"/w\"}\n");
  // Only the last entry counts as a repeat.
  EXPECT_EQ(append_session(perch, entry("A")), true);
  EXPECT_EQ(ids(read_sessions(perch)), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(read_sessions(perch)[1], entry("B", SessionTrigger::Clear, "/w"));
}

TEST(SessionLog, KeepsTheLast64) {
  testing::TempDir dir{"kiv-sessions"};
  // The 65 ids "0" to "64" all differ, as a repeat would be skipped. The star looks at the bool
  // inside, so a skipped append fails the test too.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(*append_session(dir.path(), entry(std::to_string(i))));
  auto all = read_sessions(dir.path());
  ASSERT_EQ(all.size(), 64u);
  // With room for 64 entries, the 65th append pushes out the oldest, "0", and leaves "1" to "64".
  EXPECT_EQ(all.front().session_id, "1");
  EXPECT_EQ(all.back().session_id, "64");
  const auto text = read_text(sessions_log_path(dir.path()));
  // Counting line ends proves that the file itself was cut down, not just the list that the reader
  // returns.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 64);
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST(SessionLog, ReadingRules) {
  const std::string text =
      "{\"ts\":\"t\",\"session_id\":\"A\",\"trigger\":\"boot\"}\r\n"
      "   \n"
      "\n"
      "{\"ts\":\"t\",\"session_id\":\"bad\",\"trigger\":\"Boot\"}\n"         // unknown trigger
      "{\"ts\":\"t\",\"session_id\":\"dup\",\"session_id\":\"x\",\"trigger\":\"boot\"}\n"
      "{\"session_id\":\"no-ts\",\"trigger\":\"boot\"}\n"
      "not json\n"
      "{\"trigger\":\"compact\",\"cwd\":null,\"extra\":[1],\"session_id\":\"B\",\"ts\":\"t\"}\n"
      "[\"t\",\"C\",\"clear\"]\n"
      "[\"t\",\"D\",\"clear\",\"/d\"]\n"
      "[\"t\",\"E\"]\n"
      "{\"ts\":\"t\",\"session_id\":\"F\",\"trigger\":\"boot\",\"cwd\":\"/f\"}";  // no final \n
  // Five lines survive: a CRLF ending, a null cwd, both array lengths and a last line without a
  // newline are fine. Blank lines, an unknown trigger, a repeated member, a missing ts and the
  // two-element array are dropped without ending the read.
  auto got = parse_sessions(text);
  EXPECT_EQ(ids(got), (std::vector<std::string>{"A", "B", "C", "D", "F"}));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].trigger, SessionTrigger::Compact);
  EXPECT_FALSE(got[1].cwd);
  EXPECT_EQ(got[3].cwd, "/d");
}

TEST(SessionLog, DamagedLinesGoAtTheNextAppend) {
  testing::TempDir dir{"kiv-sessions"};
  // The middle line is cut off inside a key, as an interrupted write would leave it.
  ASSERT_TRUE(atomic_write(sessions_log_path(dir.path()),
                           "{\"ts\":\"t\",\"session_id\":\"A\",\"trigger\":\"boot\"}\n"
                           "{\"ts\":\"t\",\"sess\n"
                           "{\"ts\":\"t\",\"session_id\":\"B\",\"trigger\":\"boot\"}\n"));
  EXPECT_EQ(ids(read_sessions(dir.path())), (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(*append_session(dir.path(), SessionEntry{"u", "C", SessionTrigger::Clear, {}}));
  // Appending writes the whole log anew from the entries that could be read, which is how the
  // broken line disappears while A and B keep their place.
  EXPECT_EQ(read_text(sessions_log_path(dir.path())),
            "{\"ts\":\"t\",\"session_id\":\"A\",\"trigger\":\"boot\"}\n"
            "{\"ts\":\"t\",\"session_id\":\"B\",\"trigger\":\"boot\"}\n"
            "{\"ts\":\"u\",\"session_id\":\"C\",\"trigger\":\"clear\"}\n");
}

TEST(SessionLog, RecentSessions) {
  testing::TempDir dir{"kiv-sessions"};
  // No log exists yet, and that reads as no sessions rather than as an error.
  EXPECT_TRUE(recent_sessions(dir.path(), 5).empty());
  for (const char* id : {"A", "B", "C"}) ASSERT_TRUE(append_session(dir.path(), entry(id)));
  EXPECT_TRUE(recent_sessions(dir.path(), 0).empty());
  EXPECT_EQ(ids(recent_sessions(dir.path(), 5)), (std::vector<std::string>{"A", "B", "C"}));
  // The limit counts from the newest end, but the order stays oldest first: 2 of A, B, C gives B,
  // C.
  EXPECT_EQ(ids(recent_sessions(dir.path(), 2)), (std::vector<std::string>{"B", "C"}));
}

// A log that exists but cannot be read is not taken for an empty one: the
// append fails and the old entries stay.
TEST(SessionLog, UnreadableLogFailsTheAppendAndKeepsTheFile) {
  testing::TempDir dir{"kiv-sessions"};
  // The byte 0xff cannot occur in UTF-8, so this line is otherwise well-formed JSON but not valid
  // text.
  const std::string not_utf8 = "{\"ts\":\"t\",\"session_id\":\"A\xff\",\"trigger\":\"boot\"}\n";
  ASSERT_TRUE(atomic_write(sessions_log_path(dir.path()), not_utf8));
  // The reader hides the failure behind an empty list, so an empty result does not prove that the
  // log is empty. The append has to tell the two apart.
  EXPECT_TRUE(read_sessions(dir.path()).empty());
  EXPECT_FALSE(append_session(dir.path(), entry("B")));
  EXPECT_EQ(read_text(sessions_log_path(dir.path())), not_utf8);

  testing::TempDir other{"kiv-sessions"};
  // A folder at the log's own path makes the read fail in another way, with the same outcome for
  // both calls.
  ASSERT_TRUE(platform::create_dir_all(sessions_log_path(other.path()), 0700));  // a folder
  EXPECT_TRUE(read_sessions(other.path()).empty());
  EXPECT_FALSE(append_session(other.path(), entry("B")));
}

}  // namespace
}  // namespace kiv::store
