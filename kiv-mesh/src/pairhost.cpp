// The pairing host: the joiner, the responder service and the meet holder.
#include "kiv/mesh/pairhost.hpp"

#include <fmt/format.h>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "kiv/base/log.hpp"
#include "kiv/net/endpoint_asio.hpp"
#include "kiv/net/pairing/ntp.hpp"
#include "kiv/net/pairing/stream.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::mesh {

using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
namespace pairing = net::pairing;

namespace {

// The longest sleep between looks at the stop flag.
constexpr std::chrono::milliseconds kSleepSlice{200};

// Rounds up to whole seconds, so a short limit never shows as 0s: 1500 ms gives (1500 + 999) /
// 1000 = 2, 1 ms gives 1, and a negative duration is clamped to 0.
std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{}s", (std::max<std::int64_t>(d.count(), 0) + 999) / 1000);
}

// Both an empty address list and a failed conversion come back as nullopt, which the save steps
// take as "no address known" and not as an error.
std::optional<json::Json> conn_addr_json(const net::Connection& conn) {
  auto addr = conn.remote_addr();
  if (addr.addrs.empty()) return std::nullopt;
  try {
    return json::Json(net::endpoint_addr_to_json(addr));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Records the peer's address; a failure is logged and the caller goes on.
void seed_peer_addr(const fs::path& peer_addrs, const std::string& peer_hex,
                    const std::optional<json::Json>& addr) {
  if (!addr) return;
  if (auto put = store::peer_addrs_put(peer_addrs, peer_hex, *addr); !put)
    log::raw(fmt::format("{}:{}: {}", PEER_ADDR_SEED_FAIL_TAG, peer_hex, put.error().message));
}

// The responder's entry on the joining side: only its address changes when
// the roster already has it.
void record_responder_addr(store::RosterStore& roster, const std::string& subnet,
                           const std::string& responder_hex, const std::optional<json::Json>& addr,
                           const std::string& now) {
  if (!addr) return;
  // The entry is edited in place, so the label and machine id that came with the learnt roster
  // survive.
  if (auto* held = store::find_member(roster, subnet, responder_hex)) {
    held->address = *addr;
    return;
  }
  (void)store::merge_member(roster,
                            store::RosterEntry{responder_hex, subnet, "", "", *addr, now, 0});
}

// Unlike record_responder_addr, this writes an entry even when no address is known. A joiner that
// sent no intro is recorded with an empty label and machine id.
void record_joiner(store::RosterStore& roster, const pairing::PairedJoiner& joiner,
                   const std::optional<json::Json>& addr, const std::string& now) {
  store::RosterEntry entry{joiner.pubkey_hex,
                           joiner.subnet,
                           joiner.intro ? joiner.intro->label : std::string(),
                           joiner.intro ? joiner.intro->machine_id : std::string(),
                           addr,
                           now,
                           0};
  (void)store::merge_member(roster, std::move(entry));
}

// Releases the ceremony lock when the run ends, however it ends.
struct LockRelease {
  std::atomic<bool>* held;
  // The release store pairs with the acquire exchange that takes the flag, so the next holder sees
  // what this one did to the limiter.
  ~LockRelease() { held->store(false, std::memory_order_release); }
};

}  // namespace

// ---- results ------------------------------------------------------------------------------

PairStores PairStores::in_identity_dir(const fs::path& dir) {
  // The values are matched to the fields by position, so this order must follow the declaration of
  // PairStores.
  return PairStores{dir / "subnet.json",     dir / "roster.json", dir / "peer-addrs.json",
                    dir / "attachment.json", dir / "epoch",       dir / "registry"};
}

// What text holds depends on the kind: the reason for NoSeedHolder and Other, the subnet name for
// UnknownSubnet and SubnetClash. RateLimited without seconds is the "busy" case.
std::string JoinFail::message() const {
  switch (kind) {
    case Kind::NoSeedHolder:
      return fmt::format("no seed-holder found: {}", text);
    case Kind::WrongCode:
      return "pairing confirmation failed (wrong code?)";
    case Kind::RateLimited:
      return retry_after_secs ? fmt::format("rate-limited — retry in {}s", *retry_after_secs)
                              : std::string("responder busy with another ceremony");
    case Kind::UnknownSubnet:
      return fmt::format("responder holds no subnet '{}'", text);
    case Kind::ClockSkew:
      return "TOTP step rejected — check this machine's clock";
    case Kind::Other:
      return text;
    case Kind::SubnetClash:
      return pairing::SubnetClash{text}.message();
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return text;
}

ipc::JoinFailClass JoinFail::failure_class() const {
  switch (kind) {
    case Kind::NoSeedHolder:
      return ipc::JoinFailClass::NoSeedHolder;
    case Kind::WrongCode:
      return ipc::JoinFailClass::WrongCode;
    case Kind::RateLimited:
      return ipc::JoinFailClass::RateLimited;
    case Kind::UnknownSubnet:
      return ipc::JoinFailClass::UnknownSubnet;
    case Kind::ClockSkew:
      return ipc::JoinFailClass::ClockSkew;
    case Kind::Other:
      return ipc::JoinFailClass::Other;
    case Kind::SubnetClash:
      return ipc::JoinFailClass::SubnetClash;
  }
  return ipc::JoinFailClass::Other;
}

ipc::PairJoinReply JoinFail::reply() const {
  return ipc::PairJoinReply::failed(failure_class(), message(), retry_after_secs);
}

// Maps a ceremony failure to what the user is told. A Backoff refusal keeps its seconds, so 4
// becomes "rate-limited — retry in 4s"; other refusals carry none and read as "busy". From
// join_subnet the Spake case does not arrive here, because a first Spake failure is retried there
// instead.
JoinFail classify_wire_error(const pairing::PairWireError& e) {
  using K = pairing::PairWireError::Kind;
  switch (e.kind) {
    case K::Io:
    case K::Protocol:
      return JoinFail::other(e.text);
    case K::Refused:
      if (e.refusal.kind == pairing::RateLimitRefusal::Kind::Backoff)
        return JoinFail::rate_limited(e.refusal.seconds);
      return JoinFail::rate_limited(std::nullopt);
    case K::TotpWindow:
      return JoinFail::clock_skew();
    case K::UnknownSubnet:
      return JoinFail::unknown_subnet(e.text);
    case K::Spake:
      return JoinFail::wrong_code();
  }
  return JoinFail::other(e.to_string());
}

std::string joined_text(std::string_view subnet) {
  return fmt::format("joined subnet '{}'", subnet);
}

// ---- saving -------------------------------------------------------------------------------

void ensure_self_entries(store::RosterStore& roster, const store::SubnetStore& subnets,
                         std::string_view own_hex, std::string_view label,
                         std::string_view machine_id, std::string_view last_seen,
                         std::uint64_t lease_epoch) {
  // One entry for each subnet in the store, all with the same label, time and lease epoch and with
  // no address. An empty store leaves the roster as it is.
  for (const auto& record : subnets.subnets)
    store::upsert_member(roster, record.name, own_hex, label, machine_id, std::nullopt, last_seen,
                         lease_epoch);
}

// Works in two steps, the subnet file and then the roster file. The first is finished before the
// second starts, so a roster failure is reported with the subnet work already in place.
std::expected<void, JoinFail> save_join(const PairStores& stores, const JoinSave& save) {
  // Set from inside the callback, which can only return a bool; this carries the reason out to the
  // caller.
  std::optional<JoinFail> clash;
  // The peer address goes first, under the subnet file's lock, once the
  // subnet is known to fit: a clash saves nothing at all.
  auto subnets = store::update_subnets_at(
      stores.subnet_json, [&](store::StoreLoad<store::SubnetStore>& loaded) {
        auto applied = pairing::apply_learnt_subnet(loaded.store, save.learnt, save.own_hex);
        if (!applied) {
          clash = JoinFail::subnet_clash(save.learnt.subnet);
          return false;
        }
        seed_peer_addr(stores.peer_addrs_json, save.responder_hex, save.responder_addr);
        // An unchanged subnet returns false here, yet the responder's address has already been
        // recorded above, so joining again still refreshes it.
        return *applied != pairing::SubnetApplied::Unchanged;
      });
  // Tested before the store result, so that a clash reaches the caller as a clash and not as a
  // general save error.
  if (clash) return std::unexpected(*clash);
  if (!subnets)
    return std::unexpected(
        JoinFail::other(fmt::format("seed save: {}", subnets.error().message())));

  const std::string now = std::to_string(save.now);
  const auto lease_epoch = store::read_epoch(stores.epoch).value;
  auto roster = store::update_roster_at(
      stores.roster_json, [&](store::StoreLoad<store::RosterStore>& loaded) {
        // Must come before record_responder_addr: the learnt members go in first, so that the
        // lookup there can find the responder among them and change only its address.
        pairing::apply_seed_roster(loaded.store, save.learnt);
        record_responder_addr(loaded.store, save.learnt.subnet, save.responder_hex,
                              save.responder_addr, now);
        // The subnet file is read again here, after the step above, so this node also gets its own
        // entry in the subnet it has just joined.
        ensure_self_entries(loaded.store, store::load_subnets_at(stores.subnet_json), save.own_hex,
                            save.label, save.machine_id, now, lease_epoch);
        return true;
      });
  if (!roster)
    return std::unexpected(
        JoinFail::other(fmt::format("roster save: {}", roster.error().message())));
  return {};
}

// The responder's counterpart of save_join. The subnet file is only read, since the responder
// already holds the subnet. A failed address write is logged and does not stop the roster update,
// whose failure is the only one returned.
std::expected<void, std::string> save_paired(const PairStores& stores, const PairedSave& save,
                                             const AdmitPairedPeer& admit) {
  seed_peer_addr(stores.peer_addrs_json, save.joiner.pubkey_hex, save.joiner_addr);
  auto subnets = store::load_subnets_at(stores.subnet_json);
  store::retain_attached(store::load_attachment_from(stores.attachment_json), subnets);
  const std::string now = std::to_string(save.now);
  const auto lease_epoch = store::read_epoch(stores.epoch).value;
  auto roster = store::update_roster_at(
      stores.roster_json, [&](store::StoreLoad<store::RosterStore>& loaded) {
        ensure_self_entries(loaded.store, subnets, save.own_hex, save.label, save.machine_id, now,
                            lease_epoch);
        // The hook runs inside the roster update, on the same loaded roster, and only when the
        // joiner sent an intro; without one there is no name or machine id to pass on.
        if (save.joiner.intro && admit)
          admit(loaded.store, save.joiner.subnet, save.joiner.pubkey_hex, *save.joiner.intro,
                stores.registry_dir);
        (void)store::untombstone(loaded.store, save.joiner.subnet, save.joiner.pubkey_hex);
        // Written last, after the admit hook and after untombstone has dealt with any earlier
        // removal of this key.
        record_joiner(loaded.store, save.joiner, save.joiner_addr, now);
        return true;
      });
  if (!roster) return std::unexpected(roster.error().message());
  return {};
}

// GCC 12 follows Asio's frame allocator into both of its paths and reports
// the recycling delete of these large coroutine frames as a mismatch; the
// pair is Asio's own operator new and delete of the frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ---- the host -----------------------------------------------------------------------------

// The meet endpoints of the current step, closed at the next boundary.
struct PairHost::MeetState {
  // Guards the list, which the meet holder fills while stop() may empty it from another thread.
  std::mutex lock;
  std::vector<net::Endpoint> endpoints;

  void close_all() {
    std::vector<net::Endpoint> gone;
    {
      std::lock_guard guard(lock);
      // The list is swapped out under the lock and closed after it is released, so no endpoint is
      // closed with the mutex held. A second call finds an empty list and does nothing.
      gone.swap(endpoints);
    }
    for (auto& e : gone) e.close();
  }
};

// own_hex_ is read from the member main_, because the parameter has been moved from by then.
// Members are initialised in declaration order, so main_ has to be declared before own_hex_.
PairHost::PairHost(asio::io_context& context, net::Endpoint main, net::BindOptions meet_options,
                   PairHostConfig config)
    : context_(context),
      main_(std::move(main)),
      meet_options_(std::move(meet_options)),
      config_(std::move(config)),
      own_hex_(main_.id_hex()),
      meets_(std::make_shared<MeetState>()) {}

PairHost::~PairHost() {
  stop();
}

// Can be called more than once. It only sets the flag and closes the meet endpoints; it does not
// wait for running coroutines, which notice the flag at their next check.
void PairHost::stop() {
  stopping_.store(true, std::memory_order_release);
  meets_->close_all();
}

void PairHost::release_endpoints() {
  stop();
  // Replaces the endpoint with an empty one. Joining, serving and the meet holder all use main_,
  // so none of them may still be running or be started after this.
  main_ = net::Endpoint();
}

// Takes the ceremony lock without waiting, since the limiter is only touched under it. A nullopt
// therefore means either "no entry" or "a ceremony is running now", and a caller cannot tell
// which.
std::optional<pairing::RateLimitEntry> PairHost::limiter_entry(std::string_view subnet) {
  if (lock_held_.exchange(true, std::memory_order_acquire)) return std::nullopt;
  LockRelease release{&lock_held_};
  const auto* entry = limiter_.entry(subnet);
  if (!entry) return std::nullopt;
  // Returned as a copy, because the pointer is only good while the lock is held.
  return *entry;
}

awaitable<std::uint64_t> PairHost::now() {
  // A configured clock replaces the corrected network time completely, for the code steps as well
  // as for the saved timestamps.
  if (config_.clock) co_return config_.clock();
  co_return co_await pairing::async_corrected_now();
}

// Gives an intro only when both the name and the id are available; half an intro is never sent.
std::optional<pairing::PairIntro> PairHost::intro() const {
  if (!config_.machine_name || !config_.machine_id) return std::nullopt;
  auto name = config_.machine_name();
  auto id = config_.machine_id();
  if (!name || !id) return std::nullopt;
  return pairing::PairIntro{std::move(*name), std::move(*id)};
}

// Returns true only when the whole time has passed, and false on a stop or a timer error. The
// sleep is cut into slices so that a stop is noticed soon: 500 ms is slept as 200, 200 and 100.
awaitable<bool> PairHost::pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The end is fixed once, so slices that wake late do not add up to a longer pause.
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopping_.load(std::memory_order_acquire)) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return true;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(left, kSleepSlice));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(use_awaitable));
    if (ec) co_return false;
  }
  co_return false;
}

