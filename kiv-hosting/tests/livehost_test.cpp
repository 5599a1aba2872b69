#include "kiv/hosting/livehost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "kiv/base/log.hpp"
#include "kiv/lifecycle/deadline.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/testing/child.hpp"
#include "livehost_fixture.hpp"

namespace kiv::hosting {
namespace {

using namespace std::chrono_literals;
using testing::LiveHostHome;
using testing::PerchSpec;
using kiv::testing::eventually;

// Standard error while the object lives (log lines are written at once in
// tests).
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

platform::DetachedChild start_psyche_like(std::vector<std::string> args) {
  platform::Command command{.program = kiv::testing::helper_program().string(), .args = std::move(args)};
  auto child = platform::DetachedChild::spawn(command);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

// A psyche whose arguments name `psyche_id`, as the helper runs it.
platform::DetachedChild start_named(std::string_view psyche_id) {
  return start_psyche_like({"print", std::string(psyche_id), "sleep", "60000"});
}

// ---- the pure rules ------------------------------------------------------------------------------

TEST(ClassifyResidency, AliveIsResidentElsePendingStrictlyWithinTheGrace) {
  const struct {
    std::chrono::nanoseconds elapsed;
    bool alive;
    Residency want;
  } cases[] = {
      {0ms, true, Residency::Resident},       {60s, true, Residency::Resident},
      {1s, false, Residency::Pending},        {4999ms, false, Residency::Pending},
      {5s, false, Residency::Failed},         {10s, false, Residency::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_residency(c.elapsed, RESIDENCY_GRACE, c.alive), c.want)
        << c.elapsed.count() << "ns alive=" << c.alive;
  }
  EXPECT_EQ(residency_name(Residency::Pending), "Pending");
  EXPECT_EQ(nonresident_reason(), "host not resident within 5s (psyche perch missing/dead pid)");
}

TEST(NamesPsyche, TheIdMustStandAsAWholeToken) {
  const struct {
    std::string_view argument;
    bool want;
  } cases[] = {
      {"a-psyche", true},
      {"--id=a-psyche", true},
      {"/home/u/zezava/a/nested/a-psyche", true},
      {"a-psyche.log", true},
      {"ba-psyche", false},
      {"a-psyche-2", false},
      {"a-psyche_x", false},
      {"ba-psyche,a-psyche", true},  // a later occurrence stands alone
      {"\u3042a-psyche", false},     // Hiragana belongs to endpoint ids
      {"\u00e9a-psyche", true},      // an accented letter does not
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_psyche(c.argument, "a-psyche"), c.want) << c.argument;
  EXPECT_FALSE(names_psyche("anything", ""));
}

TEST(NormaliseImageName, LowerCaseThenTheTextBeforeTheFirstDot) {
  const struct {
    std::string_view name;
    std::string_view want;
  } cases[] = {
      {"CMD.EXE", "cmd"},          {"python3.11", "python3"}, {"Kiv-Test-Helper", "kiv-test-helper"},
      {"\u00c4RGER.x", "\u00e4rger"}, {".hidden", ""},          {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_image_name(c.name), c.want) << c.name;
}

TEST(IsReapablePsyche, MatchesOwnIdAndImageOnlyInRealProcesses) {
  auto own = start_named("a-psyche");
  auto other_endpoint = start_named("ba-psyche");
  auto flag_form = start_named("--id=a-psyche");
  auto numbered = start_named("a-psyche-2");
  const std::string image = normalise_image_name(kiv::testing::helper_program().filename().string());
  for (auto* child : {&own, &other_endpoint, &flag_form, &numbered}) {
    ASSERT_TRUE(eventually([&] { return platform::process_arguments(child->pid()).value_or(std::vector<std::string>{}).size() > 2; }));
  }

  EXPECT_TRUE(is_reapable_psyche("a-psyche", image, own.pid()));
  EXPECT_FALSE(is_reapable_psyche("a-psyche", image, other_endpoint.pid()));
  EXPECT_TRUE(is_reapable_psyche("ba-psyche", image, other_endpoint.pid()));
  EXPECT_TRUE(is_reapable_psyche("a-psyche", image, flag_form.pid()));
  EXPECT_FALSE(is_reapable_psyche("a-psyche", image, numbered.pid()));
  EXPECT_FALSE(is_reapable_psyche("a-psyche", "python3", own.pid()));  // another image
  EXPECT_FALSE(is_reapable_psyche("a-psyche", image, 0));

  const std::uint32_t dead = own.pid();
  ASSERT_TRUE(own.kill());
  ASSERT_TRUE(own.wait_for(20s).value_or(std::nullopt).has_value());  // reaped
  EXPECT_FALSE(is_reapable_psyche("a-psyche", image, dead));
  for (auto* child : {&other_endpoint, &flag_form, &numbered}) {
    (void)child->kill();
    (void)child->wait_for(20s);
  }
}

// ---- the table ----------------------------------------------------------------------------------

// A driver that runs until stopped.
HostedEndpoint::Body until_stopped() {
  return [](const std::atomic<bool>& stop) {
    while (!stop.load()) std::this_thread::sleep_for(10ms);
  };
}

TEST(LiveHostTable, EveryWayOutOfTheTableEndsThePsyche) {
  LiveHostHome at;
  LiveHost host(at.zezava);
  EXPECT_FALSE(host.stop_host("nobody"));
  EXPECT_FALSE(host.hosted_since("nobody"));
  EXPECT_FALSE(host.psyche_alive("nobody"));

  // stop_host: the driver stops, the long-lived psyche is gone at once.
  auto first = start_named("x-psyche");
  const auto first_pid = first.pid();
  host.insert_hosted("x", HostedEndpoint::launch(std::move(first), until_stopped()));
  EXPECT_TRUE(host.is_hosted("x"));
  EXPECT_TRUE(host.psyche_alive("x"));
  EXPECT_TRUE(host.stop_host("x"));
  EXPECT_FALSE(platform::pid_alive(first_pid));
  EXPECT_EQ(host.hosted_count(), 0u);

  // insert_hosted over an entry: the replaced psyche is ended.
  auto old_psyche = start_named("x-psyche");
  const auto old_pid = old_psyche.pid();
  host.insert_hosted("x", HostedEndpoint::launch(std::move(old_psyche), until_stopped()));
  auto new_psyche = start_named("x-psyche");
  const auto new_pid = new_psyche.pid();
  host.insert_hosted("x", HostedEndpoint::launch(std::move(new_psyche), until_stopped()));
  EXPECT_FALSE(platform::pid_alive(old_pid));
  EXPECT_TRUE(platform::pid_alive(new_pid));
  EXPECT_EQ(host.hosted_ids(), std::vector<std::string>{"x"});

  // A driver that ends by itself: not counted, not listed, and its psyche
  // is ended with the entry.
  auto orphan = start_named("y-psyche");
  const auto orphan_pid = orphan.pid();
  host.insert_hosted("y", HostedEndpoint::launch(std::move(orphan), [](const std::atomic<bool>&) {}));
  ASSERT_TRUE(eventually([&] { return host.hosted_count() == 1; }));
  EXPECT_EQ(host.hosted_ids(), std::vector<std::string>{"x"});
  EXPECT_FALSE(host.is_hosted("y"));
  EXPECT_FALSE(platform::pid_alive(orphan_pid));

  // A driver that throws ends like one that returns.
  {
    StderrCapture err;
    host.insert_hosted("z", HostedEndpoint::launch(std::nullopt, [](const std::atomic<bool>&) {
                         throw std::runtime_error("tick failed");
                       }));
    ASSERT_TRUE(eventually([&] { return !host.is_hosted("z"); }));
    EXPECT_TRUE(err.take().contains("LIVEHOST_DRIVER: pulse driver ended: tick failed"));
  }

  host.stop_all();
  EXPECT_FALSE(platform::pid_alive(new_pid));
  EXPECT_EQ(host.hosted_count(), 0u);
}

// ---- reconcile -----------------------------------------------------------------------------------

TEST(Reconcile, HostsAnOnlinePerchOnceAndUnhostsItWhenOffline) {
  LiveHostHome at;
  at.make_perch("agent-a");
  ASSERT_TRUE(store::set_info_psyche_host_error(at.perch("agent-a"), "an earlier failure"));
  LiveHost host(at.zezava);
  at.pass(host, AnchorStart::Cold);
  ASSERT_TRUE(eventually([&] {
    at.pass(host);
    return !at.info("agent-a")->psyche_host_error;  // cleared once the psyche is seen running
  }));
  EXPECT_EQ(host.hosted_ids(), std::vector<std::string>{"agent-a"});
  ASSERT_TRUE(eventually([&] { return at.psyches("agent-a").size() == 1; }));
  EXPECT_EQ(at.psyches("agent-a").size(), 1u);
  ASSERT_TRUE(eventually([&] { return at.info("agent-a")->last_active_ms.has_value(); }, 3s + kiv::testing::kPatience));

  // The psyche's perch: online, with the identity of the running psyche.
  const auto psyche_info = store::read_info(at.psyche_perch("agent-a"));
  ASSERT_TRUE(psyche_info);
  EXPECT_EQ(psyche_info->status, "online");
  EXPECT_EQ(psyche_info->state, "psyche");
  const auto pid = std::get<std::uint32_t>(psyche_info->pid);
  const auto ident = read_psyche_ident(at.psyche_perch("agent-a"));
  ASSERT_TRUE(ident);
  EXPECT_EQ(ident->identity, platform::process_identity(pid));
  EXPECT_EQ(ident->image, normalise_image_name(kiv::testing::helper_program().filename().string()));

  ASSERT_TRUE(store::set_info_status(at.perch("agent-a"), "offline"));
  at.pass(host);
  EXPECT_EQ(host.hosted_count(), 0u);
  EXPECT_FALSE(platform::pid_alive(pid));
  EXPECT_TRUE(at.psyches("agent-a").empty());
}

TEST(Reconcile, HostsNothingThatIsNotAnOnlineResolvableLiveAgent) {
  LiveHostHome at;
  at.make_perch("offline", {.status = "offline"});
  at.make_perch("no-status", {.status = std::nullopt});
  at.make_perch("ready", {.state = "ready_agent"});
  at.make_perch("no-adapter", {.adapter = std::nullopt});
  at.make_perch("unknown-adapter", {.adapter = "nope"});
  at.make_perch("bad-profile", {.adapter = "h:missing"});
  fs::create_directories(at.zezava / "no-record");
  std::ofstream(at.zezava / "torn" / "info.json") << "{";
  LiveHost host(at.zezava);
  at.pass(host);
  EXPECT_EQ(host.hosted_count(), 0u);

  // A manifest without a psyche role cannot be hosted either.
  LiveHostHome bare;
  bare.make_perch("agent-a");
  std::ofstream(bare.home.path() / "adapter-src" / "manifest.toml")
      << "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n";
  ASSERT_TRUE(runtime::register_adapter(bare.adapters, bare.home.path() / "adapter-src", 2));
  bare.registry = runtime::list_active(bare.adapters);
  LiveHost bare_host(bare.zezava);
  bare.pass(bare_host);
  EXPECT_EQ(bare_host.hosted_count(), 0u);
}

TEST(Reconcile, AnUnreadableRecordKeepsTheHostingAMissingFolderEndsIt) {
  LiveHostHome at;
  at.make_perch("agent-a");
  auto host = std::make_unique<LiveHost>(at.zezava);
  at.pass(*host);
  ASSERT_TRUE(host->is_hosted("agent-a"));

  fs::remove(at.perch("agent-a") / "info.json");
  at.pass(*host);
  EXPECT_TRUE(host->is_hosted("agent-a"));
  EXPECT_EQ(at.psyches("agent-a").size(), 1u);

  // The folder goes in one step (the hosting may be writing in it), and
  // what it held is removed out of the way.
  const auto gone = at.home.path() / "agent-a.gone";
  fs::rename(at.perch("agent-a"), gone);
  at.pass(*host);
  EXPECT_EQ(host->hosted_count(), 0u);
  EXPECT_TRUE(at.psyches("agent-a").empty());

  // A new brain's table hosts the endpoint again, laying a fresh pulse grid
  // for a crash start (an update start would keep the stored one).
  host.reset();
  at.make_perch("agent-a");
  const auto grid = lifecycle::deadline_path("s1");
  ASSERT_TRUE(lifecycle::write_deadline_anchor(grid, {1000, 15}));
  const auto before = platform::now_ms();
  LiveHost fresh(at.zezava);
  at.pass(fresh, AnchorStart::Crash);
  EXPECT_TRUE(fresh.is_hosted("agent-a"));
  ASSERT_TRUE(eventually([&] {
    const auto anchor = lifecycle::read_deadline_anchor(grid);
    return anchor && anchor->anchor_ms >= before;
  }));
  fresh.stop_all();
}

TEST(Reconcile, APsycheThatNeverComesUpFailsAfterTheGraceAndCoolsDown) {
  LiveHostHome at(kiv::testing::helper_program().string() + " exit 0");
  at.make_perch("agent-a");
  LiveHost host(at.zezava);
  StderrCapture err;

  // Fails the hosting that a pass just made: passes within the grace keep
  // it, the first after it ends it. Returns when it has failed.
  auto fail_once = [&] {
    ASSERT_TRUE(host.is_hosted("agent-a"));
    // A psyche still seen alive would count as resident and clear the count.
    const auto pid = std::get<std::uint32_t>(store::read_info(at.psyche_perch("agent-a"))->pid);
    ASSERT_TRUE(eventually([&] { return !platform::pid_alive(pid); }));
    while (true) {
      // Read before the pass: a pass that starts past the grace must end it.
      const auto since = host.hosted_since("agent-a");
      ASSERT_TRUE(since.has_value());
      at.pass(host);
      if (!host.is_hosted("agent-a")) break;
      ASSERT_LT(*since, RESIDENCY_GRACE) << "still hosted after a pass that started past the grace";
      std::this_thread::sleep_for(100ms);
    }
  };

  at.pass(host);
  fail_once();
  const auto info = at.info("agent-a");
  ASSERT_TRUE(info && info->psyche_host_error);
  EXPECT_EQ(info->psyche_host_error->attempts, 1u);
  EXPECT_EQ(info->psyche_host_error->reason, nonresident_reason());
  EXPECT_EQ(info->status, "online");
  EXPECT_EQ(store::read_info(at.psyche_perch("agent-a"))->status, "offline");
  EXPECT_TRUE(host.in_cooldown("agent-a"));

  // Held off during the cool-down, hosted again after it.
  at.pass(host);
  EXPECT_FALSE(host.is_hosted("agent-a"));
  ASSERT_TRUE(eventually([&] {
    at.pass(host);
    return host.is_hosted("agent-a");
  }, REHOST_COOLDOWN + kiv::testing::kPatience));
  EXPECT_FALSE(host.in_cooldown("agent-a"));

  fail_once();
  EXPECT_EQ(at.info("agent-a")->psyche_host_error->attempts, 2u);
  const std::string lines = err.take();
  EXPECT_EQ(count_of(lines, "LIVEHOST_PSYCHE_NONRESIDENT:agent-a: " + nonresident_reason()), 2u) << lines;
}

TEST(Reconcile, AFailedLaunchIsRecordedAndRetriedWithoutACoolDown) {
  LiveHostHome at("/nonexistent/kiv-psyche {id}");
  at.make_perch("agent-a");
  LiveHost host(at.zezava);
  StderrCapture err;
  at.pass(host);
  EXPECT_EQ(host.hosted_count(), 0u);
  EXPECT_FALSE(host.in_cooldown("agent-a"));
  EXPECT_EQ(at.info("agent-a")->psyche_host_error->attempts, 1u);
  at.pass(host);
  EXPECT_EQ(at.info("agent-a")->psyche_host_error->attempts, 2u);
  const std::string lines = err.take();
  EXPECT_EQ(count_of(lines, "LIVEHOST_PSYCHE_FAIL:agent-a: psyche spawn failed: "), 2u) << lines;
  EXPECT_EQ(at.info("agent-a")->psyche_host_error->reason.rfind("psyche spawn failed: ", 0), 0u);
}

TEST(Reconcile, ADriverThatEndedIsReplacedWithoutASecondPsyche) {
  LiveHostHome at;
  at.make_perch("agent-a");
  LiveHost host(at.zezava);
  // An entry as hosting makes it, whose driver then ends by itself.
  auto stale = start_named("agent-a-psyche");
  const auto stale_pid = stale.pid();
  host.insert_hosted("agent-a", HostedEndpoint::launch(std::move(stale), [](const std::atomic<bool>&) {}));

  // Passes that still see the driver running leave the entry; the first
  // that sees it ended ends its psyche before it hosts the endpoint again.
  ASSERT_TRUE(eventually([&] {
    at.pass(host);
    return !platform::pid_alive(stale_pid);
  }));
  EXPECT_TRUE(host.is_hosted("agent-a"));
  EXPECT_EQ(at.psyches("agent-a").size(), 1u);
  host.stop_all();
  EXPECT_TRUE(at.psyches("agent-a").empty());
}

// A schedule file per session ever hosted would only grow: a pass removes
// those no perch names, and keeps every one while a record cannot be read.
TEST(Reconcile, RemovesTheScheduleFilesOfEndedSessions) {
  LiveHostHome at;
  at.make_perch("agent-a", {.status = "offline", .session_id = "s-live"});
  for (const char* key : {"s-live", "s-ended-1", "s-ended-2", "pulse"}) {
    ASSERT_TRUE(lifecycle::load_deadline_anchor(key, 100, AnchorStart::Cold, 1000));
  }
  const fs::path bad = at.perch("broken");
  fs::create_directories(bad);
  std::ofstream(bad / "info.json") << "{ torn";
  LiveHost host(at.zezava);
  at.pass(host);
  for (const char* key : {"s-live", "s-ended-1", "s-ended-2", "pulse"}) {
    EXPECT_TRUE(fs::exists(lifecycle::deadline_path(key))) << key;
  }
  fs::remove_all(bad);
  at.pass(host);
  for (const char* key : {"s-live", "pulse"}) EXPECT_TRUE(fs::exists(lifecycle::deadline_path(key))) << key;
  for (const char* key : {"s-ended-1", "s-ended-2"}) EXPECT_FALSE(fs::exists(lifecycle::deadline_path(key))) << key;
  EXPECT_EQ(host.hosted_count(), 0u);
}

// An endpoint whose driver is in a long tick (here an echo) when it is
// un-hosted holds up no other: the pass ends its psyche, hosts the next
// endpoint and returns while that tick still runs; `stop_all` joins it.
TEST(Reconcile, AnEndpointInALongTickHoldsUpNoOther) {
  LiveHostHome at;
  const fs::path started = at.home.path() / "echo-started";
  const fs::path done = at.home.path() / "echo-done";
  at.register_adapter(testing::long_psyche(),
                      "[session]\ncommune_dir = \"" + (at.home.path() / "commune").string() +
                          "\"\n[session.echo_commune]\ncommand = '/bin/sh -c \"touch " + started.string() +
                          "; sleep 4; touch " + done.string() + "\"'\n");
  at.make_perch("A");
  lifecycle::arm_echo_gate("A");
  LiveHost host(at.zezava);
  at.pass(host);
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));

  ASSERT_TRUE(store::set_info_status(at.perch("A"), "offline"));
  at.make_perch("B");
  at.pass(host);
  EXPECT_TRUE(host.is_hosted("B"));
  EXPECT_FALSE(host.is_hosted("A"));
  EXPECT_FALSE(fs::exists(done)) << "the pass waited for A's tick";
  EXPECT_TRUE(at.psyches("A").empty());
  host.stop_all();
  EXPECT_TRUE(fs::exists(done));
}

// ---- the liveness pull ------------------------------------------------------------------------------

TEST(LivenessPull, OfflinesOnlyControllableLiveAgentsWithoutASession) {
  LiveHostHome at;
  at.make_perch("A", {.controllable = true, .driven_by = "tui"});
  at.make_perch("B", {.controllable = true, .driven_by = "tui"});
  at.make_perch("C", {.controllable = false, .driven_by = "tui"});
  at.make_perch("D", {});
  at.make_perch("E", {.state = "ready_agent", .controllable = true});
  StderrCapture err;
  EXPECT_EQ(reconcile_hosted_liveness(at.zezava, LiveSet{"A"}), std::vector<std::string>{"B"});
  const std::string lines = err.take();

  EXPECT_EQ(at.info("B")->status, "offline");
  EXPECT_EQ(at.info("B")->driven_by, std::nullopt);
  for (const char* id : {"A", "C", "D", "E"}) EXPECT_EQ(at.info(id)->status, "online") << id;
  EXPECT_EQ(at.info("A")->driven_by, "tui");
  EXPECT_EQ(at.info("C")->driven_by, "tui");
  EXPECT_TRUE(lines.contains("DRIVEN_BY_SELFHEAL_OFFLINE:B: cleared stale driven_by (no session)")) << lines;
  EXPECT_TRUE(lines.contains("LIVENESS_RECONCILE_OFFLINE:B: no live broker session (dead harness)")) << lines;
  EXPECT_FALSE(lines.contains(":A:")) << lines;

  EXPECT_TRUE(reconcile_hosted_liveness(at.home.path() / "missing", {}).empty());
}

TEST(LivenessPull, TheBootGateHostsOnlyTheEndpointWhoseSessionLives) {
  LiveHostHome at;
  at.make_perch("P", {.controllable = true});
  at.make_perch("Q", {.controllable = true});
  LiveHost host(at.zezava);
  EXPECT_EQ(reconcile_hosted_liveness(at.zezava, LiveSet{"Q"}), std::vector<std::string>{"P"});
  at.pass(host, AnchorStart::Crash);
  EXPECT_EQ(at.info("P")->status, "offline");
  EXPECT_EQ(at.info("Q")->status, "online");
  EXPECT_EQ(host.hosted_ids(), std::vector<std::string>{"Q"});
  host.stop_all();
}

// ---- reaping a crashed brain's psyches ----------------------------------------------------------------

// A brain killed after the psyche started but before its record named the
// pid: the identity, written first, names the pid, so the next brain still
// ends that psyche and one psyche runs after the next pass.
TEST(ReapStalePsyches, EndsAPsycheThatOnlyItsIdentityNames) {
  LiveHostHome at;
  at.make_perch("a");
  {
    LiveHost crashed(at.zezava);
    at.pass(crashed);
    ASSERT_EQ(crashed.hosted_count(), 1u);
  }
  const auto ident = read_psyche_ident(at.psyche_perch("a"));
  ASSERT_TRUE(ident && ident->pid);
  const auto pid = *ident->pid;
  ASSERT_TRUE(platform::pid_alive(pid));
  // The record the psyche perch held before this psyche's pid reached it.
  auto record = *store::read_info(at.psyche_perch("a"));
  record.pid = std::uint32_t{0};
  ASSERT_TRUE(store::write_info(at.psyche_perch("a"), record));

  StderrCapture err;
  EXPECT_EQ(reap_stale_psyches(at.zezava), std::vector<std::uint32_t>{pid});
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(pid); }));
  LiveHost next(at.zezava);
  at.pass(next, AnchorStart::Crash);
  EXPECT_TRUE(eventually([&] { return at.psyches("a").size() == 1; }));
  next.stop_all();
  EXPECT_TRUE(at.psyches("a").empty());
}

