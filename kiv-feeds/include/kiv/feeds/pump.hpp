// The peer pump: the node's periodic worker that carries its state to the
// other members of its subnets, and the supervisor that keeps it running.
//
// The pump drives an ordered list of legs (`PumpWorker`), each with a
// cadence of its own. At every tick it writes its heartbeat, asks each leg
// whether it is due (woken, never run, or past its cadence since the end of
// its last round) and, when one is, runs a round: the membership snapshot
// (`RoundCtx`) is loaded, every due leg prepares once (`pre_round`), then
// for every (subnet, peer) target of the attached subnets the due legs step
// against that peer in leg order. One connection per peer is kept for the
// run and dialled at the peer's last seen address first
// (`identity/peer-addrs.json`), then at its bare id.
//
// Failures of a step are sorted by kind: an ordinary one is logged
// "PUMP_PEER_FAIL:<peer>:<text>" and drops that peer's connection (the next
// round dials afresh); a time-out (the brain client's read deadline) ends
// the run, whose client can no longer be trusted, and the supervisor starts
// a fresh run after its back-off.
//
// The supervisor runs the pump synchronously on the caller's thread until a
// stop flag is raised; a run that returns, fails or throws is logged and
// restarted after a back-off that doubles from twice the floor up to 300 s
// while runs keep dying within 60 s, and falls back to the floor after a
// healthy run. The flag is read before each run, after each run and at
// least every 200 ms while waiting.
//
// Clocks: `last_run`, cadences and back-offs are measured on the monotonic
// clock; the heartbeat is wall-clock milliseconds (0 before 1970).
//
// Threads: one pump and its supervisor run on one thread; nothing here is
// shared with other threads except the stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/json.hpp"
#include "kiv/platform/stream.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/visibility.hpp"

namespace kiv::feeds {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;

inline constexpr std::string_view kPumpPeerFailTag = "PUMP_PEER_FAIL";
inline constexpr std::string_view kPumpExitTag = "PEER_PUMP_EXIT";
inline constexpr std::string_view kPumpFailTag = "PEER_PUMP_FAIL";
inline constexpr std::string_view kPumpPanicTag = "PEER_PUMP_PANIC";
inline constexpr std::string_view kPumpRestartTag = "PEER_PUMP_RESTART";
inline constexpr std::string_view kPumpHeartbeatFile = "pump-heartbeat.json";
inline constexpr std::string_view kNonStringPanic = "<non-string panic>";

using PumpInstant = std::chrono::steady_clock::time_point;
using StepResult = std::expected<void, IoError>;
// Where the pump's and the supervisor's lines go: one whole line each,
// without its line end. The default writes it to standard error as it stands.
using PumpLog = std::function<void(std::string_view line)>;
PumpLog default_pump_log();

// The membership snapshot a round works against, loaded once per round.
struct RoundCtx {
  store::SubnetStore subnets;
  store::AttachmentStore attachment;
  std::vector<std::pair<std::string, bool>> subnet_hiding;  // (name, hide_new_endpoints), file order
  store::RosterStore roster;
  store::VisibilityStore visibility;
};

// The home's stores, read now.
RoundCtx load_round_ctx();

// One target of a round: a peer of one served subnet.
struct PumpTarget {
  std::string subnet;
  std::string peer;
  friend bool operator==(const PumpTarget&, const PumpTarget&) = default;
};

// The broker's stream operations on a peer's connection, as a step uses them.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Opens a stream on the connection; its id.
  [[nodiscard]] virtual std::expected<std::uint64_t, IoError> open_stream(std::uint64_t conn_id) = 0;
  // Sends bytes on the stream; `finish` ends this side after them.
  [[nodiscard]] virtual StepResult send(std::uint64_t stream_id, std::string_view bytes, bool finish) = 0;
};

// Sends `bytes` on a fresh stream of the connection and finishes it, in
// pieces small enough for one request each.
[[nodiscard]] StepResult send_on_new_stream(PeerLink& link, std::uint64_t conn_id, std::string_view bytes);

// The leg contract.
class PumpWorker {
 public:
  virtual ~PumpWorker() = default;
  // How long after its last round the leg wants the next one.
  virtual std::chrono::milliseconds cadence() const = 0;
  // True when something asked for a round now; the request is consumed.
  virtual bool poll_wake() = 0;
  // Once per round in which the leg is due, before any step of the round.
  virtual void pre_round(const RoundCtx& ctx) = 0;
  // The leg's work against one target on the peer's connection.
  [[nodiscard]] virtual StepResult peer_step(const RoundCtx& ctx, const PumpTarget& target,
                                             std::uint64_t conn_id, PeerLink& link) = 0;
};

using PumpLegs = std::vector<std::unique_ptr<PumpWorker>>;
using LastRun = std::vector<std::optional<PumpInstant>>;
using PumpConns = std::map<std::string, std::uint64_t, std::less<>>;

// Woken, never run, or at least `cadence` since `last` (a `last` after
// `now` counts as no time passed).
bool due(std::optional<PumpInstant> last, bool woken, PumpInstant now, std::chrono::milliseconds cadence);

