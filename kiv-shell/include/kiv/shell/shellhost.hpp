// Shell instances on this node: starting the program of an instance, binding
// the started shell to its instance, closing it, and the rest cascade that
// closes or relaunches an agent's shells with the agent's rest cycle.
//
// Launch opens a new link generation. It stops the instance's wake child and
// clears the wake watcher's give-up latch, ends the program an earlier launch
// recorded in `shell.pid` (so one program runs per instance, whatever
// relaunched it), parks a fresh link token, renders the adapter's `spawn`
// template with exactly `id`, `adapter_name` and `link_token`, and starts the
// program: detached (a session of its own, null standard streams, reaped
// when it ends) for a command receipt of "relay" or none, or as a broker
// session "<owner>/shells/<instance>" of 24 x 512 for "stdin". Either way the
// program finds its token in `KIV_LINK_TOKEN`, and its process id is
// recorded in `shell.pid` with its identity. "http" is refused before
// anything is touched. Launch leaves the record "offline": only the started
// shell presenting its token (`bind_by_token`) makes it "online".
//
// Close gives a running program its `shell_close` frame (stamped with the
// parked token's key and spooled, delivered at once for "stdin") and its
// grace (at most 60 s, and none left once the closing thread's driver stop
// flag is set, kiv/lifecycle/driver_stop.hpp), ends its process tree and its wake child, retires `shell.pid` and
// `link.token` (the old token then binds and verifies nothing), clears the
// instance's link slots in the hubs, and then tears an ephemeral instance
// down or marks the instance "offline". Every step before the last is best
// effort; only the record's final state is reported.
//
// Launch, close, the rest cascade's decision and bind of one instance hold
// the instance lock (instance.hpp), a file lock shared by the daemon, which
// binds, and the brain, which launches and closes, held for the whole
// operation: a close never retires a generation that a launch is still
// setting up, and a bind never marks "online" an instance that a close has
// just retired. Launch and close wait at most `kInstanceLockWait` for it,
// bind at most `kBindLockWait` (then it binds nothing and the shell asks
// again). Callers that decide on an instance's state before they launch or
// close it (a wake, the link host) take the lock themselves and call the
// `_held` forms. An operation on an instance whose folder does not exist
// takes no lock (and fails as it would). Different instances never wait for
// each other. Every operation runs on the caller's thread and blocks: launch
// for the old program's end (at most 2 s), the start and, for "stdin", the
// broker's answer (bounded); close for the grace, the tree kill and at most
// 2 s for the program to go.
//
// Errors are plain texts, a fixed prefix and the underlying error's text;
// callers report them and never match on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/lifecycle/launcher.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/runtime/template.hpp"
#include "kiv/shell/instance.hpp"

