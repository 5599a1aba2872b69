// The node's relay map: `<home>/relays.json`, a secret file (0600) that
// lists the TURN relays the user provides:
//
//   {"relays": [{"url": "turn:<host>:<port>", "username": "…", "credential": "…"}]}
//
// The codec is strict: a repeated key, an unknown member, a missing member
// or a value of another type refuses the whole file. What it refuses is
// reported without the file's contents, so no credential reaches a log line
// or an error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/net/endpoint.hpp"

namespace kiv::net {

inline constexpr std::string_view kRelaysFile = "relays.json";
// The log tag of relay lines.
inline constexpr std::string_view kRelayLogTag = "MESH_RELAY";

// The parts of a relay URL this build can use: "turn:<host>[:<port>]" (UDP;
// the port defaults to 3478). "turns:" (TLS) and a `?transport=` other than
// udp are refused, and so is anything else.
struct RelayUrl {
  std::string host;
  std::uint16_t port = 3478;
  std::string host_port() const;
};
[[nodiscard]] std::expected<RelayUrl, std::string> parse_relay_url(std::string_view url);

// Decodes the file's text.
[[nodiscard]] std::expected<std::vector<RelayEntry>, std::string> parse_relays_json(std::string_view text);
// The file's text for `relays`.
std::string relays_to_json(const std::vector<RelayEntry>& relays);

// What a load found: the relays to use, and one line per problem (a damaged
// file, a file others may read, a duplicate entry, an unusable URL), each
// without a credential.
struct RelayMap {
  std::vector<RelayEntry> relays;
  std::vector<std::string> problems;
};
// A missing file is an empty map without a problem. A damaged file, or one
// that other users may read, gives no relays. A repeated URL keeps its first
// entry; an entry whose URL this build cannot use is left out.
RelayMap load_relay_map(const std::filesystem::path& file);

}  // namespace kiv::net
