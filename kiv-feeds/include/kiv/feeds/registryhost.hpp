// The registry host: the node's keeper of the mesh registry.
//
// For every subnet it has touched since it was made, the host holds that
// subnet's `SubnetRegistry` (this node's rows and its peers'), beside the
// heard map (when each peer last delivered an admitted feed) and the node's
// epoch counter, which orders every row and label this node advertises. One
// host is made per brain process and shared by reference between the
// threads that advertise, ingest feeds and evict.
//
// Files. After every change the host mirrors each subnet registry into
// `<dir>/<subnet>.json` and the heard map into `<dir>/heard.meta`, pretty
// with a two-space indent, for readers in other processes (presence,
// pairing admission), which take only the "*.json" files of the folder. A
// subnet whose name cannot be one file name ("../x", "a/b", "") stays in
// memory unwritten, with one "REGISTRY_SUBNET_NAME_REFUSED:<name>" line per
// name. Every file is written by the store's atomic write under its sibling
// lock file (temporary `<file>.tmp`), so writers in this and other processes
// never share a temporary file; a failed rename is tried 5 times in all,
// with pauses of 20, 40, 80 and 160 ms.
//
// Locks. `heard`, `registries` and `epoch` guard data only and are never held
// across file I/O, with two exceptions that say so: the epoch lock orders the
// counter's own file writes, and the snapshot write lock orders snapshot
// writes (a later serialisation is never overwritten by an earlier one). When
// two are taken together the order is heard, registries, epoch. Nothing
// holds `registries` while it reads perches or writes files.
//
// Failures: the host's operations report nothing and absorb file failures;
// `write_snapshot_atomic` returns its error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/feeds/advert.hpp"
#include "kiv/feeds/ingest.hpp"
#include "kiv/feeds/notifsync.hpp"
#include "kiv/net/registry.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/subnetfile.hpp"

namespace kiv::feeds {

namespace fs = std::filesystem;

inline constexpr std::string_view kRegistryDirName = "registry";
inline constexpr std::string_view kSnapshotExtension = ".json";
inline constexpr std::string_view kHeardFileName = "heard.meta";
inline constexpr std::string_view kRepairEvictFileName = "repair-evict.meta";
inline constexpr std::string_view kRegistryCollisionTag = "REGISTRY_COLLISION";
inline constexpr std::string_view kGhostHealTag = "ROSTER_GHOST_HEAL";
inline constexpr std::string_view kSubnetNameRefusedTag = "REGISTRY_SUBNET_NAME_REFUSED";
inline constexpr std::string_view kRegistryEvictTag = "REGISTRY_EVICT";
inline constexpr std::string_view kRepairEvictTag = "REPAIR_EVICT";

// Renames of one snapshot write, in all; the n-th failure (from 0) waits
// 20 x 2^n ms before the next.
inline constexpr unsigned kSnapshotRenameAttempts = 5;
std::chrono::milliseconds snapshot_rename_backoff(unsigned failed_attempt);

using SnapshotSleep = std::function<void(std::chrono::milliseconds)>;

// What a snapshot write runs on; empty members take the real ones.
struct SnapshotWriteOptions {
  SnapshotSleep sleep;
};

class RegistryHost {
 public:
  using Registries = std::map<std::string, net::SubnetRegistry, std::less<>>;
  using Heard = std::map<std::string, std::uint64_t, std::less<>>;

  // No label, no machine id, empty maps; nothing is read from disk. `epoch`
  // must be the node's one epoch counter while the host lives.
  RegistryHost(std::string node, store::EpochCounter epoch, fs::path dir);

  RegistryHost with_node_label(std::string label) &&;
  RegistryHost with_machine_id(std::string machine_id) &&;

  const std::string& node() const { return node_; }
  const fs::path& dir() const { return dir_; }
  const std::optional<std::string>& node_label() const { return node_label_; }
  const std::optional<std::string>& machine_id() const { return machine_id_; }

  // Runs `op` with the counter under the epoch lock: bumps made here and by
  // the advertisement draw from one sequence.
  template <class Op>
  decltype(auto) with_epoch(Op&& op) {
    std::lock_guard guard(state_->epoch_lock);
    return std::forward<Op>(op)(state_->epoch);
  }

  // A copy of the subnet's registry, or none when the host has none.
  std::optional<net::SubnetRegistry> registry(std::string_view subnet) const;
  // The names of the subnets the host holds, ascending.
  std::vector<std::string> subnets() const;

