#include "kiv/hosting/psyrelay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/roles.hpp"

namespace kiv::hosting {

// GoogleTest finds this through argument-dependent lookup, so it has to sit in `kiv::hosting` and
// not in the unnamed namespace below. It makes a failed comparison show outcomes, alone or inside
// a vector, in their `debug_text` form.
void PrintTo(const RelayOutcome& outcome, std::ostream* os) { *os << debug_text(outcome); }

namespace {

using namespace std::chrono_literals;
using kiv::testing::helper_variables;
using kiv::testing::NothingLeftBehind;
using kiv::testing::role_table;
using kiv::testing::runtime_with;
using kiv::testing::TempHome;
using live::TurnEvent;
using live::TurnEventKind;

// Passed as the psyche in every relay call here, and therefore the sender expected on both spooled
// replies and raised notifies.
constexpr std::string_view kPsyche = "agent-a-psyche";

// What the notification service was asked to raise.
struct RaiseCall {
  // Store, epoch and snapshot are kept as addresses, so a test can check that the very objects in
  // the context reached the service, not equal copies.
  const store::NotifStore* store = nullptr;
  std::string node_id;
  const store::EpochCounter* epoch = nullptr;
  // Owned strings, because the service receives views that need not outlive the call, while the
  // record is read after relaying has finished.
  std::string subnet, kind, from, body;
  const VisibilitySnapshot* snapshot = nullptr;
  fs::path zezava;
  std::uint64_t now_ms = 0;
};

using RaiseResult = std::expected<RaisedNotif, std::string>;

// Builds a successful answer whose row carries only the id "cafe:1". That id is what a
// `NotifiedPending` outcome must report when nothing was fired locally.
RaiseResult raised(FireOutcome outcome) {
  store::NotifRow row;
  row.notif_id = "cafe:1";
  return RaisedNotif{std::move(row), std::move(outcome)};
}

// A temporary home with a node "cafe" in subnet "home", perches for the
// inbound sender agent-b and for "victim" (neither listening), and a
// stand-in notification service that records each raise and answers `answer`.
class RelayHome {
 public:
  RelayHome() {
    // The perches must exist before relaying: a reply to an id without one ends as
    // `UnknownEndpoint` instead of `Spooled`. Having one for "victim" means its empty spool proves
    // the message was not sent there, rather than that it could not be.
    for (const char* id : {"agent-b", "victim"}) {
      const auto perch = store::perch_dir(id);
      std::filesystem::create_directories(perch);
      EXPECT_TRUE(store::write_info(perch, store::InfoJson::make(id, "t", 0, "", "ready-agent")));
    }
    auto notifs = store::open_notifs_db(home_.path() / "identity" / "notifs.db");
    EXPECT_TRUE(notifs) << notifs.error().message;
    // The store is opened in the constructor body, after `home_` exists, so the member is an
    // optional filled here.
    notifs_.emplace(std::move(*notifs));
  }

  // The context refers to members of this object and its callback captures `this`, so it must not
  // outlive the `RelayHome`.
  NotifContext context() {
    return NotifContext{
        .store = *notifs_,
        .epoch = epoch_,
        .node_id = "cafe",
        .subnet = "home",
        .visibility = snapshot_,
        .now_ms = 50'000,
        .raise = [this](store::NotifStore& store, std::string_view node_id, store::EpochCounter& epoch,
                        std::string_view subnet, std::string_view kind, std::string_view from,
                        std::string_view body, const VisibilitySnapshot& snapshot,
                        const fs::path& zezava, std::uint64_t now_ms) {
          // Recorded before answering, so a raise that is told to fail still counts as a call.
          calls.push_back({&store, std::string(node_id), &epoch, std::string(subnet),
                           std::string(kind), std::string(from), std::string(body), &snapshot,
                           zezava, now_ms});
          // Read at the time of the call, so a test may change `answer` even after taking the
          // context.
          return answer;
        },
    };
  }

  // The messages waiting in an endpoint's spool.
  static std::vector<store::PeekedMessage> spool_of(std::string_view id) {
    auto messages = store::peek_spool(store::perch_dir(id));
    // An ASSERT cannot be used in a function that returns a value. A failed read is therefore
    // recorded as a test failure and an empty list is returned, so the caller can go on without
    // dereferencing an error.
    EXPECT_TRUE(messages) << messages.error().message;
    return messages ? *messages : std::vector<store::PeekedMessage>{};
  }

  const fs::path& home() const { return home_.path(); }
  fs::path zezava() const { return store::zezava_dir(); }
  const store::NotifStore* store() const { return &*notifs_; }
  const store::EpochCounter* epoch() const { return &epoch_; }
  const VisibilitySnapshot* snapshot() const { return &snapshot_; }

