#include "api.h"

namespace truvello {
// Not built yet.
std::string apiError::Error() const { return "Truvello API answered"; }
std::string printable(std::string_view s) { return std::string(s); }
std::string hashOf(const std::vector<std::string>&) { return ""; }
Result<int64_t> client::preflight() { return fail("the mailbox check is not available yet"); }
verifyResult client::verify(const std::vector<std::string>&) {
  verifyResult r;
  r.err = truvello::Error("the mailbox check is not available yet");
  return r;
}
}  // namespace truvello
