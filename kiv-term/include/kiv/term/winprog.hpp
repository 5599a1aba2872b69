// Which file a command line starts, decided before it runs under a
// pseudo-terminal.
//
// `resolve_program` is this platform's rule: a program text that names a
// folder is started as written; a bare name is looked up along the daemon's
// PATH, and the first regular file there that we may execute wins. Nothing
// is wrapped in a shell. The environment is read and the file system probed
// at every call, so a program installed while the daemon runs is found by
// the next start.
//
// The Windows rule is kept beside it as pure functions (the file system is
// a probe the caller passes in): a bare name is looked up along PATH with
// the extensions of PATHEXT, batch scripts run through "cmd.exe" and
// PowerShell scripts through "powershell.exe".
//
// Neither rule fails: a program that is not found is handed on unchanged,
// and starting it fails later if the platform cannot find it either.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::term {

// The outcome of a Windows lookup; `path` is empty for `not_found`.
struct ProgramMatch {
  enum class Kind {
    direct,      // an executable, started directly
    batch,       // a batch script ("cmd" or "bat")
    powershell,  // a PowerShell script ("ps1")
    not_found,
  };
  Kind kind = Kind::not_found;
  std::string path{};
  friend bool operator==(const ProgramMatch&, const ProgramMatch&) = default;
};

// What to start: the program, and the arguments that go before the caller's.
struct ResolvedProgram {
  std::string program{};
  std::vector<std::string> leading_args{};
  friend bool operator==(const ResolvedProgram&, const ResolvedProgram&) = default;
};

// This platform's rule (see the top). A program that is not found, or that
// is empty, comes back unchanged with no leading arguments.
ResolvedProgram resolve_program(std::string_view program);

// ---- the Windows rule ------------------------------------------------------

// The extensions PATHEXT names: `pathext` when it is set and valid UTF-8
// (also when empty), else ".COM;.EXE;.BAT;.CMD"; split at ";", empty pieces
// dropped, a "." put in front of a piece without one, order and case kept.
std::vector<std::string> windows_extensions(std::optional<std::string_view> pathext);

// The folders of a Windows PATH value, in order: ";" separates entries, a
// stretch in double quotes may hold ";" and the quotes are dropped. Unset
// gives no folder.
std::vector<std::string> windows_path_list(std::optional<std::string_view> path);

// `direct`, `batch` or `powershell` for `path` by its extension, which is
// already in lower case: "cmd" and "bat" are batch, "ps1" is PowerShell,
// anything else (the empty extension too) is direct.
ProgramMatch classify_by_extension(std::string path, std::string_view extension);

// True when a regular file (not a folder) exists at the Windows path given.
using FileProbe = std::function<bool(const std::string& path)>;

// Finds the file that `program` starts, in this order: a file name with an
// extension is classified by it without any lookup; else the program's own
// folder (or every folder of `directories` when it has none) is searched
// with each of `extensions`, folders first; else the program itself when it
// names a folder, or the bare name along `directories`. "\" and "/" both
// separate folders.
ProgramMatch find_program(std::string_view program, const std::vector<std::string>& directories,
                          const std::vector<std::string>& extensions, const FileProbe& is_file);

// What a match starts: a batch script as "cmd.exe" "/d" "/c" <path>, a
// PowerShell script as "powershell.exe" "-NoProfile" "-File" <path>, an
// executable as itself; `program` unchanged when nothing was found.
ResolvedProgram resolved_for(const ProgramMatch& match, std::string_view program);

// The whole Windows rule with the values of PATH and PATHEXT given.
ResolvedProgram resolve_windows_program(std::string_view program, std::optional<std::string_view> path,
                                        std::optional<std::string_view> pathext, const FileProbe& is_file);

}  // namespace kiv::term
