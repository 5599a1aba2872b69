/*
 * Checks how the session messages are turned into JSON and read back, including which input is
 * refused and with what message. Each test lists its expectations in tables, pairing a value with
 * its exact JSON, or a JSON text with either the value it yields or a piece of the error, and
 * hands them to the shared check helpers. Small functions beside the messages, for endpoint names,
 * exit codes and debug text, are compared directly. The tests share no state, so their order does
 * not matter. Much of the detail concerns three cases that must stay apart: a member that is
 * absent, one that is null, and one that holds an empty value.
 */
#include "kiv/ipc/session_msg.hpp"

#include <gtest/gtest.h>

#include "payload_cases.hpp"

namespace kiv::ipc {
namespace {

// Members come out in the order program, args, rows, cols, endpoint, cwd, env, translation_binary.
// The two requests mark the ends of what may be present: one with nothing optional set, one with
// everything set. Moving a member or changing when it is left out changes the expected text here
// and in the golden rows below.
TEST(SessionPayloads, SpawnReqMemberOrderAndPresence) {
  // The initialisers are positional, so the two sizes are told apart by place alone: rows first,
  // then cols. They differ (24 and 80) so that a swap shows up in the JSON.
  SpawnReq bare{"cat", {}, 24, 80, "", {}, {}, {}};
  // TERM is listed before PATH on purpose, because the expected JSON has PATH first. With the
  // names already in sorted order here, the row could not show that the encoder sorts them.
  SpawnReq full{"sh", {"-c", "echo hi"}, 40, 120, "north-b", "/tmp", {{"TERM", "xterm"}, {"PATH", "/bin"}},
                "/opt/tr"};
  const EncodeCase<SpawnReq> cases[] = {
      // args and endpoint are written although empty; cwd, env, translation_binary are left out.
      {bare, R"({"program":"cat","args":[],"rows":24,"cols":80,"endpoint":""})"},
      // env is written with its names in byte order, whatever order they were added in.
      {full,
       R"({"program":"sh","args":["-c","echo hi"],"rows":40,"cols":120,"endpoint":"north-b","cwd":"/tmp",)"
       R"("env":{"PATH":"/bin","TERM":"xterm"},"translation_binary":"/opt/tr"})"},
  };
  check_encodes(cases);
}

// Absence and null are treated differently per member. args, endpoint and env may be missing and
// then take their empty defaults, yet an explicit null for them is refused. cwd and
// translation_binary are true optionals, so null reads the same as leaving them out. program and
// rows have no default, and leaving either out is an error that names it.
TEST(SessionPayloads, SpawnReqDecodeTable) {
  // A row with std::nullopt expects a refusal, and its last text is a piece of the message: "u16"
  // stands for the full "invalid value: integer `65536`, expected u16" spelled out in the golden
  // rows. Sizes are held to 0..65535, so 65535 and 0 pass, while 65536, -1 and 24.5 fail instead
  // of being wrapped or rounded. A cols of 0 passes because decoding checks the width of the
  // number, not whether a terminal could use it. The array in the last row shows that members are
  // not accepted by position.
  const DecodeCase<SpawnReq> cases[] = {
      // Unknown members, and objects inside them, are passed over; defaults fill the rest.
      {R"({"program":"cat","args":[],"rows":24,"cols":80,"env_added_in_a_future_release":{"TERM":"xterm"}})",
       SpawnReq{"cat", {}, 24, 80, "", {}, {}, {}}},
      {R"({"program":"cat","rows":24,"cols":80})", SpawnReq{"cat", {}, 24, 80, "", {}, {}, {}}},
      // The last of a repeated member counts.
      {R"({"program":"cat","rows":24,"rows":40,"cols":80})", SpawnReq{"cat", {}, 40, 80, "", {}, {}, {}}},
      {R"({"program":"cat","rows":24,"cols":80,"cwd":null,"translation_binary":null})",
       SpawnReq{"cat", {}, 24, 80, "", {}, {}, {}}},
      {R"({"program":"cat","rows":65535,"cols":0,"endpoint":"e","env":{}})",
       SpawnReq{"cat", {}, 65535, 0, "e", {}, {}, {}}},
      // Widths, nulls where a default stands, missing required members, wrong types.
      {R"({"program":"cat","rows":65536,"cols":80})", std::nullopt, "u16"},
      {R"({"program":"cat","rows":24,"cols":-1})", std::nullopt, "u16"},
      {R"({"program":"cat","rows":24.5,"cols":80})", std::nullopt, "u16"},
      {R"({"program":"cat","args":null,"rows":24,"cols":80})", std::nullopt, "invalid type: null"},
      {R"({"program":"cat","env":null,"rows":24,"cols":80})", std::nullopt, "invalid type: null"},
      {R"({"program":"cat","endpoint":null,"rows":24,"cols":80})", std::nullopt, "invalid type: null"},
      {R"({"program":"cat","args":[1],"rows":24,"cols":80})", std::nullopt, "invalid type"},
      {R"({"program":"cat","env":{"A":1},"rows":24,"cols":80})", std::nullopt, "invalid type"},
      {R"({"rows":24,"cols":80})", std::nullopt, "missing field `program`"},
      {R"({"program":"cat","cols":80})", std::nullopt, "missing field `rows`"},
      {R"(null)", std::nullopt, "invalid type: null"},
      {R"(["cat",[],24,80,""])", std::nullopt, "invalid type"},
  };
  check_decodes(cases);
}

// An endpoint is empty, a plain name, or a name followed by "/shells/" and one label. The label
// may contain spaces and dots, as in "my shell.v2", but may not be empty, be "..", or contain a
// slash or backslash. The part before "/shells/" may not be empty either, and "a:b" is refused
// although it has no slash at all.
TEST(SessionPayloads, SpawnEndpointMustNameAPerchOrAShellOfOne) {
  struct Case {
    const char* endpoint;
    bool ok;
  };
  // The refused rows each break one rule while staying close to an accepted form, so that a
  // loosened rule fails on a row of its own. For example "north-b/shells/a/b" differs from the
  // accepted "north-b/shells/term" only by a further path part.
  const Case cases[] = {
      {"", true},
      {"north-b", true},
      {"north-b/shells/term", true},
      {"north-b/shells/my shell.v2", true},
      {"../../etc", false},
      {"north-b/../x", false},
      {"north-b/shells/", false},
      {"north-b/shells/..", false},
      {"north-b/shells/a/b", false},
      {"north-b/shells/a\\b", false},
      {"/shells/x", false},
      {"a:b", false},
  };
  for (const auto& c : cases) {
    // The result is kept because the check below needs it twice, once for the verdict and once for
    // the reason.
    auto got = validate_spawn_endpoint(c.endpoint);
    // error() may be read only when there is no value, hence the test on got before the reason is
    // added. An endpoint that was accepted by mistake is therefore printed without a reason.
    EXPECT_EQ(got.has_value(), c.ok) << c.endpoint << (got ? "" : ": " + got.error());
  }
  // The length 12 is given by hand because the text has a NUL inside: "a/shells/x" is 10
  // characters, then come the NUL and "y". Built from the bare literal, the view would stop at the
  // NUL and hold just "a/shells/x", which has an accepted form, and the test would no longer cover
  // the NUL.
  EXPECT_FALSE(validate_spawn_endpoint(std::string_view("a/shells/x\0y", 12)));
}

// The optional members of these records do not follow one rule. A missing pid in Spawned is
// written as null, while a missing request_kind in ErrorEvent is left out altogether. Both are
// read back the same way, with null and absence giving an empty optional.
TEST(SessionPayloads, SmallRecordsTable) {
  // 4294967295 is 2^32 - 1, the largest pid that fits. It must come out as a positive number,
  // which a signed 32-bit field on the way would turn into -1.
  const EncodeCase<Spawned> spawned[] = {
      {Spawned{7, std::nullopt}, R"({"session_id":7,"pid":null})"},
      {Spawned{1, 4294967295u}, R"({"session_id":1,"pid":4294967295})"},
  };
  check_encodes(spawned);
  // 4294967296 is one past the 32-bit range and has to be refused, since cutting it to 32 bits
  // would give pid 0.
  const DecodeCase<Spawned> spawned_in[] = {
      {R"({"session_id":3})", Spawned{3, std::nullopt}},
      {R"({"session_id":3,"pid":null})", Spawned{3, std::nullopt}},
      {R"({"pid":12})", std::nullopt, "missing field `session_id`"},
      {R"({"session_id":3,"pid":4294967296})", std::nullopt, "u32"},
  };
  check_decodes(spawned_in);

  const EncodeCase<KillReq> kill[] = {{KillReq{9}, R"({"session_id":9})"}};
  check_encodes(kill);
  // ResizeReq and SizeEvent have the same members in the same order but are separate types, so
  // each gets its own row. The values 1, 50 and 132 all differ, so exchanged members cannot go
  // unnoticed.
  const EncodeCase<ResizeReq> resize[] = {{ResizeReq{1, 50, 132}, R"({"session_id":1,"rows":50,"cols":132})"}};
  check_encodes(resize);
  const EncodeCase<SizeEvent> size[] = {{SizeEvent{1, 50, 132}, R"({"session_id":1,"rows":50,"cols":132})"}};
  check_encodes(size);
  // The session id has the full unsigned 64-bit range, unlike the 16-bit sizes next to it.
  // 18446744073709551615 is 2^64 - 1 and must arrive exactly; a decoder that passed it through a
  // double would round it to 2^64.
  const DecodeCase<ResizeReq> resize_in[] = {
      {R"({"session_id":1,"rows":65536,"cols":1})", std::nullopt, "u16"},
      {R"({"session_id":-1,"rows":1,"cols":1})", std::nullopt, "u64"},
      {R"({"session_id":18446744073709551615,"rows":1,"cols":1})", ResizeReq{UINT64_MAX, 1, 1}},
  };
  check_decodes(resize_in);

  // Without a request_kind the object holds the message alone, with no null in its place.
  const EncodeCase<ErrorEvent> error[] = {
      {ErrorEvent{"no such session 7", std::nullopt}, R"({"message":"no such session 7"})"},
      {ErrorEvent{"no such session 7", "kill"}, R"({"message":"no such session 7","request_kind":"kill"})"},
  };
  check_encodes(error);
  // message has no default, so an empty object is refused. An unknown member is skipped, which
  // lets a sender add fields without breaking this reader. A request_kind of the wrong type is
  // still an error and is not treated as absent.
  const DecodeCase<ErrorEvent> error_in[] = {
      {R"({})", std::nullopt, "missing field `message`"},
      {R"({"message":"no such session 7","field_added_later":true})", ErrorEvent{"no such session 7", std::nullopt}},
      {R"({"message":"m","request_kind":"input"})", ErrorEvent{"m", "input"}},
      {R"({"message":"m","request_kind":null})", ErrorEvent{"m", std::nullopt}},
      {R"({"message":"m","request_kind":7})", std::nullopt, "string"},
  };
  check_decodes(error_in);
}

// The code is an optional signed number. Zero is a real result and stays distinct from null, which
// stands for no code.
TEST(SessionPayloads, ExitCodeIsSigned32BitAndAlwaysWritten) {
  // exit_code_from_status keeps the 32 bits and reads them as signed. 0xFFFFFFFF is 4294967295,
  // and less 2^32 that is -1; 0x80000000 is 2147483648, which becomes -2147483648, the lowest
  // value that fits.
  const EncodeCase<ExitEvent> out[] = {
      {ExitEvent{4, 0}, R"({"session_id":4,"code":0})"},
      {ExitEvent{4, std::nullopt}, R"({"session_id":4,"code":null})"},
      {ExitEvent{4, exit_code_from_status(0xFFFFFFFFu)}, R"({"session_id":4,"code":-1})"},
      {ExitEvent{4, exit_code_from_status(0x80000000u)}, R"({"session_id":4,"code":-2147483648})"},
  };
  check_encodes(out);
  // A missing code reads as no code, not as 0, so it cannot pass for a successful exit. Both ends
  // of the range are probed: 2147483647 is accepted, while 2147483648 and -2147483649 each lie one
  // step outside.
  const DecodeCase<ExitEvent> in[] = {
      {R"({"session_id":4})", ExitEvent{4, std::nullopt}},
      {R"({"session_id":4,"code":null})", ExitEvent{4, std::nullopt}},
      {R"({"session_id":4,"code":2147483647})", ExitEvent{4, 2147483647}},
      {R"({"session_id":4,"code":2147483648})", std::nullopt, "i32"},
      {R"({"session_id":4,"code":-2147483649})", std::nullopt, "i32"},
      {R"({"code":1})", std::nullopt, "missing field `session_id`"},
  };
  check_decodes(in);

  // A normal exit reports its status, a death by signal 128 + the signal.
  EXPECT_EQ(exit_code_of(platform::ExitStatus{3, std::nullopt}), 3);
  EXPECT_EQ(exit_code_of(platform::ExitStatus{std::nullopt, 9}), 137);
  EXPECT_EQ(exit_code_of(platform::ExitStatus{std::nullopt, 15}), 143);
  // With neither a status nor a signal there is nothing to report, and the result is empty rather
  // than 0. An ExitEvent carrying it is written with "code":null.
  EXPECT_EQ(exit_code_of(platform::ExitStatus{}), std::nullopt);
}

// Defaults apply at two levels: the list may be missing from the reply, and endpoint, resume_seq
// and controller_by may be missing from a row. The session_id is required in each row, and one row
// without it makes the whole reply fail.
TEST(SessionPayloads, SessionsReplyRowsAndDefaults) {
  const EncodeCase<SessionsReply> out[] = {
      {SessionsReply{}, R"({"sessions":[]})"},
      // controller_by is written as null, never left out.
      {SessionsReply{{SessionInfo{7, "e", 42, std::nullopt}}},
       R"({"sessions":[{"session_id":7,"endpoint":"e","resume_seq":42,"controller_by":null}]})"},
      {SessionsReply{{SessionInfo{7, "", 0, "node-A"}, SessionInfo{8, "x", 1, std::nullopt}}},
       R"({"sessions":[{"session_id":7,"endpoint":"","resume_seq":0,"controller_by":"node-A"},)"
       R"({"session_id":8,"endpoint":"x","resume_seq":1,"controller_by":null}]})"},
  };
  check_encodes(out);
  // An absent list gives an empty reply, but "sessions":null is refused, and resume_seq follows
  // the same rule with its default of 0. Unknown members inside a row are skipped even when they
  // hold nested objects and arrays.
  const DecodeCase<SessionsReply> in[] = {
      {R"({})", SessionsReply{}},
      {R"({"sessions":[{"session_id":7,"endpoint":"e"}]})", SessionsReply{{SessionInfo{7, "e", 0, std::nullopt}}}},
      {R"({"sessions":[{"session_id":7,"endpoint":"e","resume_seq":42}]})",
       SessionsReply{{SessionInfo{7, "e", 42, std::nullopt}}}},
      {R"({"sessions":[{"session_id":7,"later":{"x":[1]}}]})", SessionsReply{{SessionInfo{7, "", 0, std::nullopt}}}},
      {R"({"sessions":[{"endpoint":"e"}]})", std::nullopt, "missing field `session_id`"},
      {R"({"sessions":null})", std::nullopt, "invalid type: null"},
      {R"({"sessions":[{"session_id":7,"resume_seq":null}]})", std::nullopt, "invalid type: null"},
  };
  check_decodes(in);

  // The debug text is not JSON: an empty optional prints as none and a filled one as Some("n"),
  // while an empty endpoint still shows as "". The adjacent literals join into one string, so the
  // space at the end of a piece is part of the expected text.
  EXPECT_EQ(debug_text(SessionsReply{{SessionInfo{7, "e", 42, std::nullopt}, SessionInfo{8, "", 0, "n"}}}),
            R"(SessionsReply { sessions: [SessionInfo { session_id: 7, endpoint: "e", resume_seq: 42, )"
            R"(controller_by: none }, SessionInfo { session_id: 8, endpoint: "", resume_seq: 0, )"
            R"(controller_by: Some("n") }] })");
}

}  // namespace
}  // namespace kiv::ipc

