/*
 * Turns an agent's transcript into digest lines: it picks a path template, renders it with the
 * caller's variables, reads that file and feeds it to the extractor command, whose standard output
 * is cut into lines. Each step that fails ends the run with its own error kind, which `to_string`
 * puts into words.
 */
#include "kiv/live/digest.hpp"

#include <fmt/format.h>

#include <utility>

#include "kiv/runtime/runtime.hpp"

namespace kiv::live {

std::string DigestExtractError::to_string() const {
  // One overload for each reason: `std::visit` does not compile if an alternative is left without
  // one.
  struct Text {
    std::string operator()(const NoSource&) const {
      return "[digest] has no `source` and [history] no `locate_template` to read from";
    }
    std::string operator()(const Render& e) const {
      return "rendering the transcript path failed: " + e.error.message();
    }
    std::string operator()(const Io& e) const {
      return "reading the transcript failed: " + e.error.message;
    }
    std::string operator()(const Run& e) const {
      return "running the extractor failed: " + e.error.message();
    }
    std::string operator()(const Failed& e) const {
      return e.status_code
                 ? fmt::format("extractor exited with status {}: {}", *e.status_code, e.stderr)
                 : fmt::format("extractor ended without an exit status: {}", e.stderr);
    }
  };
  return std::visit(Text{}, reason);
}

std::expected<std::vector<std::string>, DigestExtractError> extract_digest_lines(
    const runtime::Digest& digest, const std::optional<runtime::History>& history,
    const runtime::Variables& variables, std::chrono::nanoseconds timeout,
    const std::optional<std::filesystem::path>& program_dir) {
  auto error = [](auto reason) { return std::unexpected(DigestExtractError{std::move(reason)}); };

  // Points into `digest` or `history`, which outlive the call. The digest's own source wins; the
  // history's template is the fallback.
  const std::string* source = nullptr;
  if (digest.source) {
    source = &*digest.source;
  } else if (history && history->locate_template) {
    source = &*history->locate_template;
  } else {
    return error(DigestExtractError::NoSource{});
  }

  // Checked before rendering, so that a refused value never becomes part of a path that is read.
  // The refusal is reported as `Io`.
  if (auto checked = check_path_variables(variables); !checked) {
    return error(DigestExtractError::Io{std::move(checked.error())});
  }
  auto path = runtime::render_template(*source, variables);
  if (!path) return error(DigestExtractError::Render{std::move(path.error())});
  auto transcript = platform::read_file(*path);
  if (!transcript) return error(DigestExtractError::Io{std::move(transcript.error())});

  // A copy, so the caller's variables stay as they were; the rendered path replaces any value they
  // held under that key.
  runtime::Variables with_source = variables;
  with_source.insert_or_assign(std::string(kSourceVariable), *path);
  auto run = runtime::run_bounded(digest.extractor, with_source, timeout, *transcript, program_dir);
  if (!run) return error(DigestExtractError::Run{std::move(run.error())});
  // Output of a failed run is dropped, even if it printed lines before failing.
  if (!run->succeeded()) return error(CommandFailed{run->code, std::move(run->stderr)});
  return output_lines(run->stdout);
}

}  // namespace kiv::live
