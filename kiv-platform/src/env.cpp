/*
 * Reads and changes this process's environment through the C library. Each name is first copied
 * into a std::string, because a string_view need not end in a null byte.
 */
#include "kiv/platform/env.hpp"

#include <csignal>
#include <cstdlib>

extern char** environ;

namespace kiv::platform {

std::optional<std::string> get_env(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(std::string_view name, std::string_view value) {
  const std::string key(name);
  const std::string val(value);
  ::setenv(key.c_str(), val.c_str(), 1);
}

void unset_env(std::string_view name) {
  const std::string key(name);
  ::unsetenv(key.c_str());
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the process.
void init_process() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kiv::platform