  RaiseResult answer = raised(NoTarget{});
  std::vector<RaiseCall> calls;

 private:
  // Declared ahead of the store and the epoch counter: the counter's initialiser uses its path,
  // and reverse destruction closes the store before the home goes away.
  TempHome home_;
  std::optional<store::NotifStore> notifs_;
  store::EpochCounter epoch_{.path = home_.path() / "identity" / "epoch"};
  VisibilitySnapshot snapshot_;
};

// The turn prints `output` (the helper's escapes) after reading its input.
runtime::AdapterRuntime turn_printing(std::string_view output) {
  // The output becomes part of a command line, so callers write spaces and quotes as escapes such
  // as `\x20` and `\x22`, or quote the whole text.
  return runtime_with(role_table("psyche_resume", "{helper} drain print " + std::string(output)));
}

// Whether any file under `root` holds `needle` anywhere in its bytes.
bool some_file_holds(const fs::path& root, const std::string& needle) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Reads the whole file in binary, so a match is found across line breaks and in database files
    // as well as text.
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The printed reply claims a sender "evil-imposter" and a target "victim". Both attributes must be
// ignored: the message goes to the `agent-b` argument and is signed with the psyche argument.
TEST(Relay, SenderAndTargetComeFromTheArgumentsNeverFromTheText) {
  NothingLeftBehind guard;
  RelayHome at;
  const auto runtime = turn_printing(
      R"(<EVENT\x20type=\x22reply\x22\x20from=\x22evil-imposter\x22\x20to=\x22victim\x22>payload</EVENT>\n)");
  const auto outcomes = relay(runtime, helper_variables(), "<EVENT type=\"msg\" from=\"agent-b\">hi</EVENT>",
                              "agent-b", kPsyche, at.context(), at.zezava(), 20s);
  ASSERT_TRUE(outcomes) << outcomes.error().message();
  // The inner parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(*outcomes, std::vector<RelayOutcome>{(Replied{"agent-b", msg::DeliverOutcome::Spooled})});

  const auto spooled = RelayHome::spool_of("agent-b");
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].from_id, "agent-a-psyche");
  EXPECT_EQ(spooled[0].body, "payload");
  EXPECT_TRUE(RelayHome::spool_of("victim").empty());
  // Stronger than checking `from_id`: the forged name must not be left in any file under the home.
  EXPECT_FALSE(some_file_holds(at.home(), "evil-imposter"));
  EXPECT_TRUE(at.calls.empty());
}

