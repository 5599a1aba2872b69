// The requests to stop that the operating system delivers to a foreground
// process: SIGTERM and SIGINT here (on Windows, a service stop and Ctrl+C).
//
// `catch_stop_signals` turns them from "end the process now" into an event
// that one thread waits for with `wait_stop_signal`, so the daemon can end
// its work in order. Every thread may keep running meanwhile; the signal is
// taken wherever it lands and handed on through a pipe. Children started
// afterwards get the default handling back (handlers do not survive an exec).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "kiv/platform/stream.hpp"

namespace kiv::platform {

enum class StopSignal {
  terminate,  // SIGTERM
  interrupt,  // SIGINT
};

// "SIGTERM" / "SIGINT".
std::string_view to_string(StopSignal signal);

// Installs the handlers; idempotent. Fails only when the pipe cannot be made.
[[nodiscard]] std::expected<void, IoError> catch_stop_signals();

// Waits for the next stop signal caught since the handlers were installed
// (each one is reported once), at most `limit` when one is given; nothing
// when the limit passed first or the handlers are not installed.
std::optional<StopSignal> wait_stop_signal(std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace kiv::platform
