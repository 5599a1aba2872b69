// The effect journal: side effects that a client names by an op id happen at
// most once per key, also when the request comes again after a crash, a
// restart of the brain or a retry.
//
// `apply_once` runs the caller's effect only when its key has not been
// applied, and answers `Applied` (this call ran it and it succeeded) or
// `Deduped` (it had been applied before; the effect did not run). Effects of
// durable kinds are recorded in the journal file, an append-only text file of
// "PENDING <first> <second> <tag>" and "DONE <first> <second>" lines, each
// flushed to the device before the call goes on: PENDING before the effect
// runs, DONE after it succeeded. Opening the file replays it, so a durable
// effect that completed is not run again after a restart of the daemon.
// `PtyWrite` keys live in memory only and never touch the file; the broker
// drops a session's keys when the session ends.
//
// Callers may rely on:
//   - no lock of the journal is held while an effect runs, so an effect that
//     blocks holds up no other key; a second call for a key whose effect is
//     still running waits for that call's result and then answers `Deduped`
//     (or runs its own effect when the first one failed);
//   - a key becomes applied only after its effect succeeded and, when
//     durable, its DONE line is on the device; an effect that fails, or
//     whose DONE line cannot be written, leaves the key to run again;
//   - an effect cut off between its PENDING and DONE lines by the end of the
//     process runs again on the next call for its key (it may happen twice);
//   - reading the file never fails on its content: lines that are not UTF-8,
//     not a record, or torn at the end of the file are skipped with one log
//     line each naming the line number; opening rewrites the file (atomic
//     write) to one line per key when it holds anything else (a rewrite that
//     fails is logged and the file kept as it was).
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kiv/base/enumeration.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::broker {

using platform::IoError;

// The journal's key: (session id, op id) for input, (key space of the
// operation, op id) for the network operations.
struct EffectKey {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend auto operator<=>(const EffectKey&, const EffectKey&) = default;
};

struct EffectKeyHash {
  std::size_t operator()(const EffectKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(key.first * 0x9E3779B97F4A7C15ULL ^ key.second);
  }
};

// The key of an "input" that carries an op id. Session ids count from 1.
constexpr EffectKey input_effect_key(std::uint64_t session_id, std::uint64_t op_id) { return {session_id, op_id}; }

// Each network operation has its own key space, so an op id reused by
// another kind of operation never answers for it. The space's tag sits in
// the top byte of the key's first number, far above any session id.
enum class NetOp : std::uint8_t { dial = 1, stream_open = 2, stream_send = 3 };
constexpr EffectKey net_effect_key(NetOp op, std::uint64_t op_id) {
  return {static_cast<std::uint64_t>(op) << 56, op_id};
}

enum class EffectKind : std::uint8_t { PtyWrite = 0, Spool = 1, Registry = 2, NetDial = 3, NetSend = 4 };

// "pty", "spool", "registry", "net-dial", "net-send".
std::string_view tag(EffectKind kind);
// Every kind but `PtyWrite` is recorded in the file.
constexpr bool is_durable(EffectKind kind) { return kind != EffectKind::PtyWrite; }

enum class Outcome : std::uint8_t { Applied = 0, Deduped = 1 };
// "Applied" / "Deduped".
std::string_view to_string(Outcome outcome);

using EffectResult = std::expected<void, IoError>;

inline constexpr std::string_view EFFECT_JOURNAL_TAG = "EFFECT_JOURNAL";

class EffectJournal {
 public:
  // Creates missing folders, replays (and when needed compacts) the file,
  // then opens it for appending, creating it when missing.
  [[nodiscard]] static std::expected<std::shared_ptr<EffectJournal>, IoError> open(const std::filesystem::path& path);

  // Runs `effect` at most once for `key` (see the top of this file). The
  // effect's own error is returned unchanged; a journal write failure is an
  // I/O error too.
  template <class Effect>
    requires std::invocable<Effect&> && std::convertible_to<std::invoke_result_t<Effect&>, EffectResult>
  [[nodiscard]] std::expected<Outcome, IoError> apply_once(EffectKey key, EffectKind kind, Effect&& effect) {
    std::decay_t<Effect> owned(std::forward<Effect>(effect));
    return apply(key, kind, [](void* f) -> EffectResult { return (*static_cast<std::decay_t<Effect>*>(f))(); },
                 &owned);
  }

  // Drops the in-memory keys (those of non-durable kinds, applied or not)
  // whose first number is `first`: a session's input keys when it leaves the
  // session table (session ids are never reused while the broker lives).
  void forget_memory_keys(std::uint64_t first);

  bool is_applied(EffectKey key) const;
  std::size_t applied_len() const;
  // Keys whose effect started and has not completed successfully.
  std::vector<EffectKey> pending() const;
  const std::filesystem::path& path() const { return path_; }

  EffectJournal(const EffectJournal&) = delete;
  EffectJournal& operator=(const EffectJournal&) = delete;

 private:
  EffectJournal(std::filesystem::path path, platform::File file);
  [[nodiscard]] std::expected<Outcome, IoError> apply(EffectKey key, EffectKind kind,
                                                      EffectResult (*call)(void*), void* effect);
  // One line and its line feed, flushed to the device; the lock is held.
  [[nodiscard]] EffectResult append_line(std::string_view line);

  std::filesystem::path path_;

  mutable std::mutex lock_;  // guards everything below, file writes included
  std::condition_variable settled_;  // a call for an in-flight key ended
  std::unordered_set<EffectKey, EffectKeyHash> applied_;
  std::unordered_set<EffectKey, EffectKeyHash> pending_;
  std::unordered_set<EffectKey, EffectKeyHash> in_flight_;
  // The second numbers of the in-memory keys, by first number, each once.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> memory_keys_;
  platform::File file_;
};

// ---- reading the file (for tests and tools) ----------------------------------------

// One key's state after a replay.
struct ReplayedKey {
  EffectKey key;
  bool done = false;
  std::string pending_tag;  // the tag of its last PENDING line ("" when it had none)
};

// One line that was skipped, and why.
struct SkippedLine {
  std::size_t number = 0;  // from 1
  std::string reason;
};

struct Replay {
  std::vector<ReplayedKey> keys;  // in the order they first appear
  std::vector<SkippedLine> skipped;
  // The file's content as the journal writes it: one line per key.
  std::string compacted() const;
};

// Reads journal text. Never fails: what cannot be read is skipped.
Replay replay_journal(std::string_view content);

}  // namespace kiv::broker

namespace kiv::record {

// The journal tags, and the kinds' printed names.
template <>
struct EnumNames<broker::EffectKind> {
  static constexpr std::array<std::string_view, 5> text{"pty", "spool", "registry", "net-dial", "net-send"};
  static constexpr std::array<std::string_view, 5> display{"PtyWrite", "Spool", "Registry", "NetDial", "NetSend"};
};

}  // namespace kiv::record
