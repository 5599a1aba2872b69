// The live host: every live agent endpoint of this node whose perch says
// "online" is hosted exactly once by the brain, with one psyche process and
// one pulse driver thread; endpoints whose harness session in the broker has
// died are taken offline.
//
// `LiveHost` is the brain's table of hosted endpoints and their cool-downs.
// The passes settle what is hosted:
//   - `reconcile` un-hosts what should no longer be hosted, checks that each
//     kept endpoint's psyche came up within `RESIDENCY_GRACE`, and hosts
//     every eligible live agent perch not hosted yet;
//   - `reconcile_hosted_liveness` (the liveness pull) takes offline every
//     daemon-hosted live agent perch without a live broker session;
//   - `reap_stale_psyches` ends, when a brain starts, the psyches an earlier
//     brain left behind (recognised by `psyche.ident` and
//     `is_reapable_psyche`).
// `run_live_host_loop` is what the brain runs: reaping is its caller's, then
// the pull and `reconcile` at start (the boot gate) and every period, on one
// thread.
//
// What callers may rely on:
//   - never two psyches for one endpoint: every way an entry leaves the table
//     (`stop_host`, an entry replaced by `insert_hosted`, an entry whose
//     driver ended by itself) kills its psyche's whole tree and waits for the
//     psyche before the call returns, outside the table lock;
//   - no endpoint holds up the others: a driver that is in the middle of a
//     tick when its entry leaves is told to stop and joined later, at the
//     latest by `stop_all` or the destructor (the brain's end);
//   - a psyche is killed only through the handle that started it (its tree,
//     held through its pidfd while it is unreaped) or, when reaped, after its pid was checked against
//     the identity recorded at its start, so no other process is reached;
//   - each map has its own lock, taken only for the map access; no lock is
//     held across a perch record access, a launch, a stop or a log line;
//   - passes run one at a time on one thread (two passes at once could host
//     an endpoint twice).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv/base/enumeration.hpp"
#include "kiv/lifecycle/config.hpp"
#include "kiv/lifecycle/deadline.hpp"
#include "kiv/hosting/live.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/runtime/registry.hpp"

namespace kiv::brain {
class BrainClient;
}

namespace kiv::hosting {

namespace fs = std::filesystem;
using lifecycle::AnchorStart;

// How long a hosted endpoint's psyche may be not alive before the hosting
// counts as failed, and how long a failed endpoint waits to be hosted again.
inline constexpr std::chrono::seconds RESIDENCY_GRACE{5};
inline constexpr std::chrono::seconds REHOST_COOLDOWN{5};

inline constexpr std::string_view kLiveHostPsycheTag = "LIVEHOST_PSYCHE";
inline constexpr std::string_view kLiveHostPsycheFailTag = "LIVEHOST_PSYCHE_FAIL";
inline constexpr std::string_view kLiveHostNonresidentTag = "LIVEHOST_PSYCHE_NONRESIDENT";
inline constexpr std::string_view kLiveHostReapedTag = "LIVEHOST_PSYCHE_REAPED";
inline constexpr std::string_view kLiveHostDriverTag = "LIVEHOST_DRIVER";
inline constexpr std::string_view kLivenessOfflineTag = "LIVENESS_RECONCILE_OFFLINE";
inline constexpr std::string_view kDrivenBySelfhealTag = "DRIVEN_BY_SELFHEAL_OFFLINE";

// The file in a psyche's perch that identifies its process for a later brain.
inline constexpr std::string_view kPsycheIdentFile = "psyche.ident";

// ---- residency ---------------------------------------------------------------------------------

enum class Residency : std::uint8_t { Resident = 0, Pending = 1, Failed = 2 };

// "Resident", "Pending", "Failed".
std::string_view residency_name(Residency residency);

// Resident when alive; else Pending while `elapsed` < `grace`; else Failed.
Residency classify_residency(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds grace,
                             bool alive);

// "host not resident within 5s (psyche perch missing/dead pid)".
std::string nonresident_reason();

// ---- the table -------------------------------------------------------------------------------

// One hosted endpoint: its psyche (when it has one), when it was hosted, and
// its driver thread with the stop flag the two share.
class HostedEndpoint {
 public:
  using Body = std::move_only_function<void(const std::atomic<bool>& stop)>;

  // Starts `body` on a new driver thread; `started` is now. An exception that
  // leaves `body` ends the driver (one "LIVEHOST_DRIVER:" line). A thread the
  // system refuses ends the psyche and throws std::system_error.
  static HostedEndpoint launch(std::optional<platform::DetachedChild> psyche, Body body);

