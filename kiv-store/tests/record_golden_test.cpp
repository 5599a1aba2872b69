// The exact bytes every store record writes and the exact texts of its
// refusals. Stored files are read back by older and newer daemons alike, so
// any change here is a change of file format, never a refactoring detail.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kiv/base/json.hpp"
#include "kiv/store/access.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/grants.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/rotation.hpp"
#include "kiv/store/seed.hpp"
#include "kiv/store/sessions.hpp"
#include "kiv/store/shellinfo.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/visibility.hpp"

namespace kiv::store {
namespace {

using json::Json;

// The compact form carries no spaces and keeps the key order of to_json, so a plain string
// comparison also catches a reordered key.
template <class T>
std::string bytes_of(const T& value) {
  return json::to_compact(value.to_json());
}

// What reading `text` as a T gives: its bytes written back, or the error.
template <class T>
std::string read_back(std::string_view text) {
  // Syntax errors and refused values end in the same "error: " form, so one expected string can
  // stand for either outcome.
  auto parsed = json::parse(text);
  if (!parsed) return "error: " + parsed.error().message;
  auto decoded = T::from_json(*parsed);
  if (!decoded) return "error: " + decoded.error().message;
  // Writing the decoded value back makes defaults visible: a key that was absent from the input
  // but is always written shows up in the result.
  return bytes_of(*decoded);
}

struct Case {
  const char* what;
  // A function rather than a finished string, so a row's value is computed only when check reaches
  // it. It returns std::string, which makes the comparison with the expected pointer one of
  // contents, not addresses.
  std::function<std::string()> actual;
  const char* expected;
};

void check(std::initializer_list<Case> cases) {
  // EXPECT lets the loop go on after a mismatch, so one run reports every row that changed.
  for (const auto& c : cases) EXPECT_EQ(c.actual(), c.expected) << c.what;
}

// Sets every optional member on top of the five that make fills, twenty keys in total. The numbers
// all differ, so two members swapped in to_json would show up in the bytes.
InfoJson full_info() {
  // The arguments become id, started, pid, session_id and state, in that order; "agent" ends up
  // under "state".
  InfoJson info = InfoJson::make("a1", "2026-01-02T03:04:05Z", 42, "s-1", "agent");
  info.parent_pid = 7;
  info.cwd = "/w";
  info.status = "online";
  info.last_active_ms = 1000;
  info.driven_by = "d";
  info.viewer_count = 2;
  info.rest_state = "active";
  info.dormant_since_ms = 5;
  info.auto_suspend_after_ms = 6;
  info.resources = "r";
  info.home_subnet = "home";
  info.adapter = "ad";
  // Written as a nested object with the keys reason, ts and attempts.
  info.psyche_host_error = PsycheHostError{"boom", "2026-01-02T03:04:05Z", 3};
  info.controllable = true;
  // False is a set value and must still be written. Only an absent optional leaves its key out, as
  // the sparse row shows.
  info.input_backpressure = false;
  return info;
}

// How an absent value is written differs by record and must stay so. Info, seed, session, shell
// and subnet records leave the key out, whereas a grant writes "qualifier":null. Access entries
// write an empty "nodes" list but drop an empty "users".
TEST(StoreRecordBytes, FullAndSparseValues) {
  // Members that hold a set come out sorted whatever order they were given in: the attachments
  // "b", "a" are written as "a", "b", and the seen list "z", "a" as "a", "z".
  check({
      {"access entry, users written only when not empty",
       [] { return bytes_of(AccessStore{{{"e1", {"n1", "n2"}, {"u"}}, {"e2", {}, {}}}}); },
       R"({"entries":[{"endpoint":"e1","nodes":["n1","n2"],"users":["u"]},{"endpoint":"e2","nodes":[]}]})"},
      {"recent outbound", [] { return bytes_of(RecentOutbound{{{"e", "n", 12}}}); },
       R"({"rows":[{"endpoint":"e","node":"n","ts_ms":12}]})"},
      {"attachment, names ascending", [] { return bytes_of(AttachmentStore{{"b", "a"}}); },
       R"({"detached":["a","b"]})"},
      {"attachment, empty", [] { return bytes_of(AttachmentStore{}); }, R"({"detached":[]})"},
      {"grants, absent qualifier written as null",
       [] { return bytes_of(GrantStore{{{"cap", "ag", "nd", "q"}, {"cap", "ag", "nd", std::nullopt}}}); },
       R"({"rows":[{"capability":"cap","agent":"ag","node":"nd","qualifier":"q"},{"capability":"cap","agent":"ag","node":"nd","qualifier":null}]})"},
      {"info, full", [] { return bytes_of(full_info()); },
       R"({"id":"a1","started":"2026-01-02T03:04:05Z","pid":42,"session_id":"s-1","state":"agent","parent_pid":7,"cwd":"/w","status":"online","last_active_ms":1000,"driven_by":"d","viewer_count":2,"rest_state":"active","dormant_since_ms":5,"auto_suspend_after_ms":6,"resources":"r","home_subnet":"home","adapter":"ad","psyche_host_error":{"reason":"boom","ts":"2026-01-02T03:04:05Z","attempts":3},"controllable":true,"input_backpressure":false})"},
      {"info, sparse",
       [] { return bytes_of(InfoJson::make("a1", "t", 42, "s-1", "agent")); },
       R"({"id":"a1","started":"t","pid":42,"session_id":"s-1","state":"agent"})"},
      {"info, pid as text",
       [] {
         // The 0 only fills the argument and is replaced on the next line.
         auto info = InfoJson::make("a1", "t", 0, "s-1", "agent");
         // The pid may hold a number or text, and text is written with quotes, not converted to a
         // number.
         info.pid = std::string("x");
         return bytes_of(info);
       },
       R"({"id":"a1","started":"t","pid":"x","session_id":"s-1","state":"agent"})"},
      {"notif row, seen ascending",
       [] { return bytes_of(NotifRow{"n:1", "home", "k", "f", "b", 5, true, {"z", "a"}, 0}); },
       R"({"notif_id":"n:1","subnet":"home","kind":"k","from_id":"f","body":"b","created_ms":5,"dismissed":true,"seen":["a","z"],"last_surfaced_ms":0})"},
      {"peer addresses, any value kept",
       [] {
         PeerAddrStore s;
         // "b" goes in before "a" but is written after it, as the addresses are ordered by key.
         // One value is an array and the other a string, and both are kept in their own shape.
         s.addrs["b"] = Json::array({"1.2.3.4:5"});
         s.addrs["a"] = Json("x");
         return bytes_of(s);
       },
       R"({"addrs":{"a":"x","b":["1.2.3.4:5"]}})"},
      {"roster, address left out when absent",
       [] {
         RosterStore r;
         // Members are set by position, so swapping two fields of the same type in the struct
         // would still compile and put values under the wrong keys.
         r.members.push_back({"pk", "home", "lab", "m", Json("1.2.3.4:5"), "t", 3});
         // Only the missing address drops its key. The empty label, machine_id and last_seen and
         // the zero lease_epoch are still written.
         r.members.push_back({"pk2", "home", "", "", std::nullopt, "", 0});
         r.tombstones.push_back({"pk3", "home", "s"});
         return bytes_of(r);
       },
       R"({"members":[{"pubkey_hex":"pk","subnet":"home","label":"lab","machine_id":"m","address":"1.2.3.4:5","last_seen":"t","lease_epoch":3},{"pubkey_hex":"pk2","subnet":"home","label":"","machine_id":"","last_seen":"","lease_epoch":0}],"tombstones":[{"pubkey_hex":"pk3","subnet":"home","stamp":"s"}]})"},
      {"rotation", [] { return bytes_of(RotationPending{{{"home", {9, {"r1", "r2"}}}}}); },
       R"({"subnets":{"home":{"deadline_ms":9,"revokees":["r1","r2"]}}})"},
      {"seed, full", [] { return bytes_of(Seed{7, "s", "/w", "c"}); },
       R"({"parent_pid":7,"session_id":"s","cwd":"/w","created":"c"})"},
      {"seed, sparse", [] { return bytes_of(Seed{7, "s", std::nullopt, "c"}); },
       R"({"parent_pid":7,"session_id":"s","created":"c"})"},
      {"session entry, full",
       [] { return bytes_of(SessionEntry{"t", "s", SessionTrigger::Compact, "/w"}); },
       R"({"ts":"t","session_id":"s","trigger":"compact","cwd":"/w"})"},
      {"session entry, sparse",
       [] { return bytes_of(SessionEntry{"t", "s", SessionTrigger::Boot, std::nullopt}); },
       R"({"ts":"t","session_id":"s","trigger":"boot"})"},
      {"shell info, full", [] { return bytes_of(ShellInfo{"shell", "o", "ad", "online", "al"}); },
       R"({"type":"shell","owner":"o","adapter_name":"ad","status":"online","alias":"al"})"},
      {"shell info, sparse",
       [] { return bytes_of(ShellInfo{"shell", "o", "ad", "offline", std::nullopt}); },
       R"({"type":"shell","owner":"o","adapter_name":"ad","status":"offline"})"},
      {"subnets, full and sparse",
       [] {
         // The second row has no prev_seed_hex and no user, so both keys go, while its
         // hide_new_endpoints is written although it is false.
         return bytes_of(SubnetStore{{{"home", "aa", 2, "bb", "u", "100", true},
                                      {"work", "cc", 0, std::nullopt, std::nullopt, "1", false}}});
       },
       R"({"subnets":[{"name":"home","seed_hex":"aa","epoch":2,"prev_seed_hex":"bb","user":"u","created":"100","hide_new_endpoints":true},{"name":"work","seed_hex":"cc","epoch":0,"created":"1","hide_new_endpoints":false}]})"},
      {"visibility",
       [] {
         VisibilityStore v;
         v.default_hide["e"] = true;
         // Overrides nest two levels, endpoint first and subnet second. False here is a stored
         // decision, so it is kept and not treated as absent.
         v.overrides["e"]["home"] = false;
         v.sync_subnets["e"] = {"home", "work"};
         return bytes_of(v);
       },
       R"({"default_hide":{"e":true},"overrides":{"e":{"home":false}},"sync_subnets":{"e":["home","work"]}})"},
      {"visibility, empty", [] { return bytes_of(VisibilityStore{}); },
       R"({"default_hide":{},"overrides":{},"sync_subnets":{}})"},
  });
}

// Input and expected output differ on purpose in most rows. The difference is what reading fills
// in or drops, and it would reach the file at the next save.
TEST(StoreRecordBytes, ReadingKeepsWhatWasWrittenAndFillsDefaults) {
  check({
      {"access: missing lists read empty", [] { return read_back<AccessStore>(R"({"entries":[{"endpoint":"e"}]})"); },
       R"({"entries":[{"endpoint":"e","nodes":[]}]})"},
      {"access store: unknown keys skipped", [] { return read_back<AccessStore>(R"({"x":1})"); },
       R"({"entries":[]})"},
      {"grants: null qualifier", [] {
         return read_back<GrantStore>(R"({"rows":[{"capability":"c","agent":"a","node":"n","qualifier":null}]})");
       },
       R"({"rows":[{"capability":"c","agent":"a","node":"n","qualifier":null}]})"},
      {"grants: missing qualifier", [] {
         // Gives the same bytes as the null row above, so after one read and write a missing
         // qualifier cannot be told from a null one.
         return read_back<GrantStore>(R"({"rows":[{"capability":"c","agent":"a","node":"n"}]})");
       },
       R"({"rows":[{"capability":"c","agent":"a","node":"n","qualifier":null}]})"},
      {"roster: null address reads as none", [] {
         // Here null has the opposite effect to the grants: the address becomes absent and its key
         // disappears when written.
         return read_back<RosterEntry>(
             R"({"pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m","address":null,"last_seen":"t","lease_epoch":1})");
       },
       R"({"pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m","last_seen":"t","lease_epoch":1})"},
      {"roster: array form", [] {
         // The values stand in the order of the keys, so the null in fifth place is the address.
         // The array form exists for reading; writing gives an object again.
         return read_back<RosterEntry>(R"(["p","s","l","m",null,"t",1])");
       },
       R"({"pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m","last_seen":"t","lease_epoch":1})"},
      {"info: array form with the first nine", [] {
         // The first five are required and the four nulls stand for parent_pid, cwd, status and
         // last_active_ms. The eleven members after them may be missing from the end of the array.
         return read_back<InfoJson>(R"(["a","t",1,"s","agent",null,null,null,null])");
       },
       R"({"id":"a","started":"t","pid":1,"session_id":"s","state":"agent"})"},
      {"seed: null cwd", [] { return read_back<Seed>(R"({"parent_pid":1,"session_id":"s","cwd":null,"created":"c"})"); },
       R"({"parent_pid":1,"session_id":"s","created":"c"})"},
      {"subnet: hide flag defaults to false", [] {
         // The flag becomes explicit once the record is written back, while the absent
         // prev_seed_hex and user stay out.
         return read_back<SubnetRecord>(R"({"name":"n","seed_hex":"a","epoch":1,"created":"1"})");
       },
       R"({"name":"n","seed_hex":"a","epoch":1,"created":"1","hide_new_endpoints":false})"},
      {"stores: empty object", [] {
         // Six results are joined into one string, so a mismatch has to be located by its place in
         // the text. Lists default to [] and maps to {}, which is why "subnets" appears in both
         // forms.
         return read_back<RosterStore>("{}") + read_back<SubnetStore>("{}") + read_back<RotationPending>("{}") +
                read_back<VisibilityStore>("{}") + read_back<PeerAddrStore>("{}") + read_back<AttachmentStore>("{}");
       },
       R"({"members":[],"tombstones":[]}{"subnets":[]}{"subnets":{}}{"default_hide":{},"overrides":{},"sync_subnets":{}}{"addrs":{}}{"detached":[]})"},
  });
}

// Both the wording and the kind of refusal are fixed. A string for a number is an "invalid type",
// while -1 and 4294967296, which is 2^32 and one past the largest u32, are an "invalid value". A
// repeated key is refused here, unlike in the perch records read by read_info_value, where the
// last one wins.
TEST(StoreRecordBytes, RefusalTexts) {
  // The array form depends on the type. GrantRow refuses it even with the right four values,
  // whereas Tombstone takes exactly three and reports too few and too many with different texts.
  check({
      {"missing key", [] { return read_back<Seed>(R"({"parent_pid":1,"created":"c"})"); },
       "error: missing field `session_id`"},
      {"missing key in a row", [] { return read_back<AccessStore>(R"({"entries":[{"nodes":[]}]})"); },
       "error: missing field `endpoint`"},
      {"wrong type", [] { return read_back<Seed>(R"({"parent_pid":"1","session_id":"s","created":"c"})"); },
       "error: invalid type: string \"1\", expected u32"},
      {"negative number", [] { return read_back<Seed>(R"({"parent_pid":-1,"session_id":"s","created":"c"})"); },
       "error: invalid value: integer `-1`, expected u32"},
      {"fraction", [] { return read_back<PendingRotation>(R"({"deadline_ms":1.5,"revokees":[]})"); },
       "error: invalid type: floating point `1.5`, expected u64"},
      {"out of range", [] { return read_back<Seed>(R"({"parent_pid":4294967296,"session_id":"s","created":"c"})"); },
       "error: invalid value: integer `4294967296`, expected u32"},
      {"repeated key", [] { return read_back<Seed>(R"({"parent_pid":1,"parent_pid":2,"session_id":"s","created":"c"})"); },
       "error: duplicate field `parent_pid`"},
      {"not an object", [] { return read_back<GrantStore>("3"); },
       "error: invalid type: integer `3`, expected struct GrantStore"},
      {"array form where none is allowed", [] { return read_back<GrantRow>(R"(["c","a","n",null])"); },
       "error: invalid type: sequence, expected struct GrantRow"},
      {"array form too short", [] { return read_back<Tombstone>(R"(["p","s"])"); },
       "error: invalid length 2, expected struct Tombstone with 3 elements"},
      {"array form too long", [] { return read_back<Tombstone>(R"(["p","s","t","u"])"); },
       "error: invalid length 4, expected fewer elements in array"},
      {"unknown trigger", [] { return read_back<SessionEntry>(R"({"ts":"t","session_id":"s","trigger":"Boot"})"); },
       "error: unknown variant `Boot`, expected one of `boot`, `clear`, `compact`"},
      {"wrong list member", [] { return read_back<AttachmentStore>(R"({"detached":[1]})"); },
       "error: invalid type: integer `1`, expected a string"},
      {"wrong map", [] { return read_back<PeerAddrStore>(R"({"addrs":[]})"); },
       "error: invalid type: sequence, expected a map"},
      {"notif time out of range", [] {
         // The time is 2^64 - 1, which fits an unsigned 64-bit number, so it is refused by the
         // tighter limit of 2^63 and not by the number type.
         return read_back<NotifRow>(
             R"({"notif_id":"n","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":18446744073709551615,"dismissed":false,"seen":[],"last_surfaced_ms":0})");
       },
       "error: invalid value: integer `18446744073709551615`, expected a time in ms below 2^63"},
      {"info: wrong pid", [] { return read_back<InfoJson>(R"({"id":"a","started":"t","pid":true,"session_id":"s","state":"agent"})"); },
       "error: data did not match any variant of untagged enum PidValue"},
      {"info: missing pid", [] { return read_back<InfoJson>(R"({"id":"a","started":"t","session_id":"s","state":"agent"})"); },
       "error: missing field `pid`"},
      {"info: nested error", [] {
         // An optional member may be absent, but once present it must be complete, or the whole
         // record is refused. The message names just the inner key, not the member that holds it.
         return read_back<InfoJson>(
             R"({"id":"a","started":"t","pid":1,"session_id":"s","state":"agent","psyche_host_error":{"reason":"r","ts":"t"}})");
       },
       "error: missing field `attempts`"},
  });
}

}  // namespace
}  // namespace kiv::store
