// Harness manifests whose session roles run the test helper program, for
// tests of code that runs roles through the launch runtime. Header-only: it
// needs kiv-runtime, which the including test links through its package.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kiv/runtime/runtime.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::testing {

// One `[session.<name>]` table; `command` and `more` are TOML as written
// (the command goes between single quotes, so backslashes stay as they are
// for the helper's own escapes).
inline std::string role_table(std::string_view name, std::string_view command,
                              std::string_view more = {}) {
  return "[session." + std::string(name) + "]\ncommand = '" + std::string(command) + "'\n" +
         std::string(more);
}

// A runtime over the smallest harness manifest followed by `tables`.
inline runtime::AdapterRuntime runtime_with(std::string_view tables) {
  const std::string adapter =
      "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n";
  auto manifest = runtime::Manifest::parse(adapter + std::string(tables));
  EXPECT_TRUE(manifest) << manifest.error().to_string();
  if (!manifest) manifest = runtime::Manifest::parse(adapter);
  return runtime::AdapterRuntime(std::move(*manifest));
}

// "{helper}" names the helper program.
inline runtime::Variables helper_variables() {
  return {{"helper", helper_program().string()}};
}

}  // namespace kiv::testing