TEST(Relay, ANotifyIsRaisedFromThePsycheWhateverTheReplyTarget) {
  struct Case {
    std::string name;
    RaiseResult answer;
    RelayOutcome want;
  };
  // Each row pairs the service's answer with the outcome it must map to. Only a local firing gives
  // `Notified`, with the target and delivery; a remote or absent target keeps the notification's
  // id as pending; an error passes its text through unchanged.
  const Case cases[] = {
      {"fired at a local endpoint", raised(Fired{"agent-a", msg::DeliverOutcome::Spooled}),
       Notified{"agent-a", msg::DeliverOutcome::Spooled}},
      {"the target is on another node", raised(RemoteTarget{"agent-a", "node-b"}), NotifiedPending{"cafe:1"}},
      {"no target now", raised(NoTarget{}), NotifiedPending{"cafe:1"}},
      {"raising or firing failed", std::unexpected(std::string("mark seen: database is locked")),
       DroppedNotifError{"mark seen: database is locked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared first so that it is destroyed last, after the runtime and the home.
    NothingLeftBehind guard;
    RelayHome at;
    at.answer = c.answer;
    // Covers body clean-up: the two leading spaces and the trailing one are trimmed and `<br>`
    // becomes a newline, giving "build done\nall green" below.
    const auto runtime = turn_printing(R"(<EVENT\x20type=\x22notify\x22>\x20\x20build\x20done<br>all\x20green\x20</EVENT>)");
    const auto outcomes =
        relay(runtime, helper_variables(), "inbound", "agent-b", kPsyche, at.context(), at.zezava(), 20s);
    ASSERT_TRUE(outcomes) << outcomes.error().message();
    EXPECT_EQ(*outcomes, std::vector<RelayOutcome>{c.want});

    ASSERT_EQ(at.calls.size(), 1u);
    const auto& call = at.calls[0];
    EXPECT_EQ(call.kind, "psyche");
    EXPECT_EQ(call.from, "agent-a-psyche");
    EXPECT_EQ(call.body, "build done\nall green");
    EXPECT_EQ(call.node_id, "cafe");
    EXPECT_EQ(call.subnet, "home");
    EXPECT_EQ(call.now_ms, 50'000u);
    EXPECT_EQ(call.zezava, at.zezava());
    EXPECT_EQ(call.store, at.store());
    EXPECT_EQ(call.epoch, at.epoch());
    EXPECT_EQ(call.snapshot, at.snapshot());
    EXPECT_TRUE(RelayHome::spool_of("agent-b").empty()) << "a notify is not addressed to the sender";
  }
}

// Calls `relay_event` directly to pin its limits. Blank bodies are dropped before the target is
// looked at, and size is counted in bytes after trimming, with 65,536 the largest accepted.
TEST(RelayEvent, BodyAndTargetChecksInOrder) {
  const auto reply = [](std::string body) { return TurnEvent{TurnEventKind::Reply, std::move(body)}; };
  const auto notify = [](std::string body) { return TurnEvent{TurnEventKind::Notify, std::move(body)}; };
  std::string euros;  // 21,846 characters, 65,538 bytes
  // The euro sign takes three bytes in UTF-8. 21,845 of them make 65,535 bytes and would fit; one
  // more makes 65,538 and does not, though the character count is far below the limit.
  for (int i = 0; i < 21'846; ++i) euros += "\u20ac";
  struct Case {
    std::string name;
    TurnEvent event;
    std::optional<std::string> reply_to;
    RelayOutcome want;
    std::size_t spooled_bytes = 0;  // the body that reached agent-b; 0: nothing
  };
  // A target that cannot be reached is still a `Replied`, with the failure in its delivery field;
  // `DroppedNoReplyTarget` is kept for a missing or blank one. In the "../agent-b" row the zero
  // byte count also checks that the path-like id did not reach agent-b's spool.
  const Case cases[] = {
      {"an empty body before a missing target", reply(""), std::nullopt, DroppedEmptyBody{}},
      {"a blank body", reply(" \n\t "), "agent-b", DroppedEmptyBody{}},
      {"a blank notify raises nothing", notify("  "), std::nullopt, DroppedEmptyBody{}},
      {"65,536 bytes are delivered", reply(std::string(65'536, 'x')), "agent-b",
       Replied{"agent-b", msg::DeliverOutcome::Spooled}, 65'536},
      {"measured after trimming", reply(" \n" + std::string(65'536, 'x') + "\n"), "agent-b",
       Replied{"agent-b", msg::DeliverOutcome::Spooled}, 65'536},
      {"65,537 bytes are dropped", reply(std::string(65'537, 'x')), "agent-b", DroppedOversize{}},
      {"bytes, not characters, are measured", reply(euros), "agent-b", DroppedOversize{}},
      {"an oversize notify raises nothing", notify(std::string(65'537, 'x')), std::nullopt,
       DroppedOversize{}},
      {"a reply without a target", reply("on it"), std::nullopt, DroppedNoReplyTarget{}},
      {"a blank reply_to", reply("on it"), "  \t", DroppedNoReplyTarget{}},
      {"an empty reply_to", reply("on it"), "", DroppedNoReplyTarget{}},
      {"a target without a perch", reply("on it"), "nobody",
       Replied{"nobody", msg::DeliverOutcome::UnknownEndpoint}},
      {"a target that is no endpoint id", reply("on it"), "../agent-b",
       Replied{"../agent-b", msg::DeliverOutcome::UnknownEndpoint}},
      {"the body is trimmed", reply("\n  on it \n"), "agent-b",
       Replied{"agent-b", msg::DeliverOutcome::Spooled}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each row keeps one row's spooled message from being counted in the next.
    RelayHome at;
    // The view points into the row's own string, which lives as long as the table. An absent
    // target stays distinct from an empty one.
    const std::optional<std::string_view> reply_to =
        c.reply_to ? std::optional<std::string_view>(*c.reply_to) : std::nullopt;
    EXPECT_EQ(relay_event(c.event, kPsyche, at.context(), reply_to, at.zezava()), c.want);
    const auto spooled = RelayHome::spool_of("agent-b");
    if (c.spooled_bytes == 0) {
      EXPECT_TRUE(spooled.empty());
    } else {
      ASSERT_EQ(spooled.size(), 1u);
      EXPECT_EQ(spooled[0].body.size(), c.spooled_bytes);
      EXPECT_EQ(spooled[0].from_id, "agent-a-psyche");
    }
    // Holds for every row, because the notifies in the table are all blank or oversize and must be
    // dropped before the service is asked.
    EXPECT_TRUE(at.calls.empty());
  }
}

// One failed notify and one empty reply sit between two good replies. Neither stops the batch:
// there is one outcome per event, at the same index, and the spool keeps the order "first",
// "second".
TEST(RelayEvents, EachEventGetsItsOutcomeInOrder) {
  RelayHome at;
  at.answer = std::unexpected(std::string("notif produce: disk full"));
  const std::vector<TurnEvent> events = {
      {TurnEventKind::Reply, "first"},
      {TurnEventKind::Notify, "lost"},
      {TurnEventKind::Reply, ""},
      {TurnEventKind::Reply, "second"},
  };
  const auto outcomes = relay_events(kPsyche, at.context(), "agent-b", events, at.zezava());
  EXPECT_EQ(outcomes, (std::vector<RelayOutcome>{
                          Replied{"agent-b", msg::DeliverOutcome::Spooled},
                          DroppedNotifError{"notif produce: disk full"},
                          DroppedEmptyBody{},
                          Replied{"agent-b", msg::DeliverOutcome::Spooled},
                      }));
  const auto spooled = RelayHome::spool_of("agent-b");
  ASSERT_EQ(spooled.size(), 2u);
  EXPECT_EQ(spooled[0].body, "first");
  EXPECT_EQ(spooled[1].body, "second");
}

TEST(RelayEvent, ANotifyWithoutANotificationServiceIsDroppedNotThrown) {
  RelayHome at;
  auto context = at.context();
  // With no callable in the context, the notify must end as an ordinary dropped outcome whose text
  // names the cause.
  context.raise = nullptr;
  EXPECT_EQ(relay_event({TurnEventKind::Notify, "build done"}, kPsyche, context, "agent-b", at.zezava()),
            RelayOutcome(DroppedNotifError{"no notification service to raise the notify"}));
}

// A turn that prints text without events is a success with an empty list, unlike the failed turns
// in the next test, which return an error.
TEST(Relay, ProseOnlyRelaysNothing) {
  NothingLeftBehind guard;
  RelayHome at;
  const auto outcomes = relay(turn_printing(R"("Thought hard about it.\nNothing to send.\n")"),
                              helper_variables(), "inbound", "agent-b", kPsyche, at.context(),
                              at.zezava(), 20s);
  ASSERT_TRUE(outcomes) << outcomes.error().message();
  EXPECT_TRUE(outcomes->empty());
  EXPECT_TRUE(RelayHome::spool_of("agent-b").empty());
  EXPECT_TRUE(RelayHome::spool_of("victim").empty());
}

TEST(Relay, AFailedTurnRelaysNothing) {
  struct Case {
    std::string name;
    std::string tables;
    std::string error;
  };
  // The first row puts a reply event in the input only, showing that input is never relayed as if
  // the turn had said it. The second prints a valid event and then exits with 3, so events are
  // held back until the exit status is known to be good. The third declares only the "self" role,
  // so there is no turn to run.
  const Case cases[] = {
      {"exit 0 with nothing printed, though the input held a reply",
       role_table("psyche_resume", "{helper} drain exit 0"),
       "psyche turn produced no stdout (null-stdout shape \u2014 hazard 7.3)"},
      {"a non-zero exit with events printed",
       role_table("psyche_resume",
                  R"({helper} drain print <EVENT\x20type=\x22reply\x22>on\x20it</EVENT>\n exit 3)"),
       "psyche turn exited Some(3): "},
      {"an undeclared role", role_table("self", "{helper}"),
       "psyche turn runtime: manifest declares no [session.psyche_resume] role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NothingLeftBehind guard;
    RelayHome at;
    const auto outcomes = relay(runtime_with(c.tables), helper_variables(),
                                "<EVENT type=\"reply\">sneaked in</EVENT>\n", "agent-b", kPsyche,
                                at.context(), at.zezava(), 20s);
    ASSERT_FALSE(outcomes);
    // The message is compared in full, so any change of wording in these errors has to be made
    // here too.
    EXPECT_EQ(outcomes.error().message(), c.error);
    EXPECT_TRUE(RelayHome::spool_of("agent-b").empty());
    EXPECT_TRUE(at.calls.empty());
  }
}

// Pins the text form: outcomes with data show it with strings in quotes, and those without data
// print as the bare name.
TEST(RelayOutcome, DebugText) {
  struct Case {
    RelayOutcome outcome;
    std::string want;
  };
  const Case cases[] = {
      {Replied{"agent-b", msg::DeliverOutcome::Spooled}, R"(Replied { to: "agent-b", delivery: Spooled })"},
      {Notified{"agent-a", msg::DeliverOutcome::Delivered},
       R"(Notified { to: "agent-a", delivery: Delivered })"},
      {NotifiedPending{"cafe:1"}, R"(NotifiedPending { notif_id: "cafe:1" })"},
      {DroppedNotifError{"touch surfaced: x"}, R"(DroppedNotifError("touch surfaced: x"))"},
      {DroppedNoReplyTarget{}, "DroppedNoReplyTarget"},
      {DroppedEmptyBody{}, "DroppedEmptyBody"},
      {DroppedOversize{}, "DroppedOversize"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.outcome), c.want);
}

}  // namespace
}  // namespace kiv::hosting
