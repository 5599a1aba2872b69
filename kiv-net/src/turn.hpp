// TURN allocations (UDP, long-term credentials) for the mesh endpoint's
// relay transports.
//
// Every allocation of the process lives on one worker thread that runs the
// TURN client's own event loop; the worker starts with the first allocation
// and ends with the last. Callers talk to it through a queue: `send` only
// queues a datagram (it never blocks, and a full queue drops the datagram as
// the network would), and the events come back on the worker thread, where
// the caller hands them on to its own executor at once.
//
// An allocation holds a permission for its own relayed address, which
// admits the other allocations of the same relay and nothing else, and binds
// a channel to each peer it sends to (up to a cap; further peers are reached
// by Send indications). The client refreshes the allocation, the permission
// and the channels while the allocation lives. The credentials never leave
// this module: no event, error text or log line carries them.
//
// A relay that restarted has forgotten the allocation without a word, and
// the client's own refresh would tell only at three quarters of the
// lifetime. So the worker checks each live allocation itself, every
// `check_every` and whenever the owner asks: a Refresh of the allocation,
// which a relay that lost it answers with 437 (Allocation Mismatch) and a
// dead relay not at all. Either ends the allocation with `failed`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "kiv/platform/socket_address.hpp"

namespace kiv::net::detail {

struct TurnServer {
  std::string url;         // for errors: "turn:host:port"
  std::string host_port;   // "host:port"
  std::string username;
  std::string credential;
};

struct TurnEvents {
  // The allocation is live at this relayed address.
  std::function<void(const platform::SocketAddress& relayed)> allocated;
  // The allocation failed or was lost; nothing more comes.
  std::function<void(const std::string& why)> failed;
  // A datagram a peer sent to the relayed address.
  std::function<void(const platform::SocketAddress& from, std::span<const std::uint8_t> data)> datagram;
};

class TurnWorker;

class TurnAllocation {
 public:
  // Starts allocating; the outcome comes through `events` on the worker.
  // Once allocated, the allocation is checked every `check_every`.
  static std::shared_ptr<TurnAllocation> start(TurnServer server, TurnEvents events,
                                               std::chrono::milliseconds check_every);
  // Releases the allocation; no event comes once this returns.
  ~TurnAllocation();
  TurnAllocation(const TurnAllocation&) = delete;
  TurnAllocation& operator=(const TurnAllocation&) = delete;

  // Queues one datagram to `to` through the relay. False when it was dropped
  // (the queue is full or the worker is gone). Safe from any thread.
  bool send(const platform::SocketAddress& to, std::span<const std::uint8_t> data);
  // Checks the allocation now (a path through it went silent). A check
  // already under way, or one that passed less than `kTurnCheckGap` ago,
  // stands for this one. Safe from any thread.
  void check();

  TurnAllocation(std::shared_ptr<TurnWorker> worker, std::uint64_t id, std::shared_ptr<void> sink);

 private:
  std::shared_ptr<TurnWorker> worker_;
  std::uint64_t id_;
  std::shared_ptr<void> sink_;  // the events, silenced when this goes
};

// Datagrams queued for the worker across all allocations, at most.
inline constexpr std::size_t kTurnQueueLimit = 8192;
// Channels one allocation binds; later peers are reached by Send indications.
inline constexpr std::size_t kTurnChannelLimit = 64;
// Checks asked for sooner than this after one passed are not sent.
inline constexpr std::chrono::milliseconds kTurnCheckGap{2000};

}  // namespace kiv::net::detail
