// Test support for files that the daemon must refuse to read as settings or
// records: special files a test makes on purpose, so that tests outside this
// package include no operating-system header for them.
#pragma once

#include <cstdint>
#include <filesystem>

#include "kiv/platform/fs.hpp"

namespace kiv::platform {

// Makes a named pipe (FIFO) at `path` with `mode`: opening it for reading
// blocks until a writer comes, which is what a reader of regular files must
// never wait for. An error when the path exists or its folder does not.
[[nodiscard]] FsResult<> make_fifo(const std::filesystem::path& path, std::uint32_t mode = 0600);

}  // namespace kiv::platform
