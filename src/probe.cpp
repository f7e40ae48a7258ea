#include "probe.h"

#include <ostream>
#include <unordered_map>

#include "text.h"

namespace truvello {

std::string_view domainOf(std::string_view a) {
  auto i = a.rfind('@');
  return i == std::string_view::npos ? a : a.substr(i + 1);
}

positionWaves planPositions(std::span<const std::string_view> addresses) {
  positionWaves w;
  std::unordered_map<std::string_view, uint32_t> ordinal;  // domain -> its number in firsts
  ordinal.reserve(addresses.size());
  for (uint32_t i = 0; i < addresses.size(); ++i) {
    auto [it, fresh] = ordinal.try_emplace(domainOf(addresses[i]), static_cast<uint32_t>(w.firsts.size()));
    if (fresh) {
      w.firsts.push_back(i);
      w.further.emplace_back();
    } else {
      w.further[it->second].push_back(i);
    }
  }
  return w;
}

waves planWaves(const std::vector<std::string>& addresses) {
  std::vector<std::string_view> views(addresses.begin(), addresses.end());
  positionWaves p = planPositions(views);
  waves w;
  w.further.reserve(p.firsts.size());
  for (size_t j = 0; j < p.firsts.size(); ++j) {
    const std::string& first = addresses[p.firsts[j]];
    w.firsts.push_back(first);
    auto& later = w.further[std::string(domainOf(first))];
    for (uint32_t i : p.further[j]) later.push_back(addresses[i]);
  }
  return w;
}

namespace {

outcome stageOutcome(std::string_view api, std::string_view code) {
  return outcome{std::string(api), "", std::string(code), "", false};
}

struct outcomeHash {
  size_t operator()(const outcome& x) const noexcept {
    std::hash<std::string_view> h;
    size_t v = h(x.API);
    for (std::string_view f : {x.Verdict, x.Code, x.Reason}) v = v * 1000003u ^ h(f);
    return v ^ static_cast<size_t>(x.Inferred);
  }
};

// Adds x to the table of r unless it is there; returns its number.
class outcomeTable {
 public:
  explicit outcomeTable(probeOutcomes& r) : r_(r) {
    for (size_t j = 0; j < r_.table.size(); ++j) index_.emplace(r_.table[j], static_cast<uint32_t>(j));
  }
  uint32_t add(const outcome& x) {
    auto [it, fresh] = index_.try_emplace(x, static_cast<uint32_t>(r_.table.size()));
    if (fresh) r_.table.push_back(x);
    return it->second;
  }

 private:
  probeOutcomes& r_;
  std::unordered_map<outcome, uint32_t, outcomeHash> index_;
};

// Marks what a real run would send; sends nothing and reads nothing.
void planDryRun(const options& o, std::span<const std::string_view> addresses, probeOutcomes& r) {
  outcomeTable t(r);
  const uint32_t first = t.add(stageOutcome("would_send", "would_send"));
  const uint32_t later = t.add(stageOutcome("would_send_conditional", "would_send_conditional"));
  const uint32_t over = t.add(stageOutcome("no", "budget_exhausted"));
  positionWaves w = planPositions(addresses);
  for (size_t j = 0; j < w.firsts.size(); ++j) {
    const bool planned = o.budget < 1 || static_cast<int64_t>(j) < o.budget;
    r.of[w.firsts[j]] = planned ? first : over;
    if (planned) r.report.wave1.emplace_back(addresses[w.firsts[j]]);
    for (uint32_t i : w.further[j]) {
      r.of[i] = planned ? later : over;
      if (planned) r.report.wave2.emplace_back(addresses[i]);
    }
  }
}

}  // namespace

probeOutcomes probe(const env& e, const options& o, std::span<const std::string_view> addresses) {
  probeOutcomes r;
  r.table.push_back(stageOutcome("no", "mailbox_not_checked"));
  r.of.assign(addresses.size(), 0);

  if (o.dryRun) {
    planDryRun(o, addresses, r);
    return r;
  }
  if (o.budget < 1 || addresses.empty()) return r;

  std::vector<std::string> list(addresses.begin(), addresses.end());
  outcomeMap outcomes;
  outcomes.reserve(list.size());
  for (const auto& a : list) outcomes.try_emplace(a, r.table[0]);
  r.err = runWaves(e, o, list, planWaves(list), outcomes, r.report);
  outcomeTable t(r);
  for (size_t i = 0; i < list.size(); ++i) {
    auto it = outcomes.find(list[i]);
    if (it != outcomes.end()) r.of[i] = t.add(it->second);
  }
  return r;
}

probeResult probe(const env& e, const options& o, const std::vector<std::string>& addresses) {
  std::vector<std::string_view> views(addresses.begin(), addresses.end());
  probeOutcomes p = probe(e, o, views);
  probeResult r;
  r.outcomes.reserve(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) r.outcomes.try_emplace(addresses[i], p.table[p.of[i]]);
  r.report = std::move(p.report);
  r.err = std::move(p.err);
  return r;
}

// ---------------------------------------------------------------------------
// The real run through the API. Until the API client is built it checks the
// key and then refuses; it never reports a check that did not happen.
std::optional<Error> runWaves(const env& e, const options&, const std::vector<std::string>&, const waves&,
                              outcomeMap&, probeReport&) {
  if (e.getenv("TRUVELLO_API_KEY").empty()) {
    return Error("set the TRUVELLO_API_KEY environment variable to use --budget (or drop --budget to stay local)");
  }
  return Error("the mailbox check is not available yet");
}
// ---------------------------------------------------------------------------

void printPlan(const env& e, const translator& tr, const options& o, const probeReport& r) {
  std::ostream& err = *e.err;
  err << format(tr("dry_title"), {o.apiURL}) << '\n';
  err << format(tr("dry_wave1"), {r.wave1.size()}) << '\n';
  for (const auto& a : r.wave1) err << "    " << a << '\n';
  err << format(tr("dry_wave2"), {r.wave2.size()}) << '\n';
  for (const auto& a : r.wave2) err << "    " << a << '\n';
  if (o.budget >= 1) {
    err << format(tr("dry_budget"), {o.budget}) << '\n';
  } else {
    err << format(tr("dry_no_budget"), {}) << '\n';
  }
  err << format(tr("dry_private"), {}) << '\n';
}

}  // namespace truvello
