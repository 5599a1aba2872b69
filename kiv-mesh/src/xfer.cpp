/*
 * Receives files pushed as JSON lines, writes them to a part file in the pushing peer's own
 * folder, and renames that into place once size, coverage and SHA-256 match. The handler checks
 * the first line, weighs the push against the peer's bounds and opens a RecvState; an XferStream
 * then feeds it chunk lines until a commit or a failure ends the push with one reply. Written
 * ranges are saved beside the part file, so a later push with the same id, total and digest can go
 * on from there. The streams of one factory share the per-peer counts in PeerPushes.
 */
#include "kiv/mesh/xfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "kiv/base/base64.hpp"
#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/time.hpp"

namespace kiv::mesh {
namespace {

using platform::FsError;
using platform::FsErrorKind;
using platform::IoErrorKind;

// What the part file's coverage map looks like on disk: the push it
// belongs to, and the written ranges as start, end pairs.
struct XferCoverage {
  std::string xfer_id;
  std::uint64_t total = 0;
  std::string sha256;
  // Flattened half-open ranges: [0, 4) and [8, 12) are stored as 0, 4, 8, 12, so the count must be
  // even.
  std::vector<std::uint64_t> ranges;
};

}  // namespace
}  // namespace kiv::mesh

namespace kiv::record {
// The specialization has to sit in kiv::record, which is why the surrounding namespace is closed
// and opened again. As every field is required, a coverage file lacking one does not decode, and
// open starts the part file afresh.
template <>
struct Record<mesh::XferCoverage> {
  static constexpr std::string_view name = "XferCoverage";
  static constexpr auto fields = std::tuple{
      required("xfer_id", &mesh::XferCoverage::xfer_id),
      required("total", &mesh::XferCoverage::total),
      required("sha256", &mesh::XferCoverage::sha256),
      required("ranges", &mesh::XferCoverage::ranges),
  };
};
}  // namespace kiv::record

