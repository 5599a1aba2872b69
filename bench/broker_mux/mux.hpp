// The broker beside a terminal multiplexer: one set of scenarios run twice,
// through kiv's session broker (`kiv daemon run`, raw frame clients) and
// through tmux in control mode (`tmux -C`, one control client per attached
// client), with the same programs in the same 24x80 terminals.
//
// A scenario sees both systems through one small interface: a `Side` starts
// a program in a new terminal session with some clients attached (`Run`),
// and each `Client` yields the program's output piece by piece and can type
// a key. The programs are this executable started with a role (see
// `run_program`); each waits for a go byte on a named pipe (`GoSignal`), so
// every client is attached before the first byte is written, and the
// writers stay until that pipe is closed, so a session keeps its last bytes
// until every client has them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::bench::mux {

using Clock = std::chrono::steady_clock;

// ---- the programs in the terminals ---------------------------------------------

// write <pipe> <bytes>: 128-byte text lines on a raw terminal, in 64 KiB
// writes as fast as the terminal takes them, `bytes` in all.
inline constexpr std::string_view ROLE_WRITE = "write";
// write-lines <pipe> <bytes>: the same lines, one write per line.
inline constexpr std::string_view ROLE_WRITE_LINES = "write-lines";
inline constexpr std::size_t LINE_BYTES = 128;

// How the throughput writer writes: 64 KiB blocks, or a line per call.
enum class Writer { blocks, lines };
inline std::string_view role_of(Writer writer) { return writer == Writer::blocks ? ROLE_WRITE : ROLE_WRITE_LINES; }
// lines <pipe> <count> <per second>: "T <steady clock ns>\r\n" at a steady pace.
inline constexpr std::string_view ROLE_LINES = "lines";
// echo <pipe>: raw terminal, every byte read is written back.
inline constexpr std::string_view ROLE_ECHO = "echo";

// Runs the program that argv[1] names and answers its exit status; nothing
// when argv[1] names no program role.
std::optional<int> run_program(int argc, char** argv);

// Nanoseconds of the steady clock, the one the "lines" program stamps its
// lines with (the same clock in every process of the machine).
std::int64_t steady_ns();

// The driver's end of a program's go pipe. The pipe is made by `make` and
// removed when the object goes; `go` waits (bounded) for the program to
// open its end, which it does once its terminal is set up, then sends the
// go byte. Closing the pipe (`release`, or the destructor) lets the program
// end.
class GoSignal {
 public:
  [[nodiscard]] static std::expected<GoSignal, std::string> make(std::filesystem::path path);
  GoSignal(GoSignal&& other) noexcept;
  GoSignal& operator=(GoSignal&&) = delete;
  GoSignal(const GoSignal&) = delete;
  GoSignal& operator=(const GoSignal&) = delete;
  ~GoSignal();

  const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::expected<void, std::string> go(std::chrono::milliseconds limit);
  void release();

