/*
 * Runs sample first lines through the JSON parser and classify_first_line, then compares the name
 * of the resulting family with the name of the expected one. The table covers each family, lines
 * that match more than one shape, near misses, and JSON values that are not objects. Comparing
 * names makes a failure readable, but it relies on family_name giving every family a different
 * text. The second test pins that by listing the names against the numeric values of the members.
 */
#include "kiv/net/mesh/family.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::net::mesh {
namespace {

using F = StreamFamily;

// A request is told apart by its keys. With endpoint, owner and shell_ref but no event, the Rest
// shape is incomplete, so the line goes on to ShellLink. With owner and serve_probe but no
// shell_ref, it goes on to ServeProbe. Kinds match exactly: a capital letter or a trailing space
// gives Unknown.
TEST(ClassifyFirstLine, EachShapeNamesItsFamily) {
  struct Case {
    const char* line;
    F want;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"request","sync_id":"pull-1","refs":[],"have_tips":{}})", F::Sync},
      {R"({"kind":"request","session_id":3,"from_seq":0})", F::Attach},
      {R"({"kind":"request","endpoint":"agent-1","event":"suspend","op_id":"a:1"})", F::Rest},
      {R"({"kind":"request","owner":"agent-1","shell_ref":"term"})", F::ShellLink},
      {R"({"kind":"request","serve_probe":true})", F::ServeProbe},
      {R"({"kind":"query","upd_id":"u1","current_version":5,"channel":"stable"})", F::Update},
      {R"({"kind":"status_query"})", F::Update},
      {R"({"kind":"row","row":{}})", F::Notif},
      {R"({"kind":"fetch","path":"a.txt","xfer_id":"x1"})", F::Xfer},
      {R"({"kind":"push","path":"a.txt","total":4,"xfer_id":"x2"})", F::Xfer},
      {R"({"target":"agent-1","from":"agent-2","body":"hi","op_id":"w1"})", F::WanMsg},
      {R"({"subnet":"home","endpoint_id":"agent-1","instance":{"node":"n1","status":"Active","epoch":4}})",
       F::Registry},
      {R"({"subnet":"home","node":"n1","label":"desk"})", F::Registry},
      // The earlier test wins, and a present key counts whatever it holds.
      {R"({"kind":"request","sync_id":"s","session_id":1})", F::Sync},
      {R"({"kind":"request","sync_id":null})", F::Sync},
      {R"({"kind":"request","session_id":null,"endpoint":"e","event":"wake"})", F::Attach},
      // A non-string kind is no kind: the tests without a kind decide.
      {R"({"kind":7,"target":"t","op_id":"w1"})", F::WanMsg},
      {R"({"kind":null,"subnet":"home","instance":{}})", F::Registry},
      // A line with a kind never reaches the tests without one.
      {R"({"kind":"nonsense","target":"t","op_id":"w1"})", F::Unknown},
      // Partial matches fall through to the next test.
      {R"({"kind":"request","endpoint":"e","serve_probe":1})", F::ServeProbe},
      {R"({"kind":"request","endpoint":"e","owner":"o","shell_ref":"s"})", F::ShellLink},
      {R"({"kind":"request","owner":"o","serve_probe":1})", F::ServeProbe},
      {R"({"target":"t","subnet":"home","node":"n","label":"l"})", F::Registry},
      // Unknown.
      {R"({"kind":"chunk","sync_id":"s","offset":0,"data_b64":""})", F::Unknown},
      {R"({"kind":"request"})", F::Unknown},
      {R"({"kind":"request","endpoint":"e"})", F::Unknown},
      {R"({"kind":"request","owner":"o"})", F::Unknown},
      {R"({"kind":"nonsense"})", F::Unknown},
      {R"({"kind":"Push","path":"a.txt","total":4,"xfer_id":"x"})", F::Unknown},
      {R"({"kind":"push "})", F::Unknown},
      {R"({"target":"t"})", F::Unknown},
      {R"({"subnet":"home"})", F::Unknown},
      {R"({"subnet":"home","node":"n"})", F::Unknown},
      {R"({"completely":"different"})", F::Unknown},
      {R"({})", F::Unknown},
      {"42", F::Unknown},
      {R"("push")", F::Unknown},
      {R"([{"kind":"push"}])", F::Unknown},
      {"null", F::Unknown},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.line);
    // Stops the test on text that does not parse, since the next line dereferences the result.
    // Bare values such as 42 and null are valid JSON, so they get past this check and must be
    // classified as Unknown.
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(family_name(classify_first_line(*parsed)), family_name(c.want)) << c.line;
  }
}

TEST(ClassifyFirstLine, NamesAreTheMembersInOrder) {
  const std::vector<std::string> names = {"Sync",   "Update", "Notif", "WanMsg",    "Registry",  "Attach",
                                          "Xfer",   "Rest",   "ShellLink", "ServeProbe", "Unknown"};
  // The cast ties each list position to a member's value, so the values must run from 0 without
  // gaps: WanMsg has to be 3 and Unknown 10. Inserting or moving a member shifts those after it
  // and fails here until the list is changed to match.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(family_name(static_cast<F>(i)), names[i]);
  }
}

}  // namespace
}  // namespace kiv::net::mesh
