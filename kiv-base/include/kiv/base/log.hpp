// Operational log lines: `TAG: text` on standard error, one line per call.
//
// A best-effort step that fails logs its tag and carries on; nothing else in
// the system prints diagnostics. A line never spans more than one line of
// the log (line breaks inside it become spaces) and is written whole, so
// lines from concurrent threads do not interleave.
//
// A long-running process calls `start_background` once: from then on a call
// only puts its line on a bounded queue that one thread of the logger writes
// out in order, so no caller ever waits for standard error. A line that does
// not fit the queue is dropped and counted, and the count is written as
// "LOG: N lines dropped (log queue full)" once there is room again. At the
// exit of the process the queue is written out (waiting at most a moment for
// a stuck standard error). Before `start_background`, and in child processes
// forked from a process that called it, each call writes its line at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kiv::log {

void line(std::string_view tag, std::string_view text);

template <class... Args>
void linef(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  line(tag, fmt::format(format, std::forward<Args>(args)...));
}

// A line written exactly as given, without a tag: diagnostic lines that
// carry their own form ("WEDGE_TRACE conn_open ...", "TAG:a:b").
void raw(std::string_view text);

// A line for a hot path (one per chunk of a program's output): `make`
// turns `args` into its text (a line of our own, without control
// characters) on the logger's thread, so the caller pays for neither the
// formatting nor a copy of the text; before `start_background` it is made
// and written at once, as every line is.
using LineMaker = std::string (*)(const std::array<std::uint64_t, 3>& args);
void deferred(LineMaker make, const std::array<std::uint64_t, 3>& args);

// Moves this process to the background writer. Idempotent.
void start_background();

// Waits until every line logged before the call has been written, at most
// `limit`; false when the limit passed first.
bool flush(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Lines dropped for want of room since the process started.
std::uint64_t dropped_count();

}  // namespace kiv::log
