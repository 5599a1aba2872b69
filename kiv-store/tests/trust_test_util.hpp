// The check of a damaged store file shared by the trust store tests, on top
// of the membership store tests' file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "member_test_util.hpp"

namespace kiv::store::member_test {

// Puts `text` at `path` (in a folder of its own) and loads it with `load`,
// which gives a StoreLoad: the load must report the damage, give the empty
// record, and leave the text whole in exactly one copy set aside beside it.
template <class Load>
void expect_set_aside(const fs::path& path, const std::string& text, Load&& load) {
  put(path, text);
  auto loaded = load();
  EXPECT_TRUE(loaded.damaged()) << text;
  EXPECT_EQ(loaded.store, decltype(loaded.store){}) << text;
  EXPECT_FALSE(fs::exists(path)) << text;
  auto aside = files_with(path.parent_path(), path.filename().string() + ".corrupt-");
  ASSERT_EQ(aside.size(), 1u) << text;
  EXPECT_EQ(read(aside[0]), text);
}

// A store that fails closed: once a damaged file was found, the second and
// third load (when the damaged file is already set aside) still report the
// damage, until `save` replaces the file; then the store reads as saved.
template <class Load, class Save>
void expect_damage_sticks_until_a_save(const fs::path& path, Load&& load, Save&& save) {
  put(path, "{ damaged");
  for (int i = 1; i <= 3; ++i) {
    ::testing::internal::CaptureStderr();
    auto loaded = load();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(loaded.damaged()) << "load " << i;
    EXPECT_EQ(loaded.store, decltype(loaded.store){}) << "load " << i;
  }
  EXPECT_FALSE(fs::exists(path));
  const auto saved = save();
  auto after = load();
  EXPECT_FALSE(after.damaged());
  EXPECT_EQ(after.state, JsonFileState::parsed);
  EXPECT_EQ(after.store, saved);
  EXPECT_EQ(files_with(path.parent_path(), ".corrupt-").size(), 1u) << "the copy is kept";
}

}  // namespace kiv::store::member_test
