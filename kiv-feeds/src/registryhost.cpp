/*
 * Keeps a node's registries and heard times in memory behind locks and writes them to a folder as
 * JSON. persist_snapshots turns the data into text under the locks, releases the data locks, and
 * hands the texts to write_snapshot_atomic, which retries a failed rename with growing waits.
 * Lookups return copies, so callers hold no lock. The state sits behind a unique_ptr, so the host
 * can be moved while it is being built without moving the mutexes.
 */
#include "kiv/feeds/registryhost.hpp"

#include <fmt/format.h>

#include "kiv/base/json.hpp"
#include "kiv/base/log.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/jsonfile.hpp"

namespace kiv::feeds {

// Doubles the wait with each failed attempt, counted from zero: 0 gives 20 ms, 1 gives 40 ms, 3
// gives 160 ms.
std::chrono::milliseconds snapshot_rename_backoff(unsigned failed_attempt) {
  return std::chrono::milliseconds(20LL << failed_attempt);
}

RegistryHost::RegistryHost(std::string node, store::EpochCounter epoch, fs::path dir)
    : node_(std::move(node)), dir_(std::move(dir)), state_(std::make_unique<State>()) {
  state_->epoch = std::move(epoch);
}

// Callable on an rvalue and returns the host by move, so calls chain on a temporary; the object it
// was called on is left without its state.
RegistryHost RegistryHost::with_node_label(std::string label) && {
  node_label_ = std::move(label);
  return std::move(*this);
}

RegistryHost RegistryHost::with_machine_id(std::string machine_id) && {
  machine_id_ = std::move(machine_id);
  return std::move(*this);
}

std::optional<net::SubnetRegistry> RegistryHost::registry(std::string_view subnet) const {
  std::lock_guard guard(state_->registries_lock);
  auto it = state_->registries.find(subnet);
  if (it == state_->registries.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RegistryHost::subnets() const {
  std::lock_guard guard(state_->registries_lock);
  std::vector<std::string> out;
  for (const auto& entry : state_->registries) out.push_back(entry.first);
  return out;
}

std::expected<fs::path, store::SubnetFileNameError> RegistryHost::snapshot_path(
    const fs::path& folder, std::string_view subnet) {
  auto name = store::checked_subnet_file_name(subnet, kSnapshotExtension);
  if (!name) return std::unexpected(name.error());
  return folder / *name;
}

fs::path RegistryHost::heard_path(const fs::path& folder) { return folder / kHeardFileName; }

fs::path RegistryHost::repair_evict_path(const fs::path& folder) {
  return folder / kRepairEvictFileName;
}

void RegistryHost::persist_snapshots() {
  // The write lock is taken before the data is read, so the files are
  // written in the order their contents were taken.
  std::lock_guard order(state_->write_lock);
  std::vector<std::pair<fs::path, std::string>> files;
  std::vector<std::string> refused;
  {
    // registries_lock and heard_lock are taken one after the other, not nested, and both are free
    // again before a file is touched.
    std::lock_guard guard(state_->registries_lock);
    // With no registry held the method ends here, so the heard file is neither written nor
    // removed.
    if (state_->registries.empty()) return;
    for (const auto& [subnet, registry] : state_->registries) {
      auto path = snapshot_path(dir_, subnet);
      if (!path) {
        // insert reports true just the first time a name goes in, so a name that cannot be a file
        // name is logged once per host and not at each save.
        if (state_->refused_names.insert(subnet).second) refused.push_back(subnet);
        continue;
      }
      auto text = store::serialize_json(registry.to_json(), store::JsonLayout::pretty);
      if (!text) continue;
      files.emplace_back(std::move(*path), std::move(*text));
    }
  }
  bool heard_empty = false;
  {
    std::lock_guard guard(state_->heard_lock);
    heard_empty = state_->heard.empty();
    if (!heard_empty) {
      if (auto text = store::serialize_json(json::encode(state_->heard), store::JsonLayout::pretty)) {
        files.emplace_back(heard_path(dir_), std::move(*text));
      }
    }
  }
  for (const auto& name : refused) log::raw(fmt::format("{}:{}", kSubnetNameRefusedTag, name));
  if (!platform::create_dir_all(dir_, store::kPrivateDirMode)) return;
  for (const auto& [path, text] : files) (void)write_snapshot_atomic(path, text);
  // A heard map emptied by repair leaves no file naming the keys it lost.
  if (heard_empty) (void)platform::remove_file(heard_path(dir_));
}

platform::FsResult<> RegistryHost::write_snapshot_atomic(const fs::path& target, std::string_view bytes,
                                                         const SnapshotWriteOptions& options) {
  const SnapshotSleep sleep =
      options.sleep ? options.sleep : SnapshotSleep([](std::chrono::milliseconds ms) { platform::sleep_for(ms); });
  // The store's write makes the temporary file under the target's lock and
  // renames it; the rename it is given runs the five attempts and, should
  // the store retry a busy target, answers with the same error at once.
  store::AtomicWriteOptions write;
  std::optional<platform::FsError> gave_up;
  write.rename = [&sleep, &gave_up](const fs::path& from,
                                    const fs::path& to) -> platform::FsResult<> {
    if (gave_up) return std::unexpected(*gave_up);
    platform::FsResult<> last;
    for (unsigned attempt = 0; attempt < kSnapshotRenameAttempts; ++attempt) {
      last = platform::rename_file(from, to);
      if (last) return last;
      // No wait follows the last attempt: with five attempts the waits are 20, 40, 80 and 160 ms,
      // 300 ms in total.
      if (attempt + 1 < kSnapshotRenameAttempts) sleep(snapshot_rename_backoff(attempt));
    }
    gave_up = last.error();
    return last;
  };
  // The store's own pause is switched off, because the waiting is done in the rename above and a
  // further try after gave_up is set cannot succeed.
  write.sleep = [](std::chrono::milliseconds) {};
  return store::atomic_write(target, bytes, write);
}

void RegistryHost::request_advertise_now() { lifecycle::request_advertise_now(); }

// The removal is both the test and the claim: its success is the answer, so no separate existence
// check can go out of date in between. A failed removal reads as no request.
bool RegistryHost::take_advertise_now(const fs::path& marker) {
  return platform::remove_file(marker).has_value();
}

}  // namespace kiv::feeds
