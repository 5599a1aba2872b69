// The node key: the node's long-term Ed25519 identity in `identity/node.key`.
//
// Only the 32 secret bytes are stored, as 64 lower-case hex characters
// without a line end; the public key (the node's id on the mesh and in
// rosters) is always derived from them. Reading trims surrounding white space
// and accepts hex digits in either case; anything else is not a key text.
//
// `load_node_identity` creates the key on a home folder that has none. Under
// the key's write lock (`node.key.lock`), the new key is written to the one
// private temporary file `node.key.tmp` (an attempt cut short leaves at most
// that one copy, which the next attempt replaces) and then linked to its
// name, which never replaces an existing file: when two processes create the
// key at the same moment, one wins and the other reads and returns the
// winner's key, so every caller runs with the key that is on disk. A key file that
// exists but is not a valid key text is never replaced (`Corrupt`).
// `read_node_identity` never writes anything.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/proto/identity.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

struct NodeKeyError {
  enum class Kind {
    Corrupt,  // the file was read but does not hold a valid key text
    Io,       // reading (other than a missing file), creating the folder or writing failed
  };
  Kind kind = Kind::Io;
  std::string detail;  // the failing I/O error's text, for Io

  static NodeKeyError corrupt() { return {Kind::Corrupt, {}}; }
  static NodeKeyError io(std::string text) { return {Kind::Io, std::move(text)}; }

  // "node key file is corrupt", or the I/O error's text.
  std::string message() const;
  friend bool operator==(const NodeKeyError&, const NodeKeyError&) = default;
};

// The 32 secret bytes of an already trimmed key text: exactly 64 ASCII
// characters, each pair a hex number (either case); nothing otherwise.
std::optional<proto::NodeIdentity::Secret> parse_node_key(std::string_view text);

// The identity stored at `path`, or nothing when the file cannot be read or
// is not a valid key text. Never writes.
std::optional<proto::NodeIdentity> read_node_identity_at(const fs::path& path);
// read_node_identity_at(node_key_path())
std::optional<proto::NodeIdentity> read_node_identity();

// Loads the key at `path`, creating it (and its folder, 0700; the file 0600)
// when the file does not exist.
[[nodiscard]] std::expected<proto::NodeIdentity, NodeKeyError> load_or_create_identity_at(
    const fs::path& path);
// load_or_create_identity_at(node_key_path())
[[nodiscard]] std::expected<proto::NodeIdentity, NodeKeyError> load_node_identity();

}  // namespace kiv::store
