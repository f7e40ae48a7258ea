#include "url.h"

namespace truvello {
// Not built yet.
Status checkAPIURL(std::string_view) { return {}; }
bool isLoopback(std::string_view) { return false; }
}  // namespace truvello
