/*
 * Reads JSON documents from disk, writes them back whole, and keeps damaged ones under another
 * name. A load sorts its outcome into missing, unreadable, damaged or parsed, and settle_json_load
 * then decides what the caller should take that outcome for, moving a damaged file away when the
 * options ask for it. Saves check and serialize the value first and hand only the finished text to
 * atomic_write. A load must come before the settle step, because the file id it recorded is what
 * keeps a newer file from being moved.
 */
#include "kiv/store/jsonfile.hpp"

#include <system_error>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/time.hpp"

namespace kiv::store {
namespace {

// Names tried when another file already has the one of this millisecond.
constexpr int kAsideAttempts = 16;

// Shared by move_aside_corrupt, which builds names with it, and has_newer_corrupt_copy, which
// looks for them. For example, "access.json" at 1000 ms becomes "access.json.corrupt-1000".
constexpr std::string_view kCorruptInfix = ".corrupt-";

// Whether every string and member name in `value` is valid UTF-8. When one
// is not, `where` receives its place as a JSON pointer, built only on the way
// back from the failure.
bool all_text_valid(const json::Json& value, std::string& where) {
  if (value.is_string()) return text::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      // The bad name goes into `where` in its lossy form, so the place can itself be shown as
      // text.
      if (!text::is_valid_utf8(key)) {
        where = "/" + text::utf8_lossy(key);
        return false;
      }
      // Each level puts its own step in front while returning. For a bad string at index 1 of
      // member "a", `where` is empty at the string, then "/1", then "/a/1".
      if (!all_text_valid(it.value(), where)) {
        where = "/" + key + where;
        return false;
      }
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!all_text_valid(value[i], where)) {
        where = "/" + std::to_string(i) + where;
        return false;
      }
    }
  }
  return true;
}

}  // namespace

JsonFileLoad load_json_file(const fs::path& path) {
  JsonFileLoad out;
  auto read = platform::read_file_with_id(path);
  if (!read) {
    out.state = read.error().kind == platform::FsErrorKind::not_found ? JsonFileState::missing
                                                                        : JsonFileState::unreadable;
    out.problem = read.error().message;
    return out;
  }
  // Taken before the content checks, so a damaged result carries the id that set_aside_corrupt
  // compares later.
  out.id = read->id;
  if (!text::is_valid_utf8(read->bytes)) {
    out.state = JsonFileState::damaged;
    out.problem = "not valid UTF-8";
    return out;
  }
  // A repeated member name counts as damage; no one value silently wins.
  auto parsed = json::parse(read->bytes, json::Duplicates::refuse);
  if (!parsed) {
    out.state = JsonFileState::damaged;
    out.problem = parsed.error().message;
    return out;
  }
  out.state = JsonFileState::parsed;
  out.value = std::move(*parsed);
  return out;
}

platform::FsResult<std::string> serialize_json(const json::Json& value, JsonLayout layout) {
  // An empty `where` means the document itself is the bad string, shown as "/".
  if (std::string where; !all_text_valid(value, where)) {
    return std::unexpected(platform::fs_error(
        platform::FsErrorKind::invalid_input,
        "text is not valid UTF-8 at \"" + (where.empty() ? std::string("/") : where) + "\""));
  }
  return layout == JsonLayout::pretty ? json::to_pretty(value) : json::to_compact(value);
}

platform::FsResult<> save_json_file(const fs::path& path, const json::Json& value,
                                    JsonLayout layout) {
  if (path.has_parent_path()) {
    if (auto r = platform::create_dir_all(path.parent_path(), kPrivateDirMode); !r) return r;
  }
  auto text = serialize_json(value, layout);
  // A refused value returns before atomic_write, so the file at the path keeps its old content.
  if (!text) return std::unexpected(std::move(text.error()));
  return atomic_write(path, *text);
}

// For a caller that already holds the write lock: the lock stands in for the path, and no folder
// is created here.
platform::FsResult<> save_json_file(const WriteLock& held, const json::Json& value,
                                    JsonLayout layout) {
  auto text = serialize_json(value, layout);
  if (!text) return std::unexpected(std::move(text.error()));
  return atomic_write(held, *text);
}

