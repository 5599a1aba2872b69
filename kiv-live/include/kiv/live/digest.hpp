// Digest capture: the transcript lines of one agent session, as the
// adapter's `[digest]` extractor prints them.
//
// The transcript file is located by the section's `source` template, or by
// the `[history]` section's `locate_template` when there is no `source`; its
// bytes go to the extractor's standard input, and the extractor's command
// line may name the file with `{source}`. The extractor runs bounded by the
// caller's time-out, its program looked up in the adapter's folder first,
// never through a shell. Nothing is logged and nothing is kept: every
// failure comes back as a `DigestExtractError`, which the caller (the
// endpoint's digest) treats as a session without lines.
//
// Before the source template is rendered, `session_id` and `id` are checked
// as history capture checks them (`check_path_variables`); a refused one is
// `Io` (invalid_input), and nothing is read or run.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/live/history.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/runtime/error.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/template.hpp"

namespace kiv::live {

struct DigestExtractError {
  // Neither the digest section's `source` nor a history `locate_template`.
  struct NoSource {};
  // Rendering the source template failed.
  struct Render {
    runtime::RuntimeError error;
  };
  // Reading the transcript failed, or a variable was refused for a path.
  struct Io {
    platform::FsError error;
  };
  // Running the extractor failed (start, time-out, template).
  struct Run {
    runtime::RuntimeError error;
  };
  using Failed = CommandFailed;

  std::variant<NoSource, Render, Io, Run, Failed> reason;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(reason);
  }
  std::string to_string() const;
};

// The variable through which the extractor's command line names the file.
inline constexpr std::string_view kSourceVariable = "source";

// The non-empty lines the extractor prints for one session's transcript.
[[nodiscard]] std::expected<std::vector<std::string>, DigestExtractError> extract_digest_lines(
    const runtime::Digest& digest, const std::optional<runtime::History>& history,
    const runtime::Variables& variables, std::chrono::nanoseconds timeout,
    const std::optional<std::filesystem::path>& program_dir);

}  // namespace kiv::live
