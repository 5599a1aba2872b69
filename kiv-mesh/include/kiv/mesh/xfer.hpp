// File transfer, receiving side: a peer pushes a file in chunks, in any
// order, and it appears in that peer's own folder only once every byte has
// arrived and its digest matches.
//
// The stream (family `Xfer`, kiv/mesh/router.hpp), one JSON record a line:
//   {"kind":"push","xfer_id":…,"path":…,"total":n,"sha256":…}   first
//   {"offset":n,"data_b64":…}    any number, at most 64 KiB of data each
//   {"commit":length}            last
// and this side answers once, {"kind":"reply","outcome":"ok"|"fail",
// "detail":…}, then finishes its side (and on a failure asks the peer to
// stop sending). A "fetch" first line fails with "fetch not supported".
//
// Where files go: each peer writes only beneath its own root
// `<home>/xfer/<peer id>/` (this node, on its loopback connection, under its
// own id); a push is taken from a peer admitted on the connection, subject
// to the access check the caller plugs in (`XferOptions::may_push`): the
// daemon's is `push_access_check`, the inbound access gate
// (kiv/trust/access.hpp) for the local endpoint "xfer" and the peer's
// proven id, so an access entry for "xfer" says which nodes may push.
//
// Paths (`resolve_under`) are read by the Windows rules, so a path means the
// same on every node: "/" and "\" separate names; empty names and "." go;
// "..", a leading separator, a drive ("C:\x", "c:notes.txt") or a UNC or
// device prefix ("\\srv\share") refuse the whole path with
// "refused path {debug-quoted}: must be root-relative"; a path that names
// nothing is "refused empty path". Folders and the part file are then made
// beneath the root's descriptor with symbolic links refused on the way
// (kiv/platform/beneath.hpp), so a link planted in the root cannot lead out.
//
// `RecvState` writes one transfer: chunks at their offsets into the part
// file `<final name>.<sanitised id>.part` beside the final file (each
// character of the id but ASCII letters, digits, "-" and "_" becomes one
// "_"), and keeps a map of the ranges written, saved beside it as
// `<part file>.cov`. A commit flushes the part file and moves it over the
// final file (a rename in that folder, then the folder flushed) only when
// it holds exactly `length` bytes, the map covers [0, length) and its
// SHA-256 is the pushed digest. Otherwise, when the final file already
// holds `length` bytes with that digest (a replay of a committed transfer),
// the part file goes and the commit succeeds; else it fails with
// "incomplete transfer {id}: temp holds neither {length} bytes nor a
// committed final", keeping the part file for a later attempt.
//
// Every step can be repeated: a chunk sent twice, a commit sent again, or a
// whole transfer replayed after its commit leave the same final file. A
// state opened again for the same id and final file resumes what the last
// one saved when the push line is the same (id, total and digest); a push
// under a reused id with another total or digest starts the part file
// afresh, so earlier bytes never pass for this transfer's.
//
// Caps: `total` at most 1 GiB; a chunk that ends past `total`, or whose end
// does not fit in 64 bits, is refused before anything is written; the map
// holds at most 65,536 separate ranges. A line longer than 96 KiB ends the
// stream: nothing of it or after it is written. One peer has at most 8
// pushes open at once, and at most 4096 entries (files, part files, their
// coverage maps and folders) beneath its root; a push past either is
// refused before anything is made. A stream ended by one of these bounds
// logs one line, `XFER_REFUSED:<peer id>: <reason>`, the reason as the
// peer is answered.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/crypto.hpp"
#include "kiv/base/record.hpp"
#include "kiv/mesh/router.hpp"
#include "kiv/platform/beneath.hpp"
#include "kiv/trust/access.hpp"

namespace kiv::mesh {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kXferMaxTotal = 1ull << 30;
inline constexpr std::size_t kXferMaxChunk = 64 * 1024;
// A chunk line: 64 KiB of data in base64 and its few keys.
inline constexpr std::size_t kXferMaxLineBytes = 96 * 1024;
inline constexpr std::size_t kXferMaxRanges = 1u << 16;
inline constexpr std::size_t kXferMaxPushesPerPeer = 8;
inline constexpr std::size_t kXferMaxEntriesPerPeer = 4096;
inline constexpr std::string_view kXferFolder = "xfer";

inline constexpr std::string_view kXferPush = "push";
inline constexpr std::string_view kXferFetch = "fetch";
inline constexpr std::string_view kXferReplyKind = "reply";
inline constexpr std::string_view kXferOk = "ok";
inline constexpr std::string_view kXferFail = "fail";
inline constexpr std::string_view kFetchNotSupported = "fetch not supported";
inline constexpr std::string_view kRefusedEmptyPath = "refused empty path";
// The endpoint whose access entry rules on pushes.
inline constexpr std::string_view kXferEndpoint = "xfer";
inline constexpr std::string_view kPushRefusedByAccess = "push refused by the access list of endpoint xfer";
// The log tag of a stream ended by one of the bounds.
inline constexpr std::string_view kXferRefusedTag = "XFER_REFUSED";

// ---- the lines ---------------------------------------------------------------------------

struct XferPush {
  std::string kind{kXferPush};
  std::string xfer_id;
  std::string path;
  std::uint64_t total = 0;
  std::string sha256;  // 64 lower-case hex digits
  friend bool operator==(const XferPush&, const XferPush&) = default;
};

struct XferChunk {
  std::uint64_t offset = 0;
  std::string data_b64;
  friend bool operator==(const XferChunk&, const XferChunk&) = default;
};

struct XferCommit {
  std::uint64_t commit = 0;
  friend bool operator==(const XferCommit&, const XferCommit&) = default;
};

struct XferReply {
  std::string kind{kXferReplyKind};
  std::string outcome;
  std::string detail;
  friend bool operator==(const XferReply&, const XferReply&) = default;
};

// ---- paths -------------------------------------------------------------------------------

// A path confined to a root folder: the root and the plain names below it.
struct Confined {
  fs::path root;
  std::vector<std::string> names;  // at least one
  // The root joined with the names.
  fs::path path() const;
  friend bool operator==(const Confined&, const Confined&) = default;
};

[[nodiscard]] std::expected<Confined, std::string> resolve_under(const fs::path& root, std::string_view text);

// The part file of `dest` for `xfer_id`.
fs::path part_path(const fs::path& dest, std::string_view xfer_id);

// ---- one transfer ------------------------------------------------------------------------

class RecvState {
 public:
  // Opens the transfer: makes the folders of `dest` beneath its root and
  // opens (or creates) the part file, resuming what a state of the same
  // push saved. `total` over the cap is refused.
  [[nodiscard]] static std::expected<RecvState, IoError> open(std::string_view xfer_id, std::string_view path,
                                                              const Confined& dest, std::uint64_t total,
                                                              const crypto::Digest32& sha256);
  RecvState(RecvState&&) noexcept;
  RecvState& operator=(RecvState&&) noexcept;
  ~RecvState();

