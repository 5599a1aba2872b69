/*
 * Starts an agent's psyche as a detached process and records it in a perch of its own under the
 * agent. The perch directory is made first, the role is then started with its id, directory and
 * prompt as variables, and the info record is written last because it needs the process id. If
 * that record cannot be written the process is stopped again, so no psyche is left running without
 * one. The signoff functions build the path of the agent's sentinel file and delete one left
 * behind.
 */
#include "kiv/live/psyche.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "agent_file.hpp"
#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/proto/endpoint.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::live {

namespace {

// How long a psyche killed after a failed start may take to be reaped; a
// kill ends it at once, this only bounds a process stuck in the kernel,
// which the background reaper then takes over.
constexpr std::chrono::milliseconds kReapWait{5000};

std::unexpected<PsycheError> perch_error(platform::FsError error) {
  return std::unexpected(PsycheError{PsycheError::Perch{std::move(error)}});
}

// Ends a psyche whose start failed, with everything it may have started in
// its session, and reaps it. The handle still owns the unreaped process, so
// its id cannot have passed to another process meanwhile.
void stop_psyche(platform::DetachedChild& child) {
  (void)platform::kill_process_tree(child.pid());
  (void)child.kill();
  (void)child.wait_for(kReapWait);
}

}  // namespace

std::string PsycheError::message() const {
  if (const auto* spawn = std::get_if<Spawn>(&reason)) {
    return fmt::format("psyche spawn failed: {}", spawn->error.message());
  }
  return fmt::format("binding the psyche perch failed: {}", std::get<Perch>(reason).error.message);
}

// An event that is missing and one of white space only both read "(none)". Otherwise the end is
// trimmed and one line break added: time "T" and event "hi\n\n" give "PSYCHE REVIVAL\ntime:
// T\nincoming event:\nhi\n".
std::string revival_prompt(std::string_view time, std::optional<std::string_view> event) {
  const std::string_view incoming = event ? text::trim_unicode_whitespace_end(*event) : "";
  std::string prompt = "PSYCHE REVIVAL\ntime: ";
  prompt += time;
  prompt += '\n';
  if (incoming.empty()) {
    prompt += "incoming event: (none)\n";
  } else {
    prompt += "incoming event:\n";
    prompt += incoming;
    prompt += '\n';
  }
  return prompt;
}

std::expected<PsycheProcess, PsycheError> spawn_psyche(const runtime::AdapterLauncher& launcher,
                                                       std::string_view agent,
                                                       const runtime::Variables& variables,
                                                       std::optional<std::string_view> event,
                                                       std::string_view time, const PsycheStarted& started) {
  std::string id = std::string(agent) + std::string(kPsycheSuffix);
  auto dir = store::checked_perch_dir(id, agent);
  if (!dir) {
    return perch_error(platform::fs_error(platform::FsErrorKind::invalid_input, dir.error().message()));
  }
  // Has to exist before the spawn, since the role is told its path, and before the info record is
  // written into it.
  if (auto made = platform::create_dir_all(*dir, store::kPrivateDirMode); !made) {
    return perch_error(std::move(made.error()));
  }

  // Works on a copy, so the caller's variables stay as they are; values it set under these three
  // names are replaced.
  runtime::Variables vars = variables;
  vars.insert_or_assign(std::string(kIdVar), id);
  vars.insert_or_assign(std::string(kPsycheDirVar), dir->string());
  vars.insert_or_assign(std::string(kPsychePromptVar), revival_prompt(time, event));
  auto child = launcher.spawn_detached(kPsycheInitRole, vars);
  if (!child) return std::unexpected(PsycheError{PsycheError::Spawn{std::move(child.error())}});

  const auto pid = child->pid();
  // Called before the record is written, so it may have been given the id of a process that is
  // stopped just below when the write fails.
  if (started) started(*dir, pid);
  const auto session = vars.find(kSessionIdVar);
  // Without a session id variable the record carries an empty one.
  const auto record = store::InfoJson::make(
      id, std::string(time), pid, session == vars.end() ? std::string() : session->second,
      proto::EndpointType::Psyche().to_string());
  if (auto written = store::write_info(*dir, record); !written) {
    stop_psyche(*child);
    return perch_error(std::move(written.error()));
  }
  return PsycheProcess{.id = std::move(id), .psyche_dir = std::move(*dir), .pid = pid,
                       .child = std::move(*child)};
}

platform::FsResult<fs::path> signoff_sentinel_path(const fs::path& signoff_dir,
                                                   std::string_view agent) {
  return agent_file_in(signoff_dir, agent, kSignoffSentinelSuffix);
}

// True when a sentinel was removed, false when there was none. It removes without looking first,
// so a file that disappears in between is no error.
platform::FsResult<bool> sweep_signoff_sentinel(const fs::path& signoff_dir, std::string_view agent) {
  auto sentinel = signoff_sentinel_path(signoff_dir, agent);
  if (!sentinel) return std::unexpected(std::move(sentinel.error()));
  auto removed = platform::remove_file(*sentinel);
  if (!removed) {
    if (removed.error().kind == platform::FsErrorKind::not_found) return false;
    return std::unexpected(std::move(removed.error()));
  }
  log::raw(fmt::format("SIGNOFF_SWEEP:{} (removed stale sentinel)", agent));
  return true;
}

}  // namespace kiv::live
