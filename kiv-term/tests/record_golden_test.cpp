// The exact reading of the transcript contract's records: what each line
// gives, and the exact text of each refusal.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kiv/term/projection.hpp"

namespace kiv::term {
namespace {

// One line and its outcome. With `record` set, `error` is left empty and not looked at. The views
// point at string literals, so they outlive the table.
struct DigestCase {
  std::string_view line;
  std::optional<DigestRecord> record;  // none: refused with `error`
  std::string_view error;
};

// A record may be an object or an array in field order, and the nested tool may be either as well.
// Refusals are compared by their full text, so a change of wording in the parser fails here.
TEST(RecordGolden, DigestLines) {
  // Expected from three spellings: the object, the object with its keys reordered and an unknown
  // key `other` that is ignored, and the plain array.
  const DigestRecord full{DigestRole::tool, "t", ToolRef{"n", "a"}, "1"};
  // Only `role` is required. A missing `text` becomes "" but a null one is refused, whereas `tool`
  // and `ts` may be null or absent. A default DigestRecord therefore equals what `["input"]`
  // gives. With two bad fields the first is reported: `{"role":1,"text":2}` names integer `1`.
  const DigestCase cases[] = {
      {R"({"role":"tool","text":"t","tool":{"name":"n","arg":"a"},"ts":"1"})", full, {}},
      {R"({"ts":"1","tool":["n","a"],"text":"t","role":"tool","other":[]})", full, {}},
      {R"(["tool","t",["n","a"],"1"])", full, {}},
      {R"({"role":"agent"})", DigestRecord{DigestRole::agent, "", std::nullopt, std::nullopt}, {}},
      {R"({"role":"input","tool":null,"ts":null})", DigestRecord{}, {}},
      {R"(["input"])", DigestRecord{}, {}},
      {R"(["agent","x"])", DigestRecord{DigestRole::agent, "x", std::nullopt, std::nullopt}, {}},
      {R"(["input","x",null,null])", DigestRecord{DigestRole::input, "x", std::nullopt, std::nullopt}, {}},
      {R"({"role":"tool","tool":{"name":"n"}})", DigestRecord{DigestRole::tool, "", ToolRef{"n", ""}, std::nullopt},
       {}},
      {R"({"role":"tool","tool":["n"]})", DigestRecord{DigestRole::tool, "", ToolRef{"n", ""}, std::nullopt}, {}},

      {R"({})", std::nullopt, "missing field `role`"},
      {R"([])", std::nullopt, "invalid length 0, expected struct DigestRecord with 4 elements"},
      {R"(["input","t",null,null,1])", std::nullopt, "invalid length 5, expected fewer elements in array"},
      {R"({"role":"Input"})", std::nullopt, "unknown variant `Input`, expected one of `input`, `agent`, `tool`"},
      {R"({"role":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"role":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"role":"input","text":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"role":"input","text":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"role":"input","tool":"x"})", std::nullopt, R"(invalid type: string "x", expected struct ToolRef)"},
      {R"({"role":"input","tool":{}})", std::nullopt, "missing field `name`"},
      {R"({"role":"input","tool":{"name":"n","arg":null}})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"role":"input","tool":[]})", std::nullopt, "invalid length 0, expected struct ToolRef with 2 elements"},
      {R"({"role":"input","tool":["n","a","b"]})", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"({"role":"input","ts":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"role":1,"text":2})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"("input")", std::nullopt, R"(invalid type: string "input", expected struct DigestRecord)"},
      {R"({"role":"input","role":"agent"})", std::nullopt, "duplicate field `role`"},
  };
  for (const auto& c : cases) {
    auto read = parse_digest_line(c.line);
    if (c.record) {
      // Stops at a wrong refusal, since the next line dereferences the result.
      ASSERT_TRUE(read.has_value()) << c.line << ": " << read.error().to_string();
      EXPECT_EQ(*read, *c.record) << c.line;
    } else {
      ASSERT_FALSE(read.has_value()) << c.line;
      // Compares the kind together with the text, so the right words under another kind also fail.
      EXPECT_EQ(read.error(), (ContractError{ContractError::Kind::Invalid, std::string(c.error)})) << c.line;
    }
  }
}

// Context lines are stricter in form than digest lines, as an array is refused even with all three
// values in order. A refusal carries no reason, only an empty result.
TEST(RecordGolden, ContextLines) {
  struct Case {
    std::string_view line;
    std::optional<ContextRecord> record;
  };
  // `context_kind` is required and may appear only once. A missing `body` reads as "" while a null
  // one refuses the line; `ts` may be missing or null, but a number such as 2 is refused.
  const Case cases[] = {
      {R"({"context_kind":"k","body":"b","ts":"t"})", ContextRecord{"k", "b", "t"}},
      {R"({"ts":"t","body":"b","context_kind":"k","x":1})", ContextRecord{"k", "b", "t"}},
      {R"({"context_kind":"k"})", ContextRecord{"k", "", std::nullopt}},
      {R"({"context_kind":"k","ts":null})", ContextRecord{"k", "", std::nullopt}},
      {R"({"context_kind":1})", std::nullopt},
      {R"({"context_kind":"k","body":null})", std::nullopt},
      {R"({"context_kind":"k","body":1})", std::nullopt},
      {R"({"context_kind":"k","ts":2})", std::nullopt},
      {R"({"body":"b"})", std::nullopt},
      {R"(["k","b","t"])", std::nullopt},
      {R"({"context_kind":"k","context_kind":"j"})", std::nullopt},
  };
  // Both sides are optionals, so one comparison covers accepted and refused lines alike.
  for (const auto& c : cases) EXPECT_EQ(parse_context_line(c.line), c.record) << c.line;
}

}  // namespace
}  // namespace kiv::term
