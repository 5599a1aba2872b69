#include "kiv/store/jsonfile.hpp"

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/atomic.hpp"

namespace kiv::store {
namespace {

// Names tried when another file already has the one of this millisecond.
constexpr int kAsideAttempts = 16;

}  // namespace

JsonFileLoad load_json_file(const fs::path& path) {
  JsonFileLoad out;
  auto text = platform::read_file(path);
  if (!text) {
    out.state = text.error().kind == platform::FsErrorKind::not_found ? JsonFileState::missing
                                                                        : JsonFileState::unreadable;
    out.problem = text.error().message;
    return out;
  }
  if (!text::is_valid_utf8(*text)) {
    out.state = JsonFileState::damaged;
    out.problem = "not valid UTF-8";
    return out;
  }
  auto parsed = json::parse(*text, json::Duplicates::refuse);
  if (!parsed) {
    out.state = JsonFileState::damaged;
    out.problem = parsed.error().message;
    return out;
  }
  out.state = JsonFileState::parsed;
  out.value = std::move(*parsed);
  return out;
}

std::string serialize_json(const json::Json& value, JsonLayout layout) {
  return layout == JsonLayout::pretty ? json::to_pretty(value) : json::to_compact(value);
}

platform::FsResult<> save_json_file(const fs::path& path, const json::Json& value,
                                    JsonLayout layout) {
  if (path.has_parent_path()) {
    if (auto r = platform::create_dir_all(path.parent_path(), kPrivateDirMode); !r) return r;
  }
  return atomic_write(path, serialize_json(value, layout));
}

platform::FsResult<fs::path> set_aside_corrupt(const fs::path& path) {
  log::line(kStoreCorruptTag, path.string());
  const auto ms = platform::now_ms();
  platform::FsError last = platform::fs_error(platform::FsErrorKind::already_exists,
                                              "no free name to set the file aside");
  for (int i = 0; i < kAsideAttempts; ++i) {
    fs::path aside = path;
    aside += ".corrupt-" + std::to_string(ms + static_cast<std::uint64_t>(i));
    // A second name first, then the old one goes: nothing is ever replaced.
    auto linked = platform::hard_link(path, aside);
    if (linked) {
      (void)platform::remove_file(path);
      return aside;
    }
    last = linked.error();
    if (last.kind == platform::FsErrorKind::already_exists) continue;
    if (last.kind == platform::FsErrorKind::not_found) break;
    // A file system without hard links: a plain rename to a name seen free.
    std::error_code ec;
    if (fs::exists(aside, ec)) continue;
    auto renamed = platform::rename_file(path, aside);
    if (renamed) return aside;
    last = renamed.error();
    break;
  }
  return std::unexpected(last);
}

}  // namespace kiv::store