namespace kiv::mesh {
namespace {

// The largest coverage file a state reads (65,536 ranges written out).
constexpr std::size_t kMaxCoverageBytes = 4u << 20;
// digest_of reads 1,048,576 bytes at a time, so its memory use does not grow with the file.
constexpr std::size_t kReadBlock = 1u << 20;

// Kinds without a case of their own become `other`; os_code is carried over so the system's own
// error is still there to read.
IoError io_error(const FsError& error, std::string_view what) {
  IoErrorKind kind = IoErrorKind::other;
  switch (error.kind) {
    case FsErrorKind::not_found: kind = IoErrorKind::not_found; break;
    case FsErrorKind::access_denied: kind = IoErrorKind::permission_denied; break;
    case FsErrorKind::already_exists: kind = IoErrorKind::already_exists; break;
    case FsErrorKind::invalid_input: kind = IoErrorKind::invalid_input; break;
    default: break;
  }
  auto out = IoError::make(kind, fmt::format("{}: {}", what, error.message));
  out.os_code = error.os_code;
  return out;
}

IoError other(std::string text) { return IoError::make(IoErrorKind::other, std::move(text)); }

// Both slashes separate on every platform, so a pushed path is split the same way wherever it
// lands.
bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Makes an id usable inside one file name: each code point outside ASCII letters, digits, '-' and
// '_' becomes a single '_'. Different ids can meet, as "a.b" and "a/b" both give "a_b"; that is
// why open compares the raw id kept in the coverage file.
std::string sanitized(std::string_view id) {
  std::string out;
  std::size_t pos = 0;
  while (pos < id.size()) {
    const char32_t c = text::next_code_point(id, pos);
    const bool keep = c < 0x80 && (is_ascii_letter(static_cast<char>(c)) || (c >= '0' && c <= '9') || c == '-' ||
                                   c == '_');
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

// For "notes.txt" and id "x:1" this gives "notes.txt.x_1.part".
std::string part_name_of(std::string_view final_name, std::string_view xfer_id) {
  return fmt::format("{}.{}.part", final_name, sanitized(xfer_id));
}

crypto::ByteView bytes_of(std::string_view s) { return crypto::bytes_of(s); }

std::string outcome_line(std::string_view outcome, std::string detail) {
  return net::encode_line(XferReply{std::string(kXferReplyKind), std::string(outcome), std::move(detail)});
}

}  // namespace

// ---- paths ------------------------------------------------------------------------------------

fs::path Confined::path() const {
  fs::path out = root;
  for (const auto& name : names) out /= name;
  return out;
}

// Works on the text alone and never touches the disk. "a//./b" gives the names a and b, while ".."
// is refused wherever it stands, even in "a/../b", which would stay under the root.
std::expected<Confined, std::string> resolve_under(const fs::path& root, std::string_view text) {
  const auto refused = [&] { return fmt::format("refused path {}: must be root-relative", text::debug_quote(text)); };
  // A drive ("C:\x", also "c:notes.txt"), a UNC, device or verbatim prefix
  // (two separators first), or a root (one separator first).
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return std::unexpected(refused());
  if (!text.empty() && is_separator(text[0])) return std::unexpected(refused());
  Confined out{root, {}};
  std::size_t start = 0;
  // The `<=` lets an empty text, or one ending in a separator, yield a last empty name, which is
  // dropped; start then passes the size and the loop ends.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view name = text.substr(start, end - start);
    if (name == "..") return std::unexpected(refused());
    if (!name.empty() && name != ".") out.names.emplace_back(name);
    start = end + 1;
  }
  // Reached by "", "." and "./", which name the root itself and no file.
  if (out.names.empty()) return std::unexpected(std::string(kRefusedEmptyPath));
  return out;
}

// Must give the same path as the one open builds for its part file, since entries_added looks here
// to tell whether a push is resumed.
fs::path part_path(const fs::path& dest, std::string_view xfer_id) {
  return dest.parent_path() / part_name_of(dest.filename().string(), xfer_id);
}

// ---- one transfer -----------------------------------------------------------------------------

RecvState::RecvState() = default;
RecvState::RecvState(RecvState&&) noexcept = default;
RecvState& RecvState::operator=(RecvState&&) noexcept = default;
RecvState::~RecvState() = default;

// Opens or creates the part file and decides whether its bytes count. When a later step fails, the
// folders and the part file made so far stay on disk.
std::expected<RecvState, IoError> RecvState::open(std::string_view xfer_id, std::string_view path,
                                                  const Confined& dest, std::uint64_t total,
                                                  const crypto::Digest32& sha256) {
  if (total > kXferMaxTotal) {
    return std::unexpected(IoError::make(IoErrorKind::invalid_input,
                                         fmt::format("total {} is over the cap of {} bytes", total, kXferMaxTotal)));
  }
  // A Confined can be built without resolve_under, and names.back() below needs at least one name.
  if (dest.names.empty()) return std::unexpected(IoError::make(IoErrorKind::invalid_input, "no file named"));
  RecvState state;
  state.xfer_id_ = std::string(xfer_id);
  state.path_ = std::string(path);
  state.dest_ = dest.path();
  state.total_ = total;
  state.sha256_ = sha256;
  state.final_name_ = dest.names.back();
  state.part_name_ = part_name_of(state.final_name_, xfer_id);
  state.cov_name_ = state.part_name_ + ".cov";
  state.temp_path_ = state.dest_.parent_path() / state.part_name_;

  auto folder = platform::Folder::open(dest.root);
  if (!folder) return std::unexpected(io_error(folder.error(), "cannot open the transfer root"));
  // The last name is the file, so the loop stops before it: for a/b/f it makes a, then b inside
  // the opened a. Each step starts from the folder handle of the one before, not from a joined
  // path.
  for (std::size_t i = 0; i + 1 < dest.names.size(); ++i) {
    auto next = folder->make_folder(dest.names[i], 0700);
    if (!next) return std::unexpected(io_error(next.error(), fmt::format("cannot make the folder {}", dest.names[i])));
    folder = std::move(next);
  }
  state.folder_ = std::move(*folder);
  // Opened without cutting, because the old bytes may still be wanted; they go below only if the
  // coverage does not vouch for them.
  auto file = state.folder_.open_file(state.part_name_, platform::Folder::Access::read_write_create, 0600);
  if (!file) return std::unexpected(io_error(file.error(), fmt::format("cannot open {}", state.part_name_)));
  state.file_ = std::move(*file);

  // What an earlier state of this very push wrote counts; anything else in
  // the part file is stale and goes.
  std::optional<XferCoverage> saved;
  // A missing, oversized, short-read or undecodable coverage file does not fail the push: saved
  // just stays empty and the transfer starts from nothing.
  if (auto cov = state.folder_.open_file(state.cov_name_, platform::Folder::Access::read)) {
    auto size = cov->size();
    if (size && *size <= kMaxCoverageBytes) {
      std::string text(static_cast<std::size_t>(*size), '\0');
      if (auto got = cov->read_at(0, text); got && *got == text.size()) {
        if (auto parsed = json::parse(text); parsed) {
          if (auto decoded = json::decode<XferCoverage>(*parsed)) saved = std::move(*decoded);
        }
      }
    }
  }
  const std::string digest_hex = text::to_hex(sha256);
  bool resumed = false;
  // All three of id, total and digest must agree, or bytes of another push would be counted as
  // this one's.
  if (saved && saved->xfer_id == state.xfer_id_ && saved->total == total && saved->sha256 == digest_hex &&
      saved->ranges.size() % 2 == 0 && saved->ranges.size() / 2 <= kXferMaxRanges) {
    resumed = true;
    std::uint64_t last_end = 0;
    for (std::size_t i = 0; i < saved->ranges.size(); i += 2) {
      const auto begin = saved->ranges[i];
      const auto end = saved->ranges[i + 1];
      // Ranges must be ordered with a gap between them, because chunk merges those that meet: 0,
      // 4, 8, 12 passes with a total of 12, while 0, 4, 4, 8 does not.
      if (begin >= end || end > total || (i > 0 && begin <= last_end)) {
        resumed = false;
        break;
      }
      state.covered_.emplace(begin, end);
      last_end = end;
    }
  }
  if (!resumed) {
    // The loop may have taken in some good pairs before it met a bad one.
    state.covered_.clear();
    // Without the cut, stale bytes past the new length would make the size test in commit fail.
    if (auto cut = state.file_->truncate(0); !cut) {
      return std::unexpected(io_error(cut.error(), fmt::format("cannot empty {}", state.part_name_)));
    }
    (void)state.folder_.remove(state.cov_name_);
  }
  // The running hash starts empty even on a resumed push; what this state does not hash as it
  // arrives, digest_of reads from the file.
  state.prefix_hash_ = std::make_unique<crypto::Sha256>();
  return state;
}

// Writes one piece at its offset and merges it into the covered ranges; pieces may come in any
// order and may overlap. Each check comes before the write, so a refused chunk changes neither the
// file nor the map.
std::expected<void, IoError> RecvState::chunk(std::uint64_t offset, std::string_view bytes) {
  if (!file_) return std::unexpected(other("chunk after commit"));
  // Compared by subtraction because offset + size could itself wrap around and then look small
  // enough to pass the total check.
  if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
    return std::unexpected(IoError::make(
        IoErrorKind::invalid_input, fmt::format("chunk at offset {} of {} bytes ends past 2^64", offset, bytes.size())));
  }
  const std::uint64_t end = offset + bytes.size();
  if (end > total_) {
    return std::unexpected(IoError::make(
        IoErrorKind::invalid_input, fmt::format("chunk [{}, {}) ends past the declared total {}", offset, end, total_)));
  }
  // An empty piece would add a range with begin equal to end, which open rejects when it reads the
  // coverage back.
  if (bytes.empty()) return {};
  // The ranges this one touches or meets merge with it.
  auto first = covered_.upper_bound(offset);
  // upper_bound finds the first range starting after offset, so the one before it may still reach
  // offset. With [0, 4) and [8, 12) covered, a chunk [4, 8) lands on [8, 12) and steps back to [0,
  // 4), whose end it meets.
  if (first != covered_.begin() && std::prev(first)->second >= offset) --first;
  auto last = first;
  std::uint64_t begin = offset;
  std::uint64_t stop = end;
  std::size_t merged = 0;
  // Takes in each range that starts no later than the chunk ends. In that example both are merged,
  // giving begin 0, stop 12 and merged 2.
  while (last != covered_.end() && last->first <= end) {
    begin = std::min(begin, last->first);
    stop = std::max(stop, last->second);
    ++last;
    ++merged;
  }
  // The count as it would be after merging: 2 + 1 - 2 = 1 in the example. A chunk that fills a gap
  // is thus accepted even at the limit. Adding 1 first keeps the unsigned value from going below
  // zero.
  if (covered_.size() + 1 - merged > kXferMaxRanges) {
    return std::unexpected(IoError::make(
        IoErrorKind::invalid_input, fmt::format("more than {} separate pieces written", kXferMaxRanges)));
  }
  // The write precedes the change to the map, so a failed write is never recorded as covered.
  if (auto written = file_->write_at(offset, bytes); !written) {
    return std::unexpected(io_error(written.error(), fmt::format("cannot write {}", part_name_)));
  }
  covered_.erase(first, last);
  covered_.emplace(begin, stop);
  // The highest end written, not a sum of bytes: a lone chunk [8, 12) makes it at least 12.
  received_ = std::max(received_, end);
  if (prefix_hash_) {
    // The hash can only grow from the front. After [0, 4), [8, 12) and [4, 8) it stands at 8, and
    // digest_of reads [8, 12) from the file. A chunk starting below hashed_to_ may alter bytes
    // already hashed, so the hash is dropped.
    if (offset == hashed_to_) {
      prefix_hash_->update(bytes_of(bytes));
      hashed_to_ = end;
    } else if (offset < hashed_to_) {
      prefix_hash_.reset();  // rewritten: the commit reads the file
    }
  }
  return {};
}

// Since touching ranges are merged, only the first can reach from 0 to length. The file size alone
// would not show a gap, because a lone chunk [8, 12) already makes a file of 12 bytes.
bool RecvState::covers(std::uint64_t length) const {
  if (length == 0) return true;
  return !covered_.empty() && covered_.begin()->first == 0 && covered_.begin()->second >= length;
}

// Hashes the first `length` bytes of a file in the folder. For the part file it goes on from the
// running hash and uses it up, so a second call reads from the start again.
std::expected<crypto::Digest32, IoError> RecvState::digest_of(const std::string& name, std::uint64_t length) {
  auto file = folder_.open_file(name, platform::Folder::Access::read);
  if (!file) return std::unexpected(io_error(file.error(), fmt::format("cannot read {}", name)));
  std::unique_ptr<crypto::Sha256> hash;
  std::uint64_t at = 0;
  // A hash that has run past length cannot be wound back, so a shorter commit reads the file from
  // the start.
  if (name == part_name_ && prefix_hash_ && hashed_to_ <= length) {
    hash = std::move(prefix_hash_);
    at = hashed_to_;
  } else {
    hash = std::make_unique<crypto::Sha256>();
  }
  std::string block(kReadBlock, '\0');
  while (at < length) {
    // With full reads, 1,500,000 bytes take two rounds: 1,048,576 and then 451,424.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, length - at));
    auto got = file->read_at(at, std::span<char>(block.data(), want));
    if (!got) return std::unexpected(io_error(got.error(), fmt::format("cannot read {}", name)));
    // A read of nothing before length would otherwise repeat for ever.
    if (*got == 0) return std::unexpected(other(fmt::format("{} ended early", name)));
    hash->update(bytes_of(std::string_view(block.data(), *got)));
    at += *got;
  }
  return hash->finish();
}

std::expected<void, IoError> RecvState::save_coverage() {
  XferCoverage cov{xfer_id_, total_, text::to_hex(sha256_), {}};
  cov.ranges.reserve(covered_.size() * 2);
  for (const auto& [begin, end] : covered_) {
    cov.ranges.push_back(begin);
    cov.ranges.push_back(end);
  }
  const std::string text = json::to_compact(json::encode(cov));
  auto file = folder_.open_file(cov_name_, platform::Folder::Access::read_write_create, 0600);
  if (!file) return std::unexpected(io_error(file.error(), fmt::format("cannot open {}", cov_name_)));
  // Cut first, since a shorter text written over a longer one would leave its tail behind and no
  // longer parse.
  if (auto cut = file->truncate(0); !cut) return std::unexpected(io_error(cut.error(), "cannot empty " + cov_name_));
  if (auto written = file->write_at(0, text); !written) {
    return std::unexpected(io_error(written.error(), "cannot write " + cov_name_));
  }
  return {};
}

// Ends the transfer by one of two ways: the part file is complete and moves into place, or the
// final file already has this length and digest. Calling it again is allowed, as the flushing step
// runs only while file_ is set.
std::expected<void, IoError> RecvState::commit(std::uint64_t length) {
  if (file_) {
    // Taken out of file_ before anything can fail, so any later chunk is refused even when the
    // flush goes wrong.
    auto file = std::move(*file_);
    file_.reset();
    // The contents are flushed before the rename, so the final name does not come to stand for
    // bytes that are still unwritten.
    if (auto synced = file.sync(); !synced) {
      return std::unexpected(io_error(synced.error(), fmt::format("cannot flush {}", part_name_)));
    }
    if (auto closed = file.close(); !closed) {
      return std::unexpected(io_error(closed.error(), fmt::format("cannot close {}", part_name_)));
    }
    // Kept for a later attempt when this one fails; gone when it succeeds.
    (void)save_coverage();
  }
  auto part_size = folder_.file_size(part_name_);
  if (!part_size) return std::unexpected(io_error(part_size.error(), fmt::format("cannot look at {}", part_name_)));
  // The two cheap tests come first; the whole file is hashed only when they hold. A wrong digest
  // falls through to the final file and, failing that, to the error at the end.
  if (*part_size == length && covers(length)) {
    auto digest = digest_of(part_name_, length);
    if (!digest) return std::unexpected(digest.error());
    if (*digest == sha256_) {
      if (auto moved = folder_.rename(part_name_, final_name_); !moved) {
        return std::unexpected(io_error(moved.error(), fmt::format("cannot move {} into place", part_name_)));
      }
      // Flushes the rename itself. If this fails the file is already in place, and a repeated push
      // finds it through the check further down.
      if (auto synced = folder_.sync(); !synced) {
        return std::unexpected(io_error(synced.error(), "cannot flush the folder of " + final_name_));
      }
      (void)folder_.remove(cov_name_);
      received_ = length;
      return {};
    }
  }
  // Committed before: a replay leaves the final file as it is.
  auto final_size = folder_.file_size(final_name_);
  if (final_size && *final_size == length) {
    auto digest = digest_of(final_name_, length);
    // A final file that cannot be read counts as no match, so the caller gets the
    // incomplete-transfer error rather than a read error.
    if (digest && *digest == sha256_) {
      (void)folder_.remove(part_name_);
      (void)folder_.remove(cov_name_);
      received_ = length;
      return {};
    }
  }
  return std::unexpected(other(fmt::format("incomplete transfer {}: temp holds neither {} bytes nor a committed final",
                                           xfer_id_, length)));
}

// ---- the stream -------------------------------------------------------------------------------

namespace {

// The pushes each peer has open, and the lock under which a push is weighed
// against its peer's entries and opened, so that pushes opened side by side
// cannot pass the bound together.
class PeerPushes {
 public:
  explicit PeerPushes(XferLimits limits) : limits_(limits) {}

