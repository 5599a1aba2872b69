/*
 * Builds the variables that a daemon start must carry with it when a helper program does the
 * launching. Filtered entries of the current environment come first, then the home and the runtime
 * folder are set over them.
 */
#include "kiv/lifecycle/environment.hpp"

#include <algorithm>

#include "kiv/platform/env.hpp"
#include "kiv/platform/job.hpp"
#include "kiv/proto/linktoken.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::lifecycle {
namespace {

constexpr std::string_view kXdgRuntimeDirEnv = "XDG_RUNTIME_DIR";

// Sets `name` in `env`, replacing an entry of that name.
void put(EnvOverrides& env, std::string_view name, std::string value) {
  std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
  env.emplace_back(std::string(name), std::move(value));
}

}  // namespace

bool is_env_identifier(std::string_view name) {
  // A leading digit is refused: "9A" fails, "_9" passes.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

EnvOverrides forwarded_environment() {
  EnvOverrides out;
  for (const auto& entry : platform::environment_entries()) {
    // Splitting at the first '=' leaves later ones in the value: "KIV_A=b=c" gives KIV_A and
    // "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (!name.starts_with("KIV_") || !is_env_identifier(name)) continue;
    if (name == proto::kLinkTokenEnv || name == platform::kJobMarkerEnv) continue;
    out.emplace_back(std::move(name), entry.substr(eq + 1));
  }
  return out;
}

EnvOverrides indirect_environment(const std::filesystem::path& home) {
  auto env = forwarded_environment();
  put(env, store::kHomeEnv, home.string());
  // When unset or empty, the variable is left out, not passed on as empty.
  if (auto runtime = platform::get_env(kXdgRuntimeDirEnv); runtime && !runtime->empty()) {
    put(env, kXdgRuntimeDirEnv, *runtime);
  }
  return env;
}

}  // namespace kiv::lifecycle
