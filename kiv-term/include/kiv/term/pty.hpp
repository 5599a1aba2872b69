// The pseudo-terminal surface: one agent command line running under a
// pseudo-console, and the handle every later operation on it goes through.
//
// `spawn_under_pty` resolves the program (winprog.hpp), opens a
// pseudo-console of the given size and starts the program on it as the
// leader of a session of its own. The `PtySurface` it returns is shared by
// the session's owners: input is written through `write_input_bytes`, the
// output side is taken once by the output reader pump (reader.hpp), and
// resize, kill and wait act on the console and the child.
//
// Callers may rely on:
// - each part of the surface has its own lock and every operation takes only
//   the lock of the part it uses: a thread blocked in `wait` holds up neither
//   input, nor resize, nor `kill`, and `kill` lets that wait return;
// - one `SurfaceWriter` lock is held across each whole write and its flush,
//   so bytes of two writes (operator input, the pump's answers) never
//   interleave; the pump never waits for that lock nor for room in the
//   terminal (its answers wait for the next write instead);
// - `wait` reports a normal exit as its status and a death by a signal as
//   128 plus the signal's number;
// - dropping the last reference to a surface kills what is left of the
//   program's session, reaps the program and closes the console (the output
//   side then reports its end): nothing it started outlives it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/platform/process.hpp"
#include "kiv/platform/pseudo_console.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::term {

// Rows, cols, pixel width, pixel height; the pixel values are always 0.
using SurfaceSize = platform::ConsoleSize;

SurfaceSize pty_size(std::uint16_t rows, std::uint16_t cols);

// The error of every surface operation.
struct PtyError {
  struct OpenPty {
    platform::ProcessError error;
  };
  struct Spawn {
    platform::ProcessError error;
  };
  struct Io {
    platform::IoError error;
  };
  struct WriterTaken {};
  struct ReaderTaken {};

  std::variant<OpenPty, Spawn, Io, WriterTaken, ReaderTaken> reason;

  // "failed to open a pty: <text>", "failed to spawn a child under the pty:
  // <text>", "surface i/o failed: <text>", "the surface writer was already
  // taken", "the surface reader was already taken".
  std::string message() const;
};

// How the program ended: its exit status, or 128 plus the number of the
// signal that killed it.
struct PtyExitStatus {
  std::uint32_t exit_code = 0;
  bool success() const { return exit_code == 0; }
  friend bool operator==(const PtyExitStatus&, const PtyExitStatus&) = default;
};

// The input side of a surface, shared by the surface, the session's input
// writer and its reader pump.
//
// The pump's answers to terminal queries never wait: `post_answers` writes
// them at once when no write holds the terminal and the terminal takes them
// without waiting; otherwise they wait (at most `MAX_WAITING_ANSWERS` bytes;
// beyond, answers are dropped, since a program that lets that many pile up
// reads none of them) and the next `write_all` writes them first, or, when a
// write holds the terminal, that write writes them before it lets go. When
// the terminal had no room, the `on_answers_waiting` hook tells the
// session's input writer, which writes them with `write_all` of nothing.
class SurfaceWriter {
 public:
  explicit SurfaceWriter(std::unique_ptr<platform::ByteWriter> sink) : sink_(std::move(sink)) {}

  // Writes the waiting answers, then every byte (continuing short writes; a
  // write that takes nothing fails with "failed to write whole buffer"), then
  // flushes, all under the writer's lock; answers posted meanwhile are
  // written before it returns. The result is the bytes' own.
  [[nodiscard]] std::expected<void, platform::IoError> write_all(std::string_view bytes);

  // Hands answers over without ever waiting (see above). False when they
  // were dropped because too many wait.
  bool post_answers(std::string_view answers);
  // Called (on the poster's thread, with no lock held) when answers are left
  // waiting because the terminal had no room; it must not wait.
  void on_answers_waiting(std::function<void()> wake);
  // Bytes of answers waiting.
  std::size_t answers_waiting() const;

 private:
  // Takes the waiting answers; `answers_lock_` is taken inside.
  std::string take_answers();

  // Orders whole writes: held across the write and the flush, which block
  // while the terminal's input is full. The pump only ever tries it.
  std::mutex mutex_;
  std::unique_ptr<platform::ByteWriter> sink_;
  mutable std::mutex answers_lock_;  // guards the two below; held for no I/O
  std::string answers_;
  std::function<void()> wake_;
};

inline constexpr std::size_t MAX_WAITING_ANSWERS = 4096;

class PtySurface;

// Starts `program` with `args` under a new pseudo-console of `size`, in
// `cwd` when given, with this process's environment plus `env` (a name given
// replaces the inherited value), the console's input in `input` mode before
// the program starts. `OpenPty` when no console can be opened, `Spawn` when
// the program cannot be started (not found, not executable, a missing
// folder, a name holding a NUL).
[[nodiscard]] std::expected<std::shared_ptr<PtySurface>, PtyError> spawn_under_pty(
    const std::string& program, const std::vector<std::string>& args, SurfaceSize size,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env,
    platform::ConsoleInput input = platform::ConsoleInput::Interactive);

// Writes `bytes` to the program's input and flushes (see `SurfaceWriter`).
// Zero bytes succeed. A failure is `Io`.
[[nodiscard]] std::expected<void, PtyError> write_input_bytes(PtySurface& surface,
                                                              std::string_view bytes);

class PtySurface {
 public:
  PtySurface(const PtySurface&) = delete;
  PtySurface& operator=(const PtySurface&) = delete;
  ~PtySurface();

  // The program's process id as reported at its start.
  std::optional<std::uint32_t> process_id() const { return process_id_; }

  // Resizes the console; the surface keeps no size. A failure is `Io`.
  [[nodiscard]] std::expected<void, PtyError> resize(SurfaceSize size);

  // Kills the program and every process of its session. Always succeeds,
  // also when the program has already ended.
  void kill();

  // Blocks until the program has ended. A failure is `Io`.
  [[nodiscard]] std::expected<PtyExitStatus, PtyError> wait();

  // Hands the output side out, once; then `ReaderTaken`.
  [[nodiscard]] std::expected<std::unique_ptr<platform::ByteReader>, PtyError> take_reader();

  // A further reference to the input side.
  std::shared_ptr<SurfaceWriter> shared_writer() const { return writer_; }

 private:
  friend std::expected<std::shared_ptr<PtySurface>, PtyError> spawn_under_pty(
      const std::string&, const std::vector<std::string>&, SurfaceSize, const std::optional<std::string>&,
      const std::map<std::string, std::string>&, platform::ConsoleInput);
  PtySurface(platform::PseudoConsole console, platform::Child child, platform::ChildKiller killer);

  const std::optional<std::uint32_t> process_id_;
  std::shared_ptr<SurfaceWriter> writer_;
  // Each lock guards its part and orders the operations on it.
  std::mutex console_mutex_;
  platform::PseudoConsole console_;
  std::mutex child_mutex_;  // held for the whole of a wait
  platform::Child child_;
  std::mutex killer_mutex_;
  platform::ChildKiller killer_;
  std::mutex reader_mutex_;
  std::unique_ptr<platform::ByteReader> reader_;
};

}  // namespace kiv::term
