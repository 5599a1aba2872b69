/*
 * Builds, writes and reads the stamp that records a running brain's pid, generation and executable
 * hash, and picks which executable to run. Reading is lenient: a missing, malformed or wrongly
 * typed value gives an empty result. Writing hashes the running image first, then creates the
 * directory, then replaces the stamp through the store's atomic write, and reports the first step
 * that fails.
 */
#include "kiv/brain/ready.hpp"

#include <array>
#include <fstream>

#include "kiv/base/crypto.hpp"
#include "kiv/base/json.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/atomic.hpp"

namespace kiv::brain {
namespace {

// The stamp's member `key`, when the text is one JSON object that has it.
// A repeated key reads as its last value: the stamp is a single-writer file
// read leniently, never a record that must refuse.
std::optional<json::Json> stamp_member(std::string_view text, std::string_view key) {
  auto parsed = json::parse(text, json::Duplicates::keep_last);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find(key);
  if (it == parsed->end()) return std::nullopt;
  return *it;
}

constexpr std::size_t kHashChunk = 64 * 1024;

}  // namespace

std::optional<std::uint64_t> ready_generation(std::string_view stamp_text) {
  // A missing member and one that does not decode as an unsigned 64-bit number give the same empty
  // result.
  auto value = stamp_member(stamp_text, "generation");
  if (!value) return std::nullopt;
  auto generation = json::decode<std::uint64_t>(*value);
  if (!generation) return std::nullopt;
  return *generation;
}

std::optional<std::string> ready_exe_hash(std::string_view stamp_text) {
  auto value = stamp_member(stamp_text, "exe_hash");
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An unreadable file and text that is not valid UTF-8 both count as having no generation, so the
// caller cannot tell them from a stamp without one.
std::optional<std::uint64_t> ready_generation_at(const fs::path& stamp) {
  auto text = platform::read_file(stamp);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return ready_generation(*text);
}

std::expected<std::string, std::string> file_sha256_hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  crypto::Sha256 hash;
  std::array<char, kHashChunk> buffer;
  // The last read usually comes up short and sets the end state, but its bytes still count. A file
  // of 150000 bytes is hashed as 65536, 65536 and 18928; an empty file gives the hash of no bytes.
  while (in) {
    in.read(buffer.data(), buffer.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    hash.update({reinterpret_cast<const std::uint8_t*>(buffer.data()), got});
  }
  // Reaching the end also sets the fail state, so testing for that would reject complete reads.
  // `bad` singles out real read errors.
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  const auto digest = hash.finish();
  return text::to_hex(digest);
}

std::string ready_stamp_text(std::uint32_t pid, std::uint64_t generation,
                             std::string_view exe_hash) {
  json::Json stamp = json::Json::object();
  stamp["pid"] = pid;
  stamp["generation"] = generation;
  stamp["exe_hash"] = std::string(exe_hash);
  return json::to_compact(stamp);
}

std::expected<void, std::string> write_ready_stamp(const fs::path& stamp,
                                                   std::uint64_t generation) {
  // The bytes of the image this process runs, also when the file at its
  // path was replaced after the start.
  auto hash = file_sha256_hex(platform::current_exe_image());
  // Nothing on disk has been touched at this point, so a failed hash leaves an earlier stamp in
  // place.
  if (!hash) return std::unexpected(hash.error());
  // A bare file name has no parent, and there is then no directory to create.
  if (stamp.has_parent_path()) {
    if (auto made = platform::create_dir_all(stamp.parent_path(), store::kPrivateDirMode); !made) {
      return std::unexpected(made.error().message);
    }
  }
  auto written =
      store::atomic_write(stamp, ready_stamp_text(platform::current_pid(), generation, *hash));
  if (!written) return std::unexpected(written.error().message);
  return {};
}

// The rollback path wins over the canonical one, and the running executable is the last resort.
// Given paths are returned without checking that they exist.
std::expected<fs::path, std::string> select_brain_exe(const std::optional<fs::path>& rollback_exe,
                                                      const std::optional<fs::path>& canonical) {
  if (rollback_exe) return *rollback_exe;
  if (canonical) return *canonical;
  auto current = platform::current_exe();
  if (!current) return std::unexpected(current.error().message);
  return *current;
}

}  // namespace kiv::brain
