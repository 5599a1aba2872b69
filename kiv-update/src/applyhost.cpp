#include "kiv/update/applyhost.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/brain/brainproc.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"

#ifndef KIV_RELEASE_NUMBER
#define KIV_RELEASE_NUMBER 0
#endif

namespace kiv::update {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Far above any path; a larger seat file is not this system's.
constexpr std::size_t kMaxSeatFileBytes = 64 * 1024;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

// True when the path names a regular file itself (a final link is not followed).
bool is_regular_file_here(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Writes the candidate to `temp` (created anew, private until its mode is
// set), gives it the seat's mode and flushes it.
platform::FsResult<> write_candidate(const fs::path& temp, ByteView bytes, unsigned mode) {
  auto file = store::create_temp_file(temp);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write_all(bytes); !written) return written;
  std::error_code ec;
  fs::permissions(temp, static_cast<fs::perms>(mode & 07777), fs::perm_options::replace, ec);
  if (ec) return std::unexpected(platform::fs_error_from_os(ec.value()));
  if (auto synced = file->sync(); !synced) return synced;
  return file->close();
}

// How the rollback file got its executable, so a failure can undo it.
enum class Kept { linked, moved };

// Removes the rollback files beside the seat but the one of `version` (the
// trial's) and the newest of the others, so applies do not pile up copies
// of every build. Only names the apply step gives count ("<seat>.old-<N>",
// N without leading zeros); a file that cannot go is logged and left.
void prune_rollback_files(const fs::path& seat, std::uint64_t version) {
  const std::string prefix = seat.filename().string() + ".old-";
  std::vector<std::pair<std::uint64_t, fs::path>> older;
  std::error_code ec;
  for (fs::directory_iterator it(seat.parent_path().empty() ? fs::path(".") : seat.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    std::uint64_t n = 0;
    const auto [stop, bad] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (bad != std::errc{} || stop != digits.data() + digits.size() || n == version) continue;
    if (rollback_binary_path(seat, n).filename() != it->path().filename()) continue;
    if (!is_regular_file_here(it->path())) continue;
    older.emplace_back(n, it->path());
  }
  if (older.size() < kRollbackFilesKept) return;
  std::ranges::sort(older, std::ranges::greater{}, &std::pair<std::uint64_t, fs::path>::first);
  for (std::size_t i = kRollbackFilesKept - 1; i < older.size(); ++i) {
    if (auto removed = platform::remove_file(older[i].second); !removed) {
      log::linef(kApplyTag, "cannot remove the old rollback file {}: {}", older[i].second.string(),
                 removed.error().message);
    }
  }
}

// Steps 8 to 11 of the apply: the candidate lands at the seat, the previous
// executable stays at the rollback file, and the trial is recorded. On
// failure the seat holds an executable that is not on trial.
std::expected<void, std::string> swap_in(const ReleaseCache& cache, const fs::path& seat,
                                         const fs::path& previous, std::uint64_t version, ByteView candidate) {
  const fs::path rollback = rollback_binary_path(seat, version);
  const fs::path temp = store::temp_path_for(seat);
  // The seat's write lock orders two applies and keeps the temporary file
  // ours; it is held until the trial is recorded.
  auto lock = store::WriteLock::acquire(seat);
  if (!lock) return fail(fmt::format("step current binary aside: {}", lock.error().message));
  auto mode = platform::file_mode(seat);
  if (!mode) return fail(fmt::format("step current binary aside: {}", mode.error().message));
  if (auto written = write_candidate(temp, candidate, *mode); !written) {
    (void)platform::remove_file(temp);
    return fail(fmt::format("land new binary (rolled back): {}", written.error().message));
  }
  // A leftover of an earlier attempt gives way to the previous executable.
  (void)platform::remove_file(rollback);
  Kept kept = Kept::linked;
  if (auto linked = platform::hard_link(previous, rollback); !linked) {
    if (auto moved = platform::rename_file(previous, rollback); !moved) {
      (void)platform::remove_file(temp);
      return fail(fmt::format("step current binary aside: {}", moved.error().message));
    }
    kept = Kept::moved;
  }
  if (auto landed = store::rename_with_retry(temp, seat); !landed) {
    if (kept == Kept::linked) {
      (void)platform::remove_file(rollback);
    } else {
      (void)platform::rename_file(rollback, previous);
    }
    (void)platform::remove_file(temp);
    return fail(fmt::format("land new binary (rolled back): {}", landed.error().message));
  }
  if (auto synced = platform::sync_dir(seat.parent_path()); !synced) {
    log::linef(store::kStoreSyncTag, "{}: {}", seat.parent_path().string(), synced.error().message);
  }
  const store::AppliedPending pending{
      .version = version,
      .rollback_binary = rollback.string(),
      .candidate_started_ms = brain::now_ms(),
      .prior_version = cache.applied_version(),
  };
  if (auto recorded = cache.record_applied_state(pending); !recorded) {
    // No trial, no candidate: the rollback file goes back over the seat (the
    // previous executable, or after a rollback the build that runs now). A
    // rollback binary that had to be moved goes back to its own name, which
    // the rolled-back record still names; nothing starts the seat then.
    const bool own_name = previous != seat && kept == Kept::moved;
    if (auto back = platform::rename_file(rollback, own_name ? previous : seat); !back) {
      return fail(fmt::format("record trial: {}; the seat could not be put back: {}", recorded.error().message,
                              back.error().message));
    }
    return fail(fmt::format("record trial (rolled back): {}", recorded.error().message));
  }
  // The trial names only this rollback file from here on.
  prune_rollback_files(seat, version);
  return {};
}

}  // namespace

// ---- the outcome ----------------------------------------------------------------------------

std::string ApplyOutcome::debug_form() const {
  return std::visit(Overload{
                        [](const NoUpdate&) { return std::string("NoUpdate"); },
                        [](const Rejected& r) { return "Rejected(" + text::debug_quote(r.reason) + ")"; },
                        [](const RefusedClass& r) {
                          return "RefusedClass(" + std::string(debug_name(r.update_class)) + ")";
                        },
                        [](const auto& r) { return json::debug_form(r); },
                    },
                    value_);
}

std::ostream& operator<<(std::ostream& out, const ApplyOutcome& outcome) { return out << outcome.debug_form(); }

std::optional<std::string> rejection_note(const ApplyOutcome& outcome) {
  if (const auto* rejected = outcome.get<ApplyOutcome::Rejected>()) {
    return std::string(kRejectedNotePrefix) + rejected->reason;
  }
  if (outcome.is<ApplyOutcome::RefusedClass>()) return std::string(kRejectedNotePrefix) + outcome.debug_form();
  return std::nullopt;
}

std::uint64_t build_release_number() { return KIV_RELEASE_NUMBER; }

// ---- the step ---------------------------------------------------------------------------------

std::expected<brain::BrainClient, platform::IoError> connect_broker_with_retry(std::string_view endpoint) {
  std::optional<platform::IoError> last;
  for (unsigned attempt = 0; attempt < kBrokerConnectAttempts; ++attempt) {
    auto client = brain::BrainClient::connect(endpoint, brain::now_ms());
    if (client) return std::move(*client);
    last = std::move(client.error());
    platform::sleep_for(kBrokerConnectPause);
  }
  return std::unexpected(std::move(*last));
}

std::expected<ApplyOutcome, std::string> apply_staged(const ReleaseCache& cache, const fs::path& keys_path,
                                                      const fs::path& seat, std::string_view broker_endpoint,
                                                      const ApplyOptions& options) {
  // The trial record names the rollback file by text: a seat whose path is
  // not UTF-8 would have it name another file.
  if (!text::is_valid_utf8(seat.string())) {
    return fail(fmt::format("seat path is not valid UTF-8: {}", text::utf8_lossy(seat.string())));
  }
  const auto staged = cache.staged_update();
  if (!staged) return ApplyOutcome::NoUpdate{};
  const std::uint64_t version = staged->version().value_or(0);
  std::string product_version = staged->product_version().value_or("");

  const auto record = cache.applied_state();
  const auto* rolled = record ? std::get_if<store::RolledBack>(&*record) : nullptr;
  if (rolled != nullptr && rolled->quarantine_version == version) return ApplyOutcome::Quarantined{version};

  // What runs now: nothing older or equal is put in its place.
  std::uint64_t current = std::max(cache.applied_version().value_or(0), options.build_release);
  if (rolled != nullptr) current = std::max(current, rolled->running_version);
  const auto policy = load_release_policy(keys_path, options.builtin_keys, current, brain::now_ms());
  if (policy.trusted_keys.empty()) return ApplyOutcome::Rejected{std::string(kUnprovisionedText)};

  const auto compat = broker_compat_current();
  const std::string platform_key(local_platform());
  Bytes candidate;
  Verdict<UpdatePlan> plan = std::unexpected(RejectReason(RejectReason::BadSignature{}));
  if (const auto* set = staged->set()) {
    auto loaded = cache.load_artifact_for_platform(platform_key);
    if (!loaded) return fail(fmt::format("staged artifact for {}: {}", platform_key, loaded.error().message));
    candidate = std::move(*loaded);
    plan = plan_verified_update_set(compat, *set, platform_key, candidate, policy);
  } else {
    const auto stamp = cache.platform_stamp();
    if (!stamp) return ApplyOutcome::Rejected{std::string(kNoStampText)};
    if (*stamp != platform_key) {
      return ApplyOutcome::Rejected{fmt::format(
          "staged single targets platform {}, not this node's {} \u2014 re-fetch with `kiv update fetch` on "
          "v0.3.2+ (platform-safe update set)",
          *stamp, platform_key)};
    }
    auto loaded = cache.load_artifact();
    if (!loaded) return fail(fmt::format("staged artifact: {}", loaded.error().message));
    candidate = std::move(*loaded);
    plan = plan_verified(compat, *staged->single(), candidate, policy);
  }
  if (!plan) return ApplyOutcome::Rejected{plan.error().debug_form()};
  if (plan->update_class != UpdateClass::BrainOnly) return ApplyOutcome::RefusedClass{plan->update_class};

  // After a rollback the seat holds the build that failed its trial: the
  // rollback file is made from the build that runs instead.
  fs::path previous = seat;
  if (rolled != nullptr) {
    previous = fs::path(rolled->rollback_binary);
    if (!brain::is_rollback_binary_of(previous, seat)) {
      return fail(fmt::format("rollback binary {} is not a rollback file beside {}", previous.string(),
                              seat.string()));
    }
    if (!is_regular_file_here(previous)) return fail(fmt::format("rollback binary missing: {}", previous.string()));
  }

  auto client = connect_broker_with_retry(broker_endpoint);
  if (!client) return fail(fmt::format("broker connect: {}", client.error().message));

  if (auto swapped = swap_in(cache, seat, previous, version, candidate); !swapped) {
    return std::unexpected(std::move(swapped.error()));
  }
  (void)cache.record_outcome(kApplyPendingOutcome);

  client->set_read_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(kRestartAnswerWait));
  auto honored = client->brain_restart();
  if (!honored) {
    return fail(fmt::format(
        "binary swapped to v{}, but the brain-restart trigger failed: {} \u2014 the broker and every hosted "
        "endpoint are intact; retry `kiv update apply` (an older broker that predates the restart verb needs a "
        "one-time manual daemon restart to run the new code)",
        version, honored.error().message));
  }
  if (!*honored) log::line(kApplyTag, "broker did not honour the brain restart");
  return ApplyOutcome::AppliedPending{version, std::move(product_version), *honored};
}

std::optional<std::string> staged_artifact_hash(const ReleaseCache& cache, std::uint64_t version) {
  const auto staged = cache.staged_update();
  if (!staged || staged->version() != version) return std::nullopt;
  const std::string platform_key(local_platform());
  if (const auto* set = staged->set()) {
    auto metadata = parse_record<UpdateSetMetadata>(set->metadata_json);
    if (!metadata) return std::nullopt;
    const auto entry = metadata->artifacts.find(platform_key);
    if (entry == metadata->artifacts.end()) return std::nullopt;
    return lower_ascii(entry->second.artifact_sha256);
  }
  if (cache.platform_stamp() != platform_key) return std::nullopt;
  auto metadata = parse_record<ReleaseMetadata>(staged->single()->metadata_json);
  if (!metadata) return std::nullopt;
  return lower_ascii(metadata->artifact_sha256);
}

// ---- the seat file ------------------------------------------------------------------------------

platform::FsResult<> write_seat(const fs::path& cache_dir, const fs::path& exe) {
  const fs::path target = cache_dir / kSeatFile;
  const std::string path = exe.string();
  if (!text::is_valid_utf8(path)) {
    (void)platform::remove_file(target);
    return std::unexpected(platform::fs_error(
        platform::FsErrorKind::invalid_input,
        fmt::format("the executable path {} is not valid UTF-8", text::utf8_lossy(path))));
  }
  if (auto made = platform::create_dir_all(cache_dir, store::kPrivateDirMode); !made) return made;
  return store::atomic_write(target, write_record(SeatRecord{path}));
}

std::expected<fs::path, std::string> read_seat(const fs::path& cache_dir) {
  const fs::path target = cache_dir / kSeatFile;
  auto text = platform::read_regular_file(target, kMaxSeatFileBytes);
  if (!text) {
    return fail(fmt::format("no seat recorded in {} ({}): the daemon records it when it starts", target.string(),
                            text.error().message));
  }
  auto record = parse_record<SeatRecord>(*text);
  if (!record) return fail(fmt::format("the seat record {} does not read: {}", target.string(), record.error()));
  if (record->path.empty()) return fail(fmt::format("the seat record {} names no path", target.string()));
  return fs::path(record->path);
}

std::expected<ApplyOutcome, std::string> apply_in_home() {
  const ReleaseCache cache(default_release_cache_dir());
  auto seat = read_seat(cache.folder());
  if (!seat) return std::unexpected(std::move(seat.error()));
  auto outcome = apply_staged(cache, store::home_dir() / kReleaseKeysFile, *seat, ipc::broker_socket_name());
  if (outcome) {
    if (auto note = rejection_note(*outcome)) {
      if (auto noted = cache.record_outcome(*note); !noted) {
        log::linef(kApplyTag, "cannot note the refusal in {}: {}", (cache.folder() / store::kLastOutcomeFile).string(),
                   noted.error().message);
      }
    }
  }
  return outcome;
}

}  // namespace kiv::update
