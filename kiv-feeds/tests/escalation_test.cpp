/*
 * Tests the path of a permission question through the feeds. raise_escalation turns an ask into a
 * stored "consent" row and spools it to a perch; answer_escalation reads the ask back from that
 * row and, for a lasting answer, writes the grant. The fixture prepares a temporary home with two
 * perches that differ in their last activity, and the tests judge the row, the spools and the
 * grants file on disk.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kiv/feeds/notif.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/trust/grants.hpp"

namespace kiv::feeds {
namespace {

// Raised row ids start with this name and a colon; answer_escalation is given it to tell the
// node's own rows from others.
constexpr std::string_view kOwnNode = "cafe";

// A home with a notification store, the subnet "home" and two live perches:
// the asker "agent-a" last active at 100 ms, "agent-b" at 500 ms.
class EscalationHome : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_node_notifs();
    ASSERT_TRUE(opened) << opened.error().message;
    store_.emplace(std::move(*opened));
    store::SubnetRecord record;
    record.name = "home";
    snapshot_.subnets.subnets.push_back(record);
    perch("agent-a", 100);
    perch("agent-b", 500);
  }

  void perch(const std::string& id, std::uint64_t last_active) {
    kiv::testing::write_file(store::perch_dir(id) / "info.json",
                             R"({"id":")" + id +
                                 R"(","started":"s","pid":1,"session_id":"s","state":"live_agent","status":"online",)" +
                                 R"("last_active_ms":)" + std::to_string(last_active) + "}");
  }
  // An unreadable spool counts as empty.
  std::size_t spooled(const std::string& id) {
    auto messages = store::peek_spool(store::perch_dir(id));
    return messages ? messages->size() : 0;
  }
  std::expected<RaisedNotif, std::string> raise(const trust::EscalationAsk& ask) {
    return raise_escalation(ask, *store_, kOwnNode, epoch_, "home", snapshot_, store::zezava_dir(), 1000);
  }

  kiv::testing::TempHome home_;
  std::optional<store::NotifStore> store_;
  // Members are built in declaration order, so the temporary home is in place before the epoch is
  // read.
  store::EpochCounter epoch_ = store::read_node_epoch();
  VisibilitySnapshot snapshot_;
};

TEST_F(EscalationHome, TheQuestionFiresAtTheMostRecentEndpointAndItsAnswerWritesTheGrant) {
  const trust::EscalationAsk ask{"spawn-shell", "agent-a", "aa11", "OsNotify"};
  auto raised = raise(ask);
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ(raised->outcome, FireOutcome(Fired{"agent-b", msg::DeliverOutcome::Spooled}));
  EXPECT_EQ(spooled("agent-b"), 1u);
  EXPECT_EQ(spooled("agent-a"), 0u);
  const auto& row = raised->row;
  EXPECT_EQ(row.kind, "consent");
  EXPECT_EQ(row.from_id, "agent-a");
  EXPECT_TRUE(row.notif_id.starts_with("cafe:")) << row.notif_id;
  EXPECT_EQ(trust::parse_escalation_ask(row.body), ask);

  // The hint's command names the capability, the agent and the qualifier;
  // the node is this one's. Granting those makes the gate allow the request.
  const auto hint = row.body.substr(row.body.find('`') + 1);
  // The hint is what follows the first backtick in the body. Without one, find gives npos, npos +
  // 1 wraps to 0, and the whole body is compared and printed.
  EXPECT_TRUE(hint.starts_with("kiv grant add spawn-shell agent-a --qualifier OsNotify`")) << hint;
  // Kept in memory here; at the end of the test it serves as the expected content of the grants
  // file.
  store::GrantStore grants;
  grants.add_grant("spawn-shell", "agent-a", "aa11", "OsNotify");
  EXPECT_TRUE(trust::grant_gate(grants, "spawn-shell", "agent-a", "aa11", "OsNotify", std::nullopt)
                  .is<trust::GrantDecision::Allowed>());

  // Answered: once writes nothing, always writes the row.
  const auto path = store::grants_json_path();
  auto once = answer_escalation(row, kOwnNode, trust::EscalationAnswer::ProceedOnce, path);
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(*once, ask);
  EXPECT_TRUE(store::load_grants_at(path).rows.empty());
  auto always = answer_escalation(row, kOwnNode, trust::EscalationAnswer::ProceedGranted, path);
  ASSERT_TRUE(always) << always.error();
  EXPECT_EQ(store::load_grants_at(path), grants);
}

TEST_F(EscalationHome, OnlyThisNodesConsentQuestionsAreAnswered) {
  auto raised = raise({"remote-exec", "agent-a", "aa11", std::nullopt});
  ASSERT_TRUE(raised) << raised.error();
  const auto path = store::grants_json_path();

  struct Case {
    const char* what;
    store::NotifRow row;
  };
  // Copies the raised row and changes one field, so a case can be turned away for that one reason.
  const auto with = [&](auto change) {
    auto row = raised->row;
    change(row);
    return row;
  };
  const Case cases[] = {
      {"another node's row", with([](auto& r) { r.notif_id = "beef:1"; })},
      {"a row whose id only starts with ours", with([](auto& r) { r.notif_id = "cafe:x:1"; })},
      {"no prefix", with([](auto& r) { r.notif_id = "1"; })},
      {"another kind", with([](auto& r) { r.kind = "psyche"; })},
      {"a body that is no question", with([](auto& r) { r.body = "update-available 1.2.3\nconfirm"; })},
  };
  for (const auto& c : cases) {
    // ProceedGranted is the answer that would write a grant, so the missing file at the end shows
    // that none of these rows got that far. Being turned away is a success holding nullopt, not an
    // error.
    auto answered = answer_escalation(c.row, kOwnNode, trust::EscalationAnswer::ProceedGranted, path);
    ASSERT_TRUE(answered) << c.what;
    EXPECT_EQ(*answered, std::nullopt) << c.what;
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(EscalationHome, ARefusedFieldRaisesNothing) {
  // The qualifier becomes part of the command shown in the hint, so a text holding shell syntax,
  // as here, is refused.
  auto raised = raise({"spawn-shell", "agent-a", "aa11", "$(touch x)"});
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error(), "escalation field refused: qualifier");
  // A refused ask must leave neither a row in the store nor a message in a spool.
  auto listed = store::list(*store_, "home");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(spooled("agent-b"), 0u);
}

}  // namespace
}  // namespace kiv::feeds
