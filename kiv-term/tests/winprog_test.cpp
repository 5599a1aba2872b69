/*
 * Checks how a program name becomes the command to start. The Windows rules run against a made-up
 * set of files through a probe callback, so they need no Windows machine, and the probe's record
 * shows which paths were tried. Separate tests take the single steps: the extension list, the
 * folder list, the search and the choice of interpreter. The last test uses real files in a
 * temporary folder and changes PATH for the process while it runs.
 */
#include "kiv/term/winprog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "kiv/platform/env.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::term {
namespace {

using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;
using Kind = ProgramMatch::Kind;

// A Windows file system: the files given, names compared without regard to
// ASCII case; every probe is recorded.
struct FakeFiles {
  std::set<std::string> files;
  std::vector<std::string> probed;

  // The returned callback holds a pointer to this object, so the object must outlive it and stay
  // in place. A path is noted before the comparison, so misses are recorded too.
  FileProbe probe() {
    return [this](const std::string& path) {
      probed.push_back(path);
      auto lower = [](std::string s) {
        // The cast matters because tolower is undefined for negative values, which a plain char
        // above 127 can have.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
      };
      for (const auto& f : files) {
        if (lower(f) == lower(path)) return true;
      }
      return false;
    };
  }
};

// Each case gives a name, the two environment values and the files present, and expects the
// program to start with its leading arguments. Batch files go through cmd.exe, .ps1 files through
// powershell.exe, and everything else starts directly.
TEST(WindowsProgram, ResolvesScriptsThroughTheirInterpreters) {
  struct Case {
    std::string name;
    std::string program;
    std::optional<std::string> path;
    std::optional<std::string> pathext;
    std::set<std::string> files;
    ResolvedProgram expected;
    bool looks_up;  // whether any file is probed
  };
  // A hit is spelled with the extension from the list, not as on disk: `agent.exe` is found as
  // `agent.EXE` when PATHEXT is unset. All extensions are tried in one folder before the next, so
  // with `.com;.exe` the file `C:\a\agent.exe` wins over `C:\b\agent.com`. A match without
  // extension counts only if no folder has one with.
  const Case cases[] = {
      {"bare name, first hit a batch file", "agent", "C:\\tools;C:\\bin", ".exe;.cmd",
       {"C:\\tools\\agent.cmd", "C:\\bin\\agent.exe"},
       {"cmd.exe", {"/d", "/c", "C:\\tools\\agent.cmd"}}, true},
      {"PowerShell script by its extension, never looked up", "build.PS1", "C:\\tools", {}, {},
       {"powershell.exe", {"-NoProfile", "-File", "build.PS1"}}, false},
      {"batch extension compared in lower case", "Run.BAT", "C:\\tools", {}, {},
       {"cmd.exe", {"/d", "/c", "Run.BAT"}}, false},
      {"executable by its extension, text unchanged", "tool.exe", "C:\\tools", {}, {}, {"tool.exe", {}}, false},
      {"extensionless file loses to a later folder's extension match", "agent", "C:\\a;C:\\b", {},
       {"C:\\a\\agent", "C:\\b\\agent.exe"}, {"C:\\b\\agent.EXE", {}}, true},
      {"folders before extensions", "agent", "C:\\a;C:\\b", ".com;.exe", {"C:\\a\\agent.exe", "C:\\b\\agent.com"},
       {"C:\\a\\agent.exe", {}}, true},
      {"program with a folder: only that folder", "C:\\tools\\agent", "C:\\other", {},
       {"C:\\tools\\agent.exe", "C:\\other\\agent.exe"}, {"C:\\tools\\agent.EXE", {}}, true},
      {"program with a folder and no extension match: itself", "C:\\tools\\agent", "C:\\other", {},
       {"C:\\tools\\agent"}, {"C:\\tools\\agent", {}}, true},
      {"program with a folder, nothing there", "D:/x/agent", "C:\\other", {}, {"C:\\other\\agent.exe"},
       {"D:/x/agent", {}}, true},
      {"leading dot only: searched with extensions", ".agent", "C:\\bin", {}, {"C:\\bin\\.agent.exe"},
       {"C:\\bin\\.agent.EXE", {}}, true},
      {"trailing dot: the empty extension, no search", "agent.", "C:\\bin", {}, {"C:\\bin\\agent.exe"},
       {"agent.", {}}, false},
      {"empty PATHEXT: only the bare name", "agent", "C:\\a", "", {"C:\\a\\agent.exe", "C:\\a\\agent"},
       {"C:\\a\\agent", {}}, true},
      {"unset PATH: not found, unchanged", "agent", {}, {}, {"agent.exe"}, {"agent", {}}, false},
      {"quoted PATH entry holding a ;", "agent", "\"C:\\my;tools\";C:\\bin", {}, {"C:\\my;tools\\agent.exe"},
       {"C:\\my;tools\\agent.EXE", {}}, true},
      {"PowerShell script found by the search", "deploy", "C:\\s", ".ps1", {"C:\\s\\deploy.ps1"},
       {"powershell.exe", {"-NoProfile", "-File", "C:\\s\\deploy.ps1"}}, true},
      {"folder with a trailing separator and a bare drive", "agent", "C:\\a\\;D:", {}, {"D:agent.exe"},
       {"D:agent.EXE", {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file set for each case, so `probed` holds the lookups of that case alone.
    FakeFiles fs{c.files, {}};
    EXPECT_EQ(resolve_windows_program(c.program, c.path, c.pathext, fs.probe()), c.expected);
    EXPECT_EQ(!fs.probed.empty(), c.looks_up);
    // Selected by the start of the case's name, so renaming such a case silently drops this check.
    // A program written with a folder must not be searched for along the path, even when
    // `C:\other` has a match.
    if (c.name.starts_with("program with a folder")) {
      for (const auto& p : fs.probed) EXPECT_EQ(p.find("C:\\other"), std::string::npos) << p;
    }
  }
}

TEST(WindowsProgram, FindProgramMatchesAndNotFound) {
  FakeFiles fs{{"C:\\bin\\agent.bat"}, {}};
  // The file is listed as `agent.bat`, but the result carries the `.BAT` that was asked for.
  EXPECT_EQ(find_program("agent", {"C:\\bin"}, {".BAT"}, fs.probe()),
            (ProgramMatch{Kind::batch, "C:\\bin\\agent.BAT"}));
  EXPECT_EQ(find_program("other", {"C:\\bin"}, {".BAT"}, fs.probe()), (ProgramMatch{Kind::not_found, ""}));
  // With no match to go by, the result is the program name passed beside it, unchanged and without
  // arguments.
  EXPECT_EQ(resolved_for(ProgramMatch{}, "other"), (ResolvedProgram{"other", {}}));
}

TEST(WindowsProgram, ExtensionListFromPathext) {
  const std::vector<std::string> fallback{".COM", ".EXE", ".BAT", ".CMD"};
  // Unset and empty differ: unset gives the fallback, empty gives no extensions at all. In
  // `com;.exe;;` the missing dot is added and the empty entries are dropped, while letter case is
  // kept as written.
  const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
      {std::nullopt, fallback},
      {"com;.exe;;", {".com", ".exe"}},
      {"", {}},
      {"\xff.EXE", fallback},  // not valid UTF-8
      {".Py;PS1;.CMD", {".Py", ".PS1", ".CMD"}},
  };
  for (const auto& [pathext, expected] : cases) {
    EXPECT_EQ(windows_extensions(pathext), expected) << pathext.value_or("<unset>");
  }
}

TEST(WindowsProgram, PathListSplitsAtSemicolonsOutsideQuotes) {
  // Quotes may open in the middle of an entry. They hide the semicolon and are then removed, so
  // `c:\som"e;di"r` is the one entry `c:\some;dir`. Empty entries are kept here, unlike in the
  // extension list.
  const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
      {std::nullopt, {}},
      {"C:\\a;C:\\b", {"C:\\a", "C:\\b"}},
      {"C:\\a;;C:\\b", {"C:\\a", "", "C:\\b"}},
      {"c:\\foo;c:\\som\"e;di\"r;c:\\bar", {"c:\\foo", "c:\\some;dir", "c:\\bar"}},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(windows_path_list(path), expected) << path.value_or("<unset>");
  }
}

TEST(WindowsProgram, ClassifyByExtension) {
  // Extensions come without their dot and must already be in lower case to be recognised, which is
  // why "CMD" counts as direct.
  const std::pair<std::string, Kind> cases[] = {
      {"cmd", Kind::batch}, {"bat", Kind::batch}, {"ps1", Kind::powershell},
      {"exe", Kind::direct}, {"", Kind::direct}, {"CMD", Kind::direct},  // compared as given
  };
  for (const auto& [extension, kind] : cases) {
    EXPECT_EQ(classify_by_extension("p", extension), (ProgramMatch{kind, "p"})) << extension;
  }
}

TEST(ResolveProgram, FirstExecutableFileAlongPath) {
  TempDir dir;
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  // Sets the permissions outright after writing, so the result does not depend on the process's
  // umask.
  auto make = [](const std::filesystem::path& file, bool executable) {
    std::ofstream(file) << "#!/bin/sh\n";
    std::filesystem::permissions(file, executable ? std::filesystem::perms::owner_all
                                                  : std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
  };
  make(a / "tool", false);  // not executable: skipped
  make(b / "tool", true);
  std::filesystem::create_directory(a / "dir-tool");  // a folder: skipped
  make(b / "dir-tool", true);
  // The link sits in the first folder and its target in the second, so the expected path shows
  // that the link itself is returned, not what it points to.
  std::filesystem::create_symlink(b / "tool", a / "link");
  ScopedEnv env;
  env.set("PATH", a.string() + ":" + b.string());

  // The name with a zero byte needs its explicit length of 6. Built from the bare literal it would
  // stop at "tool" and be found in `b`.
  const std::pair<std::string, std::string> cases[] = {
      {"tool", (b / "tool").string()},
      {"dir-tool", (b / "dir-tool").string()},
      {"link", (a / "link").string()},
      {"missing", "missing"},
      {"./tool", "./tool"},  // names a folder: as written
      {(a / "tool").string(), (a / "tool").string()},
      {"", ""},
      {std::string("tool\0x", 6), std::string("tool\0x", 6)},
  };
  for (const auto& [program, expected] : cases) {
    EXPECT_EQ(resolve_program(program), (ResolvedProgram{expected, {}})) << program;
  }

  // Nothing is cached: a program installed now is found by the next call.
  make(a / "late", true);
  EXPECT_EQ(resolve_program("late"), (ResolvedProgram{(a / "late").string(), {}}));

  ScopedEnv no_path;
  // Going through the guard first makes it remember the current PATH, so the direct unset on the
  // next line is undone too. The guards end in reverse order: this one puts back the test's PATH,
  // then `env` the original.
  no_path.set("PATH", "");  // restored afterwards
  platform::unset_env("PATH");
  EXPECT_EQ(resolve_program("tool"), (ResolvedProgram{"tool", {}}));
}

}  // namespace
}  // namespace kiv::term
