/*
 * Turns bytes into hex text and back, gives SHA-256 digests as hex, and maps a set of key ids to
 * and from a JSON array. Failures come back as values, never as a partial result: a plain message
 * for hex, the JSON error for the set.
 */
#include "kiv/update/release.hpp"

#include <fmt/format.h>

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"

namespace kiv::update {

std::string hex_encode(ByteView bytes) { return text::to_hex(bytes); }

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  auto bytes = text::from_hex(text);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == text::HexErrorKind::invalid_character) {
    // The character goes through unsigned char first because a plain char may be signed: byte 0xff
    // would otherwise print as 0xffffffff.
    return std::unexpected(
        fmt::format("non-hex byte {:#x}", static_cast<unsigned>(static_cast<unsigned char>(bytes.error().character))));
  }
  return std::unexpected(fmt::format("hex length {} is odd", text.size()));
}

std::string sha256_hex(ByteView bytes) { return text::to_hex(crypto::sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return sha256_hex(crypto::bytes_of(bytes)); }

}  // namespace kiv::update

namespace kiv::json {

Result<update::KeyIdSet> Codec<update::KeyIdSet>::decode(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  update::KeyIdSet out;
  for (const auto& item : v) {
    auto id = Codec<std::string>::decode(item);
    // One item that is not a string fails the whole set.
    if (!id) return std::unexpected(std::move(id.error()));
    out.insert(std::move(*id));
  }
  return out;
}

Json Codec<update::KeyIdSet>::encode(const update::KeyIdSet& ids) {
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(ids.size());
  for (const auto& id : ids) items.emplace_back(id);
  return out;
}

}  // namespace kiv::json
