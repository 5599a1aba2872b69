// Every store that keeps text from outside refuses text that is not valid
// UTF-8 instead of writing it with replacement characters and reporting
// success; the file keeps what it held before.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kiv/store/access.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/grants.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/rotation.hpp"
#include "kiv/store/sessions.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/visibility.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

// The error text of a result, empty on success.
template <class R>
std::string failure(const R& result) {
  if (result) return {};
  // Some stores' errors offer message() as a function and others hold message as a data member.
  // The check is made at compile time, so one helper serves both kinds.
  if constexpr (requires { result.error().message(); }) {
    return result.error().message();
  } else {
    return result.error().message;
  }
}

std::string file_text(const fs::path& path) {
  auto text = platform::read_file(path);
  // A read error becomes text in angle brackets, so a missing file can also be compared as a state
  // and does not crash the test.
  return text ? *text : "<" + text.error().message + ">";
}

// The two functions of a case must look at the same file or database in the folder, or an unwanted
// change would go unnoticed.
struct Case {
  const char* name;
  // Saves a store holding `text` in the folder; the failure's text or "".
  std::function<std::string(const fs::path& dir, const std::string& text)> save;
  // What the folder holds, to compare before and after the refused save.
  std::function<std::string(const fs::path& dir)> state;
};

std::function<std::string(const fs::path&)> file(const char* name) {
  // Captures the pointer and not a copy of the name, so callers must pass text that outlives the
  // returned function. The string literals used below do.
  return [name](const fs::path& dir) { return file_text(dir / name); };
}

