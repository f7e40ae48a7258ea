#include "probe.h"

namespace truvello {
// Not built yet.
std::string_view domainOf(std::string_view a) {
  auto i = a.rfind('@');
  return i == std::string_view::npos ? a : a.substr(i + 1);
}
waves planWaves(const std::vector<std::string>&) { return {}; }
probeResult probe(const env&, const options&, const std::vector<std::string>&) {
  probeResult r;
  r.err = Error("the mailbox stage is not built yet");
  return r;
}
void printPlan(const env&, const translator&, const options&, const probeReport&) {}
}  // namespace truvello
