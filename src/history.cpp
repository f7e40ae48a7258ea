#include "history.h"

namespace truvello {
// Not built yet.
Result<history> readHistory(const std::string& path) {
  if (path.empty()) return history{};
  return fail("--history is not built yet");
}
const Event* ownEvidence(const std::vector<Event>&, instant) { return nullptr; }
std::optional<decision> decideOwn(const std::vector<Event>&, instant, const translator&) { return std::nullopt; }
}  // namespace truvello