// Each case builds its record in memory with the given text and then saves it. The refusal is
// expected in the error of that save.
TEST(StoreText, EveryStoreRefusesTextThatIsNotUtf8AndKeepsItsFile) {
  const Case cases[] = {
      {"grants",
       [](const fs::path& dir, const std::string& text) {
         GrantStore g;
         g.add_grant("send", text, "node", std::nullopt);
         return failure(save_grants_at(g, dir / "grants.json"));
       },
       file("grants.json")},
      {"access",
       [](const fs::path& dir, const std::string& text) {
         AccessStore a;
         // The in-memory call gives no result to check, so bad text gets this far and the save has
         // to catch it.
         a.whitelist_node("E", text);
         return failure(save_access_at(a, dir / "access.json"));
       },
       file("access.json")},
      {"recent outbound",
       [](const fs::path& dir, const std::string& text) {
         RecentOutbound r;
         r.record_outbound(text, "node", 5, 10);
         return failure(save_recent_outbound_at(r, dir / "recent-outbound.json"));
       },
       file("recent-outbound.json")},
      {"visibility",
       [](const fs::path& dir, const std::string& text) {
         VisibilityStore v;
         v.set_sync_subnets("e", {text});
         return failure(save_visibility_at(v, dir / "visibility.json"));
       },
       file("visibility.json")},
      {"subnet",
       [](const fs::path& dir, const std::string& text) {
         SubnetStore s;
         // Adding must succeed for the bad text as well. The name is checked when the store is
         // saved, not when it enters the list.
         EXPECT_TRUE(add_subnet_with_seed(s, text, SubnetSeed{}, 1));
         return failure(save_subnets_at(s, dir / "subnet.json"));
       },
       file("subnet.json")},
      {"roster",
       [](const fs::path& dir, const std::string& text) {
         RosterStore r;
         upsert_member(r, "home", "node", text, "machine", std::nullopt, "0", 1);
         return failure(save_roster_at(r, dir / "roster.json"));
       },
       file("roster.json")},
      {"peer address",
       [](const fs::path& dir, const std::string& text) {
         // The bad text sits inside a list within the record, so the check has to reach nested
         // values and not just the top level.
         return failure(peer_addrs_put(dir / "peer-addrs.json", "peer",
                                       json::Json{{"id", "peer"}, {"addrs", {text}}}));
       },
       file("peer-addrs.json")},
      {"peer id",
       [](const fs::path& dir, const std::string& text) {
         // Here the text is the key itself and the value is null, so keys need the same check as
         // values.
         return failure(peer_addrs_put(dir / "peer-addrs.json", text, nullptr));
       },
       file("peer-addrs.json")},
      {"attachment",
       [](const fs::path& dir, const std::string& text) {
         AttachmentStore a;
         set_detached(a, text, true);
         return failure(save_attachment_to(a, dir / "attachment.json"));
       },
       file("attachment.json")},
      {"pending rotations",
       [](const fs::path& dir, const std::string& text) {
         RotationPending r;
         r.set_pending_rotation("home", {text}, 1);
         return failure(save_rotations_at(r, dir / "rotation-pending.json"));
       },
       file("rotation-pending.json")},
      {"session log",
       [](const fs::path& dir, const std::string& text) {
         // This store appends to a log, so the state to protect is the entry written by the
         // earlier good save. The text goes into both the session id and the last field.
         return failure(
             append_session(dir, SessionEntry{"ts", "s-" + text, SessionTrigger::Boot, text}));
       },
       file("sessions.log")},
      {"perch record",
       [](const fs::path& dir, const std::string& text) {
         auto record = InfoJson::make("e", "now", 1, "s", "agent");
         // The record starts out with good values and only this one field is replaced, so a
         // refusal can come from nothing else.
         record.cwd = text;
         return failure(write_info(dir, record));
       },
       file("info.json")},
      {"notification",
       [](const fs::path& dir, const std::string& text) {
         auto store = open_notifs_db(dir / "notifs.db");
         EXPECT_TRUE(store);
         // The id is built from the text's length: "good" gives n:4 and the bad text gives n:11.
         // The second insert is therefore a new row, and its refusal cannot be mistaken for a
         // clash of ids.
         NotifRow row{"n:" + std::to_string(text.size()), "home", "k", "f", text, 1, false, {}, 0};
         return failure(insert_notif_row(*store, row));
       },
       [](const fs::path& dir) {
         // Compares the rows and not the bytes of the database file, since SQLite may change the
         // file without any change to its rows.
         auto store = open_notifs_db(dir / "notifs.db");
         auto listed = list(*store, "home");
         if (!listed) return listed.error().message;
         std::string rows;
         for (const auto& r : *listed) rows += r.body + ";";
         return rows;
       }},
      {"notification seen by",
       [](const fs::path& dir, const std::string& text) {
         auto store = open_notifs_db(dir / "notifs.db");
         EXPECT_TRUE(store);
         (void)insert_notif_row(*store, NotifRow{"n:1", "home", "k", "f", "b", 1, false, {}, 0});
         // The row "n:1" is already there on the second call, so the insert's result is ignored.
         // What is under test is the error from marking it seen.
         return failure(mark_seen(*store, "n:1", text));
       },
       [](const fs::path& dir) {
         auto store = open_notifs_db(dir / "notifs.db");
         auto row = *get_notif(*store, "n:1");
         // The number of viewers is enough here: a refused name that was stored after all would
         // raise it.
         return row ? std::to_string(row->seen.size()) : "none";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The good save must come first. It proves that the case works at all and gives the refused
    // save something to damage.
    ASSERT_EQ(c.save(dir.path(), "good"), "");
    const auto before = c.state(dir.path());
    // The bytes 0xff and 0xfe never occur in valid UTF-8. The plain text around them means a check
    // of just the start or the end would miss them.
    const auto refused = c.save(dir.path(), "bad \xff\xfe text");
    EXPECT_NE(refused.find("not valid UTF-8"), std::string::npos) << "error: " << refused;
    // An error alone is not enough. A save that truncated or replaced the file before it noticed
    // the bad text would fail here.
    EXPECT_EQ(c.state(dir.path()), before);
  }
}

}  // namespace
}  // namespace kiv::store
