#include "history.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "input.h"
#include "text.h"

namespace truvello {
namespace {

std::optional<int> windowDays(std::string_view kind) {
  for (const auto& w : evidenceDays) {
    if (w.kind == kind) return w.days;
  }
  return std::nullopt;
}

bool knownKind(std::string_view kind) {
  return windowDays(kind) ||
         std::find(otherKinds.begin(), otherKinds.end(), kind) != otherKinds.end();
}

std::string kindList() {
  std::string s;
  for (const auto& w : evidenceDays) s += (s.empty() ? "" : ", ") + std::string(w.kind);
  for (auto k : otherKinds) s += ", " + std::string(k);
  return s;
}

}  // namespace

Result<history> readHistory(const std::string& path) {
  if (path.empty()) return history{};
  TRY(records recs, readRecords(path));
  TRY(column emailCol, pickColumn(path, recs.columns(), "email"));
  TRY(column kindCol, pickColumn(path, recs.columns(), "kind"));
  TRY(column atCol, pickColumn(path, recs.columns(), "at"));

  history h;
  for (size_t i = 0; i < recs.size(); ++i) {
    const int64_t row = static_cast<int64_t>(i) + 1;
    std::string kind = lowerTrim(recs.cell(i, kindCol));
    if (!knownKind(kind)) {
      return fail(format("%s row %d: unknown kind %q (use one of: %s)", {path, row, kind, kindList()}));
    }
    auto at = parseTime(trimSpace(recs.cell(i, atCol)));
    if (!at) return fail(Error::wrap(format("%s row %d: ", {path, row}), std::move(at.error())));
    std::string address = normalize(recs.cell(i, emailCol)).address;
    auto& events = h[address];
    events.push_back(Event{std::move(address), std::move(kind), *at});
  }
  return h;
}

const Event* ownEvidence(const std::vector<Event>& events, instant now) {
  const Event* best = nullptr;
  for (const auto& ev : events) {
    auto days = windowDays(ev.Kind);
    if (!days) continue;
    if (ev.At.at > now) continue;
    // The age as an unsigned count: now and the event may lie centuries
    // apart, beyond what a signed nanosecond difference holds.
    const uint64_t age = static_cast<uint64_t>(now.time_since_epoch().count()) -
                         static_cast<uint64_t>(ev.At.at.time_since_epoch().count());
    const auto window = std::chrono::nanoseconds(std::chrono::hours(24) * *days);
    if (age > static_cast<uint64_t>(window.count())) continue;
    if (best == nullptr || ev.At.at > best->At.at) best = &ev;
  }
  return best;
}

std::optional<decision> decideOwn(const std::vector<Event>& events, instant now,
                                  const translator& tr) {
  const Event* e = ownEvidence(events, now);
  if (e == nullptr || e->Kind == "soft_bounce") return std::nullopt;
  decision d;
  d.Action = e->Kind == "hard_bounce" ? "do_not_send" : "send";
  d.Source = "own_history";
  d.API = "no";
  d.Code = "own_" + e->Kind;
  d.Reason = format(tr(d.Code), {dateText(e->At)});
  return d;
}

}  // namespace truvello