  HostedEndpoint(HostedEndpoint&&) noexcept = default;
  HostedEndpoint& operator=(HostedEndpoint&&) noexcept = delete;
  HostedEndpoint(const HostedEndpoint&) = delete;
  HostedEndpoint& operator=(const HostedEndpoint&) = delete;
  // Ends the driver (flag, join) and lets the psyche run on: what a brain
  // that drops its table without stopping leaves behind.
  ~HostedEndpoint();

  std::chrono::steady_clock::time_point started() const { return started_; }
  bool has_psyche() const { return psyche_.has_value(); }
  bool driver_ended() const;
  // The psyche has not exited: a non-blocking wait on it. False without one
  // or when the wait fails.
  bool psyche_alive();
  // Sets the driver's stop flag without waiting for it.
  void request_stop();
  // Kills the psyche's tree and waits for the psyche (at most a few seconds).
  void end_psyche();
  // Sets the flag, ends the psyche, then joins the driver.
  void stop();

 private:
  HostedEndpoint() = default;
  void end_driver();

  std::optional<platform::DetachedChild> psyche_;
  std::chrono::steady_clock::time_point started_{};
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::thread driver_;
};

// The hosted endpoints of one brain and their cool-downs. Dropping it ends
// the drivers and leaves the psyches running (a new brain reaps them);
// `stop_all` stops everything.
class LiveHost {
 public:
  using Clock = std::chrono::steady_clock;

  // Endpoint perches live in `zezava`, the home folder's (where psyches are
  // started).
  explicit LiveHost(fs::path zezava);
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;
  // Joins the drivers of un-hosted entries still finishing a tick.
  ~LiveHost();

  const fs::path& zezava() const { return zezava_; }

  // Removes a stale sign-off sentinel, starts the psyche (recording its
  // identity in `psyche.ident`) and the pulse driver, and enters them. A
  // launch that fails logs "LIVEHOST_PSYCHE_FAIL:<id>: <error>", counts the
  // failure in the endpoint's `psyche_host_error` and enters nothing.
  void host_endpoint(std::string id, hosting::LiveHostContext context, std::string session_id,
                     AnchorStart start);
  // True when the endpoint was hosted. Its psyche is ended before this
  // returns; its driver is told to stop and joined later (by a later call,
  // `stop_all` or the destructor), so no pass waits for one endpoint's tick.
  bool stop_host(std::string_view id);
  // Enters `entry` under `id`; an entry it replaces is stopped.
  void insert_hosted(std::string id, HostedEndpoint entry);
  // After stopping the entries whose driver ended: the hosted ids (in byte
  // order), their number, whether `id` is among them.
  std::vector<std::string> hosted_ids();
  std::size_t hosted_count();
  bool is_hosted(std::string_view id);
  // The time since the entry was made, or none without one.
  std::optional<Clock::duration> hosted_since(std::string_view id);
  bool psyche_alive(std::string_view id);
  // True before the id's deadline; a passed deadline is removed.
  bool in_cooldown(std::string_view id);
  // The deadline becomes now + `REHOST_COOLDOWN`.
  void start_cooldown(std::string_view id);
  // Stops every entry and joins every driver, also those un-hosted before.
  void stop_all();

 private:
  // Ends the entry's psyche and keeps its driver until it has ended.
  void retire(HostedEndpoint entry);
  // Joins every retired driver, waiting for those still in a tick.
  void join_retired();

  // Takes out (under the lock) the entries whose driver ended.
  std::vector<HostedEndpoint> take_ended_locked();
  // Stops entries outside the lock.
  void stop_entries(std::vector<HostedEndpoint>& entries);

