// Shell instances for tests: perches and instance records in a zezava
// folder, adapters registered from manifest text, and a look at the files
// and processes a launch leaves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/shell/instance.hpp"
#include "kiv/shell/linktoken.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/shellinfo.hpp"
#include "kiv/testing/proc.hpp"

namespace kiv::shell::testing {

namespace fs = std::filesystem;

// Gives an owner a perch record, so lookups over all perches find it;
// `state` is the endpoint's kind ("agent", "gateway", ...).
inline void make_perch(const fs::path& zezava, const std::string& owner,
                       const std::string& state = "agent") {
  const auto folder = zezava / owner;
  fs::create_directories(folder);
  ASSERT_TRUE(store::write_info(
      folder, store::InfoJson::make(owner, "2024-05-01T10:00:00Z", 1, "s", state)));
}

// An instance folder named `name` with its record.
inline fs::path make_instance(const fs::path& zezava, const std::string& owner,
                              const std::string& name, const std::string& adapter = "TestShell",
                              std::string_view status = store::kShellOffline,
                              std::optional<std::string> alias = std::nullopt) {
  const auto folder = store::shell_path(zezava, owner, name);
  auto record = store::ShellInfo::make(owner, adapter);
  record.status = std::string(status);
  record.alias = std::move(alias);
  EXPECT_TRUE(store::save_shell_info(folder, record));
  return folder;
}

// The error text of a result, or "<ok>".
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? "<ok>" : result.error();
}

inline std::string status_of(const fs::path& folder) {
  auto record = store::read_shell_info(folder);
  return record ? record->status : "<no record>";
}

// The id `shell.pid` holds, read as written.
inline std::optional<std::uint32_t> recorded_pid(const fs::path& folder) {
  auto text = platform::read_file(folder / kShellPidFile);
  if (!text) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(*text));
}

inline bool alive(std::uint32_t pid) {
  auto entry = kiv::testing::proc_entry(static_cast<long>(pid));
  return entry && entry->state != 'Z' && entry->state != 'X';
}

// The live processes started with this link token in their environment.
inline std::vector<long> holding_token(const std::string& token) {
  return kiv::testing::processes_with_env(std::string(proto::kLinkTokenEnv) + "=" + token);
}

inline bool is_token(const std::optional<std::string>& token) {
  return token && token->size() == proto::kLinkTokenLength &&
         token->find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Registers an adapter from its manifest text (in a folder of its own under
// `sources`) in the registry at `root`.
inline void register_manifest(const fs::path& root, const fs::path& sources,
                              const std::string& name, const std::string& manifest) {
  const auto dir = sources / name;
  fs::create_directories(dir);
  ASSERT_TRUE(platform::write_file_in_place(dir / "manifest.toml", manifest, 0600));
  auto registered = runtime::register_adapter(root, dir, 1);
  ASSERT_TRUE(registered) << registered.error().to_string();
}

// A shell adapter's manifest: the [adapter] table, then `shell_keys` as the
// body of its [shell] section.
inline std::string shell_manifest(const std::string& name, const std::string& shell_keys) {
  return "[adapter]\nname = \"" + name +
         "\"\nkind = \"shell\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n" + "[shell]\n" +
         shell_keys;
}

}  // namespace kiv::shell::testing
