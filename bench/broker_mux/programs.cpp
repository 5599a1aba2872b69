// The programs that run in the terminals, the go pipe that starts them, and
// the CPU clock of a process.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "broker_mux/mux.hpp"

namespace kiv::bench::mux {
namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::uint64_t> number(const char* text) {
  std::uint64_t value = 0;
  const auto end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

// Bytes go to the terminal as written: no "\n" to "\r\n" on the way, so the
// count a client receives is the count written. `raw` also turns off line
// editing, echo and signals for a program that reads keys.
bool set_terminal(bool raw) {
  termios mode{};
  if (::tcgetattr(STDOUT_FILENO, &mode) != 0) return false;
  if (raw) {
    ::cfmakeraw(&mode);
  } else {
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  }
  return ::tcsetattr(STDOUT_FILENO, TCSANOW, &mode) == 0;
}

// Opens the go pipe (the driver's `go` waits for this) and reads the go
// byte; the descriptor stays open for `wait_for_release`.
int wait_for_go(const char* pipe) {
  const int fd = ::open(pipe, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char byte = 0;
  ssize_t n = 0;
  do n = ::read(fd, &byte, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Blocks until the driver closes its end of the go pipe.
void wait_for_release(int fd) {
  char byte = 0;
  while (true) {
    const auto n = ::read(fd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
}

// 128-byte lines of printable text ending in "\r\n", 512 of them (64 KiB);
// the letters shift by one from line to line.
std::string line_block() {
  constexpr std::size_t kLines = 512;
  std::string block;
  block.reserve(LINE_BYTES * kLines);
  for (std::size_t line = 0; line < kLines; ++line) {
    for (std::size_t i = 0; i < LINE_BYTES - 2; ++i) block += static_cast<char>('a' + (line + i) % 26);
    block += "\r\n";
  }
  return block;
}

// `total` bytes of lines on a raw terminal, in 64 KiB writes or, with
// `per_line`, one line per write as most programs print.
int write_program(const char* pipe, std::uint64_t total, bool per_line) {
  if (!set_terminal(true)) return 2;
  const int go = wait_for_go(pipe);
  if (go < 0) return 3;
  const std::string block = line_block();
  const std::size_t step = per_line ? LINE_BYTES : block.size();
  for (std::uint64_t left = total, at = 0; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, step));
    if (!write_all(STDOUT_FILENO, block.data() + at, n)) return 4;
    at = (at + n) % block.size();
    left -= n;
  }
  wait_for_release(go);
  return 0;
}

int lines_program(const char* pipe, std::uint64_t count, std::uint64_t per_second) {
  if (!set_terminal(false) || per_second == 0) return 2;
  const int go = wait_for_go(pipe);
  if (go < 0) return 3;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / per_second);
  const auto start = Clock::now();
  char line[64];
  for (std::uint64_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + period * static_cast<std::int64_t>(i));
    const int n =
        std::snprintf(line, sizeof line, "T %lld\r\n", static_cast<long long>(steady_ns()));
    if (!write_all(STDOUT_FILENO, line, static_cast<std::size_t>(n))) return 4;
  }
  wait_for_release(go);
  return 0;
}

int echo_program(const char* pipe) {
  if (!set_terminal(true)) return 2;
  const int go = wait_for_go(pipe);
  if (go < 0) return 3;
  char buffer[4096];
  while (true) {
    const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_all(STDOUT_FILENO, buffer, static_cast<std::size_t>(n))) break;
  }
  ::close(go);
  return 0;
}

}  // namespace

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::optional<int> run_program(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view role = argv[1];
  const auto bad = [&] {
    std::fprintf(stderr, "kiv-broker-mux %s: bad arguments\n", argv[1]);
    return 2;
  };
  if (role == ROLE_WRITE || role == ROLE_WRITE_LINES) {
    const auto bytes = argc == 4 ? number(argv[3]) : std::nullopt;
    return bytes ? write_program(argv[2], *bytes, role == ROLE_WRITE_LINES) : bad();
  }
  if (role == ROLE_LINES) {
    const auto count = argc == 5 ? number(argv[3]) : std::nullopt;
    const auto rate = argc == 5 ? number(argv[4]) : std::nullopt;
    return count && rate ? lines_program(argv[2], *count, *rate) : bad();
  }
  if (role == ROLE_ECHO) return argc == 3 ? echo_program(argv[2]) : bad();
  return std::nullopt;
}

// ---- the go pipe ---------------------------------------------------------------------

std::expected<GoSignal, std::string> GoSignal::make(std::filesystem::path path) {
  if (::mkfifo(path.c_str(), 0600) != 0)
    return std::unexpected("mkfifo " + path.string() + ": " + std::strerror(errno));
  return GoSignal(std::move(path));
}

GoSignal::GoSignal(GoSignal&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.path_.clear();
  other.fd_ = -1;
}

GoSignal::~GoSignal() {
  release();
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> GoSignal::go(std::chrono::milliseconds limit) {
  // Opening the writing end without a reader fails with ENXIO instead of
  // blocking, so the wait stays bounded when the program never starts.
  const auto until = Clock::now() + limit;
  while (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) break;
    if (errno != ENXIO && errno != EINTR)
      return std::unexpected(std::string("open go pipe: ") + std::strerror(errno));
    if (Clock::now() > until) return std::unexpected("the program never opened its go pipe");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const char byte = 'g';
  if (!write_all(fd_, &byte, 1))
    return std::unexpected(std::string("write go byte: ") + std::strerror(errno));
  return {};
}

void GoSignal::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- CPU time ------------------------------------------------------------------------

std::optional<double> cpu_seconds(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks; the fields after it start
  // with the state (field 3), so utime and stime (14 and 15) are the 12th
  // and 13th.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stoull(field);
    if (i == 13) stime = std::stoull(field);
  }
  if (!rest) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace kiv::bench::mux
