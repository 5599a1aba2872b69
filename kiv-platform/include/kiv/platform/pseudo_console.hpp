// Pseudo-consoles: a program runs on a terminal of a given size while we
// read what it writes and write what it should read.
//
// On this platform a pseudo-console is a pseudo-terminal pair. We hold the
// master side; the program is started on the slave side as the leader of a
// session of its own, with the slave as its controlling terminal and its
// three standard streams (see `Child::spawn_on_terminal`), so it sees a real
// terminal: line discipline, window size, job control.
//
// Callers may rely on:
// - every descriptor is close-on-exec, and a started program holds nothing of
//   ours but its terminal;
// - a `ConsoleReader` reports the end of output (0 bytes) once every process
//   on the terminal has closed it (the program has ended and left nothing
//   behind that holds it), or once the `PseudoConsole` is gone, after what
//   the program wrote before has been read;
// - a `ConsoleWriter` blocked on a full terminal returns (with an error) when
//   the terminal's last holder has closed it or the `PseudoConsole` is gone;
// - readers and writers may be used from other threads than the console's,
//   and outlive it;
// - the input mode chosen at `open` is in place before any program starts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "kiv/platform/process.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::platform {

// The size of a pseudo-console in character cells (and pixels, which most
// programs ignore).
struct ConsoleSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
  friend bool operator==(const ConsoleSize&, const ConsoleSize&) = default;
};

// How the terminal treats what is written to the program's input (the
// console input mode a program would otherwise set for itself).
enum class ConsoleInput : std::uint8_t {
  // Line editing with echo, and bytes that raise signals, erase or stop the
  // output: what a person typing at a terminal expects.
  Interactive,
  // Every byte reaches the program as written: no line editing (so no limit
  // on a line's length and no erase or kill byte), no byte taken as a
  // signal or as flow control, no carriage return turned into a line feed,
  // and no echo. What the program writes is treated as on an interactive
  // terminal.
  Raw,
};

namespace detail {
struct ConsoleLink;  // the master side, shared by the console, its readers and writers
}

// What the program writes to its terminal.
class ConsoleReader final : public ByteReader {
 public:
  explicit ConsoleReader(std::shared_ptr<detail::ConsoleLink> link) : link_(std::move(link)) {}
  // Blocks until output is there; 0 at the end of output (see the top).
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer) override;

 private:
  std::shared_ptr<detail::ConsoleLink> link_;
};

// What the program reads from its terminal (its keyboard).
class ConsoleWriter final : public ByteWriter {
 public:
  explicit ConsoleWriter(std::shared_ptr<detail::ConsoleLink> link) : link_(std::move(link)) {}
  // Blocks while the terminal's input is full. Fails with broken pipe once
  // the console is gone, and with an error of kind other once nothing holds
  // the terminal any more.
  [[nodiscard]] std::expected<std::size_t, IoError> write(std::span<const char> bytes) override;
  // What the terminal's input takes at once (0 when it is full); broken pipe
  // once the console is gone.
  [[nodiscard]] std::expected<std::size_t, IoError> write_now(std::span<const char> bytes) override;
  // True once the terminal's input has room or the console is closed (the
  // next write reports that); false at the deadline.
  [[nodiscard]] std::expected<bool, IoError> wait_writable(std::chrono::steady_clock::time_point deadline) override;

 private:
  std::shared_ptr<detail::ConsoleLink> link_;
};

class PseudoConsole {
 public:
  // Opens a pseudo-terminal pair of `size` whose input side is in `input`
  // mode.
  [[nodiscard]] static std::expected<PseudoConsole, ProcessError> open(
      ConsoleSize size, ConsoleInput input = ConsoleInput::Interactive);

  PseudoConsole(PseudoConsole&& other) noexcept = default;
  PseudoConsole& operator=(PseudoConsole&& other) noexcept;
  PseudoConsole(const PseudoConsole&) = delete;
  PseudoConsole& operator=(const PseudoConsole&) = delete;
  // Closes the console: its readers see the end of output, its writers fail.
  ~PseudoConsole();

  // Starts `command` on the console (the command's stream modes are not
  // used). Errors as for `Child::spawn`.
  [[nodiscard]] std::expected<Child, ProcessError> spawn(const Command& command) const;

  // Sets the size; the terminal's foreground processes are told (SIGWINCH).
  [[nodiscard]] std::expected<void, ProcessError> resize(ConsoleSize size);

  // A reader of the output and a writer of the input. Several may exist; they
  // share the console's one master side.
  ConsoleReader reader() const { return ConsoleReader(link_); }
  ConsoleWriter writer() const { return ConsoleWriter(link_); }

  // The slave side's device (for diagnostics and tests).
  const std::filesystem::path& terminal_path() const { return terminal_; }

 private:
  PseudoConsole(std::shared_ptr<detail::ConsoleLink> link, std::filesystem::path terminal)
      : link_(std::move(link)), terminal_(std::move(terminal)) {}
  void close();

  std::shared_ptr<detail::ConsoleLink> link_;
  std::filesystem::path terminal_;
};

}  // namespace kiv::platform
