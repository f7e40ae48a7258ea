#pragma once
// The user's own history and the own-evidence decision.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "datetime.h"
#include "error.h"
#include "i18n.h"
#include "local.h"
#include "types.h"

namespace truvello {

// One row of the history file.
struct Event {
  std::string Email;  // as normalize returns it
  std::string Kind;   // trimmed, lower-cased; one of the twelve kinds
  timeValue At;
};

// Address (as normalize returns it) to that address's events in file order.
using history = std::unordered_map<std::string, std::vector<Event>, stringHash, std::equal_to<>>;

// Reads the history file; an empty path gives an empty history. Errors: those
// of readRecords and pickColumn; "%s row %d: unknown kind %q (use one of: %s)";
// "%s row %d: %w" around the parseTime error.
Result<history> readHistory(const std::string& path);

// The newest usable evidence among events at now, or null.
const Event* ownEvidence(const std::vector<Event>& events, instant now);

// The own-history decision, or nothing (no evidence, or a recent soft bounce).
std::optional<decision> decideOwn(const std::vector<Event>& events, instant now,
                                  const translator& tr);

}  // namespace truvello
