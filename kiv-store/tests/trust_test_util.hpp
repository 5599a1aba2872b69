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

}  // namespace kiv::store::member_test
