/*
 * Checks how an owner's command becomes a frame and how the shell gets it back. vocab_check
 * compares the op and its arguments with the capabilities the shell declares and returns a JSON
 * object of named arguments, or an error text. shell_command_frame then puts that object, escaped,
 * into an EVENT element, and the frame can be stamped with a key made from a link token. The last
 * test goes the whole way and back, while the others compare exact texts for refusals, argument
 * objects and each kind of frame used here.
 */
#include "kiv/shell/shellchan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/shell/linktoken.hpp"
#include "kiv/proto/event.hpp"

namespace kiv::shell {
namespace {

// The dash of the unknown-op message, U+2014, as its UTF-8 bytes.
constexpr std::string_view kEmDash = "\xE2\x80\x94";

// A shell that declares `move` with two named arguments and `alert` with none.
runtime::Shell rover() {
  runtime::Shell shell;
  shell.spawn = "rover --link {link_token}";
  // Arguments are given by position and these are their names, so the values north and 3 become
  // direction and steps. The number of names is also the upper limit.
  shell.capabilities["move"].args = {"direction", "steps"};
  // An empty entry still makes the op known. Without it, alert would be refused as unknown and not
  // for its surplus argument.
  shell.capabilities["alert"] = {};
  return shell;
}

// Success gives a text of its own, so a check that wrongly passes shows up as a plain mismatch.
std::string check_error(const runtime::Shell& shell, std::string_view op,
                        const std::vector<std::string>& args) {
  auto result = vocab_check(shell, op, args);
  return result ? "no error" : result.error();
}

// An error is marked with a prefix, so it cannot be mistaken for a JSON body.
std::string check_body(const runtime::Shell& shell, std::string_view op,
                       const std::vector<std::string>& args) {
  auto result = vocab_check(shell, op, args);
  return result ? json::to_compact(*result) : "error: " + result.error();
}

TEST(VocabCheck, RefusesUnknownOpsAndSurplusArgumentsWithTheExactTexts) {
  const auto shell = rover();
  struct Case {
    std::string_view op;
    std::vector<std::string> args;
    std::string expected;
  };
  // The names appear sorted, although rover() adds move before alert.
  const std::string vocabulary = std::string(" ") + std::string(kEmDash) + " the shell's vocabulary is [alert, move]";
  const std::vector<Case> cases = {
      {"self-destruct", {}, "unknown op 'self-destruct'" + vocabulary},
      {"Move", {}, "unknown op 'Move'" + vocabulary},   // case-sensitive
      {" move", {}, "unknown op ' move'" + vocabulary},  // not trimmed
      {"move", {"n", "3", "x"}, "op 'move' takes at most 2 arg(s) [direction, steps], got 3"},
      {"alert", {"loud"}, "op 'alert' takes at most 0 arg(s) [], got 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_error(shell, c.op, c.args), c.expected) << c.op;

  // With no capabilities declared, every op is unknown and the list is shown as empty brackets.
  EXPECT_EQ(check_error(runtime::Shell{}, "move", {}),
            "unknown op 'move' " + std::string(kEmDash) + " the shell's vocabulary is []");
}

TEST(VocabCheck, NamesTheSuppliedArgumentsInDeclaredOrder) {
  auto shell = rover();
  // The names are deliberately out of alphabetical order, so that sorting the members would give a
  // different text.
  shell.capabilities["zoom"].args = {"z", "a"};
  struct Case {
    std::string_view op;
    std::vector<std::string> args;
    std::string expected;
  };
  // Fewer arguments than declared are accepted and the missing ones are left out, but an empty
  // string counts as supplied and keeps its member. Values stay strings, so 3 is written in
  // quotes. Quotes inside a value are escaped and the ö is kept as it is.
  const std::vector<Case> cases = {
      {"move", {"north", "3"}, R"({"direction":"north","steps":"3"})"},
      {"move", {"south"}, R"({"direction":"south"})"},  // no member for a missing argument
      {"alert", {}, "{}"},
      {"zoom", {"1", "2"}, R"({"z":"1","a":"2"})"},  // declared order, not sorted
      {"move", {"nörd \"x\"", ""}, R"({"direction":"nörd \"x\"","steps":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_body(shell, c.op, c.args), c.expected) << c.op;
}

TEST(ShellFrames, HaveTheirTypeAttributesInOrderAndBody) {
  struct Case {
    const char* what;
    std::string frame;
    std::string expected;
  };
  // The quotes of the JSON body become entities inside the element. In the escaping row a carriage
  // return with a line feed counts as one break, so the three line ends give three br tags and the
  // frame stays on one line.
  const std::vector<Case> cases = {
      {"sensory", sensory_frame("s1", "bumped", "wall at (3,4)"),
       R"(<EVENT type="sensory" from="s1" sensory-type="bumped">wall at (3,4)</EVENT>)"},
      {"text", shell_text_frame("a1", "hello shell"),
       R"(<EVENT type="shell_text" from="a1">hello shell</EVENT>)"},
      {"file", shell_file_frame("a1", "shx-1", "files/shx-1-map.png", "map.png"),
       R"(<EVENT type="shell_file" from="a1" xfer-id="shx-1" path="files/shx-1-map.png">map.png</EVENT>)"},
      {"drive", drive_frame("a1", "stick", "x=0.7,y=-0.2"),
       R"(<EVENT type="drive" from="a1" drive-type="stick">x=0.7,y=-0.2</EVENT>)"},
      {"command", shell_command_frame("a1", "move", vocab_check(rover(), "move", std::vector<std::string>{"north", "3"}).value()),
       R"(<EVENT type="shell_command" from="a1" op="move">{&quot;direction&quot;:&quot;north&quot;,&quot;steps&quot;:&quot;3&quot;}</EVENT>)"},
      {"command without arguments", shell_command_frame("a1", "alert", vocab_check(rover(), "alert", {}).value()),
       R"(<EVENT type="shell_command" from="a1" op="alert">{}</EVENT>)"},
      {"close", shell_close_frame("a1", "park-and-save"),
       R"(<EVENT type="shell_close" from="a1">park-and-save</EVENT>)"},
      {"escaping", shell_text_frame("a\"1", "one\r\ntwo\rthree\nfour <b> & "),
       R"(<EVENT type="shell_text" from="a&quot;1">one<br>two<br>three<br>four &lt;b&gt; &amp; </EVENT>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected) << c.what;
}

TEST(ShellFrames, StampedCommandVerifiesAndParsesBackToItsArguments) {
  const auto args = vocab_check(rover(), "move", std::vector<std::string>{"north", "3"}).value();
  const auto frame = shell_command_frame("a1", "move", args);
  // The token is minted anew on each run, so the stamped text cannot be compared with a literal,
  // just verified and parsed.
  const auto key = proto::link_key(proto::mint_link_token());
  const auto stamped = proto::stamp_frame(key, frame);

  auto verified = proto::verify_stamped_frame(key, stamped);
  ASSERT_TRUE(verified.has_value());
  auto event = proto::parse_event(*verified);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, "shell_command");
  EXPECT_EQ(event->attr("from"), "a1");
  EXPECT_EQ(event->attr("op"), "move");
  // Plain quotes are found here, which shows that parsing undid the entities the frame was built
  // with.
  EXPECT_NE(event->body.find(R"("direction":"north")"), std::string::npos);
  // Compares the whole object, so a lost or an added argument would be noticed too.
  EXPECT_EQ(json::parse(event->body).value(), args);

  // A key made from another token must refuse the same stamped text, since the stamp ties a frame
  // to one link.
  EXPECT_FALSE(proto::verify_stamped_frame(proto::link_key(proto::mint_link_token()), stamped).has_value());
}

}  // namespace
}  // namespace kiv::shell
