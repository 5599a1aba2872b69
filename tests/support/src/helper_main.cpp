// A tiny program that child-process tests start; see helper_program() in
// kiv/testing/temp_home.hpp for its steps. Uses the standard library, and
// the terminal calls for the steps that look at a terminal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string unescape(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    char c = in[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      case 'x':
        if (i + 2 < in.size()) {
          out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        }
        break;
      default: out += c;
    }
  }
  return out;
}

// This process's id, from /proc (the helper keeps to the standard library).
std::string own_pid() {
  std::string pid;
  std::ifstream("/proc/self/stat") >> pid;
  return pid;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''"; else out += c;
  }
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view step = argv[i];
    auto arg = [&]() -> std::string_view {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kiv-test-helper: %s needs an argument\n", argv[i]);
        std::exit(125);
      }
      return argv[++i];
    };
    if (step == "exit") {
      std::fflush(stdout);
      return std::atoi(std::string(arg()).c_str());
    } else if (step == "print" || step == "eprint") {
      auto bytes = unescape(arg());
      std::FILE* out = step == "print" ? stdout : stderr;
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fflush(out);
    } else if (step == "argv") {
      // The remaining arguments, each on a line of its own; no step follows.
      for (int j = i + 1; j < argc; ++j) std::printf("%s\n", argv[j]);
      std::fflush(stdout);
      return 0;
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(std::string(arg()).c_str())));
    } else if (step == "cat" || step == "drain") {
      // Each read passes on at once what it got, so a terminal's input
      // comes back as it is typed.
      std::fflush(stdout);
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t done = 0; step == "cat" && done < n;) {
          const ssize_t w = ::write(STDOUT_FILENO, buf + done, static_cast<size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return 125;
          done += w;
        }
      }
    } else if (step == "save") {
      // All of stdin into the file, written beside and renamed.
      std::string file(arg());
      std::string in;
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) in.append(buf, n);
      std::ofstream(file + ".tmp", std::ios::binary) << in;
      std::filesystem::rename(file + ".tmp", file);
    } else if (step == "grandchild") {
      auto ms = std::string(arg());
      auto cmd = shell_quote(argv[0]) + " sleep " + shell_quote(ms) + " &";
      if (std::system(cmd.c_str()) != 0) return 124;
    } else if (step == "pidfile") {
      // Written beside and renamed, so a reader never sees half a number.
      std::string file(arg());
      std::ofstream(file + ".tmp") << own_pid() << "\n";
      std::filesystem::rename(file + ".tmp", file);
    } else if (step == "raw") {
      termios mode{};
      if (::tcgetattr(STDIN_FILENO, &mode) != 0) return 123;
      ::cfmakeraw(&mode);
      if (::tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) return 123;
    } else if (step == "winsize") {
      winsize size{};
      if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0) return 123;
      std::printf("size %ux%u\n", static_cast<unsigned>(size.ws_row), static_cast<unsigned>(size.ws_col));
      std::fflush(stdout);
    } else if (step == "readhex") {
      // Unbuffered reads, so nothing beyond the count is taken from a terminal.
      const auto want = std::stoul(std::string(arg()));
      std::string got;
      while (got.size() < want) {
        char buf[256];
        auto n = ::read(STDIN_FILENO, buf, std::min(sizeof buf, want - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      std::string hex;
      for (unsigned char c : got) {
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
      }
      std::printf("hex:%s\n", hex.c_str());
      std::fflush(stdout);
    } else if (step == "fds") {
      // Probed one by one: listing /proc/self/fd would open one more.
      std::string line = "fds:";
      for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) line += " " + std::to_string(fd);
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    } else if (step == "env") {
      const std::string name(arg());
      const char* value = std::getenv(name.c_str());
      if (value != nullptr) {
        std::printf("%s=%s\n", name.c_str(), value);
      } else {
        std::printf("%s unset\n", name.c_str());
      }
      std::fflush(stdout);
    } else if (step == "cwd") {
      std::printf("%s\n", std::filesystem::current_path().c_str());
      std::fflush(stdout);
    } else if (step == "signal") {
      std::fflush(stdout);
      std::raise(std::atoi(std::string(arg()).c_str()));
    } else if (step == "newgroup") {
      if (::setpgid(0, 0) != 0) return 123;
    } else if (step == "setsid") {
      if (::setsid() < 0) return 123;
    } else if (step == "orphan") {
      auto file = std::string(arg());
      auto ms = std::string(arg());
      auto cmd = shell_quote(argv[0]) + " newgroup pidfile " + shell_quote(file) + " sleep " +
                 shell_quote(ms) + " &";
      if (std::system(cmd.c_str()) != 0) return 124;
    } else if (step == "child") {
      // The remaining arguments are the child's steps; no step follows.
      auto cmd = shell_quote(argv[0]);
      for (int j = i + 1; j < argc; ++j) cmd += " " + shell_quote(argv[j]);
      return std::system(cmd.c_str()) == 0 ? 0 : 124;
    } else if (step == "sessionchild") {
      auto file = std::string(arg());
      auto ms = std::string(arg());
      auto cmd = "setsid " + shell_quote(argv[0]) + " pidfile " + shell_quote(file) + " sleep " +
                 shell_quote(ms);
      if (std::system(cmd.c_str()) != 0) return 124;
    } else {
      std::fprintf(stderr, "kiv-test-helper: unknown step %s\n", argv[i]);
      return 125;
    }
  }
  return 0;
}
