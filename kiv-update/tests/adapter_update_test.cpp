// Adapter-update planning: one rule per avenue, the key before the payload,
// the adapter's own key as the only trust, planning in order, and the
// registry's active adapters oldest first.
#include "kiv/update/adapter_update.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/runtime/registry.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"
#include "release_fixture.hpp"

namespace kiv::update {
namespace {

namespace fs = std::filesystem;
using runtime::Update;
using runtime::UpdateAvenue;
using testing::kOtherSigner;
using testing::kSigner;

// A release of version 2 on "stable" under "adapter-key", expiring at 9999
// ms, stating the digest of `signed_bytes`, signed by `signer`, carrying
// `carried`.
AdapterPayload payload(const testing::Signer& signer, std::string_view signed_bytes, std::string_view carried) {
  ReleaseMetadata m;
  m.version = 2;
  m.channel = "stable";
  m.expires_at_ms = 9999;
  m.key_id = "adapter-key";
  // The digest comes from `signed_bytes` while the payload holds `carried`, so two different texts
  // give a valid signature over a digest that the bytes do not match.
  m.artifact_sha256 = sha256_hex(signed_bytes);
  m.brain_ipc_version = 1;
  m.broker_resource_abi = 1;
  return AdapterPayload{signer.release(m), Bytes(carried.begin(), carried.end())};
}

// Passing nullopt leaves the section without a key, which is skipped; a key that is present but
// does not parse is rejected.
Update file_pull(std::optional<std::string> key) {
  Update u;
  u.avenue = UpdateAvenue::FilePull;
  u.repo = "user/adapter";
  u.signing_key = std::move(key);
  return u;
}

// The two arguments vary independently, so a test can withhold the self-verifying flag or the
// command and see which skip reason follows.
Update delegated(bool self_verifies, std::optional<std::string> command) {
  Update u;
  u.avenue = UpdateAvenue::Delegated;
  u.self_verifies = self_verifies;
  u.command = std::move(command);
  return u;
}

// Runs a table of update sections, with and without payloads, through `plan_adapter_update`.
// Comparing debug forms pins the fields of an outcome as well as its kind.
TEST(AdapterUpdate, EachAvenueGivesItsOutcome) {
  const auto key_a = kSigner.public_hex();
  Update gh;
  gh.avenue = UpdateAvenue::GhRelease;
  gh.repo = "user/repo";
  // Sets every field that the other avenues act on, to show that the avenue alone selects the rule
  // and that stray settings do not change it.
  Update gh_with_everything = gh;
  gh_with_everything.signing_key = key_a;
  gh_with_everything.self_verifies = true;
  gh_with_everything.command = "upd";

  // An empty `expected` means that only the start of the debug form is checked.
  struct Case {
    const char* what;
    Update section;
    std::optional<AdapterPayload> payload;
    std::string expected;  // debug form
  };
  // Some rows fix the order of the checks. A malformed key without a payload is rejected, not
  // skipped as NoPayload, so the key is parsed first. The two bad keys fail at different steps:
  // "abc" is three digits and does not decode, while dropping two of 64 digits leaves 62, which
  // decode to 31 bytes and fail on length.
  const std::vector<Case> cases = {
      {"file_pull, signed by its key", file_pull(key_a), payload(kSigner, "adapter release bytes", "adapter release bytes"),
       "Verified(ReleaseMetadata { version: 2, channel: \"stable\", expires_at_ms: 9999, key_id: \"adapter-key\", "
       "artifact_sha256: \"" + sha256_hex(std::string_view("adapter release bytes")) +
           "\", brain_ipc_version: 1, broker_resource_abi: 1, product_version: \"\" })"},
      {"file_pull, signed by another key", file_pull(key_a), payload(kOtherSigner, "bytes", "bytes"),
       "Rejected(BadSignature)"},
      {"file_pull, other bytes than signed", file_pull(key_a), payload(kSigner, "the signed bytes", "different bytes"),
       "Rejected(ArtifactMismatch { signed: \"" + sha256_hex(std::string_view("the signed bytes")) + "\", actual: \"" +
           sha256_hex(std::string_view("different bytes")) + "\" })"},
      {"file_pull, no payload", file_pull(key_a), std::nullopt, "Skipped(NoPayload)"},
      {"file_pull, no key", file_pull(std::nullopt), payload(kSigner, "b", "b"), "Skipped(FilePullMissingKey)"},
      {"file_pull, malformed key and no payload", file_pull("abc"), std::nullopt,
       "Rejected(Malformed(\"hex length 3 is odd\"))"},
      {"file_pull, a key of 31 bytes", file_pull(key_a.substr(2)), payload(kSigner, "b", "b"),
       "Rejected(Malformed(\"public key is 31 bytes, want 32\"))"},
      {"file_pull, metadata that is not JSON", file_pull(key_a),
       AdapterPayload{kSigner.release(std::string("{ not json")), {}}, ""},
      {"delegated, not self-verifying", delegated(false, "upd"), std::nullopt, "Skipped(UnverifiableDelegated)"},
      {"delegated, self-verifying", delegated(true, "upd --all \"x y\""), std::nullopt,
       "Delegate(\"upd --all \\\"x y\\\"\")"},
      {"delegated, self-verifying, no command", delegated(true, std::nullopt), std::nullopt,
       "Skipped(DelegatedMissingCommand)"},
      {"delegated, a payload changes nothing", delegated(true, "upd"), payload(kSigner, "b", "b"), "Delegate(\"upd\")"},
      {"gh_release", gh, std::nullopt, "Skipped(GhReleaseManaged)"},
      {"gh_release with a key, a command and a payload", gh_with_everything, payload(kSigner, "b", "b"),
       "Skipped(GhReleaseManaged)"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for "no payload"; otherwise it points into the case, which outlives
    // the call.
    const auto outcome = plan_adapter_update(c.section, c.payload ? &*c.payload : nullptr);
    if (c.expected.empty()) {
      // The JSON reader's own wording follows "Malformed".
      EXPECT_TRUE(outcome.debug_form().starts_with("Rejected(Malformed(")) << c.what << ": " << outcome;
    } else {
      EXPECT_EQ(outcome.debug_form(), c.expected) << c.what;
    }
  }
}

TEST(AdapterUpdate, OnlyTheAdaptersOwnKeyIsConsulted) {
  // Expired long ago, a key id no policy knows, version 2 under any current
  // version: the adapter's key alone decides.
  const auto offered = payload(kSigner, "a", "a");
  // The call takes no policy, so there is no clock, channel or current version that the release
  // could be measured against.
  const auto outcome = plan_adapter_update(file_pull(kSigner.public_hex()), &offered);
  const auto* verified = outcome.get<AdapterUpdateOutcome::Verified>();
  // `get` gives null when the outcome holds another alternative, so the test has to stop here
  // before the pointer is used.
  ASSERT_NE(verified, nullptr) << outcome;
  EXPECT_EQ(verified->metadata.version, 2u);
  EXPECT_EQ(verified->metadata.key_id, "adapter-key");
}

// The four entries end in four different kinds of outcome, so an entry that was dropped, moved or
// given its neighbour's result would show.
TEST(AdapterUpdate, RipplePlansEveryEntryInOrder) {
  const auto plans = ripple({
      {"alpha", file_pull(kSigner.public_hex()), payload(kSigner, "a", "a")},
      {"beta", delegated(true, "upd"), std::nullopt},
      {"gamma", file_pull(kSigner.public_hex()), payload(kOtherSigner, "c", "c")},
      {"delta", delegated(false, "upd"), std::nullopt},
  });
  // Fatal, because the checks below index up to `plans[3]`.
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_EQ(plans[0].first, "alpha");
  EXPECT_NE(plans[0].second.get<AdapterUpdateOutcome::Verified>(), nullptr) << plans[0].second;
  EXPECT_EQ(plans[1].first, "beta");
  EXPECT_EQ(plans[1].second, AdapterUpdateOutcome(AdapterUpdateOutcome::Delegate{"upd"}));
  // A refusal in the middle stops nothing after it.
  EXPECT_EQ(plans[2].first, "gamma");
  EXPECT_EQ(plans[2].second.debug_form(), "Rejected(BadSignature)");
  EXPECT_EQ(plans[3].first, "delta");
  EXPECT_EQ(plans[3].second.debug_form(), "Skipped(UnverifiableDelegated)");
  EXPECT_TRUE(ripple({}).empty());
}

// Gives each test its own temporary home with an adapter registry inside it. The registration time
// is passed in rather than read from a clock, so the tests can set the order and create ties at
// will.
class RippleRegistered : public ::testing::Test {
 protected:
  // `update_section` is appended as it stands after the [adapter] table, so it must be empty or
  // open with its own table header.
  void register_adapter_at(std::string_view name, std::string_view update_section, std::uint64_t at) {
    const fs::path dir = home_.path() / "sources" / name;
    kiv::testing::write_file(
        dir / runtime::kManifestFileName,
        fmt::format("[adapter]\nname = \"{}\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n{}",
                    name, update_section));
    auto registered = runtime::register_adapter(root_, dir, at);
    // A fatal assertion leaves only this helper; the calling test carries on, and its later
    // comparison is then likely to fail as well.
    ASSERT_TRUE(registered) << registered.error().to_string();
  }

  kiv::testing::TempHome home_;
  // Built from `home_`, so it must stay declared after it: members are initialized in declaration
  // order.
  fs::path root_ = home_.path() / "adapters";
};

TEST_F(RippleRegistered, ActiveAdaptersOldestFirst) {
  const std::string updatable = "[update]\navenue = \"delegated\"\ncommand = \"upd\"\nself_verifies = true\n";
  // Registered out of name order: the registration time decides.
  register_adapter_at("plain", "", 200);
  // Registered second but with the earlier time, 100 against 200, so it has to come first in the
  // plans.
  register_adapter_at("updatable", updatable, 100);
  register_adapter_at("gone", updatable, 300);
  // "gone" has the same usable update section as "updatable", so only its deactivation can explain
  // why it is absent from the plans.
  ASSERT_TRUE(runtime::deactivate(root_, "gone"));
  // An adapter without an [update] section is still listed, as skipped with NoAvenue, rather than
  // left out.
  const AdapterPlans expected = {
      {"updatable", AdapterUpdateOutcome::Delegate{"upd"}},
      {"plain", AdapterUpdateOutcome::Skipped{SkipReason::NoAvenue}},
  };
  EXPECT_EQ(ripple_registered(root_), expected);
}

TEST_F(RippleRegistered, TiesKeepNameOrderAndNothingIsVerified) {
  const std::string keyed = fmt::format(
      "[update]\navenue = \"file_pull\"\nrepo = \"user/adapter\"\nsigning_key = \"{}\"\n", kSigner.public_hex());
  // "zeta" is registered before "alpha" at the same time, 50, so finding "alpha" ahead of it shows
  // that the name breaks the tie and not the order of the calls. "mid" leads because of its time,
  // 10, although its name sorts between the two.
  register_adapter_at("zeta", keyed, 50);
  register_adapter_at("alpha", "[update]\navenue = \"gh_release\"\nrepo = \"user/repo\"\n", 50);
  register_adapter_at("mid", keyed, 10);
  // Both keyed adapters have a well-formed key, yet end as NoPayload: planning from the registry
  // brings no release to check.
  const AdapterPlans expected = {
      {"mid", AdapterUpdateOutcome::Skipped{SkipReason::NoPayload}},
      {"alpha", AdapterUpdateOutcome::Skipped{SkipReason::GhReleaseManaged}},
      {"zeta", AdapterUpdateOutcome::Skipped{SkipReason::NoPayload}},
  };
  EXPECT_EQ(ripple_registered(root_), expected);
  // A registry folder that does not exist gives an empty list of plans, not an error.
  EXPECT_TRUE(ripple_registered(home_.path() / "no-registry").empty());
}

}  // namespace
}  // namespace kiv::update