// ---- the joiner ---------------------------------------------------------------------------

awaitable<std::expected<net::Connection, JoinFail>> PairHost::dial_ceremony(
    const std::string& subnet, const std::optional<net::EndpointAddr>& responder) {
  // A given address is dialled once, with no retry. Only the search through the meet point is
  // repeated.
  if (responder) {
    auto conn =
        co_await net::async_dial(main_, *responder, std::string(pairing::PAIR_ALPN), use_awaitable);
    if (!conn) co_return std::unexpected(JoinFail::no_seed_holder(conn.error().message()));
    co_return *conn;
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Worked out anew for each look, because the meet point depends on the step and a boundary may
    // pass during the search.
    const auto step = pairing::current_step(co_await now());
    auto found = co_await pairing::meet_find(main_, subnet, step, config_.timings.meet);
    if (found) co_return *found;
    // Checked only after a failed look, so there is at least one look even with a zero limit, and
    // the last one may run past the limit. A stop during the pause ends the search with the same
    // error.
    if (std::chrono::steady_clock::now() - start >= config_.timings.meet_limit ||
        !co_await pause(config_.timings.meet_retry))
      co_return std::unexpected(JoinFail::no_seed_holder(found.error().to_string()));
  }
}

awaitable<std::expected<pairing::JoinLearnt, pairing::PairWireError>> PairHost::bounded_initiator(
    net::Connection conn, pairing::InitiatorInputs inputs, bool& timed_out) {
  asio::steady_timer timer(co_await asio::this_coro::executor, config_.timings.ceremony_limit);
  // The operator runs both sides and cancels the one that has not finished. Index 0 is the
  // ceremony, index 1 the timer. A ceremony that returns an error value also counts as finished,
  // so it ends the race at once.
  auto raced = co_await (pairing::initiator_ceremony(main_, std::move(conn), std::move(inputs)) ||
                         timer.async_wait(asio::experimental::as_tuple(use_awaitable)));
  // Passed out separately, because the error returned for a timeout is a protocol error like any
  // other and could not be told apart by its kind.
  timed_out = raced.index() == 1;
  if (timed_out) co_return std::unexpected(pairing::PairWireError::protocol("ceremony limit"));
  co_return std::get<0>(std::move(raced));
}

