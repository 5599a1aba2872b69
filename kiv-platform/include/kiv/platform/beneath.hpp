// Files and folders opened beneath a folder, for writing what a peer names
// into a folder of ours without ever leaving it.
//
// A `Folder` is an open folder. Everything below is opened relative to it,
// one name at a time, with the resolution confined beneath it (Linux
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, kernel 5.6 or later):
// a symbolic link anywhere on the way is refused, never followed, so a link
// planted inside the folder cannot lead out of it, and neither can "..".
// Renames stay inside the one folder (renameat), and the folder can be
// flushed to stable storage after a rename.
//
// Names are single components: a name with a separator, "." or ".." is
// refused as invalid input before anything is touched.
//
// Errors are `FsError`s (kiv/platform/fs.hpp); a refused link or escape is
// `access_denied` with its own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "kiv/platform/fs.hpp"

namespace kiv::platform {

// An open file read and written at explicit offsets.
class PositionalFile {
 public:
  PositionalFile() = default;
  ~PositionalFile();
  PositionalFile(PositionalFile&& other) noexcept;
  PositionalFile& operator=(PositionalFile&& other) noexcept;
  PositionalFile(const PositionalFile&) = delete;
  PositionalFile& operator=(const PositionalFile&) = delete;

  // Writes every byte at `offset`; a file shorter than `offset` grows, the
  // gap reading as zero bytes.
  [[nodiscard]] FsResult<> write_at(std::uint64_t offset, std::string_view bytes);
  // Reads up to `out.size()` bytes at `offset`: fewer only at the end.
  [[nodiscard]] FsResult<std::size_t> read_at(std::uint64_t offset, std::span<char> out);
  [[nodiscard]] FsResult<std::uint64_t> size() const;
  [[nodiscard]] FsResult<> truncate(std::uint64_t length);
  // Flushes the file's data and metadata to stable storage.
  [[nodiscard]] FsResult<> sync();
  // Closes now and reports a failure of the close itself.
  [[nodiscard]] FsResult<> close();
  bool is_open() const { return fd_ >= 0; }

 private:
  friend class Folder;
  explicit PositionalFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens the folder at `path` (a symbolic link as its last component is
  // refused; the caller chooses the path).
  [[nodiscard]] static FsResult<Folder> open(const std::filesystem::path& path);

  // The folder `name` inside this one, created with `mode` when missing.
  [[nodiscard]] FsResult<Folder> make_folder(std::string_view name, unsigned mode) const;

  enum class Access { read, read_write_create };
  // The file `name`: `read` opens an existing file; `read_write_create`
  // creates it with `mode` when missing and keeps what it holds otherwise.
  // Anything but a regular file is refused.
  [[nodiscard]] FsResult<PositionalFile> open_file(std::string_view name, Access access, unsigned mode = 0600) const;

  // The size of the regular file `name`; none when nothing has that name.
  // A link or anything but a regular file there is refused.
  [[nodiscard]] FsResult<std::optional<std::uint64_t>> file_size(std::string_view name) const;

  // Moves `from` over `to`, both in this folder, replacing a file at `to`.
  [[nodiscard]] FsResult<> rename(std::string_view from, std::string_view to) const;
  // Removes the file `name` (not_found when nothing has that name).
  [[nodiscard]] FsResult<> remove(std::string_view name) const;
  // Flushes the folder's entries (a rename or a new name) to stable storage.
  [[nodiscard]] FsResult<> sync() const;

  bool is_open() const { return fd_ >= 0; }

 private:
  explicit Folder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kiv::platform
