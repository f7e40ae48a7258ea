#pragma once
// The user's own history and the own-evidence decision.

#include <array>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datetime.h"
#include "error.h"
#include "i18n.h"
#include "input.h"
#include "local.h"
#include "os.h"
#include "text.h"
#include "types.h"

namespace truvello {

// One row of the history file.
struct Event {
  std::string_view Email;  // as normalize returns it; a view of the history's memory
  std::string_view Kind;   // trimmed, lower-cased; one of the twelve kinds
  timeValue At;
};

// The events of a history file by address (as normalize returns it), each
// address's events together and in file order.
class history {
 public:
  history() = default;
  history(history&&) noexcept;
  history& operator=(history&&) noexcept;
  ~history();

  bool empty() const { return index_.size() == 0; }
  size_t size() const { return index_.size(); }  // distinct addresses
  // The address's events; none when it has none. hash is textIndex::hashOf
  // of the address.
  std::span<const Event> find(std::string_view address) const { return find(address, textIndex::hashOf(address)); }
  std::span<const Event> find(std::string_view address, uint64_t hash) const;
  // Asks for the memory that find of an address with this hash reads first.
  void prefetch(uint64_t hash) const {
    if (!empty()) index_.prefetch(hash);
  }
  void prefetchEntry(uint64_t hash) const {
    if (!empty()) index_.prefetchEntry(hash);
  }
  void prefetchText(uint64_t hash) const {
    if (!empty()) index_.prefetchText(hash);
  }

 private:
  friend Result<history> readHistory(const std::string& path);

  std::unique_ptr<records> recs_;  // the file, which addresses may be views of
  textIndex index_;
  largeVector<uint32_t> start_{0};  // address k's events are events_[start_[k], start_[k + 1])
  largeVector<Event> events_;
};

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

// readHistory on a thread of its own, when there is a path.
std::future<Result<history>> readHistoryAsync(const std::string& path);

// The newest usable evidence among events at now, or null. Of events at the
// same instant the first in the list wins.
const Event* ownEvidence(std::span<const Event> events, instant now);

// The own-history decision, or nothing (no evidence, or a recent soft bounce).
std::optional<decision> decideOwn(std::span<const Event> events, instant now,
                                  const translator& tr);

}  // namespace truvello
