#include "http.h"

namespace truvello {
// Not built yet.
std::shared_ptr<transport> curlTransport(std::chrono::seconds) { return nullptr; }
std::string_view reasonPhrase(int) { return ""; }
std::string queryEscape(std::string_view t) { return std::string(t); }
}  // namespace truvello
