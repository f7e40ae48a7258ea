#pragma once
// The user's own history and the own-evidence decision.

#include <array>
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

// A kind that counts as own evidence and its window in days.
struct evidenceWindow {
  std::string_view kind;
  int days;
};
inline constexpr std::array<evidenceWindow, 6> evidenceDays = {{
    {"reply", 180},
    {"click", 180},
    {"open", 90},
    {"delivered", 90},
    {"soft_bounce", 90},
    {"hard_bounce", 365},
}};

// Kinds that the file may hold but that are never own evidence.
inline constexpr std::array<std::string_view, 6> otherKinds = {
    "policy_bounce", "auto_reply", "signup", "payment", "activation", "fraud"};

// Reads the history file; an empty path gives an empty history. Errors: those
// of readRecords and pickColumn; "%s row %d: unknown kind %q (use one of: %s)";
// "%s row %d: %w" around the parseTime error. The first bad row fails the
// whole file.
Result<history> readHistory(const std::string& path);

// The newest usable evidence among events at now, or null. Of events at the
// same instant the first in the list wins.
const Event* ownEvidence(const std::vector<Event>& events, instant now);

// The own-history decision, or nothing (no evidence, or a recent soft bounce).
std::optional<decision> decideOwn(const std::vector<Event>& events, instant now,
                                  const translator& tr);

}  // namespace truvello