  const XferLimits& limits() const { return limits_; }
  // Kept apart from lock_, so a push that ends can give back its count without waiting for
  // another's folder walk. One lock serves all peers.
  std::mutex& opening() { return opening_; }

  // Counts a push of `peer` as open; false when it has its bound open.
  bool take(const std::string& peer) {
    std::lock_guard guard(lock_);
    // The lookup inserts a zero for an unknown peer; with a bound of 0 that entry is removed
    // again, so refused peers do not pile up in the map.
    auto& open = open_[peer];
    if (open >= limits_.pushes_per_peer) {
      if (open == 0) open_.erase(peer);
      return false;
    }
    ++open;
    return true;
  }

  void give_back(const std::string& peer) {
    std::lock_guard guard(lock_);
    auto it = open_.find(peer);
    if (it == open_.end()) return;
    // Dropping the entry at zero keeps only peers with open pushes in the map.
    if (--it->second == 0) open_.erase(it);
  }

 private:
  const XferLimits limits_;
  std::mutex lock_;
  std::map<std::string, std::size_t> open_;
  std::mutex opening_;
};

// One open push of a peer, given back when it goes (or sooner, by `release`).
class PushSlot {
 public:
  // Takes over a count that take has already made and does not count by itself, so build one only
  // after take returned true.
  PushSlot(std::shared_ptr<PeerPushes> pushes, std::string peer) : pushes_(std::move(pushes)), peer_(std::move(peer)) {}
  // Moving leaves the other slot's pointer null, so its destructor gives nothing back.
  PushSlot(PushSlot&& other) noexcept : pushes_(std::move(other.pushes_)), peer_(std::move(other.peer_)) {}
  PushSlot& operator=(PushSlot&&) = delete;
  ~PushSlot() { release(); }