// A brain killed after the start of a psyche and before it recorded its
// pid: the records name an older psyche. The extra pass finds the running
// one by its image, its arguments and its home.
TEST(ReapStalePsyches, EndsAPsycheThatNoRecordNames) {
  LiveHostHome at;
  at.make_perch("a");
  {
    LiveHost crashed(at.zezava);
    at.pass(crashed);
    ASSERT_EQ(crashed.hosted_count(), 1u);
  }
  auto ident = *read_psyche_ident(at.psyche_perch("a"));
  const auto pid = *ident.pid;
  // An older psyche's identity and record.
  ident.identity.start_time += 1;
  ASSERT_TRUE(store::save_json_file(at.psyche_perch("a") / kPsycheIdentFile,
                                    json::Json{{"image", ident.image},
                                               {"boot_id", ident.identity.boot_id},
                                               {"start_time", ident.identity.start_time},
                                               {"pid", 1}},
                                    store::JsonLayout::compact));
  auto record = *store::read_info(at.psyche_perch("a"));
  record.pid = std::uint32_t{1};
  ASSERT_TRUE(store::write_info(at.psyche_perch("a"), record));
  // A psyche of the same name in another home is not ours.
  auto foreign = [&] {
    platform::Command command{.program = kiv::testing::helper_program().string(),
                              .args = {"print", "a-psyche", "sleep", "60000"},
                              .env = {{"KIV_HOME", (at.home.path() / "elsewhere").string()}}};
    return std::move(*platform::DetachedChild::spawn(command));
  }();

  StderrCapture err;
  EXPECT_EQ(reap_stale_psyches(at.zezava), std::vector<std::uint32_t>{pid});
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(pid); }));
  EXPECT_TRUE(platform::pid_alive(foreign.pid()));
  (void)foreign.kill();
  (void)foreign.wait_for(10s);
}

