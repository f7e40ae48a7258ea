#pragma once
// The user's own history and the own-evidence decision.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datetime.h"
#include "engine.h"
#include "error.h"
#include "i18n.h"
#include "input.h"
#include "large.h"
#include "local.h"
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

  bool empty() const { return book_.addresses.size() == 0; }
  // The quoted field that swallowed the end of the file, when one did.
  std::optional<runawayQuote> runaway() const { return recs_ ? recs_->runaway() : std::nullopt; }
  // The file as read, and the column its addresses came from; null when no
  // file was read.
  const records* file() const { return recs_.get(); }
  const column& emailColumn() const { return emailCol_; }
  size_t size() const { return book_.addresses.size(); }  // distinct addresses
  // The address's events; none when it has none. hash is textIndex::hashText
  // of the address.
  std::span<const Event> find(std::string_view address) const { return find(address, textIndex::hashText(address)); }
  std::span<const Event> find(std::string_view address, uint64_t hash) const {
    return eventsOf(book_.addresses.find(address, hash));
  }
  // Calls found(i, the events of key(i)) for i from 0 to n - 1 in order,
  // key giving a textKey: find over many addresses, in batches.
  template <class Key, class Found>
  void findEach(size_t n, Key&& key, Found&& found) const {
    truvello::findEach(book_.addresses, n, key, [&](size_t i, uint32_t k) { found(i, eventsOf(k)); });
  }

 private:
  friend Result<history> readHistory(const std::string& path, threadStart start);

  std::span<const Event> eventsOf(uint32_t k) const {
    if (k == textIndex::npos) return {};
    return std::span<const Event>(events_).subspan(start_[k], start_[k + 1] - start_[k]);
  }

  std::unique_ptr<records> recs_;  // the file, which addresses may be views of
  column emailCol_;
  addressBook book_;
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
inline constexpr std::array<std::string_view, 6> otherKinds = {"policy_bounce", "auto_reply", "signup",
                                                               "payment",       "activation", "fraud"};

// Reads the history file; an empty path gives an empty history. Errors: those
// of readRecords and pickColumn, noMemory; "%s row %d: unknown kind %q (use one of: %s)";
// "%s row %d: %w" around the parseTime error. The first bad row fails the
// whole file. The file is read as readRecords reads it on start's threads.
Result<history> readHistory(const std::string& path, threadStart start = systemThread);

// readHistory on a thread of its own when there is a path (on the calling
// thread, by get, when no thread can be started).
std::unique_ptr<background<Result<history>>> readHistoryAsync(const std::string& path,
                                                              threadStart start = systemThread);

// The newest usable evidence among events at now, or null. Of events at the
// same instant the first in the list wins.
const Event* ownEvidence(std::span<const Event> events, instant now);

// The own-history decision, or nothing (no evidence, or a recent soft bounce).
std::optional<decision> decideOwn(std::span<const Event> events, instant now, const translator& tr);

}  // namespace truvello
