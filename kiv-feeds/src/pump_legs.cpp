/*
 * Supplies the two kinds of work the pump repeats, registry adverts and notifications. In a due
 * round RegistryWorker::pre_round evicts silent peers, fires due seed rotations and then gathers
 * the adverts once; its peer_step sends each target the lines of that target's subnet, so it
 * relies on pre_round having run first. NotifWorker::peer_step reads the feed from its store at
 * each visit. Both use a new stream for each feed and open none when the feed is empty.
 */
#include "kiv/feeds/pump_legs.hpp"

#include <fmt/format.h>

#include <variant>

#include "kiv/feeds/notifsync.hpp"
#include "kiv/feeds/registry_wire.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/rotation.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::feeds {


// ---- seed rotation ---------------------------------------------------------------------------

void fire_due_rotations(const fs::path& subnets_path, const fs::path& rotations_path, std::uint64_t now_ms,
                        FiredRotations& fired, const PumpLog& log) {
  const auto pending = store::load_rotations_at(rotations_path);
  std::vector<std::pair<std::string, std::uint64_t>> due;
  bool to_fire = false;
  for (const auto& name : pending.due_rotations(now_ms)) {
    // The result of find is used unchecked, so due_rotations has to name only keys of
    // pending.subnets. Name and deadline together identify a rotation: a new deadline for a subnet
    // rotated before counts as a new one.
    const std::uint64_t deadline = pending.subnets.find(name)->second.deadline_ms;
    to_fire = to_fire || !fired.contains(std::pair{name, deadline});
    due.emplace_back(name, deadline);
  }
  if (due.empty()) return;

  // If every due entry has already fired, as after a failed clearing of the file, the seeds are
  // left alone and only the clearing is repeated.
  if (to_fire) {
    // One read-modify-write under the store's lock: what another writer
    // (pairing) saved before we took it is kept.
    auto saved = store::update_subnets_at(subnets_path, [&](store::StoreLoad<store::SubnetStore>& loaded) {
      bool changed = false;
      for (const auto& [name, deadline] : due) {
        // One new entry brings the whole list in here, so those fired before must be passed over
        // or their seeds would rotate twice.
        if (fired.contains(std::pair{name, deadline})) continue;
        auto rotated = store::rotate_subnet_seed(loaded.store, name);
        if (rotated) {
          log(fmt::format("{}:{}:epoch={} (revoke window closed)", kSeedRotatedTag, name, (*rotated)->epoch));
          changed = true;
        } else {
          log(fmt::format("{}:{}: {}", kSeedRotateSkipTag, name, rotated.error().message()));
        }
      }
      return changed;
    });
    if (!saved) {
      // Nothing of this call reached the disk: every entry stays pending.
      log(fmt::format("{}: {}", kSeedRotateFailTag, saved.error().message()));
      return;
    }
    // Reached only once the store update succeeded. An entry whose rotation was refused is marked
    // too, so it is logged once and then cleared like the rest.
    for (const auto& pair : due) fired.insert(pair);
  }

  // Only the entries fired (now or in an earlier round) leave the file; an
  // entry a revocation added meanwhile stays.
  auto cleared = store::update_rotations_at(rotations_path, [&](store::StoreLoad<store::RotationPending>& loaded) {
    bool changed = false;
    for (const auto& [name, deadline] : due) {
      auto entry = loaded.store.subnets.find(name);
      // If the entry fired had a deadline of 5000 and the file now says 9000, the two differ and
      // the entry stays for its own time.
      if (entry != loaded.store.subnets.end() && entry->second.deadline_ms == deadline) {
        loaded.store.subnets.erase(entry);
        changed = true;
      }
    }
    return changed;
  });
  if (!cleared) log(fmt::format("{}: {}", kSeedRotateFailTag, cleared.error().message));
}

// ---- the registry leg --------------------------------------------------------------------------

RegistryWorker::RegistryWorker(RegistryHost& host, RegistryLegPaths paths, std::chrono::milliseconds cadence,
                               std::chrono::milliseconds evict_after, PumpLog log,
                               std::function<std::uint64_t()> wall_ms)
    : host_(host),
      paths_(std::move(paths)),
      cadence_(cadence),
      evict_after_(evict_after),
      log_(std::move(log)),
      wall_ms_(wall_ms ? std::move(wall_ms) : [] { return platform::now_ms(); }) {}

bool RegistryWorker::poll_wake() { return RegistryHost::take_advertise_now(paths_.marker_path); }

void RegistryWorker::pre_round(const RoundCtx&) {
  (void)host_.repair_evict();
  (void)host_.evict_silent_peers(evict_after_);
  fire_due_rotations(paths_.subnets_path, paths_.rotations_path, wall_ms_(), fired_, log_);
  adverts_ = host_.advertise_local(paths_.perch_root);
}

std::string registry_feed_bytes(const std::vector<RegistryAdvert>& adverts, std::string_view subnet) {
  std::string bytes;
  for (const auto& advert : adverts) {
    // The explicit reference return type avoids copying the name; it needs a std::string member
    // called subnet in every record kind.
    const auto& of = std::visit([](const auto& item) -> const std::string& { return item.subnet; }, advert);
    if (of == subnet) bytes += encode_registry_line(advert);
  }
  return bytes;
}

StepResult RegistryWorker::peer_step(const RoundCtx&, const PumpTarget& target, std::uint64_t conn_id,
                                     PeerLink& link) {
  const auto bytes = registry_feed_bytes(adverts_, target.subnet);
  if (bytes.empty()) return {};
  return send_on_new_stream(link, conn_id, bytes);
}

// ---- the notification leg ----------------------------------------------------------------------

NotifWorker::NotifWorker(fs::path db_path, std::chrono::milliseconds cadence)
    : db_path_(std::move(db_path)), cadence_(cadence) {}

StepResult NotifWorker::peer_step(const RoundCtx&, const PumpTarget& target, std::uint64_t conn_id,
                                  PeerLink& link) {
  // Opened at the first step and kept for later ones. If opening fails, store_ stays empty and the
  // next step tries again; the error kind is not a timeout, so the pump goes on with the next
  // target.
  if (!store_) {
    auto opened = store::open_notifs_db(db_path_);
    if (!opened) return std::unexpected(IoError::make(IoErrorKind::other, "notif store: " + opened.error().message));
    store_.emplace(std::move(*opened));
  }
  auto feed = notif_feed(*store_, target.subnet);
  if (!feed) return std::unexpected(IoError::make(IoErrorKind::other, feed.error()));
  if (feed->empty()) return {};
  return send_on_new_stream(link, conn_id, *feed);
}

}  // namespace kiv::feeds
