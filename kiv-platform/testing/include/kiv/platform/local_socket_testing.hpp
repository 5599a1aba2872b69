// Test support for local sockets: a second process, as this user or as
// another one, and a connect that skips the client's folder check.
//
// `fork_and_run` gives a test a real second process (a client of a local
// socket, say). Tests that check what this user's services refuse to other
// users call `fork_and_run_as` while running as root. The child drops to `uid` (and the same group id),
// keeping only the right to pass file permission checks, so it can reach
// this user's private socket folder and show that the service itself, not just
// the folder, turns it away.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "kiv/platform/local_socket.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::platform {

// Forks, runs `body` in the child and ends the child with its result. Returns
// the child's exit status; a child that does not end within `limit` is killed
// and gives timed out.
//
// Fork only while every other thread of the test is parked in a blocking call
// (an accept, a read): the child gets a copy of the memory allocator's locks,
// and one that another thread held at the fork (a thread starting, say, or
// building a string) stays held in the child, whose first allocation then
// waits forever. The sanitizer builds' allocator takes no care of this.
[[nodiscard]] std::expected<int, IoError> fork_and_run(const std::function<int()>& body,
                                                       std::chrono::milliseconds limit);

// True when this process may switch to another user (it runs as root).
bool can_switch_user();

// Forks, switches the child to `uid`, runs `body` there and ends the child
// with its result. Returns the child's exit status; a child that does not end
// within `limit` is killed and gives timed out; a child that could not switch
// users exits with 125.
[[nodiscard]] std::expected<int, IoError> fork_and_run_as(std::uint32_t uid, const std::function<int()>& body,
                                                            std::chrono::milliseconds limit);

// Connects to the socket file at `path` as it is, without checking the folder
// it lies in: how another user's process, or a bare reference client in a
// benchmark, reaches a socket.
[[nodiscard]] std::expected<LocalStream, IoError> connect_socket_file(const std::filesystem::path& path);

}  // namespace kiv::platform
