// The seed channel: the daemon's own small local service, one per home
// folder, on the socket "kiv-daemon-seed-<hash>.sock".
//
// It answers "ping" with "pong" (a daemon runs for a home folder exactly when
// its seed channel answers), acknowledges "stop" with "stopping" and then
// stops listening (how a running daemon is asked to stop), and keeps a
// one-shot table of session seeds: "seed_put" stores a `Seed` under its
// `parent_pid`, a later "seed_take" of that id hands it out once. Every
// message is one IPC frame; every client opens with a hello in the brain
// role, which the server does not answer.
//
// Server side: `serve` (or a `SeedServer`) runs the bounded loop of
// kiv/ipc/server.hpp on the calling thread: a connection gets a thread of
// its own once its hello arrived (within 5 s), at most 64 at a time (one
// over is closed unanswered); a connection may carry any number of
// requests, but is closed once it waits 10 s for its next one or a frame
// takes 10 s from its first byte. A frame over 64 KiB (no request of the
// channel needs more) is refused unread. A connection that sends a wrong
// hello, an unreadable frame or a seed payload that does not decode is
// closed without a reply; a frame of an unknown kind is ignored and the
// connection stays open. A stop closes every connection and joins its
// thread before `serve` returns.
//
// The table lives in memory only, holds at most 256 seeds, and its lock is
// held only for one insert or removal. When it is full, a seed whose parent
// process has ended (nobody can take it rightly any more) makes room; a
// seed under a new id that still finds no room closes its connection
// unanswered, so the client's `put_seed` fails.
//
// Client side: each operation opens a connection of its own, writes one
// request and reads one reply. A reply that does not come within
// `kReplyWait` gives a timed-out error, so a daemon that accepts and never
// answers cannot hang the caller; nothing listening gives the connect
// failure at once. `request_stop` returns once the daemon acknowledged the
// stop and no listener answers a ping any more (the stop barrier), and fails
// with a timed-out error when pings are still answered after 5 s of its
// 10 ms pauses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kiv/base/json.hpp"
#include "kiv/base/record.hpp"
#include "kiv/ipc/server.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/store/seed.hpp"

namespace kiv::lifecycle {

using ipc::IoError;
using store::Seed;

inline constexpr std::string_view kSeedPutKind = "seed_put";
inline constexpr std::string_view kSeedTakeKind = "seed_take";
inline constexpr std::string_view kPingKind = "ping";
inline constexpr std::string_view kStopKind = "stop";
inline constexpr std::string_view kSeedResultKind = "seed_result";
inline constexpr std::string_view kPongKind = "pong";
inline constexpr std::string_view kStoppingKind = "stopping";

inline constexpr std::chrono::milliseconds kReplyWait{10'000};
// The most seeds the table holds.
inline constexpr std::size_t kMaxSeeds = 256;
// The largest frame the channel reads.
inline constexpr std::uint32_t kMaxSeedFrame = 65'536;
inline constexpr std::chrono::milliseconds kStopBarrierBudget{5'000};
inline constexpr std::chrono::milliseconds kStopBarrierPause{10};

// The seed channel's socket name for the current home folder.
std::string seed_socket_name();

// ---- records ----------------------------------------------------------------------------------

// {"parent_pid": u32}; unknown keys are ignored.
struct TakeReq {
  std::uint32_t parent_pid = 0;

  [[nodiscard]] static json::Result<TakeReq> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const TakeReq&, const TakeReq&) = default;
};

// {"seed": Seed}, or {} when there is none; a missing or null "seed" reads
// as none, unknown keys are ignored.
struct SeedResult {
  std::optional<Seed> seed{};

  [[nodiscard]] static json::Result<SeedResult> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const SeedResult&, const SeedResult&) = default;
};

// ---- server ------------------------------------------------------------------------------------

// The hand-off table: parent process id to seed, under one lock.
class SeedMap {
 public:
  explicit SeedMap(std::size_t capacity = kMaxSeeds) : capacity_(capacity) {}

