#pragma once
// The rehearse command: sign-up outcomes, address facts, the rule table.

#include "cli.h"
#include "env.h"

namespace truvello {

exitStatus rehearse(const env& e, options o);

}  // namespace truvello