struct RoundPlan {
  std::vector<bool> due;
  bool any = false;
};
// Each leg in order: poll_wake (always), cadence, due; one `now` for all.
RoundPlan plan_round(const PumpLegs& legs, const LastRun& last_run, PumpInstant now);
// pre_round of each due leg, in leg order.
void run_pre_rounds(const PumpLegs& legs, const std::vector<bool>& due, const RoundCtx& ctx);
// The step of each due leg index in order; the first failure is returned at once.
[[nodiscard]] StepResult step_due_legs(const std::vector<bool>& due,
                                       const std::function<StepResult(std::size_t)>& step);
// Stamps the due legs with `after`; the others keep their stamp.
void mark_after_round(LastRun& last_run, const std::vector<bool>& due, PumpInstant after);

// The live members of `subnet` other than `self`, in roster order.
std::vector<std::string> push_targets(const store::RosterStore& roster, std::string_view subnet,
                                      std::string_view self);
// (subnet, peer) for every attached subnet in store order and each of its push targets.
std::vector<PumpTarget> fan_targets(const RoundCtx& ctx, std::string_view self);

// Success stays; a time-out is returned unchanged (the connection kept);
// any other error is logged "PUMP_PEER_FAIL:<peer>:<text>", the peer's
// connection forgotten, and success returned.
[[nodiscard]] StepResult peer_outcome(StepResult result, std::string_view peer, PumpConns& conns,
                                      const PumpLog& log = default_pump_log());

struct Dialed {
  std::uint64_t conn_id = 0;
  json::Json observed;  // the remote address the connection saw; null when none
};
using ResolveFn = std::function<std::optional<json::Json>(std::string_view peer)>;
using DialFn = std::function<std::expected<Dialed, IoError>(const json::Json& addr)>;

// The peer's id-only address (`{"id": peer, "addrs": []}`), or none when the
// text is not a node id.
std::optional<json::Json> id_only_address(std::string_view peer);

// Dials the cached address of the peer, then its resolved id-only address;
// the first success stores its observed address (unless null) in the cache
// and gives its connection id. Failures are silent; none when all fail.
std::optional<std::uint64_t> dial_seeded(const ResolveFn& resolve, std::string_view peer,
                                         const fs::path& cache_path, const DialFn& dial);

// Writes the wall-clock milliseconds as bare decimal digits, atomically,
// making the folder first; never fails.
void write_heartbeat(const fs::path& path);

// ---- the pump loop -------------------------------------------------------------------------

// What the loop reaches peers through: the dial and the stream operations.
class PumpNet : public PeerLink {
 public:
  [[nodiscard]] virtual std::expected<Dialed, IoError> dial(const json::Json& addr) = 0;
};

struct PumpLoopOptions {
  std::string self;  // this node's id
  fs::path heartbeat_path;
  fs::path peer_addrs_path;
  std::chrono::milliseconds tick{1000};
  std::function<RoundCtx()> load_ctx = load_round_ctx;
  ResolveFn resolve = id_only_address;
  PumpLog log = default_pump_log();
  std::function<PumpInstant()> clock = [] { return std::chrono::steady_clock::now(); };
  // Sleeps the slices of a tick (each at most 200 ms).
  std::function<void(std::chrono::milliseconds)> sleep;
};

// One round at `now` (heartbeat, plan, and when a leg is due the whole
// round). An error is a time-out that ends the run. A `stop` seen set
// between two targets ends the round there, unstamped.
[[nodiscard]] StepResult pump_tick(PumpLegs& legs, LastRun& last_run, PumpConns& conns, PumpNet& net,
                                   const PumpLoopOptions& options, const std::atomic<bool>* stop = nullptr);

// Ticks until `stop` is set (success) or a tick fails (its error). `last_run`
// and the connections live for this call only.
[[nodiscard]] StepResult run_pump_loop(PumpLegs& legs, PumpNet& net, const std::atomic<bool>& stop,
                                       const PumpLoopOptions& options);

// ---- the supervisor --------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kHealthyRun{60'000};
inline constexpr std::chrono::milliseconds kBackoffCap{300'000};
inline constexpr std::chrono::milliseconds kStopSlice{200};

// A run of at least 60 s resets to the floor; otherwise twice the current
// back-off, at most 300 s (saturating).
std::chrono::milliseconds next_pump_backoff(std::chrono::milliseconds current, std::chrono::milliseconds ran,
                                            std::chrono::milliseconds floor);

using PumpRun = std::function<std::expected<void, std::string>()>;

struct SupervisorEnv {
  PumpLog log = default_pump_log();
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
  std::function<PumpInstant()> clock = [] { return std::chrono::steady_clock::now(); };
};

// Runs `run` until `stop` is seen set; see the top of this file.
void supervise_pump(const std::atomic<bool>& stop, std::chrono::milliseconds floor, const PumpRun& run,
                    const SupervisorEnv& env = {});

}  // namespace kiv::feeds
