// A fresh, empty home folder for one test.
//
// Creates a unique folder under the system's temporary folder, points
// KIV_HOME at it for the lifetime of the object, and removes both afterwards
// (restoring whatever KIV_HOME was before).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kiv::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

// Where a scratch folder lives: under the system's temporary folder, or on a
// memory file system where there is one (/dev/shm), for race tests that are
// about locks, not disks, and whose thousands of flushed writes would take
// half a minute on a disk.
enum class ScratchMedium { temp, memory };

// A unique, empty scratch folder that is removed when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kiv-test",
                   ScratchMedium medium = ScratchMedium::temp);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Path of the helper program for child-process tests. Its arguments are
// steps run in order:
//   exit N          exit with status N
//   print TEXT      write TEXT to stdout (escapes \n \t \\ \xHH)
//   eprint TEXT     the same on stderr
//   sleep MS        sleep MS milliseconds
//   argv ARGS...    write each remaining argument to stdout on a line of its
//                   own and exit 0 (the arguments are not steps)
//   cat             copy stdin to stdout until end of input
//   drain           read stdin to the end and discard it
//   save PATH       read stdin to the end and write it to PATH (atomically)
//   grandchild MS   start a background grandchild that inherits the standard
//                   streams and sleeps MS milliseconds (it holds the pipes)
//   pidfile PATH    write this process's id and a newline to PATH (atomically)
//   sessionchild PATH MS
//                   run a grandchild in a session of its own (outside our
//                   process group) that writes its id to PATH and sleeps MS
//                   milliseconds; wait for it
//   raw             put the terminal on stdin in raw mode (no echo, no line
//                   editing, no signal keys, bytes passed as they are)
//   winsize         write "size <rows>x<cols>" and a newline: the window size
//                   of the terminal on stdin
//   readhex N       read N bytes from stdin (fewer at end of input) with
//                   unbuffered reads and write "hex:<lower-case hex>" and a
//                   newline
//   newgroup        move into a new process group of its own (same session)
//   setsid          make a new session and lead it (fails with status 123
//                   when this process leads its group already)
//   orphan PATH MS  start a background grandchild in a process group of its
//                   own that writes its id to PATH and sleeps MS
//                   milliseconds; the shell between exits at once, so the
//                   grandchild is handed to init or a subreaper
//   child STEPS...  run the helper with the remaining arguments as its steps
//                   in a child process and wait for it (no step follows)
//   fds             write "fds:" and the number of each open descriptor, each
//                   after a blank, and a newline
//   env NAME        write "NAME=value" and a newline, or "NAME unset" and a
//                   newline when the variable is not set
//   cwd             write the working folder and a newline
//   signal N        raise signal N (SIGKILL, 9, ends it at once)
inline std::filesystem::path helper_program() { return KIV_TEST_HELPER_PATH; }

// The project's source folder (for golden files and corpora).
inline std::filesystem::path source_dir() { return KIV_SOURCE_DIR; }

}  // namespace kiv::testing
