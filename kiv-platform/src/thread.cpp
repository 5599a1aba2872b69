/*
 * Sets and reads the calling thread's name through pthread, cutting longer names to
 * MAX_THREAD_NAME bytes and relying on a zeroed spare byte for the terminator.
 */
#include "kiv/platform/thread.hpp"

#include <pthread.h>

#include <array>

namespace kiv::platform {

void set_current_thread_name(std::string_view name) {
  std::array<char, MAX_THREAD_NAME + 1> buffer{};
  name.copy(buffer.data(), MAX_THREAD_NAME);
  (void)::pthread_setname_np(::pthread_self(), buffer.data());
}

std::string current_thread_name() {
  std::array<char, MAX_THREAD_NAME + 1> buffer{};
  if (::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size()) != 0) return {};
  return std::string(buffer.data());
}

}  // namespace kiv::platform
