#include "kiv/broker/effect.hpp"

#include <charconv>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/store/atomic.hpp"

namespace kiv::broker {
namespace {

namespace fs = std::filesystem;
using platform::IoErrorKind;

constexpr std::string_view PENDING = "PENDING";
constexpr std::string_view DONE = "DONE";
constexpr unsigned PRIVATE_FILE = 0600;
constexpr unsigned PRIVATE_DIR = 0700;

IoError io_error(const platform::FsError& error, std::string_view what, const fs::path& path) {
  IoErrorKind kind = IoErrorKind::other;
  switch (error.kind) {
    case platform::FsErrorKind::not_found: kind = IoErrorKind::not_found; break;
    case platform::FsErrorKind::access_denied: kind = IoErrorKind::permission_denied; break;
    case platform::FsErrorKind::already_exists: kind = IoErrorKind::already_exists; break;
    case platform::FsErrorKind::invalid_input: kind = IoErrorKind::invalid_input; break;
    default: break;
  }
  IoError out = IoError::make(kind, fmt::format("effect journal {}: {}: {}", path.string(), what, error.message));
  out.os_code = error.os_code;
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Decimal digits, optionally after one "+", that fit 64 bits.
std::optional<std::uint64_t> number_of(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (err != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return value;
}

std::string pending_line(EffectKey key, std::string_view tag) {
  if (tag.empty()) return fmt::format("{} {} {}", PENDING, key.first, key.second);
  return fmt::format("{} {} {} {}", PENDING, key.first, key.second, tag);
}

std::string done_line(EffectKey key) { return fmt::format("{} {} {}", DONE, key.first, key.second); }

}  // namespace

std::string_view tag(EffectKind kind) { return record::enum_text(kind); }

std::string_view to_string(Outcome outcome) { return outcome == Outcome::Applied ? "Applied" : "Deduped"; }

// ---- replay --------------------------------------------------------------------------

Replay replay_journal(std::string_view content) {
  Replay out;
  std::unordered_map<EffectKey, std::size_t, EffectKeyHash> index;
  const auto entry = [&](EffectKey key) -> ReplayedKey& {
    auto [it, fresh] = index.try_emplace(key, out.keys.size());
    if (fresh) out.keys.push_back(ReplayedKey{key, false, {}});
    return out.keys[it->second];
  };

  std::size_t number = 0;
  while (!content.empty()) {
    ++number;
    const auto end = content.find('\n');
    if (end == std::string_view::npos) {
      // The last write of a process that died mid-line: it may be the
      // beginning of a longer line ("DONE 0 4" of "DONE 0 42"), so it says
      // nothing about any key.
      out.skipped.push_back({number, "torn (no line end)"});
      break;
    }
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) {
      out.skipped.push_back({number, "not UTF-8"});
      continue;
    }
    const auto tokens = tokens_of(line);
    if (tokens.empty()) continue;
    const bool is_pending = tokens[0] == PENDING;
    if (!is_pending && tokens[0] != DONE) {
      out.skipped.push_back({number, "not a journal record"});
      continue;
    }
    const auto first = tokens.size() > 1 ? number_of(tokens[1]) : std::nullopt;
    const auto second = tokens.size() > 2 ? number_of(tokens[2]) : std::nullopt;
    if (!first || !second) {
      out.skipped.push_back({number, "key is not two unsigned 64-bit numbers"});
      continue;
    }
    ReplayedKey& key = entry({*first, *second});
    if (is_pending) {
      if (!key.done) key.pending_tag = tokens.size() > 3 ? std::string(tokens[3]) : std::string();
    } else {
      key.done = true;
      key.pending_tag.clear();
    }
  }
  return out;
}

std::string Replay::compacted() const {
  std::string out;
  for (const auto& key : keys) {
    out += key.done ? done_line(key.key) : pending_line(key.key, key.pending_tag);
    out += '\n';
  }
  return out;
}

// ---- the journal ---------------------------------------------------------------------

EffectJournal::EffectJournal(fs::path path, platform::File file) : path_(std::move(path)), file_(std::move(file)) {}

std::expected<std::shared_ptr<EffectJournal>, IoError> EffectJournal::open(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = platform::create_dir_all(folder, PRIVATE_DIR); !made) {
      return std::unexpected(io_error(made.error(), "create folder", path));
    }
  }