// Finds a responder, runs the ceremony, retries once on a code mismatch and then saves. The
// parameters are taken by value because the coroutine outlives the call that created it.
awaitable<std::expected<std::string, JoinFail>> PairHost::join_subnet(
    std::string subnet, std::string code, std::optional<net::EndpointAddr> responder) {
  // Read once, so that both attempts and the saved entry carry the same name and machine id.
  const auto introduction = intro();
  auto conn = co_await dial_ceremony(subnet, responder);
  if (!conn) co_return std::unexpected(conn.error());
  auto own_key = proto::NodePublicKey::from_bytes(main_.public_key());
  if (!own_key) co_return std::unexpected(JoinFail::other(own_key.error().message()));
  const JoinFail exceeded = JoinFail::other(
      fmt::format("ceremony exceeded {}", seconds_text(config_.timings.ceremony_limit)));

  bool timed_out = false;
  const std::uint64_t first_now = co_await now();
  pairing::InitiatorInputs first{*own_key, subnet, code, first_now, 0, introduction};
  auto learnt = co_await bounded_initiator(*conn, std::move(first), timed_out);
  if (timed_out) co_return std::unexpected(exceeded);
  // Only a code mismatch is worth a second try; other failures go through classify_wire_error. Say
  // the code was shown in step 100 and the first attempt ran in step 101: the second, with an
  // offset of 1 and still in step 101, checks against 100.
  if (!learnt && learnt.error().kind == pairing::PairWireError::Kind::Spake) {
    // The code may have rotated while the user typed it: once more against
    // the previous step, after the responder's one-second back-off.
    *conn = net::Connection();
    if (!co_await pause(config_.timings.retry_pause))
      co_return std::unexpected(JoinFail::wrong_code());
    // A fresh connection is needed, since the first one was spent on the failed ceremony. Without
    // a given address this searches the meet point again.
    conn = co_await dial_ceremony(subnet, responder);
    if (!conn) co_return std::unexpected(JoinFail::wrong_code());
    const std::uint64_t second_now = co_await now();
    pairing::InitiatorInputs second{*own_key, subnet, code, second_now, 1, introduction};
    learnt = co_await bounded_initiator(*conn, std::move(second), timed_out);
    // From the second attempt on, every failure, a timeout included, is reported as a wrong code,
    // because that is what the first attempt established.
    if (timed_out || !learnt) co_return std::unexpected(JoinFail::wrong_code());
    log::raw(CODE_ROTATED_LINE);
  } else if (!learnt) {
    co_return std::unexpected(classify_wire_error(learnt.error()));
  }
  crypto::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(code.data()), code.size()));

  const std::uint64_t saved_at = co_await now();
  JoinSave save{std::move(*learnt),
                own_hex_,
                conn->remote_id_hex(),
                conn_addr_json(*conn),
                introduction ? introduction->label : std::string(),
                introduction ? introduction->machine_id : std::string(),
                saved_at};
  // Store work is short file I/O under the files' locks; it runs here, on
  // the runtime, as every pairing step does.
  auto saved = save_join(config_.stores, save);
  // Wiped before the result is looked at, so the seed is cleared from this struct whether or not
  // the save worked.
  crypto::wipe(save.learnt.seed);
  if (!saved) co_return std::unexpected(saved.error());
  co_return joined_text(subnet);
}