platform::FsResult<WriteLock> lock_json_store(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto r = platform::create_dir_all(path.parent_path(), kPrivateDirMode); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return WriteLock::acquire(path);
}

platform::FsResult<fs::path> set_aside_corrupt(const fs::path& path, const platform::FileId& read,
                                               const WriteLock* held) {
  // Under the lock no writer can put a new file at the path, so the check
  // below still holds when the file is moved.
  std::optional<WriteLock> own;
  // Without a lock from the caller, one is taken into `own`, which lives until the function
  // returns and so covers both the check and the move.
  if (held == nullptr) {
    auto lock = WriteLock::acquire(path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    own.emplace(std::move(*lock));
  }
  auto now = platform::file_status(path);
  if (!now) return std::unexpected(std::move(now.error()));
  // Another process may have saved a new file after the damaged one was read. The differing id
  // shows it, and that file is left in place.
  if (now->id != read) {
    return std::unexpected(platform::fs_error(
        platform::FsErrorKind::already_exists,
        path.string() + " was replaced since it was read; the new file stays"));
  }
  log::line(kStoreCorruptTag, path.string());
  return move_aside_corrupt(path, path);
}

// `file` is what gets moved and `name` is what the new name is built from, so the two may differ.
platform::FsResult<fs::path> move_aside_corrupt(const fs::path& file, const fs::path& name) {
  const auto ms = platform::now_ms();
  platform::FsError last = platform::fs_error(platform::FsErrorKind::already_exists,
                                              "no free name to set the file aside");
  for (int i = 0; i < kAsideAttempts; ++i) {
    fs::path aside = name;
    // Each try adds one to the time: from 1000 ms the names end in 1000, 1001 and so on up to
    // 1015.
    aside += std::string(kCorruptInfix) + std::to_string(ms + static_cast<std::uint64_t>(i));
    // A second name first, then the old one goes: nothing is ever replaced.
    auto linked = platform::hard_link(file, aside);
    if (linked) {
      (void)platform::remove_file(file);
      return aside;
    }
    last = linked.error();
    // A taken name is worth another try, but when the source itself is gone no other name would
    // help.
    if (last.kind == platform::FsErrorKind::already_exists) continue;
    if (last.kind == platform::FsErrorKind::not_found) break;
    // A file system without hard links: a plain rename to a name seen free.
    std::error_code ec;
    if (fs::exists(aside, ec)) continue;
    auto renamed = platform::rename_file(file, aside);
    if (renamed) return aside;
    last = renamed.error();
    break;
  }
  return std::unexpected(last);
}

bool has_newer_corrupt_copy(const fs::path& path) {
  const std::string prefix = path.filename().string() + std::string(kCorruptInfix);
  // When the live file has no readable status, one matching copy with a status is enough for true.
  const auto live = platform::file_status(path);
  std::error_code ec;
  fs::directory_iterator it(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->path().filename().string().starts_with(prefix)) continue;
    // The copy's status changed when it got its name; the live file's
    // content when it was saved.
    const auto copy = platform::file_status(it->path());
    if (!copy) continue;
    // A copy changed at 250 counts against a file saved at 100, but no longer after a save at 400.
    // A new save thus settles the matter without deleting old copies.
    if (!live || copy->changed_ns > live->modified_ns) return true;
  }
  return false;
}

JsonFileState settle_json_load(const fs::path& path, const JsonFileLoad& loaded,
                               const LoadOptions& options) {
  JsonFileState state = loaded.state;
  if (state == JsonFileState::damaged && options.on_damaged == OnDamaged::set_aside) {
    (void)set_aside_corrupt(path, loaded.id, options.held);
  }
  // Once a damaged file is set aside, the next load finds it missing, which looks like a store
  // never written. With fail_closed, the newer copy keeps the state at damaged until something is
  // saved again.
  if (options.fail_closed &&
      (state == JsonFileState::missing || state == JsonFileState::parsed) &&
      has_newer_corrupt_copy(path)) {
    state = JsonFileState::damaged;
  }
  return state;
}

}  // namespace kiv::store
