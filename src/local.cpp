#include "local.h"

namespace truvello {
// Not built yet.
normalized normalize(std::string_view cell) { return {std::string(cell), "", false}; }
bool validDomain(std::string_view) { return false; }
domains domainSet(std::string_view) { return {}; }
bool listed(std::string_view, const domains&) { return false; }
const domains& disposableDomains() { static domains d; return d; }
const domains& legacyDomains() { static domains d; return d; }
const domains& freeDomains() { static domains d; return d; }
void loadDomainSets() {}
std::optional<decision> localDecision(std::string_view, std::string_view, bool, const translator&) {
  return std::nullopt;
}
}  // namespace truvello
