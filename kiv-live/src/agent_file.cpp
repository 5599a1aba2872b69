/*
 * Builds the path of a file named after an agent, running the endpoint id check first so that an
 * id that fails it becomes an `invalid_input` error and no path.
 */
#include "agent_file.hpp"

#include <string>

#include "kiv/proto/endpoint.hpp"

namespace kiv::live {

platform::FsResult<std::filesystem::path> agent_file_in(const std::filesystem::path& folder,
                                                        std::string_view agent,
                                                        std::string_view suffix) {
  if (auto valid = proto::validate_endpoint_id(agent); !valid) {
    return std::unexpected(
        platform::fs_error(platform::FsErrorKind::invalid_input, valid.error().message()));
  }
  return folder / (std::string(agent) + std::string(suffix));
}

}  // namespace kiv::live