  void release() {
    // The exchange makes a second call do nothing, which lets answer release early and the
    // destructor still run.
    if (auto pushes = std::exchange(pushes_, nullptr)) pushes->give_back(peer_);
  }

 private:
  std::shared_ptr<PeerPushes> pushes_;
  std::string peer_;
};

// The entries beneath `root`, every file and folder at any depth (links are
// counted, not followed); counting stops once it passes `stop_after`.
std::size_t entries_beneath(const fs::path& root, std::size_t stop_after) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Beyond the bound the exact number does not matter: with stop_after 100, any larger tree
    // gives 101.
    if (++n > stop_after) break;
  }
  return n;
}

// What a push into `dest` would add beneath the root: the folders missing on
// its way, and its part file with its coverage map unless the part file is
// there already (a resumed push).
std::size_t entries_added(const Confined& dest, std::string_view xfer_id) {
  std::error_code ec;
  fs::path at = dest.root;
  for (std::size_t i = 0; i + 1 < dest.names.size(); ++i) {
    at /= dest.names[i];
    // Once one folder is missing, those below it are too. For a/b/f with a missing this is 3 - 1 -
    // 0 + 2 = 4: a, b, the part file and its coverage; with only b missing it is 3.
    if (!fs::exists(fs::symlink_status(at, ec))) return dest.names.size() - 1 - i + 2;
  }
  return fs::exists(fs::symlink_status(part_path(dest.path(), xfer_id), ec)) ? 0 : 2;
}

