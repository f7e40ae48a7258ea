#pragma once
// The mailbox stage: the two-wave plan under a budget, the dry run, and the
// real run through the API.

#include <string>
#include <unordered_map>
#include <vector>

#include "cli.h"
#include "env.h"
#include "i18n.h"
#include "types.h"

namespace truvello {

struct waves {
  std::vector<std::string> firsts;  // first address of each domain, in order
  std::unordered_map<std::string, std::vector<std::string>> further;  // domain -> later addresses
};

// The domain of an address: the text after its last "@" (the whole text without one).
std::string_view domainOf(std::string_view address);

waves planWaves(const std::vector<std::string>& addresses);

struct probeResult {
  std::unordered_map<std::string, outcome> outcomes;  // one per input address
  probeReport report;
  std::optional<Error> err;
};

// Runs the mailbox stage over distinct addresses; prints nothing.
probeResult probe(const env& e, const options& o, const std::vector<std::string>& addresses);

// Writes the dry-run plan to standard error.
void printPlan(const env& e, const translator& tr, const options& o, const probeReport& r);

}  // namespace truvello
