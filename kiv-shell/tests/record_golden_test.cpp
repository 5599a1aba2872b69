// The exact payloads of the drive and tunnel socket requests, and the exact
// texts their refusals give: the shell and the daemon read each other's bytes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kiv/base/json.hpp"
#include "kiv/shell/drivehub.hpp"

namespace kiv::shell {
namespace {

// Both members are views, which is enough here because the tables are built from string literals.
// The expected text is compared whole, so a reworded refusal fails a test.
struct Case {
  std::string_view text;
  std::string_view expected;  // the error text, or "ok"
};

// Gives the first refusal met on the way from text to record. Syntax errors and repeated keys stop
// at the parser, and missing fields and wrong types stop at the record's own from_json.
template <class T>
std::string read_outcome(std::string_view text) {
  // Refusing duplicates here matters because a value already parsed could no longer show that a
  // key came twice.
  auto value = json::parse(text, json::Duplicates::refuse);
  if (!value) return value.error().message;
  auto record = T::from_json(*value);
  return record ? std::string("ok") : record.error().message;
}

// The record type has to be named by the caller, since no argument carries it. The input text is
// printed on a mismatch to tell the rows apart.
template <class T>
void expect_outcomes(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_outcome<T>(c.text), c.expected) << c.text;
}

// Compact output has no spacing, so comparing it with a literal also pins the order of the
// members.
template <class T>
std::string written(const T& value) {
  return json::to_compact(value.to_json());
}

TEST(RecordGolden, DriveWriteReq) {
  // The frame ends in a real newline, which must come out as a backslash and an n inside the JSON
  // string.
  const DriveWriteReq full{"alice", "s1", "tok", "frame\n"};
  EXPECT_EQ(written(full), R"({"owner":"alice","shell_id":"s1","token":"tok","frame":"frame\n"})");
  // Empty fields are written as empty strings and not dropped, because the reader refuses a
  // request that lacks one.
  EXPECT_EQ(written(DriveWriteReq{}), R"({"owner":"","shell_id":"","token":"","frame":""})");
  auto back = DriveWriteReq::from_json(full.to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
  // Members may come in any order and unknown ones are passed over. A null frame counts as a wrong
  // type, not as a missing field, and an array is refused even with the right number of strings.
  expect_outcomes<DriveWriteReq>({
      {R"({"frame":"f","token":"t","shell_id":"s","owner":"o","extra":1})", "ok"},
      {R"({"shell_id":"s","token":"t","frame":"f"})", "missing field `owner`"},
      {R"({"owner":"o","token":"t","frame":"f"})", "missing field `shell_id`"},
      {R"({"owner":"o","shell_id":"s","frame":"f"})", "missing field `token`"},
      {R"({"owner":"o","shell_id":"s","token":"t"})", "missing field `frame`"},
      {R"({"owner":1,"shell_id":"s","token":"t","frame":"f"})", "invalid type: integer `1`, expected a string"},
      {R"({"owner":"o","shell_id":"s","token":"t","frame":null})", "invalid type: null, expected a string"},
      {R"(["o","s","t","f"])", "invalid type: sequence, expected struct DriveWriteReq"},
      {R"({"owner":"o","owner":"p","shell_id":"s","token":"t","frame":"f"})", "duplicate field `owner`"},
  });
}

TEST(RecordGolden, SlotClearReq) {
  const SlotClearReq full{"alice", "s1"};
  EXPECT_EQ(written(full), R"({"owner":"alice","shell_id":"s1"})");
  EXPECT_EQ(written(SlotClearReq{}), R"({"owner":"","shell_id":""})");
  auto back = SlotClearReq::from_json(full.to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
  // The token in the first row is no field of this request and is ignored. A bare string is
  // refused as the whole record, so the text names the struct.
  expect_outcomes<SlotClearReq>({
      {R"({"shell_id":"s","owner":"o","token":"t"})", "ok"},
      {R"({"shell_id":"s"})", "missing field `owner`"},
      {R"({"owner":"o"})", "missing field `shell_id`"},
      {R"({"owner":"o","shell_id":true})", "invalid type: boolean `true`, expected a string"},
      {R"("o")", R"(invalid type: string "o", expected struct SlotClearReq)"},
      {R"({"owner":"o","shell_id":"s","shell_id":"t"})", "duplicate field `shell_id`"},
  });
}

TEST(RecordGolden, DriveTakeReq) {
  EXPECT_EQ(written(DriveTakeReq{"alice", "s1", "tok"}), R"({"owner":"alice","shell_id":"s1","token":"tok"})");
  EXPECT_EQ(written(DriveTakeReq{}), R"({"owner":"","shell_id":"","token":""})");
  // An empty array as the token is reported against the expected string, while null in place of
  // the whole request is reported against the struct.
  expect_outcomes<DriveTakeReq>({
      {R"({"token":"t","shell_id":"s","owner":"o"})", "ok"},
      {R"({"shell_id":"s","token":"t"})", "missing field `owner`"},
      {R"({"owner":"o","token":"t"})", "missing field `shell_id`"},
      {R"({"owner":"o","shell_id":"s"})", "missing field `token`"},
      {R"({"owner":"o","shell_id":"s","token":[]})", "invalid type: sequence, expected a string"},
      {R"(null)", "invalid type: null, expected struct DriveTakeReq"},
      {R"({"owner":"o","shell_id":"s","token":"t","token":"u"})", "duplicate field `token`"},
  });
}

TEST(RecordGolden, ShellBindReq) {
  EXPECT_EQ(written(ShellBindReq{"tok"}), R"({"token":"tok"})");
  EXPECT_EQ(written(ShellBindReq{}), R"({"token":""})");
  // The number given for owner does no harm, as the type of an unknown member is not checked.
  expect_outcomes<ShellBindReq>({
      {R"({"token":"t","owner":1})", "ok"},
      {R"({})", "missing field `token`"},
      {R"({"token":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"(["t"])", "invalid type: sequence, expected struct ShellBindReq"},
      {R"({"token":"t","token":"u"})", "duplicate field `token`"},
  });
}

}  // namespace
}  // namespace kiv::shell