  fs::path zezava_;
  std::mutex hosted_mutex_;
  std::map<std::string, HostedEndpoint, std::less<>> hosted_;
  std::mutex cooldown_mutex_;
  std::map<std::string, Clock::time_point, std::less<>> cooldown_;
  // Un-hosted entries whose driver may still be in a tick.
  std::mutex retired_mutex_;
  std::list<HostedEndpoint> retired_;
};

// ---- the passes --------------------------------------------------------------------------------

// The endpoint ids that have a live broker session.
using LiveSet = std::set<std::string, std::less<>>;

// Un-hosts what should no longer be hosted, checks the residency of the rest,
// hosts every eligible live agent perch of `zezava` (each with its own copy of
// `config`, its driver started with `start`, its rest edges doing `effects`).
void reconcile(const fs::path& zezava, std::span<const runtime::RegisteredAdapter> adapters,
               const fs::path& adapters_dir, LiveHost& host, const lifecycle::DaemonConfig& config,
               AnchorStart start, const lifecycle::RestEffects& effects = {});

// Removes the pulse schedule files (`deadline-<session id>.json`) of the
// sessions that no perch of `zezava` names any more; the "pulse" file of
// loops without a session stays. A pass that cannot read every record
// removes nothing. Returns the keys removed. `reconcile` ends with it.
std::vector<std::string> prune_schedules(const fs::path& zezava);

// The residency check of one hosted endpoint; true when it found the hosting
// failed and un-hosted it (cool-down started, psyche perch "offline").
bool check_residency(LiveHost& host, std::string_view id);

// Takes offline every online, controllable live agent perch whose id is not
// in `live`, clearing its `driven_by`; the ids it took offline, in listing
// order.
std::vector<std::string> reconcile_hosted_liveness(const fs::path& zezava, const LiveSet& live);

// ---- reaping the psyches of an earlier brain ----------------------------------------------------

// The name a psyche's image is compared by: lower case, then the text before
// the first "." ("CMD.EXE" gives "cmd", "python3.11" gives "python3").
std::string normalise_image_name(std::string_view name);

// `psyche_id` appears in `argument` bounded on each side by the argument's
// end or a character that cannot be part of an endpoint id.
bool names_psyche(std::string_view argument, std::string_view psyche_id);

// The process `pid` is alive, its normalised image name is `exe_basename` and
// one of its arguments names `psyche_id`. False when anything cannot be read.
bool is_reapable_psyche(std::string_view psyche_id, std::string_view exe_basename, std::uint32_t pid);

// What a psyche's perch records of its process beside the pid.
struct PsycheIdent {
  std::string image;  // normalised
  platform::ProcessIdentity identity;
  std::optional<std::uint32_t> pid;  // absent in files of older brains
  friend bool operator==(const PsycheIdent&, const PsycheIdent&) = default;
};

// Reads the image and identity of the running process `pid` and writes them
// with the pid to `<psyche_dir>/psyche.ident`; not_found when the process is
// gone. `host_endpoint` writes it before the pid is in the psyche's record.
[[nodiscard]] platform::FsResult<> write_psyche_ident(const fs::path& psyche_dir, std::uint32_t pid);
std::optional<PsycheIdent> read_psyche_ident(const fs::path& psyche_dir);

// For each endpoint perch of `zezava`, kills the psyche its psyche perch
// records (the pid of `psyche.ident`, else of the record) when that process
// still has the recorded identity and is reapable, with its tree; then, in
// an extra pass, every process of this home (by its `KIV_HOME`) that
// `is_reapable_psyche` names for an endpoint with the image its psyche
// identity records (a psyche whose pid no record holds). One
// "LIVEHOST_PSYCHE_REAPED:" line each. Returns the pids killed. Run when a
// brain starts, before anything is hosted.
std::vector<std::uint32_t> reap_stale_psyches(const fs::path& zezava);

// ---- the brain's loop ----------------------------------------------------------------------------

// The live set as the broker lists it (the non-empty endpoints of its
// sessions), or none when the listing failed.
std::optional<LiveSet> pull_live_set(brain::BrainClient& client);

struct LiveHostLoopSettings {
  std::string broker_name;  // the broker's socket
  fs::path zezava;
  fs::path adapters_dir;
  lifecycle::DaemonConfig config;
  AnchorStart first_start = AnchorStart::Cold;  // later rounds: Update
  std::chrono::milliseconds period{5000};
  std::chrono::milliseconds read_deadline{5000};  // bounds each listing
  lifecycle::RestEffects effects;
  // Called once, on the loop's thread, when the broker first answered a
  // pull (before that round's pass).
  std::function<void()> on_first_pull{};
};

// Until `stop` is set, every period: the liveness pull, then `reconcile`.
// Nothing is hosted before a pull has succeeded (the boot gate); a failed
// listing skips that round's pull (and drops the connection, which the next
// round opens again). On `stop`, every hosted endpoint is stopped.
void run_live_host_loop(const LiveHostLoopSettings& settings, LiveHost& host,
                        const std::atomic<bool>& stop);

}  // namespace kiv::hosting

namespace kiv::record {

template <>
struct EnumNames<hosting::Residency> {
  static constexpr std::array<std::string_view, 3> text{"Resident", "Pending", "Failed"};
  static constexpr std::array<std::string_view, 3> display = text;
};

}  // namespace kiv::record
