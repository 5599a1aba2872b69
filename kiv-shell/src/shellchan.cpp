/*
 * Builds the event frames exchanged with a shell and checks a command against the shell's declared
 * ops. Each builder puts the sender and the short fields into attributes and the free content into
 * the body, leaving the rendering to the protocol library.
 */
#include "kiv/shell/shellchan.hpp"

#include <ranges>

#include <fmt/format.h>

#include "kiv/proto/event.hpp"

namespace kiv::shell {
namespace {

constexpr std::string_view kFromAttr = "from";
constexpr std::string_view kSensoryTypeAttr = "sensory-type";
constexpr std::string_view kXferIdAttr = "xfer-id";
constexpr std::string_view kPathAttr = "path";
constexpr std::string_view kDriveTypeAttr = "drive-type";
constexpr std::string_view kOpAttr = "op";

}  // namespace

std::string sensory_frame(std::string_view from, std::string_view sensory_type,
                          std::string_view body) {
  return proto::render_event(kSensoryFrame, {{kFromAttr, from}, {kSensoryTypeAttr, sensory_type}},
                             body);
}

std::string shell_text_frame(std::string_view from, std::string_view text) {
  return proto::render_event(kShellTextFrame, {{kFromAttr, from}}, text);
}

// The path goes into an attribute and the file's name into the body.
std::string shell_file_frame(std::string_view from, std::string_view xfer_id,
                             std::string_view stored_path, std::string_view file_name) {
  return proto::render_event(kShellFileFrame,
                             {{kFromAttr, from}, {kXferIdAttr, xfer_id}, {kPathAttr, stored_path}},
                             file_name);
}

std::string drive_frame(std::string_view from, std::string_view drive_type,
                        std::string_view payload) {
  return proto::render_event(kDriveFrame, {{kFromAttr, from}, {kDriveTypeAttr, drive_type}},
                             payload);
}

// The body is the argument object as compact JSON, normally the one vocab_check returned.
std::string shell_command_frame(std::string_view from, std::string_view op, json::Json args) {
  return proto::render_event(kShellCommandFrame, {{kFromAttr, from}, {kOpAttr, op}},
                             json::to_compact(args));
}

std::string shell_close_frame(std::string_view from, std::string_view body) {
  return proto::render_event(kShellCloseFrame, {{kFromAttr, from}}, body);
}

// Maps positional arguments to the names the op declares and returns them as one object, or a
// message for the user that lists what is allowed.
std::expected<json::Json, std::string> vocab_check(const runtime::Shell& shell,
                                                   std::string_view op,
                                                   std::span<const std::string> args) {
  auto found = shell.capabilities.find(op);
  if (found == shell.capabilities.end()) {
    // The dash is U+2014; the map walks its names in ascending byte order.
    return std::unexpected(fmt::format("unknown op '{}' — the shell's vocabulary is [{}]", op,
                                       fmt::join(std::views::keys(shell.capabilities), ", ")));
  }
  const auto& names = found->second.args;
  // Only too many arguments are refused; this also keeps the index into the names below within
  // range.
  if (args.size() > names.size()) {
    return std::unexpected(fmt::format("op '{}' takes at most {} arg(s) [{}], got {}", op,
                                       names.size(), fmt::join(names, ", "), args.size()));
  }
  json::Json object = json::Json::object();
  // With the names x and y and the single argument "3", the object is {"x":"3"}: the value stays a
  // string, and y is left out, not set to null.
  for (std::size_t i = 0; i < args.size(); ++i) object[names[i]] = args[i];
  return object;
}

}  // namespace kiv::shell
