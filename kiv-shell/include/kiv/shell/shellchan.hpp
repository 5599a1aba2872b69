// The frames of the shell channel, the typed line protocol between an agent
// and a shell it owns, and the check of a command against the shell's
// vocabulary.
//
// Every frame is an `<EVENT type="…" from="…" …>body</EVENT>` envelope built
// by `render_event`: attribute values and the body escaped, line breaks in
// the body written as "<br>", so a frame is one line. The builders cannot
// fail. A frame leaves here as plain text; it is stamped with the link key
// (linktoken.hpp) before it is written to a shell.
//
// `vocab_check` turns an operation and its positional arguments into the
// named-argument object of a "shell_command" frame, refusing an operation the
// shell does not declare and more arguments than it names, with the two
// messages below exactly.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kiv/base/json.hpp"
#include "kiv/runtime/manifest.hpp"

namespace kiv::shell {

// The frame types.
inline constexpr std::string_view kSensoryFrame = "sensory";
inline constexpr std::string_view kShellTextFrame = "shell_text";
inline constexpr std::string_view kShellFileFrame = "shell_file";
inline constexpr std::string_view kDriveFrame = "drive";
inline constexpr std::string_view kShellCommandFrame = "shell_command";
inline constexpr std::string_view kShellCloseFrame = "shell_close";

// A report of a shell instance: `from` the instance, `sensory-type` its kind.
std::string sensory_frame(std::string_view from, std::string_view sensory_type,
                          std::string_view body);

// Free text from an agent.
std::string shell_text_frame(std::string_view from, std::string_view text);

// A file an agent handed over: `xfer-id` the transfer, `path` where it was
// stored; the body is the file's name.
std::string shell_file_frame(std::string_view from, std::string_view xfer_id,
                             std::string_view stored_path, std::string_view file_name);

// Drive input from an agent: `drive-type` its kind, the body its payload.
std::string drive_frame(std::string_view from, std::string_view drive_type,
                        std::string_view payload);

// A command: `op` the operation; the body is the argument object from
// `vocab_check`, compact, members in their order, non-ASCII as it is.
std::string shell_command_frame(std::string_view from, std::string_view op, json::Json args);

// The close notice of the owner; the body is the close text it hands over.
std::string shell_close_frame(std::string_view from, std::string_view body);

// The named arguments of `op` on this shell: one string member per supplied
// argument, keyed by the declared names in order (names without an argument
// get no member). Fails with
//   "unknown op '{op}' — the shell's vocabulary is [{ops, sorted, ", "}]"
//   "op '{op}' takes at most {n} arg(s) [{names, ", "}], got {m}"
// Neither the operation nor the arguments are trimmed or normalised.
[[nodiscard]] std::expected<json::Json, std::string> vocab_check(
    const runtime::Shell& shell, std::string_view op, std::span<const std::string> args);

}  // namespace kiv::shell