  // `<folder>/<subnet>.json`, or the refusal of a subnet name that cannot
  // be one file name (kiv/store/subnetfile.hpp).
  [[nodiscard]] static std::expected<fs::path, store::SubnetFileNameError> snapshot_path(
      const fs::path& folder, std::string_view subnet);
  static fs::path heard_path(const fs::path& folder);
  static fs::path repair_evict_path(const fs::path& folder);

  // Rewrites every subnet's snapshot and, when it has entries, the heard
  // map; an empty heard map removes "heard.meta", so no file names a key
  // the map no longer holds. With no registry at all nothing is written and
  // the folder is not created. The caller holds none of the host's locks.
  void persist_snapshots();

  // Writes `bytes` to `target` with the store's atomic write (temporary
  // `<name>.tmp` under the target's lock file), the rename tried as above.
  // The error of the temporary write at once, or of the last rename; the
  // target keeps its previous content either way.
  [[nodiscard]] static platform::FsResult<> write_snapshot_atomic(
      const fs::path& target, std::string_view bytes, const SnapshotWriteOptions& options = {});

  // Drops the empty marker `<home>/identity/advertise-now` (its folder made);
  // never fails.
  static void request_advertise_now();
  // Removes the marker: true exactly when this call removed it.
  static bool take_advertise_now(const fs::path& marker);

  // Scans the perches under `perch_root` and advertises them, the erased
  // ones as offline, and the node label, in every subnet of the node; merges
  // it all into the host, rewrites the snapshots and returns what it
  // advertised: rows perch by perch (subnets in store order), then heal
  // rows, then labels, each with its own fresh epoch, strictly rising.
  std::vector<RegistryAdvert> advertise_local(const fs::path& perch_root);

  // ---- feeds from peers (kiv/feeds/ingest.hpp for the gates) ----

  // Merges the rows that `origin` sent, judged against `view`, as one step:
  // one outcome per row, in order. A batch with at least one admitted row
  // stamps the origin's heard time (only the origin's); then every snapshot
  // is rewritten, whatever was admitted.
  std::vector<FeedOutcome> apply_feed(std::string_view origin, const std::vector<RegistryUpdate>& updates,
                                      const FeedView& view);
  // The same, with the endpoint ids of foreign rows that turned Active.
  ObservedFeed apply_feed_observed(std::string_view origin, const std::vector<RegistryUpdate>& updates,
                                   const FeedView& view);
  // Node labels, under the same gates and stamp; no rows, no flips.
  std::vector<FeedOutcome> apply_node_labels(std::string_view origin, const std::vector<NodeLabelUpdate>& updates,
                                             const FeedView& view);
  // Copies of the rows under the subnet's endpoint id; empty when unknown.
  std::vector<net::Instance> rows(std::string_view subnet, std::string_view endpoint_id) const;

  // ---- eviction ----

  // Drops every foreign row whose node has no heard time, or one more than
  // `window` (whole milliseconds) before `now` (a heard time after `now`
  // counts as just heard). One "REGISTRY_EVICT:<subnet>: <n> row(s) from
  // silent node(s)" line per subnet that lost rows; the snapshots are
  // rewritten only when something was dropped. Labels stay.
  std::size_t evict_silent_peers(std::chrono::milliseconds window);
  std::size_t evict_silent_peers_at(std::chrono::milliseconds window, std::uint64_t now);
  // Consumes "repair-evict.meta": the keys it lists lose their heard entry
  // and their rows, one "REPAIR_EVICT:<subnet>: <n> superseded row(s)" line
  // per subnet that lost rows. The marker is first renamed to a name of
  // this call's own, so keys appended while it is read go to a new marker
  // and wait for the next sweep. A marker that is not a JSON array of
  // strings is deleted and changes nothing.
  std::size_t repair_evict();

 private:
  struct State {
    mutable std::mutex heard_lock;
    Heard heard;
    mutable std::mutex registries_lock;
    Registries registries;
    // Held across the counter's file writes: it only orders them.
    std::mutex epoch_lock;
    store::EpochCounter epoch;
    // Held across snapshot writes: it only orders them, so that a snapshot
    // serialised later is never overwritten by one serialised earlier.
    std::mutex write_lock;
    std::set<std::string, std::less<>> refused_names;  // under write_lock
  };

  friend struct RegistryHostProbe;

  std::string node_;
  fs::path dir_;
  std::optional<std::string> node_label_;
  std::optional<std::string> machine_id_;
  std::unique_ptr<State> state_;
};

}  // namespace kiv::feeds
