/*
 * Runs periodic legs against a node's peers and keeps that work going after failures.
 * supervise_pump calls a run function again and again with a pause between runs; run_pump_loop,
 * the loop for such a run, calls pump_tick until stop is set or a tick fails. A tick asks which
 * legs are due, loads one context, lets those legs prepare, then visits each subnet and peer pair,
 * dialling where no connection is known. The connection map and the last-run times belong to one
 * loop, so a restarted loop dials afresh and finds every leg due.
 */
#include "kiv/feeds/pump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>

#include "kiv/base/log.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::feeds {

using std::chrono::milliseconds;

namespace {

// One send request carries at most this much of a feed, so that a large
// feed never makes a request frame the broker refuses (base64 adds a third).
constexpr std::size_t kSendPiece = 1u << 20;

void default_sleep(milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace

PumpLog default_pump_log() {
  return [](std::string_view line) { log::raw(line); };
}

// One snapshot serves a whole round, so its legs and targets agree on subnets, roster and
// visibility.
RoundCtx load_round_ctx() {
  RoundCtx ctx;
  ctx.subnets = store::load_subnets();
  ctx.attachment = store::load_attachment();
  for (const auto& subnet : ctx.subnets.subnets) ctx.subnet_hiding.emplace_back(subnet.name, subnet.hide_new_endpoints);
  ctx.roster = store::load_roster();
  ctx.visibility = store::load_visibility();
  return ctx;
}

StepResult send_on_new_stream(PeerLink& link, std::uint64_t conn_id, std::string_view bytes) {
  auto stream = link.open_stream(conn_id);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // The test comes last so that even empty bytes send one piece with the finish flag. A feed of
  // 2.5 MiB goes out as 1, 1 and 0.5 MiB, and only the last piece finishes the stream.
  do {
    const auto piece = bytes.substr(0, kSendPiece);
    bytes.remove_prefix(piece.size());
    if (auto sent = link.send(*stream, piece, bytes.empty()); !sent) return sent;
  } while (!bytes.empty());
  return {};
}

// ---- rounds ----------------------------------------------------------------------------------

bool due(std::optional<PumpInstant> last, bool woken, PumpInstant now, milliseconds cadence) {
  if (woken || !last) return true;
  // A clock reading before the last run counts as zero elapsed time. With a 10 s cadence and a
  // last run at 100 s, the leg is due from 110 s on, that instant included.
  const auto elapsed = now > *last ? now - *last : PumpInstant::duration::zero();
  return elapsed >= cadence;
}

RoundPlan plan_round(const PumpLegs& legs, const LastRun& last_run, PumpInstant now) {
  RoundPlan plan;
  plan.due.reserve(legs.size());
  for (std::size_t i = 0; i < legs.size(); ++i) {
    // Polled for every leg, even one already due by its cadence, so a wake pending now is answered
    // by this round.
    const bool woken = legs[i]->poll_wake();
    const auto cadence = legs[i]->cadence();
    const bool flag = due(i < last_run.size() ? last_run[i] : std::nullopt, woken, now, cadence);
    plan.due.push_back(flag);
    plan.any = plan.any || flag;
  }
  return plan;
}

void run_pre_rounds(const PumpLegs& legs, const std::vector<bool>& due, const RoundCtx& ctx) {
  for (std::size_t i = 0; i < legs.size() && i < due.size(); ++i) {
    if (due[i]) legs[i]->pre_round(ctx);
  }
}

StepResult step_due_legs(const std::vector<bool>& due, const std::function<StepResult(std::size_t)>& step) {
  for (std::size_t i = 0; i < due.size(); ++i) {
    if (!due[i]) continue;
    // The first failing leg ends the visit: the legs after it do not run for this target in this
    // round.
    if (auto stepped = step(i); !stepped) return stepped;
  }
  return {};
}

void mark_after_round(LastRun& last_run, const std::vector<bool>& due, PumpInstant after) {
  for (std::size_t i = 0; i < last_run.size() && i < due.size(); ++i) {
    if (due[i]) last_run[i] = after;
  }
}

std::vector<std::string> push_targets(const store::RosterStore& roster, std::string_view subnet,
                                      std::string_view self) {
  std::vector<std::string> peers;
  for (const auto& member : roster.members) {
    if (member.subnet != subnet || member.pubkey_hex == self) continue;
    // A tombstoned member can still be listed in the roster, so being listed is not enough to
    // become a target.
    if (store::is_tombstoned(roster, subnet, member.pubkey_hex)) continue;
    peers.push_back(member.pubkey_hex);
  }
  return peers;
}

// A peer that shares two attached subnets appears twice, once for each; both visits look up its
// connection by the same key.
std::vector<PumpTarget> fan_targets(const RoundCtx& ctx, std::string_view self) {
  std::vector<PumpTarget> targets;
  for (const auto& subnet : ctx.subnets.subnets) {
    if (store::is_detached(ctx.attachment, subnet.name)) continue;
    for (auto& peer : push_targets(ctx.roster, subnet.name, self)) targets.push_back({subnet.name, std::move(peer)});
  }
  return targets;
}

StepResult peer_outcome(StepResult result, std::string_view peer, PumpConns& conns, const PumpLog& log) {
  if (result) return result;
  // A timeout is passed up and ends the loop. Any other error costs only this peer its connection:
  // the round goes on, and the peer is dialled again when it next comes up as a target.
  if (result.error().kind == IoErrorKind::timed_out) return result;
  log(fmt::format("{}:{}:{}", kPumpPeerFailTag, peer, result.error().message));
  if (auto found = conns.find(peer); found != conns.end()) conns.erase(found);
  return {};
}

std::optional<json::Json> id_only_address(std::string_view peer) {
  auto addr = net::endpoint_addr_from_hex(peer);
  if (!addr) return std::nullopt;
  return net::endpoint_addr_to_json(*addr);
}

std::optional<std::uint64_t> dial_seeded(const ResolveFn& resolve, std::string_view peer,
                                         const fs::path& cache_path, const DialFn& dial) {
  std::vector<json::Json> candidates;
  {
    // The cached address is tried before the resolver's, and the first dial that succeeds wins.
    // The cache can go out of scope before dialling because candidates holds a copy.
    const auto cache = store::load_peer_addrs(cache_path);
    if (const auto* seed = store::peer_addr_for(cache, peer)) candidates.push_back(*seed);
  }
  if (auto resolved = resolve(peer)) candidates.push_back(std::move(*resolved));
  for (const auto& candidate : candidates) {
    auto dialed = dial(candidate);
    if (!dialed) continue;
    // A missing observation never replaces what the cache knows.
    if (!dialed->observed.is_null()) (void)store::peer_addrs_put(cache_path, peer, dialed->observed);
    return dialed->conn_id;
  }
  return std::nullopt;
}

void write_heartbeat(const fs::path& path) {
  // Both results are ignored: a heartbeat that cannot be written does not stop the pump.
  if (path.has_parent_path()) (void)platform::create_dir_all(path.parent_path(), store::kPrivateDirMode);
  (void)store::atomic_write(path, fmt::format("{}", platform::now_ms()));
}

// ---- the loop ------------------------------------------------------------------------------

StepResult pump_tick(PumpLegs& legs, LastRun& last_run, PumpConns& conns, PumpNet& net,
                     const PumpLoopOptions& options, const std::atomic<bool>* stop) {
  write_heartbeat(options.heartbeat_path);
  // New slots are empty, which makes their legs due at once.
  last_run.resize(legs.size());
  const auto plan = plan_round(legs, last_run, options.clock());
  if (!plan.any) return {};
  const RoundCtx ctx = options.load_ctx();
  run_pre_rounds(legs, plan.due, ctx);
  const DialFn dial = [&net](const json::Json& addr) { return net.dial(addr); };
  for (const auto& target : fan_targets(ctx, options.self)) {
    // A stopping brain does not wait for the rest of a round.
    if (stop != nullptr && stop->load()) return {};
    auto conn = conns.find(target.peer);
    if (conn == conns.end()) {
      auto dialed = dial_seeded(options.resolve, target.peer, options.peer_addrs_path, dial);
      // Unreachable for now: skipped this round, dialled again the next.
      if (!dialed) continue;
      conn = conns.emplace(target.peer, *dialed).first;
    }
    const std::uint64_t conn_id = conn->second;
    auto stepped = step_due_legs(plan.due, [&](std::size_t leg) {
      return legs[leg]->peer_step(ctx, target, conn_id, net);
    });
    if (auto outcome = peer_outcome(std::move(stepped), target.peer, conns, options.log); !outcome) return outcome;
  }
  // Marked with the time after the round, so the cadence counts from its end: a round from 10 s to
  // 13 s with a 10 s cadence comes due again at 23 s. Peers that were skipped or failed do not
  // hold the mark back.
  mark_after_round(last_run, plan.due, options.clock());
  return {};
}

StepResult run_pump_loop(PumpLegs& legs, PumpNet& net, const std::atomic<bool>& stop,
                         const PumpLoopOptions& options) {
  LastRun last_run(legs.size());
  PumpConns conns;
  const auto sleep = options.sleep ? options.sleep : default_sleep;
  while (!stop.load()) {
    if (auto ticked = pump_tick(legs, last_run, conns, net, options, &stop); !ticked) return ticked;
    // Sleeps in slices so that a stop is noticed after at most one of them. If the slice were 100
    // ms, a 250 ms tick would sleep 100, 100 and 50.
    for (milliseconds slept{0}; slept < options.tick && !stop.load(); slept += kStopSlice) {
      sleep(std::min(kStopSlice, options.tick - slept));
    }
  }
  return {};
}

// ---- the supervisor --------------------------------------------------------------------------

milliseconds next_pump_backoff(milliseconds current, milliseconds ran, milliseconds floor) {
  if (ran >= kHealthyRun) return floor;
  // Comparing with half the maximum keeps the doubling from overflowing. A short run after a 2 s
  // delay gives 4 s, or kBackoffCap if that is less.
  const auto doubled = current.count() > std::numeric_limits<milliseconds::rep>::max() / 2
                           ? std::numeric_limits<milliseconds::rep>::max()
                           : current.count() * 2;
  return std::min(milliseconds(doubled), kBackoffCap);
}

void supervise_pump(const std::atomic<bool>& stop, milliseconds floor, const PumpRun& run,
                    const SupervisorEnv& env) {
  const auto sleep = env.sleep ? env.sleep : default_sleep;
  auto backoff = floor;
  while (!stop.load()) {
    const auto started = env.clock();
    std::string line;
    try {
      auto outcome = run();
      line = outcome ? fmt::format("{}: loop returned without stop \u2014 restarting", kPumpExitTag)
                     : fmt::format("{}: {}", kPumpFailTag, outcome.error());
    } catch (const std::exception& panic) {
      line = fmt::format("{}: {}", kPumpPanicTag, panic.what());
    } catch (...) {
      line = fmt::format("{}: {}", kPumpPanicTag, kNonStringPanic);
    }
    // A pump that returns because it was told to stop is no failure.
    if (stop.load()) return;
    const auto ran = std::chrono::duration_cast<milliseconds>(env.clock() - started);
    env.log(line);
    // Updated before the pause, so a first quick failure already waits twice the floor, within the
    // cap; a healthy run brings the wait back to the floor.
    backoff = next_pump_backoff(backoff, ran, floor);
    env.log(fmt::format("{}: supervised restart in {}s", kPumpRestartTag,
                        std::chrono::duration_cast<std::chrono::seconds>(backoff).count()));
    for (milliseconds slept{0}; slept < backoff && !stop.load(); slept += kStopSlice) {
      sleep(std::min(kStopSlice, backoff - slept));
    }
  }
}

}  // namespace kiv::feeds
