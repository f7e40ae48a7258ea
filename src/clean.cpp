#include "clean.h"

namespace truvello {
// Not built yet.
exitStatus clean(const env&, options) { return {exitError, Error("the clean command is not built yet")}; }
decision fromOutcome(const outcome&, const translator&) { return {}; }
Result<output> openOut(const std::string&, std::ostream& fallback, const std::vector<std::string>&) {
  return output{&fallback, [] { return Status{}; }};
}
exitStatus finish(const env&, const translator&, const options&, const probeReport&, std::optional<Error> held) {
  if (held) return {exitError, held};
  return {};
}
}  // namespace truvello