  [[nodiscard]] std::expected<void, IoError> chunk(std::uint64_t offset, std::string_view bytes);
  [[nodiscard]] std::expected<void, IoError> commit(std::uint64_t length);
  // Saves the ranges written so far beside the part file (a commit does it
  // too), so a later state of the same push resumes them.
  [[nodiscard]] std::expected<void, IoError> save_coverage();

  // The highest end offset written; after a successful commit, its length.
  std::uint64_t received() const { return received_; }
  const std::string& xfer_id() const { return xfer_id_; }
  const std::string& path() const { return path_; }
  const fs::path& dest() const { return dest_; }
  const fs::path& temp_path() const { return temp_path_; }
  std::uint64_t total() const { return total_; }

 private:
  RecvState();
  bool covers(std::uint64_t length) const;
  std::expected<crypto::Digest32, IoError> digest_of(const std::string& name, std::uint64_t length);

  platform::Folder folder_;  // the final file's folder
  std::optional<platform::PositionalFile> file_;
  std::string xfer_id_;
  std::string path_;
  std::string final_name_;
  std::string part_name_;
  std::string cov_name_;
  fs::path dest_;
  fs::path temp_path_;
  std::uint64_t total_ = 0;
  std::uint64_t received_ = 0;
  crypto::Digest32 sha256_{};
  std::map<std::uint64_t, std::uint64_t> covered_;  // start -> end, disjoint and not touching
  // The digest of [0, hashed_to_) while the bytes came in order; dropped
  // when a chunk rewrites that prefix (the commit then reads the file).
  std::unique_ptr<crypto::Sha256> prefix_hash_;
  std::uint64_t hashed_to_ = 0;
};

// ---- the stream --------------------------------------------------------------------------

struct XferOptions {
  // `<home>/xfer`: each peer's files go beneath `<root>/<peer id>`.
  fs::path root;
  // The access check of a push: why the peer may not push `path`, or none.
  std::function<std::optional<std::string>(const RoutedStream& stream, std::string_view path)> may_push;
};

// What one peer may hold at once.
struct XferLimits {
  // Pushes whose streams are being read.
  std::size_t pushes_per_peer = kXferMaxPushesPerPeer;
  // Entries beneath the peer's root, counting what a new push would make.
  std::size_t entries_per_peer = kXferMaxEntriesPerPeer;
};

// The handler of `Xfer` streams.
HandlerFactory xfer_handler(XferOptions options, XferLimits limits = {});

// A `may_push` that asks the inbound access gate for endpoint "xfer" and the
// stream's proven peer (a reply when "xfer" wrote to that node within the
// reply window, by `now_ms`, else the system's wall clock): none on
// `Allow`, `kPushRefusedByAccess` on `Deny`. The files are read on every call.
std::function<std::optional<std::string>(const RoutedStream& stream, std::string_view path)> push_access_check(
    trust::AccessFiles files, std::function<std::uint64_t()> now_ms = {});

}  // namespace kiv::mesh

namespace kiv::record {

template <>
struct Record<mesh::XferPush> {
  static constexpr std::string_view name = "XferPush";
  static constexpr auto fields = std::tuple{
      required("kind", &mesh::XferPush::kind),       required("xfer_id", &mesh::XferPush::xfer_id),
      required("path", &mesh::XferPush::path),       required("total", &mesh::XferPush::total),
      required("sha256", &mesh::XferPush::sha256),
  };
};

template <>
struct Record<mesh::XferChunk> {
  static constexpr std::string_view name = "XferChunk";
  static constexpr auto fields = std::tuple{
      required("offset", &mesh::XferChunk::offset),
      required("data_b64", &mesh::XferChunk::data_b64),
  };
};

template <>
struct Record<mesh::XferCommit> {
  static constexpr std::string_view name = "XferCommit";
  static constexpr auto fields = std::tuple{required("commit", &mesh::XferCommit::commit)};
};

template <>
struct Record<mesh::XferReply> {
  static constexpr std::string_view name = "XferReply";
  static constexpr auto fields = std::tuple{
      required("kind", &mesh::XferReply::kind),
      required("outcome", &mesh::XferReply::outcome),
      required("detail", &mesh::XferReply::detail),
  };
};

}  // namespace kiv::record
