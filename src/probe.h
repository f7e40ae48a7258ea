#pragma once
// The mailbox stage: the two-wave plan under a budget, the dry run, and the
// real run through the API.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "command.h"
#include "env.h"
#include "error.h"
#include "i18n.h"
#include "large.h"
#include "state.h"
#include "types.h"

namespace truvello {

struct waves {
  std::vector<std::string> firsts;  // first address of each domain, in order
  // domain -> its later addresses in input order; a domain with a single
  // address has an empty entry.
  std::unordered_map<std::string, std::vector<std::string>> further;
};

// The domain of an address: the text after its last "@" (the whole text without one).
std::string_view domainOf(std::string_view address);

// Splits distinct addresses into the first address of each domain (in order
// of the domain's first appearance) and the further addresses of each domain.
waves planWaves(const std::vector<std::string>& addresses);

// The same split by position in the address list: firsts holds the position
// of each domain's first address; further[j] the positions of the later
// addresses of the domain of firsts[j], in input order.
struct positionWaves {
  std::vector<uint32_t> firsts;
  std::vector<std::vector<uint32_t>> further;
};
positionWaves planPositions(std::span<const std::string_view> addresses);

// Address -> what the mailbox stage knows of it.
using outcomeMap = std::unordered_map<std::string, outcome>;

// The outcomes of the mailbox stage by position, each distinct outcome
// stored once: the outcome of addresses[i] is table[of[i]].
struct probeOutcomes {
  std::vector<outcome> table;
  largeVector<uint32_t> of;
  probeReport report;
  std::optional<Error> err;
  // After a real run in which every batch ended and was fetched: the state,
  // to be completed (complete()) once the answers are safely written. Until
  // then the state file keeps the batches, so that a run that cannot write
  // its results fetches them again on the next run instead of paying again.
  std::optional<state> resume;
};

// Runs the mailbox stage over distinct addresses, in the order the caller
// first met them; prints nothing. Dry run: plans and sends nothing. Budget
// below 1 or no addresses: every address stays "mailbox_not_checked". Else
// the real run (runWaves). The outcomes and the report are complete also
// when err is set.
probeOutcomes probe(const env& e, const options& o, std::span<const std::string_view> addresses);

// Whether probe looks at the addresses at all: without a dry run or a
// budget every address stays "mailbox_not_checked", table[0], and the caller
// may pass no addresses.
inline bool probeReads(const options& o) { return o.dryRun || o.budget >= 1; }

// The real run: budget of 1 or more and at least one address, not a dry run.
// outcomes arrives holding "mailbox_not_checked" for every address; the
// function updates it and report in place and returns the error to hold
// (the missing TRUVELLO_API_KEY error first of all). The map and the report
// must be meaningful also when an error is returned. Before the first batch
// is sent the plan is saved; a state that holds open batches of another plan
// is an error, and nothing is sent. resume gets the state to complete when
// every batch ended well.
std::optional<Error> runWaves(const env& e, const options& o, const std::vector<std::string>& addresses, const waves& w,
                              outcomeMap& outcomes, probeReport& report, std::optional<state>& resume);

// The lock on the resume state for a run that calls the API: a budget, no
// dry run and addresses to ask about (the number of addresses that the
// mailbox stage is given). Other runs touch no state and get no lock. Errors
// as lockState's.
Result<stateLock> lockStateFor(const options& o, size_t addresses);

// Writes the dry-run plan to standard error, led by its counts: the
// addresses of each wave and the most credits that checking all undecided
// addresses, the ones handed to the mailbox stage, could take.
void printPlan(const env& e, const translator& tr, const options& o, const probeReport& r, size_t undecided);

}  // namespace truvello
