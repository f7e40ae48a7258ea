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

std::span<const Event> history::find(std::string_view address, uint64_t hash) const {
  if (empty()) return {};
  const uint32_t k = index_.find(address, hash);
  if (k == textIndex::npos) return {};
  return std::span<const Event>(events_).subspan(start_[k], start_[k + 1] - start_[k]);
}

Result<history> readHistory(const std::string& path) {
  if (path.empty()) return history{};
  TRY(records recs, readRecords(path, {"email", "kind", "at"}));
  TRY(column emailCol, pickColumn(path, recs.columns(), "email"));
  TRY(column kindCol, pickColumn(path, recs.columns(), "kind"));
  TRY(column atCol, pickColumn(path, recs.columns(), "at"));

  // The addresses first, numbered, and how many events each has; then the
  // rows again in file order, each event going to its address's place.
  const size_t rows = recs.size();
  history h;
  h.index_ = textIndex(rows);
  largeVector<uint32_t> rowAddress(rows);
  // Addresses go in small batches so that the table slots of a batch are
  // fetched from memory while the batch is being normalised.
  constexpr size_t batch = 16;
  std::array<std::string, batch> scratch;
  std::array<normalizedView, batch> norm;
  std::array<uint64_t, batch> hashes{};
  for (size_t base = 0; base < rows; base += batch) {
    const size_t m = std::min(batch, rows - base);
    for (size_t j = 0; j < m; ++j) {
      norm[j] = normalizeView(recs.cell(base + j, emailCol), scratch[j]);
      hashes[j] = textIndex::hashOf(norm[j].address);
      h.index_.prefetch(hashes[j]);
    }
    for (size_t j = 0; j < m; ++j) h.index_.prefetchEntry(hashes[j]);
    for (size_t j = 0; j < m; ++j) h.index_.prefetchText(hashes[j]);
    for (size_t j = 0; j < m; ++j) {
      const bool stable = norm[j].address.data() != scratch[j].data();
      rowAddress[base + j] = h.index_.add(norm[j].address, hashes[j], stable).first;
    }
  }

  h.start_.assign(h.index_.size() + 1, 0);
  for (uint32_t k : rowAddress) ++h.start_[k + 1];
  for (size_t k = 1; k < h.start_.size(); ++k) h.start_[k] += h.start_[k - 1];
  largeVector<uint32_t> next(h.start_.begin(), h.start_.end() - 1);
  h.events_.resize(rows);
  std::string kind;
  for (size_t i = 0; i < rows; ++i) {
    // Events go all over memory: ask for their places ahead of use.
    if (i + 16 < rows) {
      __builtin_prefetch(&next[rowAddress[i + 16]]);
      __builtin_prefetch(&h.index_.texts()[rowAddress[i + 16]]);
    }
    if (i + 8 < rows) __builtin_prefetch(&h.events_[next[rowAddress[i + 8]]]);
    const int64_t row = static_cast<int64_t>(i) + 1;
    toLowerInto(trimSpace(recs.cell(i, kindCol)), kind);
    const auto known = std::find(kinds.begin(), kinds.end(), kind);
    if (known == kinds.end()) {
      return fail(format("%s row %d: unknown kind %q (use one of: %s)", {path, row, kind, kindList()}));
    }
    auto at = parseTime(trimSpace(recs.cell(i, atCol)));
    if (!at) return fail(Error::wrap(format("%s row %d: ", {path, row}), std::move(at.error())));
    const uint32_t k = rowAddress[i];
    h.events_[next[k]++] = Event{h.index_[k], *known, *at};
  }
  h.recs_ = std::make_unique<records>(std::move(recs));
  return h;
}

std::future<Result<history>> readHistoryAsync(const std::string& path) {
  return std::async(path.empty() ? std::launch::deferred : std::launch::async, readHistory, path);
}

const Event* ownEvidence(std::span<const Event> events, instant now) {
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

std::optional<decision> decideOwn(std::span<const Event> events, instant now,
                                  const translator& tr) {
  const Event* e = ownEvidence(events, now);
  if (e == nullptr || e->Kind == "soft_bounce") return std::nullopt;
  decision d;
  d.Action = e->Kind == "hard_bounce" ? "do_not_send" : "send";
  d.Source = "own_history";
  d.API = "no";
  d.Code = "own_" + std::string(e->Kind);
  d.Reason = format(tr(d.Code), {dateText(e->At)});
  return d;
}

}  // namespace truvello
