// Program resolution: this platform's PATH rule and the Windows rule.
#include "kiv/term/winprog.hpp"

#include <filesystem>
#include <system_error>

#include "kiv/base/text.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::term {
namespace {

constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A program text cut at its last separator: the folder part (absent when
// there is no separator) and the file name.
struct ProgramParts {
  std::optional<std::string_view> folder;
  std::string_view file;
};

ProgramParts split_program(std::string_view program) {
  const auto cut = program.find_last_of("\\/");
  if (cut == std::string_view::npos) return {std::nullopt, program};
  return {program.substr(0, cut), program.substr(cut + 1)};
}

// The lower-case text after the file name's last ".", or none when it has no
// "." or only a leading one.
std::optional<std::string> extension_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lower(file_name.substr(dot + 1));
}

// A Windows folder joined with a file name: a separator between them unless
// the folder already ends in one, is empty, or is a bare drive ("C:").
std::string windows_join(std::string_view folder, std::string_view file_name) {
  std::string out(folder);
  const bool bare_drive = folder.size() == 2 && folder[1] == ':';
  if (!out.empty() && !is_separator(out.back()) && !bare_drive) out += '\\';
  out += file_name;
  return out;
}

}  // namespace

ResolvedProgram resolve_program(std::string_view program) {
  ResolvedProgram unchanged{std::string(program), {}};
  // A NUL would cut the probed name short; the start refuses such a name.
  if (program.empty() || program.find('/') != std::string_view::npos ||
      program.find('\0') != std::string_view::npos) {
    return unchanged;
  }
  const auto path = platform::get_env("PATH");
  if (!path) return unchanged;
  // Candidates are made absolute against our own folder, so the child's
  // working folder does not change which file runs.
  std::error_code here_error;
  const auto here = std::filesystem::current_path(here_error);
  std::string_view rest = *path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty entry stands for the current folder, as the exec family has it.
    std::filesystem::path candidate = std::filesystem::path(entry.empty() ? "." : entry) / program;
    if (candidate.is_relative() && !here_error) candidate = here / candidate;
    if (candidate.is_absolute() && platform::is_executable_file(candidate)) {
      return ResolvedProgram{candidate.lexically_normal().string(), {}};
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return unchanged;
}

std::vector<std::string> windows_extensions(std::optional<std::string_view> pathext) {
  const std::string_view text =
      pathext && text::is_valid_utf8(*pathext) ? *pathext : kDefaultPathext;
  std::vector<std::string> out;
  std::string_view rest = text;
  for (;;) {
    const auto semi = rest.find(';');
    const std::string_view piece = rest.substr(0, semi);
    if (!piece.empty()) out.push_back(piece.front() == '.' ? std::string(piece) : "." + std::string(piece));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

std::vector<std::string> windows_path_list(std::optional<std::string_view> path) {
  std::vector<std::string> out;
  if (!path) return out;
  std::string entry;
  bool quoted = false;
  for (char c : *path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(entry));
      entry.clear();
    } else {
      entry += c;
    }
  }
  out.push_back(std::move(entry));
  return out;
}

ProgramMatch classify_by_extension(std::string path, std::string_view extension) {
  if (extension == "cmd" || extension == "bat") return {ProgramMatch::Kind::batch, std::move(path)};
  if (extension == "ps1") return {ProgramMatch::Kind::powershell, std::move(path)};
  return {ProgramMatch::Kind::direct, std::move(path)};
}

ProgramMatch find_program(std::string_view program, const std::vector<std::string>& directories,
                          const std::vector<std::string>& extensions, const FileProbe& is_file) {
  const auto [folder, file] = split_program(program);

  // An explicit extension decides alone; nothing is looked up.
  if (auto extension = extension_of(file)) return classify_by_extension(std::string(program), *extension);

  // Every folder with every extension, folders first.
  const std::vector<std::string> own_folder = folder ? std::vector<std::string>{std::string(*folder)}
                                                     : std::vector<std::string>{};
  for (const auto& dir : folder ? own_folder : directories) {
    for (const auto& extension : extensions) {
      const std::string name = std::string(file) + extension;
      std::string candidate = windows_join(dir, name);
      if (is_file(candidate)) return classify_by_extension(std::move(candidate), extension_of(name).value_or(""));
    }
  }

  // Without an extension: the program as written, or the bare name on PATH.
  if (folder) {
    if (is_file(std::string(program))) return {ProgramMatch::Kind::direct, std::string(program)};
    return {};
  }
  for (const auto& dir : directories) {
    std::string candidate = windows_join(dir, file);
    if (is_file(candidate)) return {ProgramMatch::Kind::direct, std::move(candidate)};
  }
  return {};
}

ResolvedProgram resolved_for(const ProgramMatch& match, std::string_view program) {
  switch (match.kind) {
    case ProgramMatch::Kind::direct: return {match.path, {}};
    case ProgramMatch::Kind::batch: return {"cmd.exe", {"/d", "/c", match.path}};
    case ProgramMatch::Kind::powershell: return {"powershell.exe", {"-NoProfile", "-File", match.path}};
    case ProgramMatch::Kind::not_found: break;
  }
  return {std::string(program), {}};
}

ResolvedProgram resolve_windows_program(std::string_view program, std::optional<std::string_view> path,
                                        std::optional<std::string_view> pathext, const FileProbe& is_file) {
  const auto match = find_program(program, windows_path_list(path), windows_extensions(pathext), is_file);
  return resolved_for(match, program);
}

}  // namespace kiv::term
