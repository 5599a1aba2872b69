#include "kiv/hosting/livehost.hpp"

#include <algorithm>
#include <exception>
#include <locale>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/json.hpp"
#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/lifecycle/driver_stop.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/live/psyche.hpp"
#include "kiv/proto/endpoint.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::hosting {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLiveAgentState = "live_agent";
constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";
// A killed psyche ends at once; the bound only keeps a stop from hanging.
constexpr auto kPsycheExitWait = 10s;

std::string psyche_id_of(std::string_view id) { return std::string(id) + std::string(live::kPsycheSuffix); }

fs::path psyche_perch(const fs::path& zezava, std::string_view id) {
  return store::endpoint_dir(zezava, psyche_id_of(id), id);
}

// The record says the endpoint is a live agent that should be hosted.
bool wants_hosting(const store::InfoJson& info) {
  return info.state == kLiveAgentState && info.status == kOnline && info.adapter.has_value();
}

std::string adapter_name(std::string_view reference) {
  return std::string(reference.substr(0, reference.find(':')));
}

std::optional<fs::path> source_dir_of(std::span<const runtime::RegisteredAdapter> adapters,
                                      std::string_view name) {
  for (const auto& adapter : adapters) {
    if (adapter.record.name != name) continue;
    if (adapter.record.source_dir.empty()) return std::nullopt;
    return fs::path(adapter.record.source_dir);
  }
  return std::nullopt;
}

