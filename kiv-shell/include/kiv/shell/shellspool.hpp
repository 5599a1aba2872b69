// A shell instance's frame spool, and delivery of what it holds to the
// shell's standard input through the session broker.
//
// Frames for a shell wait, stamped, in the spool of its instance folder
// (`spool.db`, one row per frame, empty sender). A shell that takes its
// commands on standard input runs as a broker session named
// "<owner>/shells/<instance>", and only the broker writes to it: delivery
// sends each pending row, oldest first, as one line of input under the row's
// id as operation id, and marks the row delivered only once the broker
// answers "applied" for that id. So no frame is lost: whatever stops a
// delivery (no daemon, no session, a broker error, a full input queue, a
// shell that exits, a broker that stays silent) leaves the failing row and
// every later one pending for the next flush, and the broker's journal makes
// a row re-sent to the same session land once.
//
// Delivery finds the shell's newest session (the largest session id with the
// exact name), attaches to it at the live edge (output is never read, so
// none is replayed), and waits at most `kRowDeadline` for each row's answer.
// Each call opens and drops its own broker connection; an empty spool opens
// none. Nothing here takes a lock; concurrent flushes of one shell are safe
// because a row's operation id is its spool id.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/lifecycle/launcher.hpp"

namespace kiv::shell {

namespace fs = std::filesystem;

// How long delivery waits for the broker's answer to one row.
inline constexpr std::chrono::milliseconds kRowDeadline{5'000};

inline constexpr std::string_view kShellExitedMidDelivery = "shell binary exited mid-delivery";

// "{owner}/shells/{shell}", with forward slashes on every platform: the
// `endpoint` of the shell's broker session.
std::string shell_session_name(std::string_view owner, std::string_view shell);

// Appends the (already stamped) frame to the instance's spool. Fails with
// "spool: {error}"; an owner or instance that names no instance folder is
// refused the same way, before anything is written.
[[nodiscard]] std::expected<void, std::string> enqueue_shell_frame(const fs::path& zezava,
                                                                   std::string_view owner,
                                                                   std::string_view shell,
                                                                   std::string_view frame);

// Makes sure the daemon runs ("daemon start: {error}" otherwise, the spool
// untouched), then delivers through the current home's broker socket.
[[nodiscard]] std::expected<std::uint64_t, std::string> flush_shell_spool(
    const fs::path& zezava, std::string_view owner, std::string_view shell,
    const lifecycle::LauncherOptions& launcher = {});

// Delivers the pending rows through the broker at `socket`; the number of
// rows marked delivered by this call. Errors, in the order they can arise:
// "peek spool: {e}", "broker connect: {e}", "sessions: {e}",
// "no broker session for {name} (shell offline?)", "attach: {e}",
// "send row {id}: {e}", "read: {e}" (also when the broker stays silent past
// the row's deadline), "shell binary exited mid-delivery",
// "broker error: {message}", "mark delivered: {e}". An instance folder that
// does not exist has nothing pending (nothing is created for it).
[[nodiscard]] std::expected<std::uint64_t, std::string> deliver_shell_spool(
    std::string_view socket, const fs::path& zezava, std::string_view owner, std::string_view shell,
    std::chrono::milliseconds row_deadline = kRowDeadline);

}  // namespace kiv::shell
