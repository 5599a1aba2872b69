/*
 * Turns a subnet name into a file name by appending an extension, refusing names that could leave
 * the folder or that make no valid file name. The first failed check decides the error, and
 * message() gives its text.
 */
#include "kiv/store/subnetfile.hpp"

#include "kiv/base/text.hpp"

namespace kiv::store {

std::string_view message(SubnetFileNameError error) {
  switch (error) {
    case SubnetFileNameError::empty:
      return "subnet name is empty";
    case SubnetFileNameError::dot_name:
      return "subnet name is \".\" or \"..\"";
    case SubnetFileNameError::separator:
      return "subnet name contains a path separator";
    case SubnetFileNameError::nul:
      return "subnet name contains a NUL character";
    case SubnetFileNameError::not_utf8:
      return "subnet name is not valid UTF-8";
    case SubnetFileNameError::too_long:
      return "subnet name is too long for a file name";
  }
  // Reached only for a value outside the enumerators.
  return "subnet name refused";
}

std::expected<std::string, SubnetFileNameError> checked_subnet_file_name(std::string_view subnet,
                                                                         std::string_view extension) {
  if (subnet.empty()) return std::unexpected(SubnetFileNameError::empty);
  if (subnet == "." || subnet == "..") return std::unexpected(SubnetFileNameError::dot_name);
  if (subnet.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(SubnetFileNameError::separator);
  }
  if (subnet.find('\0') != std::string_view::npos) return std::unexpected(SubnetFileNameError::nul);
  if (!text::is_valid_utf8(subnet)) return std::unexpected(SubnetFileNameError::not_utf8);
  // Counts bytes, not characters, so a two-byte letter counts twice. kSiblingSuffixBytes is held
  // back so that a longer name derived from this one still fits; a total of exactly
  // kMaxFileNameBytes is accepted.
  if (subnet.size() + extension.size() + kSiblingSuffixBytes > kMaxFileNameBytes) {
    return std::unexpected(SubnetFileNameError::too_long);
  }
  std::string name(subnet);
  name += extension;
  return name;
}

}  // namespace kiv::store