// Drives one push from its second line on. Until done_ is set, state_ holds a value; answer sets
// the one and clears the other, so each path to state_ must first know that done_ is false.
class XferStream final : public StreamHandler {
 public:
  XferStream(StreamReply reply, std::string peer, RecvState state, PushSlot slot)
      : reply_(std::move(reply)), peer_(std::move(peer)), state_(std::move(state)), slot_(std::move(slot)) {}

  // Splits the bytes into lines; a line over the bound ends the stream
  // before it or anything after it is looked at.
  void on_data(std::string_view bytes) override {
    while (!done_ && !bytes.empty()) {
      const auto newline = bytes.find('\n');
      const auto take = newline == std::string_view::npos ? bytes.size() : newline;
      // Tested before appending, so pending_ never outgrows the bound; the line feed is not
      // counted.
      if (pending_.size() + take > kXferMaxLineBytes) {
        return refused(fmt::format("a line longer than {} bytes", kXferMaxLineBytes));
      }
      if (newline == std::string_view::npos) {
        pending_.append(bytes);
        return;
      }
      if (pending_.empty()) {
        on_line(bytes.substr(0, newline));
      } else {
        pending_.append(bytes.substr(0, newline));
        on_line(pending_);
        pending_.clear();
      }
      bytes.remove_prefix(newline + 1);
    }
  }