// ---- the responder ------------------------------------------------------------------------

awaitable<void> PairHost::serve_pairing(net::Connection conn) {
  // A true result means the lock was already taken, so this connection is turned away. LockRelease
  // is not created on this path, which would otherwise free a lock held by someone else.
  if (lock_held_.exchange(true, std::memory_order_acquire)) {
    // Closed once the joiner's stream is here (or the `Hello` limit passed):
    // by then the joiner's handshake is confirmed, so it reads the reason,
    // where a close right after the handshake could reach it as a failed dial.
    asio::steady_timer limit(co_await asio::this_coro::executor, config_.timings.hello_limit);
    (void)co_await (net::async_accept_bi(main_, conn, use_awaitable) ||
                    limit.async_wait(asio::experimental::as_tuple(use_awaitable)));
    conn.close(PAIRING_BUSY_CODE, PAIRING_BUSY_REASON);
    co_return;
  }
  {
    // Lives in its own block so that the lock is freed before the closing wait below, and also on
    // the early return or an exception.
    LockRelease release{&lock_held_};
    const std::uint64_t now_secs = co_await now();
    auto subnets = store::load_subnets_at(config_.stores.subnet_json);
    store::retain_attached(store::load_attachment_from(config_.stores.attachment_json), subnets);
    auto roster = store::load_roster_at(config_.stores.roster_json);
    const auto introduction = intro();
    const std::string label = introduction ? introduction->label : std::string();
    const std::string machine_id = introduction ? introduction->machine_id : std::string();
    // The members sent in `Seed` include this node's own entry.
    ensure_self_entries(roster, subnets, own_hex_, label, machine_id, std::to_string(now_secs),
                        store::read_epoch(config_.stores.epoch).value);

    auto own_key = proto::NodePublicKey::from_bytes(main_.public_key());
    if (!own_key) co_return;
    // Holds pointers to the local stores and to the limiter. The locals stay in this coroutine's
    // frame until the race is over, and the limiter is covered by the lock.
    pairing::ResponderInputs inputs{*own_key,  &subnets, &roster,
                                    &limiter_, now_secs, config_.timings.hello_limit};
    asio::steady_timer timer(co_await asio::this_coro::executor, config_.timings.ceremony_limit);
    // The connection is passed as a copy, because its address is read after the ceremony and its
    // closing is awaited at the end.
    auto raced = co_await (pairing::responder_accept(main_, conn, std::move(inputs)) ||
                           timer.async_wait(asio::experimental::as_tuple(use_awaitable)));
    if (raced.index() == 1) {
      log::linef(PAIRING_TIMEOUT_TAG, "ceremony exceeded {}",
                 seconds_text(config_.timings.ceremony_limit));
    } else if (auto& joined = std::get<0>(raced); !joined) {
      log::linef(PAIRING_ATTEMPT_FAIL_TAG, "{}", joined.error().to_string());
    } else {
      const std::uint64_t saved_at = co_await now();
      PairedSave save{*joined, own_hex_, conn_addr_json(conn), label, machine_id, saved_at};
      // The ceremony is already complete here, so a failed save is only logged; nothing more is
      // sent to the joiner.
      if (auto saved = save_paired(config_.stores, save, config_.admit); saved) {
        log::linef(PAIRED_TAG, "joiner {} recorded in subnet '{}'", joined->pubkey_hex,
                   joined->subnet);
      } else {
        log::linef(PAIRING_ROSTER_SAVE_FAIL_TAG, "{}", saved.error());
      }
    }
  }
  // The lock is free; the joiner closes once it has read `Seed`.
  asio::steady_timer linger(co_await asio::this_coro::executor, config_.timings.close_wait);
  (void)co_await (net::async_closed(main_, conn, use_awaitable) ||
                  linger.async_wait(asio::experimental::as_tuple(use_awaitable)));
}