namespace kiv::ipc {
namespace {

// The bytes and refusals every session record keeps.
TEST(SessionPayloads, Golden) {
  // Each row holds a filled value with its JSON, a sparse value with its JSON, and inputs paired
  // with their full error texts; SessionInfo and SessionsReply add the debug text of both values.
  // The wording separates two failures: a whole number outside the range is an "invalid value", as
  // 65536 is for u16, while the wrong kind of JSON is an "invalid type". 18446744073709551616
  // (2^64) falls under the second, because it is too large for a 64-bit integer and is reported as
  // the floating point number 1.8446744073709552e+19.
  check_golden({
      golden_row("SpawnReq",
                 Golden<SpawnReq>{
                     SpawnReq{"sh", {"-c", "x"}, 40, 120, "north-b", "/tmp", {{"TERM", "xterm"}}, "/opt/tr"},
                     R"({"program":"sh","args":["-c","x"],"rows":40,"cols":120,"endpoint":"north-b",)"
                     R"("cwd":"/tmp","env":{"TERM":"xterm"},"translation_binary":"/opt/tr"})",
                     SpawnReq{"cat", {}, 0, 0, "", {}, {}, {}},
                     R"({"program":"cat","args":[],"rows":0,"cols":0,"endpoint":""})",
                     {
                         {R"({"rows":1,"cols":1})", "missing field `program`"},
                         {R"({"program":"cat","cols":1})", "missing field `rows`"},
                         {R"({"program":7,"rows":1,"cols":1})", "invalid type: integer `7`, expected a string"},
                         {R"({"program":"cat","rows":1.5,"cols":1})",
                          "invalid type: floating point `1.5`, expected u16"},
                         {R"({"program":"cat","rows":-1,"cols":1})", "invalid value: integer `-1`, expected u16"},
                         {R"({"program":"cat","rows":65536,"cols":1})",
                          "invalid value: integer `65536`, expected u16"},
                         {R"({"program":"cat","args":"x","rows":1,"cols":1})",
                          "invalid type: string \"x\", expected a sequence"},
                         {R"({"program":"cat","env":[],"rows":1,"cols":1})",
                          "invalid type: sequence, expected a map"},
                         {R"({"program":"cat","cwd":1,"rows":1,"cols":1})",
                          "invalid type: integer `1`, expected a string"},
                         {R"({"program":"cat","rows":1,"rows":2,"cols":1})", "duplicate field `rows`"},
                         {R"(["cat",[],1,1])", "invalid type: sequence, expected struct SpawnReq"},
                     }}),
      golden_row("Spawned", Golden<Spawned>{Spawned{7, 4294967295u}, R"({"session_id":7,"pid":4294967295})",
                                            Spawned{0, std::nullopt}, R"({"session_id":0,"pid":null})",
                                            {
                                                {R"({"pid":1})", "missing field `session_id`"},
                                                {R"({"session_id":1,"pid":"1"})",
                                                 "invalid type: string \"1\", expected u32"},
                                                {R"({"session_id":1,"session_id":1})",
                                                 "duplicate field `session_id`"},
                                                {R"(7)", "invalid type: integer `7`, expected struct Spawned"},
                                            }}),
      golden_row("KillReq", Golden<KillReq>{KillReq{18446744073709551615u}, R"({"session_id":18446744073709551615})",
                                            KillReq{0}, R"({"session_id":0})",
                                            {
                                                {R"({})", "missing field `session_id`"},
                                                {R"({"session_id":true})",
                                                 "invalid type: boolean `true`, expected u64"},
                                                {R"({"session_id":18446744073709551616})",
                                                 "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
                                                {R"({"session_id":1,"session_id":2})", "duplicate field `session_id`"},
                                            }}),
      golden_row("ResizeReq", Golden<ResizeReq>{ResizeReq{1, 50, 132}, R"({"session_id":1,"rows":50,"cols":132})",
                                                ResizeReq{0, 0, 0}, R"({"session_id":0,"rows":0,"cols":0})",
                                                {
                                                    {R"({"session_id":1,"rows":1})", "missing field `cols`"},
                                                    {R"({"session_id":1,"rows":1,"cols":null})",
                                                     "invalid type: null, expected u16"},
                                                    {R"({"session_id":1,"rows":1,"cols":1,"cols":1})",
                                                     "duplicate field `cols`"},
                                                    {R"("x")", "invalid type: string \"x\", expected struct ResizeReq"},
                                                }}),
      golden_row("SizeEvent", Golden<SizeEvent>{SizeEvent{1, 65535, 1}, R"({"session_id":1,"rows":65535,"cols":1})",
                                                SizeEvent{0, 0, 0}, R"({"session_id":0,"rows":0,"cols":0})",
                                                {
                                                    {R"({"rows":1,"cols":1})", "missing field `session_id`"},
                                                    {R"({"session_id":1,"rows":[],"cols":1})",
                                                     "invalid type: sequence, expected u16"},
                                                    {R"({"session_id":1,"session_id":1,"rows":1,"cols":1})",
                                                     "duplicate field `session_id`"},
                                                }}),
      golden_row("ExitEvent", Golden<ExitEvent>{ExitEvent{4, -2147483648}, R"({"session_id":4,"code":-2147483648})",
                                                ExitEvent{4, std::nullopt}, R"({"session_id":4,"code":null})",
                                                {
                                                    {R"({"code":1})", "missing field `session_id`"},
                                                    {R"({"session_id":4,"code":2147483648})",
                                                     "invalid value: integer `2147483648`, expected i32"},
                                                    {R"({"session_id":4,"code":"1"})",
                                                     "invalid type: string \"1\", expected i32"},
                                                    {R"({"session_id":4,"code":1,"code":2})", "duplicate field `code`"},
                                                }}),
      golden_row("ErrorEvent",
                 Golden<ErrorEvent>{ErrorEvent{"no such session 7", "kill"},
                                    R"({"message":"no such session 7","request_kind":"kill"})",
                                    ErrorEvent{"", std::nullopt}, R"({"message":""})",
                                    {
                                        {R"({"request_kind":"kill"})", "missing field `message`"},
                                        {R"({"message":"m","request_kind":{}})",
                                         "invalid type: map, expected a string"},
                                        {R"({"message":"m","message":"n"})", "duplicate field `message`"},
                                    }}),
      golden_row("SessionInfo",
                 Golden<SessionInfo>{
                     SessionInfo{7, "north-b", 42, "node-A"},
                     R"({"session_id":7,"endpoint":"north-b","resume_seq":42,"controller_by":"node-A"})",
                     SessionInfo{0, "", 0, std::nullopt},
                     R"({"session_id":0,"endpoint":"","resume_seq":0,"controller_by":null})",
                     {
                         {R"({"endpoint":"e"})", "missing field `session_id`"},
                         {R"({"session_id":1,"resume_seq":null})", "invalid type: null, expected u64"},
                         {R"({"session_id":1,"endpoint":1})", "invalid type: integer `1`, expected a string"},
                         {R"({"session_id":1,"endpoint":"a","endpoint":"b"})", "duplicate field `endpoint`"},
                     },
                     R"(SessionInfo { session_id: 7, endpoint: "north-b", resume_seq: 42, controller_by: Some("node-A") })",
                     R"(SessionInfo { session_id: 0, endpoint: "", resume_seq: 0, controller_by: none })"}),
      golden_row("SessionsReply",
                 Golden<SessionsReply>{
                     SessionsReply{{SessionInfo{7, "e", 1, std::nullopt}, SessionInfo{8, "", 0, "n"}}},
                     R"({"sessions":[{"session_id":7,"endpoint":"e","resume_seq":1,"controller_by":null},)"
                     R"({"session_id":8,"endpoint":"","resume_seq":0,"controller_by":"n"}]})",
                     SessionsReply{}, R"({"sessions":[]})",
                     {
                         {R"({"sessions":[{}]})", "missing field `session_id`"},
                         {R"({"sessions":{}})", "invalid type: map, expected a sequence"},
                         {R"({"sessions":[],"sessions":[]})", "duplicate field `sessions`"},
                     },
                     R"(SessionsReply { sessions: [SessionInfo { session_id: 7, endpoint: "e", resume_seq: 1, )"
                     R"(controller_by: none }, SessionInfo { session_id: 8, endpoint: "", resume_seq: 0, )"
                     R"(controller_by: Some("n") }] })",
                     R"(SessionsReply { sessions: [] })"}),
  });
}

}  // namespace
}  // namespace kiv::ipc