  void on_end(const std::optional<std::string>& error) override {
    if (done_) return;
    // Even a clean end is a failure here, because only a commit line completes a push. Passing
    // through fail saves the coverage for a later attempt.
    fail(error ? fmt::format("the stream ended before the commit ({})", *error)
               : std::string("the stream ended before the commit"));
  }

 private:
  // Handles a commit or a chunk. `line` may view pending_, whose memory answer frees, so nothing
  // here may read it after fail or answer.
  void on_line(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) {
      return fail(parsed ? std::string("a line that is no object") : "a line that is not JSON: " + parsed.error().message);
    }
    // Looked for first, so a line holding both a commit and chunk fields is taken as a commit.
    if (parsed->contains("commit")) {
      auto commit = json::decode<XferCommit>(*parsed);
      if (!commit) return fail("a bad commit line: " + commit.error().message);
      auto done = state_->commit(commit->commit);
      if (!done) return fail(done.error().message);
      // The text is built, path included, before answer runs and drops state_.
      return answer(kXferOk, fmt::format("committed {} bytes to {}", commit->commit, state_->path()));
    }
    auto chunk = json::decode<XferChunk>(*parsed);
    if (!chunk) return fail("a bad chunk line: " + chunk.error().message);
    auto data = base64::decode_b64(chunk->data_b64);
    if (!data) return fail("a bad data_b64: " + data.error().message());
    // The bound applies to the decoded bytes, not to the longer base64 text.
    if (data->size() > kXferMaxChunk) {
      return fail(fmt::format("a chunk of {} bytes, more than {}", data->size(), kXferMaxChunk));
    }
    // A written chunk gets no reply; the peer hears only how the push ended.
    if (auto written = state_->chunk(chunk->offset, *data); !written) return fail(written.error().message);
  }

  // A bound the peer passed: logged once, as the peer is answered.
  void refused(std::string detail) {
    // Logged first because the detail is moved away in the next step.
    log::line(fmt::format("{}:{}", kXferRefusedTag, peer_), detail);
    fail(std::move(detail));
  }

  void fail(std::string detail) {
    // What arrived stays usable for a later attempt of the same push.
    (void)state_->save_coverage();
    answer(kXferFail, std::move(detail));
  }

  void answer(std::string_view outcome, std::string detail) {
    // Set first, so the loop in on_data stops and a later on_end does not answer a second time.
    done_ = true;
    // The push is over before the peer reads so: its part file is closed
    // and the peer may open another, though this stream may take a while
    // to end.
    state_.reset();
    std::string().swap(pending_);
    slot_.release();
    (void)reply_.send(outcome_line(outcome, std::move(detail)), true);
    // Nothing more is read: the peer need not send it.
    if (outcome != kXferOk) reply_.stop_reading();
  }

  StreamReply reply_;
  std::string peer_;
  std::optional<RecvState> state_;
  PushSlot slot_;
  std::string pending_;  // the start of a line whose line feed has not come
  bool done_ = false;
};