TEST(ReapStalePsyches, EndsEachEndpointsOwnPsycheByRecordOrByTheExtraPass) {
  LiveHostHome at;
  at.make_perch("a");
  at.make_perch("b");
  {
    // A brain that dies: its table goes, its psyches stay.
    LiveHost crashed(at.zezava);
    at.pass(crashed);
    ASSERT_EQ(crashed.hosted_count(), 2u);
  }
  const auto pid_of = [&](std::string_view id) {
    return std::get<std::uint32_t>(store::read_info(at.psyche_perch(id))->pid);
  };
  const auto pa = pid_of("a");
  const auto pb = pid_of("b");
  ASSERT_TRUE(platform::pid_alive(pa) && platform::pid_alive(pb));

  // b's record names a's psyche (a reused id), with a's identity: spared,
  // its arguments name another endpoint. a's own record has no identity.
  auto b_record = *store::read_info(at.psyche_perch("b"));
  b_record.pid = pa;
  ASSERT_TRUE(store::write_info(at.psyche_perch("b"), b_record));
  fs::copy_file(at.psyche_perch("a") / kPsycheIdentFile, at.psyche_perch("b") / kPsycheIdentFile,
                fs::copy_options::overwrite_existing);
  fs::remove(at.psyche_perch("a") / kPsycheIdentFile);
  // b's record names a's psyche: spared, its arguments name another
  // endpoint; b's own psyche, which no record names now, goes by the extra
  // pass (this home, b's image, b's id).
  StderrCapture err;
  EXPECT_EQ(reap_stale_psyches(at.zezava), std::vector<std::uint32_t>{pb});
  EXPECT_TRUE(err.take().contains("LIVEHOST_PSYCHE_REAPED:b pid=" + std::to_string(pb)));
  EXPECT_TRUE(platform::pid_alive(pa));
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(pb); }));

  // A recorded identity that is not the process's now (an older psyche's)
  // keeps the recorded pass off a's psyche; the extra pass still finds it.
  ASSERT_TRUE(write_psyche_ident(at.psyche_perch("a"), pa));
  auto a_ident = *read_psyche_ident(at.psyche_perch("a"));
  EXPECT_EQ(a_ident.image, normalise_image_name(kiv::testing::helper_program().filename().string()));
  a_ident.identity.start_time += 1;
  ASSERT_TRUE(store::save_json_file(at.psyche_perch("a") / kPsycheIdentFile,
                                    json::Json{{"image", a_ident.image},
                                               {"boot_id", a_ident.identity.boot_id},
                                               {"start_time", a_ident.identity.start_time}},
                                    store::JsonLayout::compact));
  EXPECT_EQ(reap_stale_psyches(at.zezava), std::vector<std::uint32_t>{pa});
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(pa); }));
  LiveHost fresh(at.zezava);
  at.pass(fresh, AnchorStart::Crash);
  EXPECT_EQ(at.psyches("a").size(), 1u);
  EXPECT_EQ(at.psyches("b").size(), 1u);
  fresh.stop_all();
}

}  // namespace
}  // namespace kiv::hosting
