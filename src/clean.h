#pragma once
// The clean command and the pieces that rehearse shares with it.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli.h"
#include "env.h"
#include "i18n.h"
#include "types.h"

namespace truvello {

exitStatus clean(const env& e, options o);

// The decision for an address that reached the mailbox stage.
decision fromOutcome(const outcome& oc, const translator& tr);

// The output for path: the fallback when path is empty; else the file,
// created 0600 and truncated. Refuses an input file with
// "--out %s is one of the input files; choose another name".
struct output {
  std::ostream* stream = nullptr;
  std::function<Status()> close;
};
Result<output> openOut(const std::string& path, std::ostream& fallback,
                       const std::vector<std::string>& inputs);

// The end of a command: the held error (1), the pending message (3), or 0.
exitStatus finish(const env& e, const translator& tr, const options& o, const probeReport& r,
                  std::optional<Error> held);

}  // namespace truvello