  std::string content;
  bool exists = true;
  if (auto read = platform::read_file(path)) {
    content = std::move(*read);
  } else if (read.error().kind == platform::FsErrorKind::not_found) {
    exists = false;
  } else {
    return std::unexpected(io_error(read.error(), "read", path));
  }

  const Replay replay = replay_journal(content);
  for (const auto& skipped : replay.skipped) {
    log::linef(EFFECT_JOURNAL_TAG, "{} line {}: {}, skipped", path.string(), skipped.number, skipped.reason);
  }
  // Rewrite the file whole when it holds more than one line per key (or
  // lines that are no record): the journal would otherwise grow for ever.
  // A rewrite that fails leaves the old file, which reads the same.
  if (exists) {
    if (std::string compact = replay.compacted(); compact != content) {
      if (auto written = store::atomic_write(path, compact); !written) {
        log::linef(EFFECT_JOURNAL_TAG, "{}: not compacted: {}", path.string(), written.error().message);
      }
    }
  }

  auto file = platform::File::open_append(path, PRIVATE_FILE);
  if (!file) return std::unexpected(io_error(file.error(), "open for appending", path));
  if (!exists) {
    // The new file's name must survive a power cut as well as its lines.
    if (auto synced = platform::sync_dir(folder.empty() ? fs::path(".") : folder); !synced) {
      return std::unexpected(io_error(synced.error(), "flush folder", path));
    }
  }

  std::shared_ptr<EffectJournal> journal(new EffectJournal(path, std::move(*file)));
  for (const auto& key : replay.keys) {
    (key.done ? journal->applied_ : journal->pending_).insert(key.key);
  }
  return journal;
}

EffectResult EffectJournal::append_line(std::string_view line) {
  // One write for line and line feed. After a failed write the next line is
  // glued onto whatever part of this one reached the file; since every line
  // starts with a word, the glued line never reads as a record of another
  // key (its number runs into the word).
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).push_back('\n');
  if (auto written = file_.write_all(out); !written) return std::unexpected(io_error(written.error(), "append", path_));
  if (auto synced = file_.sync(); !synced) return std::unexpected(io_error(synced.error(), "flush", path_));
  return {};
}

std::expected<Outcome, IoError> EffectJournal::apply(EffectKey key, EffectKind kind, EffectResult (*call)(void*),
                                                     void* effect) {
  const bool durable = is_durable(kind);
  std::unique_lock guard(lock_);
  // A call for the same key that is still running decides for this one.
  settled_.wait(guard, [&] { return !in_flight_.contains(key); });
  if (applied_.contains(key)) return Outcome::Deduped;
  if (durable) {
    if (auto ok = append_line(pending_line(key, tag(kind))); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (pending_.insert(key).second && !durable) memory_keys_[key.first].push_back(key.second);
  in_flight_.insert(key);

  // Whatever way this call leaves, the waiters for its key get their turn.
  struct Settle {
    EffectJournal& journal;
    EffectKey key;
    ~Settle() {
      journal.in_flight_.erase(key);
      journal.settled_.notify_all();
    }
  };

  guard.unlock();
  EffectResult result;
  try {
    result = call(effect);
  } catch (...) {
    guard.lock();
    Settle settle{*this, key};
    throw;
  }
  guard.lock();
  Settle settle{*this, key};
  if (!result) return std::unexpected(std::move(result.error()));
  if (durable) {
    if (auto ok = append_line(done_line(key)); !ok) return std::unexpected(std::move(ok.error()));
  }
  pending_.erase(key);
  applied_.insert(key);
  return Outcome::Applied;
}

void EffectJournal::forget_memory_keys(std::uint64_t first) {
  std::lock_guard guard(lock_);
  const auto it = memory_keys_.find(first);
  if (it == memory_keys_.end()) return;
  for (const auto second : it->second) {
    const EffectKey key{first, second};
    // A call still running for the key keeps it; it is too late to matter.
    if (in_flight_.contains(key)) continue;
    applied_.erase(key);
    pending_.erase(key);
  }
  memory_keys_.erase(it);
}

bool EffectJournal::is_applied(EffectKey key) const {
  std::lock_guard guard(lock_);
  return applied_.contains(key);
}

std::size_t EffectJournal::applied_len() const {
  std::lock_guard guard(lock_);
  return applied_.size();
}

std::vector<EffectKey> EffectJournal::pending() const {
  std::lock_guard guard(lock_);
  return {pending_.begin(), pending_.end()};
}

}  // namespace kiv::broker
