/*
 * Makes the FIFO with mkfifo and hands a failure's errno back as an FsResult error; the process
 * umask still narrows `mode`.
 */
#include "kiv/platform/fs_testing.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace kiv::platform {

FsResult<> make_fifo(const std::filesystem::path& path, std::uint32_t mode) {
  if (::mkfifo(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(fs_error_from_os(errno));
  return {};
}

}  // namespace kiv::platform
