#pragma once
// Whether only the current user may read or write a file: permission 0600
// on POSIX systems; on Windows an access list that names no one else but the
// system.

#include <string>

namespace truvello {

bool privateToOwner(const std::string& path);

}  // namespace truvello
