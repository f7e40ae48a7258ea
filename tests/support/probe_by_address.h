#pragma once
// The mailbox stage's outcomes by address, for tests that state them so.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe.h"

namespace truvello {

struct probeByAddress {
  outcomeMap outcomes;  // one per address
  probeReport report;
  std::optional<Error> err;
};

// probe over addresses; the state is completed at once when every batch
// ended well, as a command does once its answers are written.
inline probeByAddress probeEach(const env& e, const options& o, const std::vector<std::string>& addresses) {
  std::vector<std::string_view> views(addresses.begin(), addresses.end());
  probeOutcomes p = probe(e, o, views);
  probeByAddress r;
  r.outcomes.reserve(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) r.outcomes.try_emplace(addresses[i], p.table[p.of[i]]);
  r.report = std::move(p.report);
  r.err = std::move(p.err);
  if (p.resume) {
    if (auto done = p.resume->complete(); !done) r.err = done.error();
  }
  return r;
}

}  // namespace truvello
