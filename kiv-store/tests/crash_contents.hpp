// The two documents the crash test's writer alternates between.
#pragma once

#include <string>

namespace kiv::store::crash {

inline std::string document(int which) {
  const char c = which == 0 ? 'a' : 'b';
  return std::string(R"({"which":")") + c + R"(","pad":")" + std::string(8192, c) + "\"}";
}

}  // namespace kiv::store::crash