// Lower-cases one code point the way the C.UTF-8 locale does (every
// script's simple case mapping); ASCII only when that locale is missing.
char32_t lower_code_point(char32_t c) {
  static const std::ctype<wchar_t>* const facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale utf8("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(utf8);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  if (facet != nullptr) return static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(c)));
  return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c;
}

json::Json ident_json(const PsycheIdent& ident) {
  json::Json out{{"image", ident.image},
                 {"boot_id", ident.identity.boot_id},
                 {"start_time", ident.identity.start_time}};
  if (ident.pid) out["pid"] = *ident.pid;
  return out;
}

json::Result<PsycheIdent> ident_from_json(const json::Json& value) {
  auto f = json::Fields::open(value, "struct PsycheIdent");
  if (!f) return std::unexpected(f.error());
  PsycheIdent out;
  f->required(out.image, "image");
  f->required(out.identity.boot_id, "boot_id");
  f->required(out.identity.start_time, "start_time");
  f->optional(out.pid, "pid");
  return f->finish(std::move(out));
}

// The recorded psyche pid of a psyche perch record (a number, or a decimal
// text written by another program).
std::optional<std::uint32_t> recorded_pid(const store::InfoJson& info) {
  if (const auto* number = std::get_if<std::uint32_t>(&info.pid)) return *number;
  const auto value = text::parse_decimal_u64(std::get<std::string>(info.pid));
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

// ---- residency ---------------------------------------------------------------------------------

std::string_view residency_name(Residency residency) { return record::display_name(residency); }

Residency classify_residency(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds grace,
                             bool alive) {
  if (alive) return Residency::Resident;
  return elapsed < grace ? Residency::Pending : Residency::Failed;
}

std::string nonresident_reason() {
  return fmt::format("host not resident within {}s (psyche perch missing/dead pid)", RESIDENCY_GRACE.count());
}

// ---- one hosted endpoint -------------------------------------------------------------------------

HostedEndpoint HostedEndpoint::launch(std::optional<platform::DetachedChild> psyche, Body body) {
  HostedEndpoint entry;
  entry.psyche_ = std::move(psyche);
  entry.stop_ = std::make_shared<std::atomic<bool>>(false);
  entry.ended_ = std::make_shared<std::atomic<bool>>(false);
  try {
    entry.driver_ = std::thread([body = std::move(body), stop = entry.stop_, ended = entry.ended_]() mutable {
      try {
        body(*stop);
      } catch (const std::exception& e) {
        log::linef(kLiveHostDriverTag, "pulse driver ended: {}", e.what());
      } catch (...) {
        log::line(kLiveHostDriverTag, "pulse driver ended: unknown exception");
      }
      ended->store(true);
    });
  } catch (const std::system_error&) {
    // No driver, no hosting: the psyche started for it ends too.
    entry.stop();
    throw;
  }
  entry.started_ = std::chrono::steady_clock::now();
  return entry;
}

HostedEndpoint::~HostedEndpoint() { end_driver(); }

bool HostedEndpoint::driver_ended() const { return !ended_ || ended_->load(); }

bool HostedEndpoint::psyche_alive() {
  if (!psyche_) return false;
  auto status = psyche_->try_wait();
  return status && !status->has_value();
}

void HostedEndpoint::request_stop() {
  if (stop_) stop_->store(true, std::memory_order_seq_cst);
}

void HostedEndpoint::end_driver() {
  request_stop();
  if (driver_.joinable()) driver_.join();
}

void HostedEndpoint::end_psyche() {
  if (!psyche_) return;
  // The psyche's whole tree: a psyche behind a wrapper (`sh -c '... & wait'`)
  // leaves nothing running. Failures are ignored: the entry is gone either
  // way, and a psyche that could not be reaped here goes to the background
  // reaper with its handle.
  psyche_->kill_tree();
  (void)psyche_->wait_for(kPsycheExitWait);
  psyche_.reset();
}

void HostedEndpoint::stop() {
  request_stop();
  end_psyche();
  end_driver();
}

// ---- the table -------------------------------------------------------------------------------

LiveHost::LiveHost(fs::path zezava) : zezava_(std::move(zezava)) {}

void LiveHost::host_endpoint(std::string id, hosting::LiveHostContext context, std::string session_id,
                             AnchorStart start) {
  hosting::sweep_stale_signoff(context);
  const fs::path perch = store::endpoint_dir(zezava_, id);
  // The psyche's identity (with its pid) is on disk before its pid is in
  // its record: a brain killed at any point after the start leaves enough
  // for the next brain to reap it. A psyche gone already records nothing.
  auto psyche = hosting::mark_online(context, session_id, std::nullopt,
                                     [](const fs::path& dir, std::uint32_t pid) { (void)write_psyche_ident(dir, pid); });
  if (!psyche) {
    log::raw(fmt::format("{}:{}: {}", kLiveHostPsycheFailTag, id, psyche.error()));
    (void)store::set_info_psyche_host_error(perch, psyche.error());
    return;
  }
  log::raw(fmt::format("{}:{} pid={}", kLiveHostPsycheTag, id, psyche->pid));

  std::optional<HostedEndpoint> entry;
  try {
    entry.emplace(HostedEndpoint::launch(
        std::move(psyche->child),
        [context = std::move(context), session = std::optional<std::string>(std::move(session_id)),
         start, perch](const std::atomic<bool>& stop) {
          // A rest edge's shell closes on this thread give up their grace
          // once the endpoint is un-hosted.
          const lifecycle::DriverStopScope scope(stop);
          // A rest cascade that a stop or a brain's end cut short is
          // completed here, before the first tick, and not on the pass: its
          // close may wait out a stubborn shell's grace, and no pass waits
          // on one endpoint.
          (void)lifecycle::complete_pending_cascade(context.agent_id, perch, context.effects);
          hosting::pulse_loop(context, session, stop, start);
        }));
  } catch (const std::system_error& error) {
    // A failed hosting like a failed psyche start: the next pass tries again.
    const auto reason = fmt::format("pulse driver: {}", error.what());
    log::raw(fmt::format("{}:{}: {}", kLiveHostPsycheFailTag, id, reason));
    (void)store::set_info_psyche_host_error(perch, reason);
    return;
  }
  insert_hosted(std::move(id), std::move(*entry));
}

bool LiveHost::stop_host(std::string_view id) {
  std::optional<HostedEndpoint> entry;
  {
    std::lock_guard lock(hosted_mutex_);
    auto found = hosted_.find(id);
    if (found == hosted_.end()) return false;
    entry.emplace(std::move(found->second));
    hosted_.erase(found);
  }
  retire(std::move(*entry));
  return true;
}

void LiveHost::retire(HostedEndpoint entry) {
  // The psyche goes now, so a later pass never starts a second one beside
  // it; the driver may be in the middle of a long tick (an echo, a shell's
  // close grace), which no pass waits for.
  entry.request_stop();
  entry.end_psyche();
  std::list<HostedEndpoint> done;
  {
    std::lock_guard lock(retired_mutex_);
    retired_.push_back(std::move(entry));
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->driver_ended()) {
        done.splice(done.end(), retired_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joining an ended driver does not wait; it happens outside the lock.
  done.clear();
}

void LiveHost::join_retired() {
  std::list<HostedEndpoint> all;
  {
    std::lock_guard lock(retired_mutex_);
    all.swap(retired_);
  }
  all.clear();
}

LiveHost::~LiveHost() { join_retired(); }

void LiveHost::insert_hosted(std::string id, HostedEndpoint entry) {
  std::vector<HostedEndpoint> replaced;
  {
    std::lock_guard lock(hosted_mutex_);
    if (auto found = hosted_.find(id); found != hosted_.end()) {
      replaced.push_back(std::move(found->second));
      hosted_.erase(found);
    }
    hosted_.emplace(std::move(id), std::move(entry));
  }
  stop_entries(replaced);
}

std::vector<HostedEndpoint> LiveHost::take_ended_locked() {
  std::vector<HostedEndpoint> ended;
  for (auto it = hosted_.begin(); it != hosted_.end();) {
    if (it->second.driver_ended()) {
      ended.push_back(std::move(it->second));
      it = hosted_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

void LiveHost::stop_entries(std::vector<HostedEndpoint>& entries) {
  for (auto& entry : entries) retire(std::move(entry));
  entries.clear();
}

std::vector<std::string> LiveHost::hosted_ids() {
  std::vector<std::string> ids;
  std::vector<HostedEndpoint> ended;
  {
    std::lock_guard lock(hosted_mutex_);
    ended = take_ended_locked();
    ids.reserve(hosted_.size());
    for (const auto& [id, entry] : hosted_) ids.push_back(id);
  }
  stop_entries(ended);
  return ids;
}

std::size_t LiveHost::hosted_count() {
  std::size_t count = 0;
  std::vector<HostedEndpoint> ended;
  {
    std::lock_guard lock(hosted_mutex_);
    ended = take_ended_locked();
    count = hosted_.size();
  }
  stop_entries(ended);
  return count;
}

bool LiveHost::is_hosted(std::string_view id) {
  std::optional<HostedEndpoint> ended;
  {
    std::lock_guard lock(hosted_mutex_);
    auto found = hosted_.find(id);
    if (found == hosted_.end()) return false;
    if (!found->second.driver_ended()) return true;
    ended.emplace(std::move(found->second));
    hosted_.erase(found);
  }
  retire(std::move(*ended));
  return false;
}

std::optional<LiveHost::Clock::duration> LiveHost::hosted_since(std::string_view id) {
  std::lock_guard lock(hosted_mutex_);
  auto found = hosted_.find(id);
  if (found == hosted_.end()) return std::nullopt;
  return Clock::now() - found->second.started();
}

bool LiveHost::psyche_alive(std::string_view id) {
  std::lock_guard lock(hosted_mutex_);
  auto found = hosted_.find(id);
  return found != hosted_.end() && found->second.psyche_alive();
}

bool LiveHost::in_cooldown(std::string_view id) {
  std::lock_guard lock(cooldown_mutex_);
  auto found = cooldown_.find(id);
  if (found == cooldown_.end()) return false;
  if (Clock::now() < found->second) return true;
  cooldown_.erase(found);
  return false;
}

void LiveHost::start_cooldown(std::string_view id) {
  std::lock_guard lock(cooldown_mutex_);
  cooldown_.insert_or_assign(std::string(id), Clock::now() + REHOST_COOLDOWN);
}

void LiveHost::stop_all() {
  std::vector<HostedEndpoint> all;
  {
    std::lock_guard lock(hosted_mutex_);
    for (auto& [id, entry] : hosted_) all.push_back(std::move(entry));
    hosted_.clear();
  }
  // Every driver is told first, so that drivers in the middle of a tick end
  // together rather than one after another.
  for (auto& entry : all) entry.request_stop();
  stop_entries(all);
  join_retired();
}

// ---- the passes --------------------------------------------------------------------------------

bool check_residency(LiveHost& host, std::string_view id) {
  const auto elapsed = host.hosted_since(id);
  if (!elapsed) return false;
  const fs::path perch = store::endpoint_dir(host.zezava(), id);
  const bool alive = host.psyche_alive(id);
  switch (classify_residency(*elapsed, RESIDENCY_GRACE, alive)) {
    case Residency::Resident:
      // Only a record that holds an error is rewritten: a steady pass over
      // many resident endpoints then costs reads, not a locked rewrite each.
      if (const auto info = store::read_info(perch); !info || info->psyche_host_error) {
        (void)store::set_info_psyche_host_error(perch, std::nullopt);
      }
      return false;
    case Residency::Pending:
      return false;
    case Residency::Failed:
      break;
  }
  const std::string reason = nonresident_reason();
  (void)store::set_info_psyche_host_error(perch, reason);
  (void)store::set_info_status(psyche_perch(host.zezava(), id), kOffline);
  log::raw(fmt::format("{}:{}: {}", kLiveHostNonresidentTag, id, reason));
  host.stop_host(id);
  host.start_cooldown(id);
  return true;
}

void reconcile(const fs::path& zezava, std::span<const runtime::RegisteredAdapter> adapters,
               const fs::path& adapters_dir, LiveHost& host, const lifecycle::DaemonConfig& config,
               AnchorStart start, const lifecycle::RestEffects& effects) {
  // Phase 1: un-host what should no longer be hosted, check the rest.
  for (const auto& id : host.hosted_ids()) {
    const fs::path perch = store::endpoint_dir(zezava, id);
    std::error_code ec;
    if (!fs::exists(perch, ec) && !ec) {
      host.stop_host(id);
      continue;
    }
    // A record that cannot be read now is taken as transient: the endpoint
    // stays hosted.
    if (const auto info = store::read_info(perch); info && info->status != kOnline) {
      host.stop_host(id);
      continue;
    }
    check_residency(host, id);
  }

  // Phase 2: host every eligible perch not hosted yet.
  for (auto& id : store::list_perches(zezava)) {
    if (host.is_hosted(id) || host.in_cooldown(id)) continue;
    auto info = store::read_info(store::endpoint_dir(zezava, id));
    if (!info || !wants_hosting(*info)) continue;
    auto manifest = runtime::resolve_in(adapters, adapters_dir, *info->adapter);
    if (!manifest) continue;
    auto context = hosting::open_live_host(*manifest, id, config,
                                             source_dir_of(adapters, adapter_name(*info->adapter)), effects);
    if (!context) continue;
    host.host_endpoint(std::move(id), std::move(*context), std::move(info->session_id), start);
  }

  (void)prune_schedules(zezava);
}

std::vector<std::string> prune_schedules(const fs::path& zezava) {
  std::set<std::string, std::less<>> named{std::string(kPulseScheduleKey)};
  for (const auto& id : store::list_perches(zezava)) {
    const auto info = store::read_info(store::endpoint_dir(zezava, id));
    // A record that cannot be read now may name a session still pulsing.
    if (!info) return {};
    named.insert(pulse_schedule_key(info->session_id));
  }
  std::vector<std::string> removed;
  for (auto& key : lifecycle::schedule_keys()) {
    if (named.contains(key)) continue;
    if (lifecycle::remove_schedule(key)) removed.push_back(std::move(key));
  }
  return removed;
}

std::vector<std::string> reconcile_hosted_liveness(const fs::path& zezava, const LiveSet& live) {
  std::vector<std::string> offlined;
  for (auto& id : store::list_perches(zezava)) {
    const fs::path perch = store::endpoint_dir(zezava, id);
    const auto info = store::read_info(perch);
    if (!info || info->state != kLiveAgentState || info->status != kOnline || info->controllable != true) {
      continue;
    }
    if (live.contains(id)) continue;
    hosting::mark_offline(perch);
    if (info->driven_by) {
      (void)store::set_info_driven_by(perch, std::nullopt);
      log::raw(fmt::format("{}:{}: cleared stale driven_by (no session)", kDrivenBySelfhealTag, id));
    }
    log::raw(fmt::format("{}:{}: no live broker session (dead harness)", kLivenessOfflineTag, id));
    offlined.push_back(std::move(id));
  }
  return offlined;
}

// ---- reaping -------------------------------------------------------------------------------------

std::string normalise_image_name(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (char32_t c : text::decode_utf8_lossy(name)) text::append_utf8(lower, lower_code_point(c));
  return lower.substr(0, lower.find('.'));
}

bool names_psyche(std::string_view argument, std::string_view psyche_id) {
  if (psyche_id.empty()) return false;
  const std::u32string arg = text::decode_utf8_lossy(argument);
  const std::u32string id = text::decode_utf8_lossy(psyche_id);
  for (auto at = arg.find(id); at != std::u32string::npos; at = arg.find(id, at + 1)) {
    const auto end = at + id.size();
    const bool open_left = at == 0 || !proto::is_allowed_endpoint_char(arg[at - 1]);
    const bool open_right = end == arg.size() || !proto::is_allowed_endpoint_char(arg[end]);
    if (open_left && open_right) return true;
  }
  return false;
}

bool is_reapable_psyche(std::string_view psyche_id, std::string_view exe_basename, std::uint32_t pid) {
  if (!platform::pid_alive(pid)) return false;
  const auto image = platform::process_image_name(pid);
  if (!image || normalise_image_name(*image) != exe_basename) return false;
  const auto args = platform::process_arguments(pid);
  if (!args) return false;
  for (const auto& arg : *args) {
    if (names_psyche(arg, psyche_id)) return true;
  }
  return false;
}

platform::FsResult<> write_psyche_ident(const fs::path& psyche_dir, std::uint32_t pid) {
  const auto image = platform::process_image_name(pid);
  const auto identity = platform::process_identity(pid);
  if (!image || !identity) {
    return std::unexpected(platform::FsError{platform::FsErrorKind::not_found, 0,
                                             fmt::format("process {} is gone", pid)});
  }
  const PsycheIdent ident{normalise_image_name(*image), *identity, pid};
  return store::save_json_file(psyche_dir / kPsycheIdentFile, ident_json(ident), store::JsonLayout::compact);
}

std::optional<PsycheIdent> read_psyche_ident(const fs::path& psyche_dir) {
  const auto loaded = store::load_json_file(psyche_dir / kPsycheIdentFile);
  if (loaded.state != store::JsonFileState::parsed) return std::nullopt;
  auto ident = ident_from_json(loaded.value);
  if (!ident) return std::nullopt;
  return std::move(*ident);
}

std::vector<std::uint32_t> reap_stale_psyches(const fs::path& zezava) {
  std::vector<std::uint32_t> killed;
  for (const auto& id : store::list_perches(zezava)) {
    const fs::path dir = psyche_perch(zezava, id);
    const auto info = store::read_info(dir);
    const auto ident = read_psyche_ident(dir);
    if (!ident) continue;
    // The identity names the pid itself: a brain killed after writing it and
    // before the record named the pid left a record of an older psyche, or
    // none.
    const auto pid = ident->pid ? ident->pid : info ? recorded_pid(*info) : std::nullopt;
    if (!pid || *pid <= 1 || *pid == platform::current_pid()) continue;
    if (platform::process_identity(*pid) != ident->identity) continue;
    if (!is_reapable_psyche(psyche_id_of(id), ident->image, *pid)) continue;
    // Held through a pidfd and checked against the identity again before
    // the signal, so a process that took the id meanwhile is left alone.
    if (auto ended = platform::kill_process_tree(*pid, ident->identity); !ended) continue;
    log::raw(fmt::format("{}:{} pid={}", kLiveHostReapedTag, id, *pid));
    killed.push_back(*pid);
  }

  // The extra pass: a psyche whose brain was killed after its start and
  // before it recorded the psyche's pid (its records name an older psyche)
  // is found by the image its endpoint's psyches run, its arguments and its
  // home. A brain that reaps holds no psyche yet, so every such process is
  // stray.
  const auto own_home = platform::get_env(store::kHomeEnv);
  const auto processes = platform::list_processes();
  for (const auto& id : store::list_perches(zezava)) {
    const auto ident = read_psyche_ident(psyche_perch(zezava, id));
    if (!ident) continue;
    for (const std::uint32_t pid : processes) {
      if (pid <= 1 || pid == platform::current_pid() || std::ranges::find(killed, pid) != killed.end()) continue;
      if (!is_reapable_psyche(psyche_id_of(id), ident->image, pid)) continue;
      if (platform::process_environment_variable(pid, store::kHomeEnv) != own_home) continue;
      const auto identity = platform::process_identity(pid);
      if (!identity || !platform::kill_process_tree(pid, *identity)) continue;
      log::raw(fmt::format("{}:{} pid={}", kLiveHostReapedTag, id, pid));
      killed.push_back(pid);
    }
  }
  return killed;
}

}  // namespace kiv::hosting
