// The pairing host: the daemon's side of pairing, on the network host's
// runtime and main endpoint.
//
//   - `join_subnet` (for the broker's "pair-join"): reaches a node holding
//     the subnet, at a given address (one dial) or through the rendezvous
//     meeting (attempts every 500 ms for up to 75 s), runs the joining side
//     of the ceremony with the typed code (at most 60 s), tries once more
//     against the previous code step 1.2 s later when the code did not
//     match, and saves what it learnt: `peer-addrs.json`, `subnet.json`,
//     `roster.json`, in that order. A failure is a `JoinFail`, whose class
//     tells the user what to do next.
//   - `serve_pairing`: every incoming pairing connection. One ceremony at a
//     time on the node (a second connection meanwhile is closed with code 1
//     "pairing busy"), the joiner's stream and `Hello` within 10 s, the whole
//     ceremony within 60 s; then the joiner is recorded in the roster and
//     handed to the admission hook. Every outcome is one log line.
//   - the meet holder: for every subnet held and not detached, a meet
//     endpoint for the current code step, rebuilt at each step boundary, that
//     answers probes with the main endpoint's address.
//
// Stores are never loaded at the start of a run and written whole at its
// end: what a ceremony learnt is replayed, with this side's own record
// steps, onto a fresh load of each file under that file's lock, so what
// other writers (roster gossip, another process) saved meanwhile stays. A
// join that finds a subnet of the same name with another seed fails with
// "subnet-clash" and saves nothing, unless the received subnet is newer and
// lists this node as a live member (the node missed rotations: the received
// seed becomes current, the old one previous).
//
// No log line carries a code, a seed or a key's secret half.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ipc/pair_msg.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/net/pairing/ceremony.hpp"
#include "kiv/net/pairing/ratelimit.hpp"
#include "kiv/net/pairing/rendezvous.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::mesh {

namespace fs = std::filesystem;

// Log tags and texts of the pairing host.
inline constexpr std::string_view PAIRED_TAG = "PAIRED";
inline constexpr std::string_view PAIRING_TIMEOUT_TAG = "PAIRING_TIMEOUT";
inline constexpr std::string_view PAIRING_ATTEMPT_FAIL_TAG = "PAIRING_ATTEMPT_FAIL";
inline constexpr std::string_view PAIRING_ROSTER_SAVE_FAIL_TAG = "PAIRING_ROSTER_SAVE_FAIL";
inline constexpr std::string_view PEER_ADDR_SEED_FAIL_TAG = "PEER_ADDR_SEED_FAIL";
inline constexpr std::string_view PAIR_MEET_BIND_FAIL_TAG = "PAIR_MEET_BIND_FAIL";
inline constexpr std::string_view PAIR_MEET_UP_TAG = "PAIR_MEET_UP";
inline constexpr std::string_view PAIR_MEET_ANSWERED_TAG = "PAIR_MEET_ANSWERED";
inline constexpr std::string_view PAIR_MEET_SERVE_ERR_TAG = "PAIR_MEET_SERVE_ERR";
inline constexpr std::string_view CODE_ROTATED_LINE =
    "(code had just rotated — accepted against the previous step)";
inline constexpr std::string_view PAIRING_BUSY_REASON = "pairing busy";
inline constexpr std::uint64_t PAIRING_BUSY_CODE = 1;