namespace kiv::shell {

namespace fs = std::filesystem;

inline constexpr std::string_view kHttpRefused =
    "command_receipt=http is not implemented yet \u2014 spawn refused (an unimplemented mode never "
    "falls back "
    "silently)";
inline constexpr std::string_view kEmptySpawnCommand = "empty spawn command";

// The terminal of a shell's broker session.
inline constexpr std::uint16_t kShellSessionRows = 24;
inline constexpr std::uint16_t kShellSessionCols = 512;

// The link slots of an instance that live in the daemon's hubs: a pending
// drive frame and a tunnel, each kept per (owner, instance). Close clears
// both; a clear of an instance without a slot changes nothing, and a failure
// is the hub's business (close goes on regardless).
class LinkHubs {
 public:
  virtual ~LinkHubs() = default;
  virtual void drive_clear(std::string_view owner, std::string_view shell_id) = 0;
  virtual void tunnel_clear(std::string_view owner, std::string_view shell_id) = 0;
};

// What launch and close need of the daemon around them.
struct ShellHostOptions {
  // How a daemon is started when a broker or a flush needs one.
  lifecycle::LauncherOptions launcher{};
  // The hubs whose slots close clears; none: there is nothing to clear.
  std::shared_ptr<LinkHubs> hubs{};
};

// ---- launch -------------------------------------------------------------------------------

// A prepared spawn: the rendered argument list (never empty) and the link
// token parked for it, which the program receives in `KIV_LINK_TOKEN`.
struct ShellSpawn {
  std::vector<std::string> argv;
  std::string link_token;
};

// The variables of a shell's spawn and wake templates: `id` = the instance,
// `adapter_name` as stored, `link_token`.
runtime::Variables shell_template_variables(std::string_view instance,
                                            std::string_view adapter_name, std::string_view token);

// Starts the instance's program (see the top); its process id (0 when the
// broker reported none). Errors: the "http" refusal, "daemon start: {e}"
// (stdin), the errors of `prepare_shell_spawn`, "broker connect: {e}" and
// "broker spawn: {e}" (stdin), "spawn {program}: {e}" (direct),
// "record pid: {e}".
[[nodiscard]] std::expected<std::uint32_t, std::string> launch_shell(
    const fs::path& zezava, std::string_view owner, std::string_view instance,
    std::string_view adapter_name, const runtime::Shell& shell,
    const ShellHostOptions& options = {});

// `launch_shell` for a caller that holds the instance's lock.
[[nodiscard]] std::expected<std::uint32_t, std::string> launch_shell_held(
    const InstanceLock& held, const fs::path& zezava, std::string_view owner,
    std::string_view instance, std::string_view adapter_name, const runtime::Shell& shell,
    const ShellHostOptions& options = {});

// The launch steps before the start: wake child stopped and latch cleared,
// the earlier program ended, a fresh token parked ("park token: {e}", also
// for an instance folder that does not exist), the template rendered (the
// renderer's text, naming an unknown key), "empty spawn command". A failure
// after the token was parked leaves it parked.
[[nodiscard]] std::expected<ShellSpawn, std::string> prepare_shell_spawn(
    const fs::path& zezava, std::string_view owner, std::string_view instance,
    std::string_view adapter_name, const runtime::Shell& shell);

// The "stdin" road after the daemon is known to run: prepare, then "spawn"
// on the broker at `socket`, and record the reported process id.
[[nodiscard]] std::expected<std::uint32_t, std::string> launch_via_broker(
    std::string_view socket, const fs::path& zezava, std::string_view owner,
    std::string_view instance, std::string_view adapter_name, const runtime::Shell& shell);

// The (owner, instance) whose parked token equals `token`, looking through
// every perch of the zezava folder and its shells in listing order; nothing
// for an empty token or no match. Reads only.
std::optional<std::pair<std::string, std::string>> find_by_token(const fs::path& zezava,
                                                                 std::string_view token);

// `find_by_token`, then the instance's record set "online" (every other field
// kept); the pair, or nothing when no instance holds the token, the
// instance's lock stayed held for `wait`, the record does not read or the
// save fails. The token is checked again under the instance's lock, so an
// instance closed meanwhile stays "offline".
std::optional<std::pair<std::string, std::string>> bind_by_token(
    const fs::path& zezava, std::string_view token, std::chrono::milliseconds wait = kBindLockWait);

// ---- close and the rest cascade ---------------------------------------------------------

enum class CloseOutcome : std::uint8_t {
  TornDown,  // the instance folder is gone; its id may be minted again
  Offline,   // the instance remains, "offline"
};

// Closes the instance (see the top). `section` is the adapter's `[shell]`
// section; without one the instance always stays. Errors, all after the
// program was ended and the link retired: "ephemeral teardown: {e}",
// "{instance}: shell record unreadable at close", "flip offline: {e}"; an
// owner or instance that names no instance folder is refused before anything
// is touched.
[[nodiscard]] std::expected<CloseOutcome, std::string> close_shell(
    const fs::path& zezava, std::string_view owner, std::string_view instance,
    const std::optional<runtime::Shell>& section, const ShellHostOptions& options = {});

// `close_shell` for a caller that holds the instance's lock.
[[nodiscard]] std::expected<CloseOutcome, std::string> close_shell_held(
    const InstanceLock& held, const fs::path& zezava, std::string_view owner,
    std::string_view instance, const std::optional<runtime::Shell>& section,
    const ShellHostOptions& options = {});

// The `[shell]` section of the adapter `adapter_name` ("name" or
// "name:profile") among the active records, with its profile applied; none
// when it does not resolve, is no shell adapter or has no section.
std::optional<runtime::Shell> resolve_shell_section(
    std::span<const runtime::RegisteredAdapter> records, const fs::path& adapters_root,
    std::string_view adapter_name);

// Applies a rest edge to the owner's shells, one after another in instance
// order: with `close`, every "online" instance is closed; with `relaunch`,
// every "offline" instance whose section is `persistent` is launched. The
// status is read again under the instance's lock before either. One
// line per instance that failed, "{instance}: close: {e}" or
// "{instance}: relaunch: {e}"; a failure never stops the others.
std::vector<std::string> rest_cascade_shell(const fs::path& zezava, std::string_view owner,
                                            std::span<const runtime::RegisteredAdapter> records,
                                            const fs::path& adapters_root, bool close,
                                            bool relaunch, const ShellHostOptions& options = {});

// The same for this home: its perch root and the adapters registered in its
// adapters folder, read at the call.
std::vector<std::string> rest_cascade_in_home(std::string_view owner, bool close, bool relaunch,
                                              const ShellHostOptions& options = {});

// Turns "offline" every "online" instance whose recorded program (its
// `shell.pid`) no longer runs, removing that record: a shell that ended with
// the daemon's job is taken up again by wake and relaunch after the next
// start. An instance without a recorded program (a shell that bound by
// itself) is left as it is. Returns how many were turned.
std::size_t settle_ended_shells(const fs::path& zezava);

}  // namespace kiv::shell
