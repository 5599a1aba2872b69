// The legs of the peer pump (kiv/feeds/pump.hpp), in the order the pump
// runs them: the registry leg, then the notification leg.
//
// Registry leg. Due every registry period, and at once when the
// "advertise-now" marker is found (and removed). Its round sweeps the
// registry host, fires the seed rotations whose revoke window has closed,
// and advertises this node's perches; each peer step then sends that
// advertisement's items of the target's subnet only (a peer met in "home"
// is not told about "work"), one registry line each, on one stream that it
// finishes. A subnet with nothing to send opens no stream.
//
// Seed rotation. A due rotation gives the subnet a fresh seed and keeps the
// old one as the previous seed. Load, rotate and save of the subnet store
// are one read-modify-write under the store file's lock, so a subnet that
// pairing adds meanwhile is kept. A rotation fired once is remembered, as
// its (subnet, deadline) pair, for as long as the leg lives and never fired
// again: when the pending file cannot be saved after the subnet store was,
// the leg retries removing the fired entries each round (one
// "SEED_ROTATE_FAIL: <text>" line per failure) instead of rotating the
// subnet again, which would push members off both its current and its
// previous seed.
//
// Notification leg. Due every notification period, never woken; each peer
// step sends the subnet's whole notification feed on one stream and
// finishes it (an empty feed opens no stream).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/feeds/advert.hpp"
#include "kiv/feeds/pump.hpp"
#include "kiv/feeds/registryhost.hpp"
#include "kiv/store/notif.hpp"

namespace kiv::feeds {

inline constexpr std::string_view kSeedRotatedTag = "SEED_ROTATED";
inline constexpr std::string_view kSeedRotateSkipTag = "SEED_ROTATE_SKIP";
inline constexpr std::string_view kSeedRotateFailTag = "SEED_ROTATE_FAIL";

// The rotations fired while a leg lives: (subnet, deadline_ms).
using FiredRotations = std::set<std::pair<std::string, std::uint64_t>, std::less<>>;

// Fires the pending rotations due at `now_ms` (wall clock) that `fired`
// does not hold, in subnet-name order, then removes every fired entry from
// the pending file. Lines: "SEED_ROTATED:<subnet>:epoch=<n> (revoke window
// closed)", "SEED_ROTATE_SKIP:<subnet>: <text>" (no such subnet; dropped),
// "SEED_ROTATE_FAIL: <text>" (a save that failed). When the subnet store
// cannot be saved nothing of the call is kept and the entries stay pending.
void fire_due_rotations(const fs::path& subnets_path, const fs::path& rotations_path, std::uint64_t now_ms,
                        FiredRotations& fired, const PumpLog& log = default_pump_log());

struct RegistryLegPaths {
  fs::path perch_root;      // <home>/zezava
  fs::path subnets_path;    // the subnet store
  fs::path rotations_path;  // "rotation-pending.json"
  fs::path marker_path;     // the "advertise-now" marker
};

class RegistryWorker final : public PumpWorker {
 public:
  RegistryWorker(RegistryHost& host, RegistryLegPaths paths, std::chrono::milliseconds cadence,
                 std::chrono::milliseconds evict_after, PumpLog log = default_pump_log(), std::function<std::uint64_t()> wall_ms = {});

  std::chrono::milliseconds cadence() const override { return cadence_; }
  // True exactly when it removed the marker.
  bool poll_wake() override;
  void pre_round(const RoundCtx& ctx) override;
  [[nodiscard]] StepResult peer_step(const RoundCtx& ctx, const PumpTarget& target, std::uint64_t conn_id,
                                     PeerLink& link) override;

  // What the last round advertised.
  const std::vector<RegistryAdvert>& adverts() const { return adverts_; }
  const FiredRotations& fired() const { return fired_; }

 private:
  RegistryHost& host_;
  RegistryLegPaths paths_;
  std::chrono::milliseconds cadence_;
  std::chrono::milliseconds evict_after_;
  PumpLog log_;
  std::function<std::uint64_t()> wall_ms_;
  std::vector<RegistryAdvert> adverts_;
  FiredRotations fired_;
};

// The registry lines of `subnet` among `adverts`, in order.
std::string registry_feed_bytes(const std::vector<RegistryAdvert>& adverts, std::string_view subnet);

class NotifWorker final : public PumpWorker {
 public:
  // The store is opened at `db_path` when first needed.
  NotifWorker(fs::path db_path, std::chrono::milliseconds cadence);

  std::chrono::milliseconds cadence() const override { return cadence_; }
  bool poll_wake() override { return false; }
  void pre_round(const RoundCtx&) override {}
  [[nodiscard]] StepResult peer_step(const RoundCtx& ctx, const PumpTarget& target, std::uint64_t conn_id,
                                     PeerLink& link) override;

 private:
  fs::path db_path_;
  std::chrono::milliseconds cadence_;
  std::optional<store::NotifStore> store_;
};

}  // namespace kiv::feeds
