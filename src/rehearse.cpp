#include "rehearse.h"

namespace truvello {
// Not built yet.
exitStatus rehearse(const env&, options) { return {exitError, Error("the rehearse command is not built yet")}; }
}  // namespace truvello
