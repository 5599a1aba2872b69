// Files named after an agent: the agent id passes the endpoint id check
// before it becomes part of a path, so no id ("..", "a/b", an empty one)
// names a file outside the folder it is meant for.
#pragma once

#include <filesystem>
#include <string_view>

#include "kiv/platform/fs.hpp"

namespace kiv::live {

// `<folder>/<agent><suffix>`, or `invalid_input` with the id check's message.
[[nodiscard]] platform::FsResult<std::filesystem::path> agent_file_in(
    const std::filesystem::path& folder, std::string_view agent, std::string_view suffix);

}  // namespace kiv::live