// ---- the meet holder ----------------------------------------------------------------------

void PairHost::spawn_meet_holder() {
  // The task is detached and works on this object's members, so the host must outlive it. The
  // strand keeps it and the meet servers it starts from running at the same moment.
  asio::co_spawn(asio::make_strand(context_), meet_holder_task(), asio::detached);
}

awaitable<void> PairHost::meet_holder_task() {
  auto ex = co_await asio::this_coro::executor;
  while (!stopping_.load(std::memory_order_acquire)) {
    const std::uint64_t step = pairing::current_step(co_await now());
    // Read again in each round, so a subnet that was added or detached is picked up at the next
    // step without a restart.
    auto subnets = store::load_subnets_at(config_.stores.subnet_json);
    store::retain_attached(store::load_attachment_from(config_.stores.attachment_json), subnets);
    const net::EndpointAddr handed_out = main_.addr();
    for (const auto& record : subnets.subnets) {
      // A copy, because the report callback below still needs the name after this round's subnet
      // list is gone.
      const std::string name = record.name;
      auto meet = pairing::meet_hold(context_, name, step, meet_options_);
      if (!meet) {
        log::raw(fmt::format("{}:{}: {}", PAIR_MEET_BIND_FAIL_TAG, name, meet.error().to_string()));
        // One subnet that cannot be bound does not keep the others from being served; it is tried
        // again in the next round.
        continue;
      }
      {
        std::lock_guard guard(meets_->lock);
        meets_->endpoints.push_back(*meet);
      }
      const auto addr = meet->addr();
      // Builds a comma-separated list for the log, with "-" when there are no addresses at all.
      // Entries that are not IP addresses are left out.
      std::string where = addr.addrs.empty() ? std::string("-") : std::string();
      for (const auto& t : addr.addrs) {
        if (const auto* ip = std::get_if<net::IpAddr>(&t))
          where += (where.empty() ? "" : ",") + ip->addr;
      }
      log::raw(fmt::format("{}:{} step={} id={} addr={}", PAIR_MEET_UP_TAG, name, step,
                           meet->id_hex(), where));
      // Captures by value, since meet_serve runs detached and may report after this loop iteration
      // has ended.
      auto report = [name, step](const pairing::MeetResult<void>& r) {
        if (r) {
          log::raw(fmt::format("{}:{} step={}", PAIR_MEET_ANSWERED_TAG, name, step));
        } else {
          log::raw(fmt::format("{}:{}: {}", PAIR_MEET_SERVE_ERR_TAG, name, r.error().to_string()));
        }
      };
      asio::co_spawn(ex, pairing::meet_serve(*meet, handed_out, report, config_.timings.meet),
                     asio::detached);
    }
    // To the next step boundary of the pairing clock, never less than a second.
    const std::uint64_t t = co_await now();
    const std::uint64_t next = (pairing::current_step(t) + 1) * pairing::TOTP_STEP_SECS;
    // The comparison comes before the subtraction because the values are unsigned and would wrap.
    // With a step of 30 s and t = 100 in step 3, next is 120 and the wait is 20; the floor of 1
    // keeps the loop from spinning.
    const std::uint64_t wait = std::max<std::uint64_t>(next > t ? next - t : 0, 1);
    (void)co_await pause(std::chrono::seconds(wait));
    // Also runs after a stop, when pause returns false at once; this closes endpoints that were
    // added after stop() had emptied the list.
    meets_->close_all();
  }
  meets_->close_all();
}

#pragma GCC diagnostic pop

}  // namespace kiv::mesh
