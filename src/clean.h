#pragma once
// The clean command.

#include "command.h"
#include "env.h"
#include "i18n.h"
#include "types.h"

namespace truvello {

exitStatus clean(const env& e, const options& o);

// The decision for an address that reached the mailbox stage.
decision fromOutcome(const outcome& oc, const translator& tr);

}  // namespace truvello
