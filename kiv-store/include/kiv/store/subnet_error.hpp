// The error of the subnet store, which the visibility store's save shares.
#pragma once

#include <string>

namespace kiv::store {

struct SubnetError {
  enum class Kind { Exists, NotFound, Io };
  Kind kind = Kind::Io;
  // The subnet name for Exists and NotFound; the underlying failure's text for Io.
  std::string detail;

  static SubnetError exists(std::string name) { return {Kind::Exists, std::move(name)}; }
  static SubnetError not_found(std::string name) { return {Kind::NotFound, std::move(name)}; }
  static SubnetError io(std::string text) { return {Kind::Io, std::move(text)}; }

  // "subnet already exists: <name>", "subnet not found: <name>", "subnet store io: <text>"
  std::string message() const {
    switch (kind) {
      case Kind::Exists: return "subnet already exists: " + detail;
      case Kind::NotFound: return "subnet not found: " + detail;
      case Kind::Io: return "subnet store io: " + detail;
    }
    return detail;
  }
  friend bool operator==(const SubnetError&, const SubnetError&) = default;
};

}  // namespace kiv::store