  // Stores `seed` under its `parent_pid`, replacing what was there. A new
  // id into a full table first drops the seeds whose parent process has
  // ended; false (nothing stored) when that leaves no room.
  [[nodiscard]] bool put(Seed seed);
  // The seed stored under `parent_pid`, removed from the table, or none.
  std::optional<Seed> take(std::uint32_t parent_pid);
  std::size_t size() const;

 private:
  // Inserts or replaces when there is room; under the lock.
  bool put_locked(Seed& seed);

  const std::size_t capacity_;
  mutable std::mutex lock_;  // held for one insert or removal only
  std::unordered_map<std::uint32_t, Seed> seeds_;
};

// How the seed channel's socket is served (see the top).
ipc::ServeLimits seed_serve_limits();

// A bound seed channel. The listener is held from `bind` until the server
// goes, also after `serve` has returned: a client that connects in between
// waits, and sees the connection end when the server goes, so the channel
// keeps answering "running" until its owner has really finished.
class SeedServer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<SeedServer>, IoError> bind(std::string name,
                                                                                 std::shared_ptr<SeedMap> table);

  // Accepts until a stop; success then, or the accept error. Called once.
  [[nodiscard]] std::expected<void, IoError> serve();

  // Stops the loop from inside the process (a termination signal),
  // exactly as a "stop" request does but without a reply. The loop is woken
  // through its own wake-up, not through the socket's name, so a stop works
  // also when the socket file was removed. Any thread; more than one call is
  // harmless.
  void stop();

  bool stop_requested() const;
  const std::string& name() const { return server_->name(); }

 private:
  explicit SeedServer(std::unique_ptr<ipc::LocalServer> server) : server_(std::move(server)) {}

  std::unique_ptr<ipc::LocalServer> server_;
};

// Binds `name`, serves until a stop and releases the name: success after a
// stop, the bind or accept error otherwise. Blocks the calling thread.
[[nodiscard]] std::expected<void, IoError> serve(std::string_view name, std::shared_ptr<SeedMap> table);

// ---- client -------------------------------------------------------------------------------------

// Where and how patiently a client asks: in this user's socket folder, or in
// that of `owner` (root asking the daemon it started under that user's
// identity, see platform::LocalStream::connect_to_user), each reply awaited
// at most `reply_wait`.
struct SeedPeer {
  std::optional<std::uint32_t> owner{};
  // A socket folder to look in instead (the one a home's holder recorded).
  std::optional<std::filesystem::path> folder{};
  std::chrono::milliseconds reply_wait = kReplyWait;
};

// Success when the daemon answered "pong"; invalid data "expected pong" for
// another reply.
[[nodiscard]] std::expected<void, IoError> ping(std::string_view name);
[[nodiscard]] std::expected<void, IoError> ping(std::string_view name, const SeedPeer& peer);
// Success once the daemon answered, whatever the reply.
[[nodiscard]] std::expected<void, IoError> put_seed(std::string_view name, const Seed& seed);
// The seed stored under `parent_pid` (now removed), or none; invalid data
// when the reply's payload is no `SeedResult`.
[[nodiscard]] std::expected<std::optional<Seed>, IoError> take_seed(std::string_view name,
                                                                    std::uint32_t parent_pid);
// Asks the daemon to stop and waits out the stop barrier (see the top).
[[nodiscard]] std::expected<void, IoError> request_stop(std::string_view name);
[[nodiscard]] std::expected<void, IoError> request_stop(std::string_view name, const SeedPeer& peer);

}  // namespace kiv::lifecycle

namespace kiv::record {

template <>
struct Record<lifecycle::TakeReq> {
  static constexpr std::string_view name = "TakeReq";
  static constexpr auto fields = std::tuple{required("parent_pid", &lifecycle::TakeReq::parent_pid)};
};

template <>
struct Record<lifecycle::SeedResult> {
  static constexpr std::string_view name = "SeedResult";
  static constexpr auto fields = std::tuple{optional("seed", &lifecycle::SeedResult::seed)};
};

}  // namespace kiv::record
