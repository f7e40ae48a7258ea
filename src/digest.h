#pragma once
// SHA-256 from the platform's own cryptography: libcrypto on POSIX systems
// (digest_posix.cpp), BCrypt on Windows (digest_win.cpp).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace truvello {

using sha256Digest = std::array<uint8_t, 32>;

// The digest of lines joined by "\n" (no newline after the last);
// "cannot compute a SHA-256 digest" when the library fails.
Result<sha256Digest> sha256Lines(const std::vector<std::string>& lines);

}  // namespace truvello
