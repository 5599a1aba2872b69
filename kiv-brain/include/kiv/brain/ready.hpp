// The ready stamp and the choice of the brain executable.
//
// A brain child tells the supervisor that it is up, which spawn it is and
// which executable bytes it runs through the small JSON file "brain.ready":
// {"pid": <its process id>, "generation": <its --generation>, "exe_hash":
// <SHA-256 of its executable file, 64 lower-case hex digits>}. The format
// only grows by keys. The readers are lenient: a missing, torn, foreign or
// older stamp, and any key of the wrong shape, read as none, never as an
// error; keys they do not know are ignored.
//
// `select_brain_exe` settles which file a brain spawn starts: the rollback
// binary when the loop hands one over, else the canonical executable path
// captured once when the supervisor was set up, else the running executable.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::brain {

namespace fs = std::filesystem;

inline constexpr std::string_view kReadyStampFile = "brain.ready";

// The stamp's `generation`: a JSON integer that fits 64 unsigned bits.
std::optional<std::uint64_t> ready_generation(std::string_view stamp_text);
// The stamp's `exe_hash` when it is a JSON string, unchanged.
std::optional<std::string> ready_exe_hash(std::string_view stamp_text);
// `ready_generation` of the file's text; an unreadable or non-UTF-8 file
// reads as none.
std::optional<std::uint64_t> ready_generation_at(const fs::path& stamp);

// The SHA-256 of every byte of a file as 64 lower-case hex digits, or the
// error text when it cannot be read.
[[nodiscard]] std::expected<std::string, std::string> file_sha256_hex(const fs::path& file);

// The stamp text a brain writes: {"pid":..,"generation":..,"exe_hash":..}.
std::string ready_stamp_text(std::uint32_t pid, std::uint64_t generation,
                             std::string_view exe_hash);

// Writes this process's stamp at `stamp` (creating its folder) with the
// atomic write, the hash taken from the running executable's bytes.
[[nodiscard]] std::expected<void, std::string> write_ready_stamp(const fs::path& stamp,
                                                                 std::uint64_t generation);

// `rollback_exe` when present, else `canonical` when present, else the
// running executable's path (or the error text of that lookup).
[[nodiscard]] std::expected<fs::path, std::string> select_brain_exe(
    const std::optional<fs::path>& rollback_exe, const std::optional<fs::path>& canonical);

}  // namespace kiv::brain
