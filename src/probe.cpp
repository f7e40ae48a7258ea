#include "probe.h"

#include <ostream>

#include "text.h"

namespace truvello {

std::string_view domainOf(std::string_view a) {
  auto i = a.rfind('@');
  return i == std::string_view::npos ? a : a.substr(i + 1);
}

waves planWaves(const std::vector<std::string>& addresses) {
  waves w;
  for (const auto& a : addresses) {
    auto [it, fresh] = w.further.try_emplace(std::string(domainOf(a)));
    if (fresh) {
      w.firsts.push_back(a);
    } else {
      it->second.push_back(a);
    }
  }
  return w;
}

namespace {

outcome stageOutcome(std::string_view api, std::string_view code) {
  return outcome{std::string(api), "", std::string(code), "", false};
}

const std::vector<std::string>& furtherOf(const waves& w, std::string_view first) {
  static const std::vector<std::string> none;
  auto it = w.further.find(std::string(domainOf(first)));
  return it == w.further.end() ? none : it->second;
}

// Marks what a real run would send; sends nothing and reads nothing.
void planDryRun(const options& o, const waves& w, outcomeMap& outcomes, probeReport& report) {
  for (size_t j = 0; j < w.firsts.size(); ++j) {
    const std::string& first = w.firsts[j];
    const auto& further = furtherOf(w, first);
    if (o.budget < 1 || static_cast<int64_t>(j) < o.budget) {
      outcomes[first] = stageOutcome("would_send", "would_send");
      report.wave1.push_back(first);
      for (const auto& a : further) {
        outcomes[a] = stageOutcome("would_send_conditional", "would_send_conditional");
        report.wave2.push_back(a);
      }
    } else {
      outcomes[first] = stageOutcome("no", "budget_exhausted");
      for (const auto& a : further) outcomes[a] = stageOutcome("no", "budget_exhausted");
    }
  }
}

}  // namespace

probeResult probe(const env& e, const options& o, const std::vector<std::string>& addresses) {
  probeResult r;
  r.outcomes.reserve(addresses.size());
  const outcome unchecked = stageOutcome("no", "mailbox_not_checked");
  for (const auto& a : addresses) r.outcomes.try_emplace(a, unchecked);

  if (o.dryRun) {
    planDryRun(o, planWaves(addresses), r.outcomes, r.report);
    return r;
  }
  if (o.budget < 1 || addresses.empty()) return r;
  r.err = runWaves(e, o, addresses, planWaves(addresses), r.outcomes, r.report);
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
