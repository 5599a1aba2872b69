// Process probes on /proc, and the machine's name.
#include "kiv/platform/probes.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/platform/env.hpp"
#include "process_proc.hpp"

namespace kiv::platform {
namespace {

// The kernel's mark on the link of an executable removed since the start.
constexpr std::string_view kDeletedMark = " (deleted)";

// Longest executable path taken, as the Windows probe's buffer.
constexpr std::size_t kImagePathMax = 4096;

// The kernel's id of the running boot, new at every boot.
constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";

// Refuses the numbers that kill() would not read as one process. 0 means the caller's own process
// group, and a value above INT_MAX turns negative in pid_t: 4294967295 would become -1, which
// addresses every process we may signal.
std::optional<pid_t> as_pid(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::optional<std::string_view> status_field(std::string_view status, std::string_view name) {
  std::size_t at = 0;
  while (at < status.size()) {
    auto end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    auto line = status.substr(at, end - at);
    // The size test comes first so that the index stays in range. The colon makes the match exact:
    // asking for "Sig" does not stop at "SigQ:".
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      auto value = line.substr(name.size() + 1);
      auto start = value.find_first_not_of(" \t");
      // A field with a blank value gives an empty view, while a missing field gives nullopt. The
      // view points into `status`, so the caller must keep that text alive.
      return start == std::string_view::npos ? std::string_view{} : value.substr(start);
    }
    at = end + 1;
  }
  return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's buffer, not a copy; text made up of blanks alone gives an
// empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool well_formed_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      // Reached by a continuation byte with no lead (0x80 to 0xBF) and by 0xF8 and above, which
      // start no character.
      return false;
    }
    // The text ends inside a character; without this test the loop below would read past the end.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs `len` bytes. Entries 0 and 1 only fill the index, as single
    // bytes never get here. C0 80 decodes to 0, below 0x80, and is refused as overlong.
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

namespace {

// 0 until the first call, and again in a child right after fork.
std::atomic<std::uint32_t> cached_pid{0};

// fork copies the parent's memory, so without this reset the child would go on reporting its
// parent's pid.
void forget_pid_in_child() { cached_pid.store(0, std::memory_order_relaxed); }

}  // namespace

std::uint32_t current_pid() {
  if (const auto pid = cached_pid.load(std::memory_order_relaxed); pid != 0) return pid;
  // The static registers the handler once, and before a pid is first stored, so a fork cannot copy
  // a cached value that nothing would clear. Relaxed order is enough, since threads that race here
  // store the same number.
  static const int registered = ::pthread_atfork(nullptr, nullptr, forget_pid_in_child);
  (void)registered;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  cached_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

bool pid_alive(std::uint32_t pid) {
  auto p = as_pid(pid);
  if (!p) return false;
  if (::kill(*p, 0) != 0) return false;  // gone, or not ours to signal
  auto status = detail::read_proc_file(proc_path(*p, "status"));
  if (!status) return false;
  // A thread id answers kill() too, but names no process.
  if (status_field(*status, "Tgid") != std::to_string(*p)) return false;
  auto state = status_field(*status, "State");
  // The value reads like "Z (zombie)", so its first letter decides. A zombie still answers kill()
  // but counts as ended here, as does a dead process (X).
  return state && !state->empty() && state->front() != 'Z' && state->front() != 'X';
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  auto p = as_pid(pid);
  if (!p) return std::nullopt;
  auto stat = detail::read_proc_stat(*p);
  // A record that names another pid or carries a start time of 0 counts as no answer.
  if (!stat || stat->pid != *p || stat->start_time == 0) return std::nullopt;
  return stat->start_time;
}

std::optional<std::uint64_t> network_namespace_id() {
  struct stat st {};
  // stat follows the link, so the inode is that of the namespace itself: processes that share a
  // network namespace get the same number.
  if (::stat("/proc/self/ns/net", &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// A pid alone can be reused. The start time tells apart processes that held it within one boot,
// and the boot id tells boots apart; if either is missing there is no identity.
std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  auto start = process_start_time(pid);
  auto boot = detail::read_proc_file(kBootIdPath);
  if (!start || !boot) return std::nullopt;
  auto boot_id = trim(*boot);
  if (boot_id.empty()) return std::nullopt;
  return ProcessIdentity{std::string(boot_id), *start};
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
  auto p = as_pid(pid);
  if (!p) return std::nullopt;
  char buf[kImagePathMax];
  const auto path = proc_path(*p, "exe");
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts a long target without an error and adds no NUL. A full buffer may therefore be a
  // cut path and is refused, which leaves 4095 bytes as the longest accepted.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string_view target(buf, static_cast<std::size_t>(n));
  if (target.ends_with(kDeletedMark)) target.remove_suffix(kDeletedMark.size());
  auto slash = target.rfind('/');
  auto name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  auto p = as_pid(pid);
  if (!p) return std::nullopt;
  auto raw = detail::read_proc_file(proc_path(*p, "cmdline"));
  // Kernel threads and zombies have an empty cmdline; they give nullopt rather than an empty list.
  if (!raw || raw->empty()) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest = *raw;
  // Drops just the last terminator, so that trailing empty arguments survive: "a\0\0" becomes
  // "a\0" and splits into "a" and "".
  if (rest.back() == '\0') rest.remove_suffix(1);
  for (;;) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

std::vector<std::uint32_t> list_processes() {
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  // The error_code forms keep a failing /proc from throwing; the list then holds what was gathered
  // so far. Processes may also end while it is being built, so a listed pid need not still exist.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // UINT32_MAX has ten digits, so longer names cannot fit. The limit, with the digits-only test,
    // also keeps stoull from throwing.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 10) continue;
    const auto value = std::stoull(name);
    if (value == 0 || value > UINT32_MAX) continue;
    pids.push_back(static_cast<std::uint32_t>(value));
  }
  return pids;
}

// Searches the block the kernel exposes for the process, which normally does not show later setenv
// calls. The first matching entry wins, and "NAME=" gives an empty string, not nullopt.
std::optional<std::string> process_environment_variable(std::uint32_t pid, std::string_view name) {
  auto p = as_pid(pid);
  if (!p) return std::nullopt;
  auto raw = detail::read_proc_file(proc_path(*p, "environ"));
  if (!raw) return std::nullopt;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view entry = rest.substr(0, nul);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return std::nullopt;
}

std::optional<std::string> process_command_line(std::uint32_t pid) {
  auto args = process_arguments(pid);
  if (!args) return std::nullopt;
  auto line = join_command_line(*args);
  if (line.empty()) return std::nullopt;
  return line;
}

std::string join_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (i > 0) out += ' ';
    // An empty argument needs its quotes, or it would vanish between the spaces.
    const bool quote = arg.empty() || arg.find_first_of(" \t\n\v") != std::string::npos;
    if (!quote) {
      out += arg;
      continue;
    }
    // Inside quotes a backslash run is literal unless a quote follows it:
    // then each backslash is doubled and the quote escaped.
    out += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // Two backslashes before a quote become five: four for the pair, one to escape the quote.
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

// The environment variable takes precedence over the host name; a value that is blank or not valid
// UTF-8 falls through to gethostname.
std::optional<std::string> machine_name() {
  if (auto name = get_env("COMPUTERNAME")) {
    auto trimmed = trim(*name);
    if (!trimmed.empty() && well_formed_utf8(trimmed)) return std::string(trimmed);
  }
  char host[256] = {};
  // The last byte is held back and stays zero, so the name is terminated even if gethostname cuts
  // it without a NUL.
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  auto trimmed = trim(host);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> machine_guid() { return machine_guid_at("/etc/machine-id"); }

// Returns the bytes as read, with any trailing newline; an empty file gives an empty string, not
// nullopt.
std::optional<std::string> machine_guid_at(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte more than the buffer tells a value that does not fit.
  std::string bytes(kMachineGuidMaxBytes + 1, '\0');
  std::size_t have = 0;
  bool failed = false;
  // One read may return less than asked, so reading goes on until the end of the file or until the
  // extra byte is filled.
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || have > kMachineGuidMaxBytes) return std::nullopt;
  bytes.resize(have);
  return bytes;
}

}  // namespace kiv::platform
