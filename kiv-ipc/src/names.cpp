/*
 * Derives the names of the daemon sockets from the path of the home folder, so that processes with
 * the same home arrive at the same names. The path is split into a Windows prefix, if it has one,
 * and its components; these are written into a byte message, hashed, and printed as the hex suffix
 * of each name. Any change to the bytes or their order changes the names, and programs built
 * before and after it would no longer find each other.
 */
#include "kiv/ipc/names.hpp"

#include <bit>
#include <optional>

#include <fmt/format.h>

#include "kiv/base/crypto.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::ipc {
namespace {

// The bytes the hash is taken over.
class Message {
 public:
  // Eight bytes, low byte first whatever the machine's own order: 258 becomes 02 01 and six zero
  // bytes.
  void number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_ += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  // The length goes first so that neighbouring parts cannot run together: "ab" with "c" differs
  // from "a" with "bc".
  void text(std::string_view part) {
    number(part.size());
    bytes_ += part;
  }
  void byte(char value) { bytes_ += value; }
  void raw(std::string_view part) { bytes_ += part; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

bool is_any_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The next component of `rest`: everything up to the first separator.
std::string_view next_component(std::string_view rest, bool verbatim) {
  std::size_t i = 0;
  while (i < rest.size() && !(verbatim ? rest[i] == '\\' : is_any_separator(rest[i]))) ++i;
  return rest.substr(0, i);
}

// Prefix kinds, numbered as the hash writes them.
enum class PrefixKind : std::uint64_t { verbatim = 0, verbatim_unc = 1, verbatim_disk = 2, device = 3, unc = 4, disk = 5 };

struct Prefix {
  PrefixKind kind;
  std::string_view first;   // name, server, or the drive letter
  std::string_view second;  // share
  std::size_t length;       // bytes of the path the prefix takes

  // Relies on the three verbatim kinds having the lowest numbers.
  bool verbatim() const { return kind <= PrefixKind::verbatim_disk; }
};

// Server and share of "server\share..." (`rest` after the leading marks),
// and how many bytes they take.
std::pair<std::string_view, std::string_view> server_and_share(std::string_view rest, bool verbatim) {
  const auto server = next_component(rest, verbatim);
  // Without a separator after the server there is no share, and the substr below would start past
  // the end and throw.
  if (server.size() == rest.size()) return {server, {}};
  return {server, next_component(rest.substr(server.size() + 1), verbatim)};
}

// For \\srv\share the lead is 2 and the sum 2 + 3 + 1 + 5 = 11. With an empty share, a separator
// after the server is left to the rest of the path.
std::size_t two_parts_length(std::size_t lead, std::string_view server, std::string_view share) {
  return lead + server.size() + (share.empty() ? 0 : 1 + share.size());
}

std::optional<Prefix> windows_prefix(std::string_view p) {
  if (p.size() >= 2 && is_any_separator(p[0]) && is_any_separator(p[1])) {
    // Must be tried before the share rule, and takes backslashes only: //?/C:/x falls through and
    // is read as server "?" with share "C:".
    if (p.starts_with(R"(\\?\)")) {
      const auto rest = p.substr(4);
      if (rest.starts_with(R"(UNC\)")) {
        const auto [server, share] = server_and_share(rest.substr(4), true);
        return Prefix{PrefixKind::verbatim_unc, server, share, two_parts_length(8, server, share)};
      }
      // The drive has to end the path or be followed by a backslash; \\?\C:x is a plain verbatim
      // name instead. The length 6 covers the four leading marks, the letter and the colon.
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
        return Prefix{PrefixKind::verbatim_disk, rest.substr(0, 1), {}, 6};
      }
      const auto name = next_component(rest, true);
      return Prefix{PrefixKind::verbatim, name, {}, 4 + name.size()};
    }
    if (p.size() >= 4 && p[2] == '.' && is_any_separator(p[3])) {
      const auto name = next_component(p.substr(4), false);
      return Prefix{PrefixKind::device, name, {}, 4 + name.size()};
    }
    const auto [server, share] = server_and_share(p.substr(2), false);
    // Both parts are required. A lone \\server has no prefix, and "server" is then hashed as an
    // ordinary component.
    if (!server.empty() && !share.empty()) {
      return Prefix{PrefixKind::unc, server, share, two_parts_length(2, server, share)};
    }
    return std::nullopt;
  }
  if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') return Prefix{PrefixKind::disk, p.substr(0, 1), {}, 2};
  return std::nullopt;
}

void write_prefix(Message& message, const Prefix& prefix) {
  // The kind goes first, so C:\x and \\?\C:\x hash differently. The drive letter keeps its case,
  // so c: and C: differ too.
  message.number(static_cast<std::uint64_t>(prefix.kind));
  switch (prefix.kind) {
    case PrefixKind::verbatim_disk:
    case PrefixKind::disk: message.byte(prefix.first[0]); break;
    case PrefixKind::verbatim_unc:
    case PrefixKind::unc:
      message.text(prefix.first);
      message.text(prefix.second);
      break;
    case PrefixKind::verbatim:
    case PrefixKind::device: message.text(prefix.first); break;
  }
}

}  // namespace

std::uint64_t home_path_hash(std::string_view path, PathStyle style) {
  Message message;
  bool verbatim = false;
  if (style == PathStyle::windows) {
    if (const auto prefix = windows_prefix(path)) {
      write_prefix(message, *prefix);
      verbatim = prefix->verbatim();
      path.remove_prefix(prefix->length);
    }
  }
  const auto is_separator = [&](char c) {
    if (style == PathStyle::posix) return c == '/';
    return verbatim ? c == '\\' : is_any_separator(c);
  };

  std::uint64_t chunk_bits = 0;
  // Components are written without separators, so their lengths are mixed into chunk_bits to keep
  // the boundaries: /ab/c and /a/bc both write "abc" but end with different chunk_bits.
  const auto write_component = [&](std::string_view component) {
    message.raw(component);
    chunk_bits = std::rotr(chunk_bits + component.size(), 2);
  };
  std::size_t start = 0;
  // Empty components are skipped, so /a//b/./c/ writes a, b and c just as /a/b/c does. A "." at
  // the very start of the path is still written, since the check for it runs after a separator.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!is_separator(path[i])) continue;
    if (i > start) write_component(path.substr(start, i - start));
    start = i + 1;
    // A "." component names the folder it stands in: not hashed.
    if (!verbatim && start < path.size() && path[start] == '.' &&
        (start + 1 == path.size() || is_separator(path[start + 1]))) {
      ++start;
    }
  }
  if (start < path.size()) write_component(path.substr(start));
  message.number(chunk_bits);
  return kiv::crypto::siphash13(0, 0, kiv::crypto::bytes_of(message.bytes()));
}

// Padded with zeros to 16 digits, so the suffix has the same length for every hash.
std::string socket_suffix_for(std::string_view path, PathStyle style) {
  return fmt::format("{:016x}", home_path_hash(path, style));
}

// The path is hashed as it is spelled, without asking the file system: a link and its target give
// different suffixes.
std::string socket_suffix_for(const std::filesystem::path& home) {
  return socket_suffix_for(home.native(), NATIVE_PATH_STYLE);
}

std::string socket_name_for(std::string_view service, std::string_view suffix) {
  return fmt::format("kiv-daemon-{}-{}.sock", service, suffix);
}

// The four names below share this suffix and differ in the service part alone. It is worked out
// anew on each call, so it follows what home_dir returns at that moment.
std::string home_socket_suffix() { return socket_suffix_for(kiv::store::home_dir()); }
std::string seed_socket_name() { return socket_name_for("seed", home_socket_suffix()); }
std::string broker_socket_name() { return socket_name_for("broker", home_socket_suffix()); }
std::string drive_socket_name() { return socket_name_for("drive", home_socket_suffix()); }
std::string tunnel_socket_name() { return socket_name_for("tunnel", home_socket_suffix()); }

}  // namespace kiv::ipc
