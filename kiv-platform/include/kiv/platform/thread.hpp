// Names of threads, as debuggers, `top -H` and crash reports show them.
//
// A name is at most 15 bytes (the kernel's limit); a longer one is cut at
// 15 bytes. Naming never fails the caller: a thread whose name cannot be set
// keeps the one it had.
#pragma once

#include <string>
#include <string_view>

namespace kiv::platform {

inline constexpr std::size_t MAX_THREAD_NAME = 15;

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// The calling thread's name ("" when it cannot be read).
std::string current_thread_name();

}  // namespace kiv::platform