 private:
  explicit GoSignal(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// User plus system CPU seconds of process `pid` so far, all its threads
// (not its children); nothing when it cannot be read.
std::optional<double> cpu_seconds(std::uint32_t pid);

// ---- the two systems -----------------------------------------------------------

// What one read of a client gave: program output, or the end of its stream
// (closed, evicted, interrupted).
struct Piece {
  std::size_t bytes = 0;  // program output bytes carried
  std::string data;       // those bytes, when `next` was asked to decode
  bool ended = false;
};

class Client {
 public:
  virtual ~Client() = default;
  // Blocks until the next piece of program output or the end of the stream.
  // Without `decode` only the count is worked out (the cheapest reading each
  // protocol allows), so the measuring client is not what is measured.
  virtual Piece next(bool decode) = 0;
  // Types one key into the session's terminal.
  [[nodiscard]] virtual bool type(char key) = 0;
  // How often the server dropped this client for falling behind; a dropped
  // client attaches again from where it was and reads on.
  virtual std::size_t evictions() const { return 0; }
};

// A replay to a late client: what it received and how long it took.
struct Replay {
  std::size_t bytes = 0;
  double seconds = 0;
};

// One program in a terminal session with its clients attached.
class Run {
 public:
  // Ends the session and closes every client.
  virtual ~Run() = default;
  virtual Client& client(std::size_t index) = 0;
  // Makes every blocked `Client::next` return the end. Any thread.
  virtual void interrupt() = 0;
  // Attaches one more client now and gives it the session's past output the
  // way the system offers it: the broker's ring from its start, the
  // multiplexer's scrollback. Client 0 must have read the whole output.
  [[nodiscard]] virtual std::expected<Replay, std::string> replay_to_late_client() = 0;
};

struct SessionSpec {
  std::vector<std::string> argv;  // the program and its arguments
  std::size_t clients = 1;
  // Lines of scrollback the multiplexer must keep (its default when 0); the
  // broker's ring is fixed.
  std::size_t scrollback_lines = 0;
};

class Side {
 public:
  virtual ~Side() = default;
  virtual std::string_view name() const = 0;
  // The process whose CPU time is counted: the daemon, the multiplexer's server.
  virtual std::uint32_t server_pid() const = 0;
  // Starts the program in a new 24x80 terminal session and attaches the
  // clients, each ready for output when this returns.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Run>, std::string> start(
      const SessionSpec& plan) = 0;
};

// `kiv daemon run` from `kiv_binary`, with the home and runtime folders this
// process's KIV_HOME and XDG_RUNTIME_DIR name; its pid is written to
// `pid_file` while it runs (for the wrapper's clean-up).
[[nodiscard]] std::expected<std::unique_ptr<Side>, std::string> start_kiv(
    const std::filesystem::path& kiv_binary, const std::filesystem::path& pid_file);

// A tmux server of its own on `socket`, without any configuration file; its
// pid is written to `pid_file` while it runs.
[[nodiscard]] std::expected<std::unique_ptr<Side>, std::string> start_tmux(
    const std::filesystem::path& socket, const std::filesystem::path& pid_file);

// How long a client of either side may wait for a reply while attaching.
inline constexpr std::chrono::seconds SETUP_LIMIT{30};

// ---- the scenarios --------------------------------------------------------------

// One measured value of a scenario on one side.
struct Figure {
  std::string name;
  double value = 0;
};
using Figures = std::vector<Figure>;

// What every scenario works with.
struct Bench {
  std::filesystem::path self;  // this executable: the programs' image
  std::filesystem::path work;  // where the go pipes are made
  std::uint64_t payload = 0;   // bytes the writer writes in the throughput scenarios
  int pipes_made = 0;

  [[nodiscard]] std::expected<GoSignal, std::string> pipe() {
    return GoSignal::make(work / ("go-" + std::to_string(pipes_made++)));
  }
};

// The writer's payload read by `clients` clients: the bytes each client
// received on average per second of the run (MiB/s), the server's CPU
// seconds per MiB written and per MiB delivered to all clients together,
// the mean fraction of the payload each client received and how often
// clients were dropped for falling behind. With one client, also the rate
// of a bare reader of the same pseudo-terminal (the program's own pace)
// and the client's rate as a fraction of it.
[[nodiscard]] std::expected<Figures, std::string> throughput(Side& side, Bench& bench,
                                                             std::size_t clients, Writer writer);
// Seven fast clients alone, then with an eighth that reads slowly: their
// rate and delivered fraction in both runs.
[[nodiscard]] std::expected<Figures, std::string> slow_client(Side& side, Bench& bench);
// A line written every millisecond, from the write to the client: p50, p99.
[[nodiscard]] std::expected<Figures, std::string> output_latency(Side& side, Bench& bench);
// A key typed to an echoing program until its echo arrives: p50, p99.
[[nodiscard]] std::expected<Figures, std::string> input_round_trip(Side& side, Bench& bench);
// 4 MiB written, then a late client given the past output: time and size.
[[nodiscard]] std::expected<Figures, std::string> ring_replay(Side& side, Bench& bench);

}  // namespace kiv::bench::mux