// The durations of pairing; tests shorten them.
struct PairTimings {
  // How long a join without an address keeps trying to meet a holder, and
  // the pause between attempts.
  std::chrono::milliseconds meet_limit{75'000};
  std::chrono::milliseconds meet_retry{500};
  // One ceremony, on either side.
  std::chrono::milliseconds ceremony_limit{60'000};
  // Before the retry against the previous code step (the responder refuses
  // the subnet for 1 s after a failed ceremony).
  std::chrono::milliseconds retry_pause{1'200};
  // The responder's wait for the joiner's stream and `Hello`, and its wait
  // for the joiner to close after a run.
  std::chrono::milliseconds hello_limit{10'000};
  std::chrono::milliseconds close_wait{10'000};
  // One meeting attempt's probes, and a holder's answers.
  net::pairing::MeetLimits meet{};
};

// The files the pairing host reads and writes.
struct PairStores {
  fs::path subnet_json;
  fs::path roster_json;
  fs::path peer_addrs_json;
  fs::path attachment_json;
  fs::path epoch;
  fs::path registry_dir;
  // The files of the home folder's `identity` folder.
  static PairStores in_identity_dir(const fs::path& identity_dir);
};

// What a successful responder run hands to paired-peer admission: the
// roster being saved (changes to it are saved with the run's own), the
// subnet, the joiner's key, its introduction and the registry folder.
using AdmitPairedPeer = std::function<void(
    store::RosterStore& roster, std::string_view subnet, std::string_view pubkey_hex,
    const net::pairing::PairIntro& intro, const fs::path& registry_dir)>;

struct PairHostConfig {
  PairStores stores{};
  PairTimings timings{};
  // The introduction a joiner sends: both must give a value, else none is sent.
  std::function<std::optional<std::string>()> machine_name{};
  std::function<std::optional<std::string>()> machine_id{};
  // Whole Unix seconds of the pairing clock; empty: the corrected clock.
  std::function<std::uint64_t()> clock{};
  // Called for a joiner that sent an introduction; empty: no admission.
  AdmitPairedPeer admit{};
};

// Why a join failed, with the text the user reads.
struct JoinFail {
  enum class Kind {
    NoSeedHolder,
    WrongCode,
    RateLimited,
    UnknownSubnet,
    ClockSkew,
    Other,
    SubnetClash
  };
  Kind kind = Kind::Other;
  std::string text;  // NoSeedHolder, Other: detail; UnknownSubnet, SubnetClash: the name
  std::optional<std::uint64_t> retry_after_secs;  // RateLimited with a back-off

  static JoinFail no_seed_holder(std::string detail) {
    return {Kind::NoSeedHolder, std::move(detail), {}};
  }
  static JoinFail wrong_code() { return {Kind::WrongCode, {}, {}}; }
  static JoinFail rate_limited(std::optional<std::uint64_t> secs) {
    return {Kind::RateLimited, {}, secs};
  }
  static JoinFail unknown_subnet(std::string name) {
    return {Kind::UnknownSubnet, std::move(name), {}};
  }
  static JoinFail clock_skew() { return {Kind::ClockSkew, {}, {}}; }
  static JoinFail other(std::string detail) { return {Kind::Other, std::move(detail), {}}; }
  static JoinFail subnet_clash(std::string name) {
    return {Kind::SubnetClash, std::move(name), {}};
  }

  // "no seed-holder found: {}", "pairing confirmation failed (wrong code?)",
  // "rate-limited — retry in {}s" / "responder busy with another ceremony",
  // "responder holds no subnet '{}'", "TOTP step rejected — check this
  // machine's clock", the detail alone, "this node holds another subnet named '{}'".
  std::string message() const;
  ipc::JoinFailClass failure_class() const;
  // The "pair-joined" reply of this failure.
  ipc::PairJoinReply reply() const;
  friend bool operator==(const JoinFail&, const JoinFail&) = default;
};

// The failure class of a ceremony's error.
JoinFail classify_wire_error(const net::pairing::PairWireError& error);

// "joined subnet '{}'"
std::string joined_text(std::string_view subnet);

// The joining side's save, onto fresh loads of the three files under their
// locks: the responder's address, the subnet, then the roster (received
// members and tombstones, the responder's entry, this node's own entries).
// `responder_addr` is the connection's remote address as JSON (none when it
// lists no transport address). Exposed for tests.
struct JoinSave {
  net::pairing::JoinLearnt learnt;
  std::string own_hex;
  std::string responder_hex;
  std::optional<json::Json> responder_addr;
  std::string label;
  std::string machine_id;
  std::uint64_t now = 0;
};
[[nodiscard]] std::expected<void, JoinFail> save_join(const PairStores& stores,
                                                      const JoinSave& save);

// The responder's save after a successful run: the joiner's address, then
// the roster (own entries, admission, untombstone, the joiner's entry).
struct PairedSave {
  net::pairing::PairedJoiner joiner;
  std::string own_hex;
  std::optional<json::Json> joiner_addr;
  std::string label;
  std::string machine_id;
  std::uint64_t now = 0;
};
// The roster save's error text, or success.
[[nodiscard]] std::expected<void, std::string> save_paired(const PairStores& stores,
                                                           const PairedSave& save,
                                                           const AdmitPairedPeer& admit);

// Upserts this node's own entry into every subnet of `subnets` (in store
// order): label, machine id, no address, `last_seen`, the node epoch.
void ensure_self_entries(store::RosterStore& roster, const store::SubnetStore& subnets,
                         std::string_view own_hex, std::string_view label,
                         std::string_view machine_id, std::string_view last_seen,
                         std::uint64_t lease_epoch);

class PairHost {
 public:
  // `main` is the node's endpoint; `meet_options` the options meet
  // endpoints bind with (secret and ALPN are set per meet endpoint). The
  // host's tasks refer to it by plain pointer: its owner keeps it until
  // the runtime (and every task with it) is gone.
  PairHost(asio::io_context& context, net::Endpoint main, net::BindOptions meet_options,
           PairHostConfig config);
  ~PairHost();

  // The join, run to its end on the runtime.
  [[nodiscard]] asio::awaitable<std::expected<std::string, JoinFail>> join_subnet(
      std::string subnet, std::string code, std::optional<net::EndpointAddr> responder);
  // One incoming pairing connection, to its end; every outcome is logged.
  asio::awaitable<void> serve_pairing(net::Connection conn);
  // Starts the meet holder on the runtime; returns at once.
  void spawn_meet_holder();
  // Ends the meet holder and its meet endpoints and cuts the joins' waits
  // short; the runtime's tasks then end on their own. Idempotent.
  void stop();
  // Drops the endpoint handles, once the runtime's threads have ended and
  // before the runtime goes (the host's shutdown calls it).
  void release_endpoints();

  // The limiter, read under the ceremony lock by tests.
  std::optional<net::pairing::RateLimitEntry> limiter_entry(std::string_view subnet);
  bool ceremony_running() const { return lock_held_.load(); }

 private:
  struct MeetState;
  asio::awaitable<std::uint64_t> now();
  asio::awaitable<std::expected<net::Connection, JoinFail>> dial_ceremony(
      const std::string& subnet, const std::optional<net::EndpointAddr>& responder);
  asio::awaitable<std::expected<net::pairing::JoinLearnt, net::pairing::PairWireError>>
  bounded_initiator(net::Connection conn, net::pairing::InitiatorInputs inputs, bool& timed_out);
  asio::awaitable<void> meet_holder_task();
  asio::awaitable<bool> pause(std::chrono::milliseconds d);
  std::optional<net::pairing::PairIntro> intro() const;

  asio::io_context& context_;
  net::Endpoint main_;
  net::BindOptions meet_options_;
  PairHostConfig config_;
  std::string own_hex_;

  // The node-wide ceremony lock: taken without waiting, held for a whole
  // responder run; the limiter is used only by its holder.
  std::atomic<bool> lock_held_{false};
  net::pairing::PairingRateLimiter limiter_;

  std::atomic<bool> stopping_{false};
  std::shared_ptr<MeetState> meets_;
};

}  // namespace kiv::mesh
