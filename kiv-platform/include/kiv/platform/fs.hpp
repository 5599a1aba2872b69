// File primitives for crash-safe writes and private folders.
//
// Every file and folder operation the stores need that goes beyond what
// std::filesystem offers lives here: exclusive creation with a mode, writing
// all bytes, flushing a file and a folder to stable storage, renames and hard
// links whose failures come back as kinds, folder chains created with a mode,
// and appends that never truncate.
//
// A file is also known by its identity (the device and inode here; the volume
// serial number and file index on Windows), so that a caller can tell whether
// a path still names the file it read a moment ago.
//
// Errors keep the meaning the system was designed with on Windows: a failure
// is reported by kind (access denied, sharing violation, not found, ...), and
// callers decide on kinds, never on raw operating-system numbers. The number
// is only carried for the message text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kiv::platform {

enum class FsErrorKind {
  not_found,          // the file or a folder of its path does not exist
  access_denied,      // no permission, or the operation is not permitted on the file
  sharing_violation,  // the file is busy (in use by another process)
  already_exists,
  not_a_directory,
  is_a_directory,
  no_space,
  cross_device,
  invalid_input,
  other,
};

struct FsError {
  FsErrorKind kind = FsErrorKind::other;
  int os_code = 0;      // for the message only; 0 when the error has no OS number
  std::string message;  // e.g. "Permission denied (os error 13)"

  const std::string& to_string() const { return message; }
};

// The error of a failed OS call from its error number.
FsError fs_error_from_os(int os_code);
// An error made by the caller (a fake in tests, a check of our own).
FsError fs_error(FsErrorKind kind, std::string message);

template <class T = void>
using FsResult = std::expected<T, FsError>;

// Which file a path named: two names of one file have the same id, a file
// that replaced another under its name has a different one.
struct FileId {
  std::uint64_t volume = 0;  // the device
  std::uint64_t index = 0;   // the inode
  friend bool operator==(const FileId&, const FileId&) = default;
};

// What a path names, without following a final symbolic link. Times are
// nanoseconds since the Unix epoch.
struct FileStatus {
  FileId id;
  std::int64_t modified_ns = 0;  // last change of the content
  std::int64_t changed_ns = 0;   // last change of the content or of a name or the mode
};

// An open file, closed when the object goes.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Creates a new file for writing with `mode` (e.g. 0600); fails with
  // already_exists when anything (a file, a link) is at the path.
  [[nodiscard]] static FsResult<File> create_exclusive(const std::filesystem::path& path,
                                                       unsigned mode);
  // Creates the file with `mode`, or empties it when it exists. A symbolic
  // link at the path is refused, never followed.
  [[nodiscard]] static FsResult<File> create_or_truncate(const std::filesystem::path& path,
                                                         unsigned mode);
  // Opens for appending, creating the file with `mode` when it is missing;
  // never truncates.
  [[nodiscard]] static FsResult<File> open_append(const std::filesystem::path& path,
                                                  unsigned mode);

  // Writes every byte, continuing short writes.
  [[nodiscard]] FsResult<> write_all(std::span<const std::uint8_t> bytes);
  [[nodiscard]] FsResult<> write_all(std::string_view bytes);
  // Flushes the file's data and metadata to stable storage.
  [[nodiscard]] FsResult<> sync();
  // Closes now and reports a failure of the close itself.
  [[nodiscard]] FsResult<> close();

  bool is_open() const { return fd_ >= 0; }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Flushes a folder's entries (a rename or a new name inside it) to stable storage.
[[nodiscard]] FsResult<> sync_dir(const std::filesystem::path& dir);

// Renames `from` to `to`, replacing a file at `to`.
[[nodiscard]] FsResult<> rename_file(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Gives the file `existing` the additional name `link`; fails with
// already_exists when `link` exists (never replaces).
[[nodiscard]] FsResult<> hard_link(const std::filesystem::path& existing,
                                   const std::filesystem::path& link);

// Removes a file (not a folder). A missing file is reported as not_found.
[[nodiscard]] FsResult<> remove_file(const std::filesystem::path& path);

// Creates one folder with `mode`; already_exists when something is there.
[[nodiscard]] FsResult<> create_dir(const std::filesystem::path& path, unsigned mode);

// Creates the folder and every missing ancestor, each new one with `mode`.
// An existing folder anywhere on the chain is fine; an existing file is not
// (not_a_directory / already_exists).
[[nodiscard]] FsResult<> create_dir_all(const std::filesystem::path& path, unsigned mode);

// Writes a whole file in place (no temporary file): creates it with `mode`
// or empties it, then writes every byte. A symbolic link at the path and
// anything but a regular file are refused (`invalid_input` for a special
// file), and an existing file is given `mode` again before anything is
// written, so a secret written here never sits in a file that others may
// read. A reader may see the file empty or partly written meanwhile.
[[nodiscard]] FsResult<> write_file_in_place(const std::filesystem::path& path,
                                             std::string_view bytes, unsigned mode);

// The whole content of a file.
[[nodiscard]] FsResult<std::string> read_file(const std::filesystem::path& path);

// The whole content of a regular file of at most `limit` bytes, for files
// read before a process serves anyone: the open does not wait (a FIFO or a
// device at the path cannot hold it), and anything but a regular file is
// `invalid_input`, as is a file larger than `limit`.
[[nodiscard]] FsResult<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// The whole content of a file and the id of the file it came from, both
// through one descriptor: the bytes belong to that file even when another
// file takes its name meanwhile.
struct FileRead {
  std::string bytes;
  FileId id;
};
[[nodiscard]] FsResult<FileRead> read_file_with_id(const std::filesystem::path& path);

// The id and times of what the path names (a final link is not followed).
[[nodiscard]] FsResult<FileStatus> file_status(const std::filesystem::path& path);

// Appends `bytes` to the file, creating it with `mode` when missing; the
// bytes go out in one write where the system allows, so concurrent appenders
// do not interleave within a line.
[[nodiscard]] FsResult<> append_file(const std::filesystem::path& path, std::string_view bytes,
                                     unsigned mode);

// The permission bits of an existing path (without following a final link),
// for checks of the private modes.
[[nodiscard]] FsResult<unsigned> file_mode(const std::filesystem::path& path);

// A log that this process's standard error appends to. `open_stderr_log`
// first moves a file at `path` of at least `rotate_at` bytes to `rotated`
// (replacing what was there), then opens `path` (created 0600, no link
// followed, a regular file only) and makes it standard error; children
// started with an inherited standard error write there too.
// `rotate_stderr_log` does the move and reopen when standard error is that
// file and has reached `rotate_at` bytes; otherwise nothing.
[[nodiscard]] FsResult<> open_stderr_log(const std::filesystem::path& path, const std::filesystem::path& rotated,
                                         std::uint64_t rotate_at);
[[nodiscard]] FsResult<> rotate_stderr_log(const std::filesystem::path& path, const std::filesystem::path& rotated,
                                           std::uint64_t rotate_at);

}  // namespace kiv::platform
