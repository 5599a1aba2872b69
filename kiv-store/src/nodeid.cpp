#include "kiv/store/nodeid.hpp"

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

using proto::NodeIdentity;

enum class KeyRead { ok, missing, corrupt, io };

struct KeyFile {
  KeyRead state = KeyRead::missing;
  std::optional<NodeIdentity> identity;
  std::string problem;
};

KeyFile read_key_file(const fs::path& path) {
  KeyFile out;
  auto text = platform::read_file(path);
  if (!text) {
    out.state = text.error().kind == platform::FsErrorKind::not_found ? KeyRead::missing
                                                                        : KeyRead::io;
    out.problem = text.error().message;
    return out;
  }
  if (!text::is_valid_utf8(*text)) {
    out.state = KeyRead::io;
    out.problem = "stream did not contain valid UTF-8";
    return out;
  }
  auto secret = parse_node_key(kiv::text::trim_unicode_whitespace(*text));
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text->data()), text->size()));
  if (!secret) {
    out.state = KeyRead::corrupt;
    return out;
  }
  out.state = KeyRead::ok;
  out.identity = NodeIdentity::from_secret(*secret);
  crypto::wipe(*secret);
  return out;
}

std::expected<NodeIdentity, NodeKeyError> from_key_file(KeyFile&& file) {
  switch (file.state) {
    case KeyRead::ok: return std::move(*file.identity);
    case KeyRead::corrupt: return std::unexpected(NodeKeyError::corrupt());
    case KeyRead::missing:
    case KeyRead::io: break;
  }
  return std::unexpected(NodeKeyError::io(std::move(file.problem)));
}

// Writes the key text to the one private temporary file beside the target
// (`node.key.tmp`, replacing what an attempt that was cut short left there)
// and gives it the target's name only when that name is free, all under the
// key's write lock. Returns already_exists when another writer got there
// first.
platform::FsResult<> create_key_file(const fs::path& path, const NodeIdentity& identity) {
  auto lock = WriteLock::acquire(path);
  if (!lock) return std::unexpected(lock.error());
  const auto secret = identity.secret_bytes();
  std::string key_text = text::to_hex(secret);
  const fs::path temp = temp_path_for(path);
  auto result = [&]() -> platform::FsResult<> {
    auto file = create_temp_file(temp);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->write_all(key_text); !r) return r;
    if (auto r = file->sync(); !r) return r;
    if (auto r = file->close(); !r) return r;
    return platform::hard_link(temp, path);
  }();
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(key_text.data()), key_text.size()));
  (void)platform::remove_file(temp);
  if (result && path.has_parent_path()) (void)platform::sync_dir(path.parent_path());
  return result;
}

}  // namespace

std::string NodeKeyError::message() const {
  switch (kind) {
    case Kind::Corrupt: return "node key file is corrupt";
    case Kind::Io: return detail;
  }
  return detail;
}

std::optional<NodeIdentity::Secret> parse_node_key(std::string_view text) {
  NodeIdentity::Secret secret{};
  if (text.size() != 2 * secret.size()) return std::nullopt;
  // from_hex_into refuses every non-hex byte, so a non-ASCII text fails too.
  if (!text::from_hex_into(text, secret)) return std::nullopt;
  return secret;
}

std::optional<NodeIdentity> read_node_identity_at(const fs::path& path) {
  auto file = read_key_file(path);
  return file.state == KeyRead::ok ? std::move(file.identity) : std::nullopt;
}

std::optional<NodeIdentity> read_node_identity() { return read_node_identity_at(node_key_path()); }

std::expected<NodeIdentity, NodeKeyError> load_or_create_identity_at(const fs::path& path) {
  auto file = read_key_file(path);
  if (file.state != KeyRead::missing) return from_key_file(std::move(file));

  if (path.has_parent_path() && !path.parent_path().empty()) {
    if (auto r = platform::create_dir_all(path.parent_path(), kPrivateDirMode); !r) {
      return std::unexpected(NodeKeyError::io(r.error().message));
    }
  }
  auto identity = NodeIdentity::generate();
  auto created = create_key_file(path, identity);
  if (created) return identity;
  if (created.error().kind != platform::FsErrorKind::already_exists) {
    return std::unexpected(NodeKeyError::io(created.error().message));
  }
  // Another process created the key first: its key is the node's key. It
  // linked a complete, flushed file, so the read sees the whole text.
  return from_key_file(read_key_file(path));
}

std::expected<NodeIdentity, NodeKeyError> load_node_identity() {
  return load_or_create_identity_at(node_key_path());
}

}  // namespace kiv::store
