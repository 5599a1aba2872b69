// Update convergence: each peer's answer sorted into one state for the
// target version 7 on channel "debug".
#include "kiv/trust/converge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kiv/testing/record_golden.hpp"

namespace kiv::trust {
namespace {

// The reason text the apply step writes for a release without an artifact
// for this platform.
constexpr std::string_view kNoArtifact = R"(NoArtifactForPlatform { platform: "plat-x" })";

// The cases show which fact outranks which. An absent channel gives Offline and a foreign one
// NotPinned, whatever else could be said. On the right channel, an applied version of at least 7
// settles the matter, and only below that do the staged version and the last outcome count.
TEST(UpdateConvergence, EachAnswerSortsIntoOneState) {
  using S = PeerUpdateStatus;
  struct Case {
    const char* what;
    // An absent answer and an answer with every field absent are different inputs that must end in
    // the same state.
    std::optional<S> answer;
    std::string expected;  // the state's debug form
    bool converged;
  };
  const std::string no_artifact(kNoArtifact);
  // The fields of `S` are channel, staged, applied and last outcome, in that order. For {"debug",
  // 7, 6, "staged"} the channel matches, 6 is below 7 and the staged version is the target, so the
  // peer awaits consent. The broker state also needs 7 staged: with 6 or nothing staged, the same
  // outcome text is a plain rejection.
  const Case cases[] = {
      {"no answer", std::nullopt, "Offline", false},
      {"every field absent", S{}, "Offline", false},
      {"no channel, applied", S{std::nullopt, 7, 7, "applied"}, "Offline", false},
      {"another channel", S{"stable", std::nullopt, std::nullopt, std::nullopt}, R"(NotPinned { channel: "stable" })",
       false},
      {"runs the target", S{"debug", 7, 7, "applied"}, "Applied { version: 7 }", true},
      {"runs a newer one", S{"debug", std::nullopt, 9, "applied"}, "Applied { version: 9 }", true},
      {"target staged", S{"debug", 7, 6, "staged"}, "StagedAwaitingConsent { staged: 7 }", false},
      {"staged, broker refused", S{"debug", 7, std::nullopt, "rejected:RefusedClass(BrokerBreaking)"},
       "BlockedByBrokerResources", false},
      {"rejected", S{"debug", std::nullopt, std::nullopt, "rejected:" + no_artifact},
       R"(Rejected { reason: "NoArtifactForPlatform { platform: \"plat-x\" }" })", false},
      {"behind, no outcome", S{"debug", 3, 3, std::nullopt}, "Pending", false},
      {"broker text without a staged target", S{"debug", std::nullopt, std::nullopt, "rejected:BrokerBreaking"},
       R"(Rejected { reason: "BrokerBreaking" })", false},
      {"an old stage does not block", S{"debug", 6, std::nullopt, "rejected:BrokerBreaking"},
       R"(Rejected { reason: "BrokerBreaking" })", false},
  };
  for (const auto& c : cases) {
    const ConvergeState state = classify_convergence(7, "debug", c.answer);
    EXPECT_EQ(state.debug_form(), c.expected) << c.what;
    EXPECT_EQ(state.converged(), c.converged) << c.what;
  }
  // The table compares debug forms, where inner quotes are escaped. This compares the value
  // itself: the reason is the outcome text after "rejected:", with its quotes untouched.
  EXPECT_EQ(classify_convergence(7, "debug", S{"debug", std::nullopt, std::nullopt, "rejected:" + no_artifact}),
            ConvergeState(ConvergeState::Rejected{no_artifact}));
}

// The answer as it travels: optional members left out when absent.
TEST(UpdateConvergence, ThePeerStatusRecordReadsAndWritesByFieldName) {
  EXPECT_EQ(testing::written(PeerUpdateStatus{"debug", 7, 6, "staged"}),
            R"({"channel":"debug","staged":7,"applied":6,"last_outcome":"staged"})");
  EXPECT_EQ(testing::written(PeerUpdateStatus{}), "{}");
  EXPECT_EQ(testing::written(PeerUpdateStatus{std::nullopt, std::nullopt, 3, std::nullopt}), R"({"applied":3})");
  // A null reads like an absent member and an unknown member is ignored, so a peer may send more
  // than this side knows. Wrong types are errors and not conversions: the string "7" is no version
  // number.
  testing::expect_outcomes<PeerUpdateStatus>({
      {R"({})", "ok"},
      {R"({"channel":null,"staged":null})", "ok"},
      {R"({"channel":"debug","future":1})", "ok"},
      {R"({"staged":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"applied":"7"})", R"(invalid type: string "7", expected u64)"},
      {R"({"channel":7})", "invalid type: integer `7`, expected a string"},
      {R"([])", "invalid type: sequence, expected struct PeerUpdateStatus"},
  });
}

}  // namespace
}  // namespace kiv::trust