// Answers a stream that gets no handler, and asks the peer to stop.
std::unique_ptr<StreamHandler> refuse(const StreamReply& reply, std::string detail) {
  (void)reply.send(outcome_line(kXferFail, std::move(detail)), true);
  reply.stop_reading();
  return nullptr;
}

// The same for a push past one of the peer's bounds, logged.
std::unique_ptr<StreamHandler> refuse_logged(const RoutedStream& stream, const StreamReply& reply,
                                             std::string detail) {
  log::line(fmt::format("{}:{}", kXferRefusedTag, stream.peer_id_hex), detail);
  return refuse(reply, std::move(detail));
}

}  // namespace

// Builds the handler that opens pushes. The checks run from the first line's form, through access
// and the count of open pushes, to the disk, so a push refused early leaves no trace there. The
// counts sit behind a shared pointer, so copies of the factory keep to the same bounds.
HandlerFactory xfer_handler(XferOptions options, XferLimits limits) {
  return [options = std::move(options), pushes = std::make_shared<PeerPushes>(limits)](
             const RoutedStream& stream, const StreamReply& reply) -> std::unique_ptr<StreamHandler> {
    auto line = json::parse(stream.first_line);
    if (!line) return refuse(reply, "a first line that is not JSON");
    const auto kind = line->find("kind");
    // Settled before the push is decoded, so a fetch gets its own answer and not a complaint about
    // missing push fields.
    if (kind != line->end() && kind->is_string() && kind->get_ref<const std::string&>() == kXferFetch) {
      return refuse(reply, std::string(kFetchNotSupported));
    }
    auto push = json::decode<XferPush>(*line);
    if (!push) return refuse(reply, "a bad push line: " + push.error().message);
    if (push->total > kXferMaxTotal) {
      return refuse(reply, fmt::format("total {} is over the cap of {} bytes", push->total, kXferMaxTotal));
    }
    crypto::Digest32 digest{};
    // Decoding and encoding again must give the same text, which rules out upper-case digits. Text
    // that is not hex becomes an empty string and differs too, so the dereference below has a
    // value of 32 bytes.
    if (push->sha256.size() != 64 || text::to_hex(text::from_hex(push->sha256).value_or(std::vector<std::uint8_t>{})) !=
                                         push->sha256) {
      return refuse(reply, "sha256 is not 64 lower-case hex digits");
    }
    const auto raw = *text::from_hex(push->sha256);
    std::copy(raw.begin(), raw.end(), digest.begin());
    // Without this callback no access check is made here. It is given the path as the peer sent
    // it, before resolve_under.
    if (options.may_push) {
      if (auto refusal = options.may_push(stream, push->path)) return refuse(reply, std::move(*refusal));
    }
    const auto& bound = pushes->limits();
    if (!pushes->take(stream.peer_id_hex)) {
      return refuse_logged(stream, reply,
                           fmt::format("too many pushes at once: this peer has {} open already", bound.pushes_per_peer));
    }
    // Made right after take, so each return below gives the count back through the destructor.
    PushSlot slot(pushes, stream.peer_id_hex);
    // A folder per peer id keeps peers' files apart and makes the entry count below that peer's
    // own.
    const fs::path root = options.root / stream.peer_id_hex;
    if (auto made = platform::create_dir_all(root, 0700); !made) {
      return refuse(reply, "cannot make the transfer root: " + made.error().message);
    }
    auto dest = resolve_under(root, push->path);
    if (!dest) return refuse(reply, std::move(dest.error()));
    // Held until the handler returns, so the part file exists before the next push counts. With a
    // bound of 10 and 8 entries, two pushes needing 2 each would both pass if they counted
    // together; in turn, the second finds at least 9 and is refused.
    std::lock_guard opening(pushes->opening());
    const auto kept = entries_beneath(root, bound.entries_per_peer);
    const auto added = entries_added(*dest, push->xfer_id);
    // Filling the folder exactly to the bound is allowed.
    if (kept + added > bound.entries_per_peer) {
      return refuse_logged(stream, reply,
                           fmt::format("the peer's folder is full: it holds {} entries and this push needs {} more, "
                                       "at most {}",
                                       kept, added, bound.entries_per_peer));
    }
    auto state = RecvState::open(push->xfer_id, push->path, *dest, push->total, digest);
    if (!state) return refuse(reply, std::move(state.error().message));
    // The slot moves into the stream, so from here the push counts as open until it is answered or
    // the stream goes.
    return std::make_unique<XferStream>(reply, stream.peer_id_hex, std::move(*state), std::move(slot));
  };
}

// Makes a check that fits XferOptions::may_push. The path is ignored: the decision rests on the
// peer and kXferEndpoint, so it is the same for every file the peer pushes at that time.
std::function<std::optional<std::string>(const RoutedStream&, std::string_view)> push_access_check(
    trust::AccessFiles files, std::function<std::uint64_t()> now_ms) {
  return [files = std::move(files), now_ms = std::move(now_ms)](const RoutedStream& stream,
                                                               std::string_view) -> std::optional<std::string> {
    // An empty clock falls back on the platform's time, read anew for each push.
    const std::uint64_t now = now_ms ? now_ms() : platform::now_ms();
    const auto origin = trust::classify_origin(files, kXferEndpoint, stream.peer_id_hex, now);
    if (trust::gate_inbound(files, kXferEndpoint, stream.peer_id_hex, origin) == trust::GateDecision::Allow) {
      return std::nullopt;
    }
    return std::string(kPushRefusedByAccess);
  };
}

}  // namespace kiv::mesh
