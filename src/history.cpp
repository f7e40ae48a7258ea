/*
 * Turns a history file into events grouped by address, then picks from one address's events the
 * newest that is recent enough to decide whether to send. readHistory builds the groups with a
 * counting sort and leaves in the history object the memory that the events' views need. decideOwn
 * takes one address's events, lets ownEvidence choose among them, and maps the chosen kind to an
 * action, a code and a translated reason.
 */
#include "history.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "i18n.h"
#include "input.h"
#include "text.h"

namespace truvello {
namespace {

// No value marks a kind that is not evidence, which makes ownEvidence skip the event.
std::optional<int> windowDays(std::string_view kind) {
  for (const auto& w : evidenceDays) {
    if (w.kind == kind) return w.days;
  }
  return std::nullopt;
}

// Every kind, the evidence first.
constexpr std::array<std::string_view, evidenceDays.size() + otherKinds.size()> kinds = [] {
  std::array<std::string_view, evidenceDays.size() + otherKinds.size()> k{};
  size_t i = 0;
  for (const auto& w : evidenceDays) k[i++] = w.kind;
  for (auto o : otherKinds) k[i++] = o;
  return k;
}();

std::string kindList() {
  std::string s;
  for (const auto& w : evidenceDays) s += (s.empty() ? "" : ", ") + std::string(w.kind);
  for (auto k : otherKinds) s += ", " + std::string(k);
  return s;
}

}  // namespace

history::history(history&&) noexcept = default;
history& history::operator=(history&&) noexcept = default;
history::~history() = default;

Result<history> readHistory(const std::string& path, threadStart start) {
  if (path.empty()) return history{};
  try {
    TRY(records recs, readRecords(path, {"email", "kind", "at"}, {}, rowText::drop, {.start = start}));
    TRY(column emailCol, pickAddressColumn(path, recs.columns(), "email", ""));
    TRY(column kindCol, pickColumn(path, recs.columns(), "kind"));
    TRY(column atCol, pickColumn(path, recs.columns(), "at"));

    // The addresses first, numbered, and how many events each has; then the
    // rows again in file order, each event going to its address's place. This
    // runs beside the reading of a list, which has the second core: the
    // addresses are normalised on this thread.
    const size_t rows = recs.size();
    history h;
    h.emailCol_ = emailCol;
    h.book_ = numberAddresses(recs, emailCol, {.normaliseOn = noThread});
    const largeVector<uint32_t>& rowAddress = h.book_.rowAddress;
    const textIndex& addresses = h.book_.addresses;
    // The extra slot at the end lets the last address's range close like the others. Counts go in
    // one place late, so that the running sum leaves starts: rows of addresses 0, 1, 0 give {0, 2,
    // 1}, then {0, 2, 3}, so address 0 has events 0 and 1.
    h.start_.assign(addresses.size() + 1, 0);
    for (uint32_t k : rowAddress) ++h.start_[k + 1];
    for (size_t k = 1; k < h.start_.size(); ++k) h.start_[k] += h.start_[k - 1];
    // A separate write position for each address, since eventsOf still needs start_ unchanged.
    largeVector<uint32_t> next(h.start_.begin(), h.start_.end() - 1);
    h.events_.resize(rows);
    std::string kind;
    std::optional<Error> bad;
    eachRow(
        std::span<const uint32_t>(rowAddress), addresses, std::span<const uint32_t>(next),
        [&](uint32_t k) { return &h.events_[next[k]]; },
        [&](size_t i, uint32_t k) {
          const int64_t row = static_cast<int64_t>(i) + 1;
          toLowerInto(trimSpace(recs.cell(i, kindCol)), kind);
          const auto known = std::find(kinds.begin(), kinds.end(), kind);
          if (known == kinds.end()) {
            bad = messageError("hist_unknown_kind", {path, row, kind, kindList()});
            return false;
          }
          auto at = parseTime(trimSpace(recs.cell(i, atCol)));
          if (!at) {
            bad = messageError("hist_row", at.error(), {path, row});
            return false;
          }
          // Stores the entry of kinds, not the local kind, whose text the next row overwrites.
          h.events_[next[k]++] = Event{addresses[k], *known, *at};
          return true;
        });
    if (bad) return fail(std::move(*bad));
    // Moved only now, after the last cell is read; the history must keep the file because
    // addresses may be views of it.
    h.recs_ = std::make_unique<records>(std::move(recs));
    return h;
  } catch (const std::bad_alloc&) {
    return fail(noMemory(path));
  }
}

std::unique_ptr<background<Result<history>>> readHistoryAsync(const std::string& path, threadStart start) {
  // The lambda holds its own copy of path, so the caller's string may go before the reading ends.
  return std::make_unique<background<Result<history>>>([path, start] { return readHistory(path, start); },
                                                       path.empty() ? noThread : start);
}

const Event* ownEvidence(std::span<const Event> events, instant now) {
  const Event* best = nullptr;
  for (const auto& ev : events) {
    auto days = windowDays(ev.Kind);
    if (!days) continue;
    // Besides ignoring future events, this keeps the subtraction below from wrapping round.
    if (ev.At.at > now) continue;
    // The age as an unsigned count: now and the event may lie centuries
    // apart, beyond what a signed nanosecond difference holds.
    const uint64_t age = static_cast<uint64_t>(now.time_since_epoch().count()) -
                         static_cast<uint64_t>(ev.At.at.time_since_epoch().count());
    const auto window = std::chrono::nanoseconds(std::chrono::hours(24) * *days);
    // An event exactly as old as its window still counts.
    if (age > static_cast<uint64_t>(window.count())) continue;
    if (best == nullptr || ev.At.at > best->At.at) best = &ev;
  }
  return best;
}

std::optional<decision> decideOwn(std::span<const Event> events, instant now, const translator& tr) {
  const Event* e = ownEvidence(events, now);
  // A newest soft bounce hides older evidence: with a reply 10 days ago and a soft bounce 2 days
  // ago, nothing is decided.
  if (e == nullptr || e->Kind == "soft_bounce") return std::nullopt;
  decision d;
  d.Action = e->Kind == "hard_bounce" ? "do_not_send" : "send";
  d.Source = "own_history";
  d.API = "no";
  // Also the catalogue key of the reason, such as "own_reply"; a kind without a message would show
  // the key itself.
  d.Code = "own_" + std::string(e->Kind);
  d.Reason = format(tr(d.Code), {dateText(e->At)});
  return d;
}

}  // namespace truvello
