#pragma once
// The alias directory: users.xml, written by the operator, read at every join.

#include <string>

namespace hub {

// Files larger than this are not read: they yield no alias.
inline constexpr long long alias_file_limit = 1 << 20;

// The alias listed in `path` for this address and requested name, or the name itself.
std::string get_alias(const std::string& path, const std::string& ip, const std::string& username);

}  // namespace hub
