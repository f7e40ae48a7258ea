#include "probe.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <set>
#include <unordered_map>

#include "api.h"
#include "i18n.h"
#include "state.h"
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

// The further addresses of the domain of first (none for a single address).
const std::vector<std::string>& furtherOf(const waves& w, std::string_view first) {
  static const std::vector<std::string> none;
  auto it = w.further.find(std::string(domainOf(first)));
  return it == w.further.end() ? none : it->second;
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
  r.err = runWaves(e, o, list, planWaves(list), outcomes, r.report, r.resume);
  outcomeTable t(r);
  for (size_t i = 0; i < list.size(); ++i) {
    auto it = outcomes.find(list[i]);
    if (it != outcomes.end()) r.of[i] = t.add(it->second);
  }
  return r;
}

// ---------------------------------------------------------------------------
// The real run through the API.

namespace {

// Whether the first answer of a domain speaks for the domain's other addresses.
bool speaksForDomain(const apiResult& a) {
  static const std::set<std::string, std::less<>> domainWide = {
      "catch_all",        "opted_out",         "legacy_domain",      "domain_null_mx",
      "domain_not_found", "disposable_domain", "domain_no_mail_host"};
  static const std::set<std::string, std::less<>> addressOnly = {"address_suppressed", "address_unsupported"};
  if (domainWide.contains(a.Code)) return true;
  if (addressOnly.contains(a.Code)) return false;
  return a.Verdict == "unknown";
}

// On a terminal: one line on err that rewrites itself with what the API
// client is doing or waiting for, erased when the object goes (before the
// summary, or the error, is printed).
class statusLine {
 public:
  explicit statusLine(std::ostream& err) : err_(err) {}
  ~statusLine() {
    if (width_ > 0) err_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
  }
  statusLine(const statusLine&) = delete;
  statusLine& operator=(const statusLine&) = delete;

  void show(const std::string& what) {
    // Within 80 columns, so that '\r' finds the start of the line again.
    std::string line = shorten(what, 76);
    const size_t columns = static_cast<size_t>(
        std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    const size_t shown = std::max(width_, columns);
    line.append(shown - columns, ' ');
    width_ = shown;
    err_ << '\r' << line << std::flush;
  }

 private:
  std::ostream& err_;
  size_t width_ = 0;  // columns written on the line so far
};

// Records the answers of one wave; returns the credits they charged.
int64_t recordWave(const std::vector<std::string>& wave, const verifyResult& v, outcomeMap& outcomes) {
  int64_t charged = 0;
  for (const auto& a : wave) {
    auto it = v.results.find(a);
    if (it != v.results.end()) {
      const apiResult& r = it->second;
      // The API's words go into the results file and the summary: without
      // control characters, which could break a record or drive a terminal.
      outcomes[a] = outcome{"sent", printable(r.Verdict), printable(r.Code), printable(r.Reason), false};
      charged += std::clamp<int64_t>(r.Charged, 0, 1);
    } else if (v.unfinished) {
      outcomes[a] = stageOutcome("pending", "batch_pending");
    }
  }
  return charged;
}

// Step 1: the API key from the environment. It travels only in the
// Authorization header of each request.
Result<std::string> apiKey(const env& e) {
  std::string key = e.getenv("TRUVELLO_API_KEY");
  if (key.empty()) {
    return fail(messageError("probe_no_key"));
  }
  // A line break (a key file saved with CRLF) would end the header early and
  // start another one.
  if (std::any_of(key.begin(), key.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return fail(messageError("probe_key_control"));
  }
  return key;
}

// Step 3: the client of this run, on the state st; status tells line what
// it does when standard error is a terminal.
Result<client> makeClient(const env& e, const options& o, std::string key, state& st, std::optional<statusLine>& line) {
  client c;
  if (e.errIsTerminal) {
    line.emplace(*e.err);
    c.status = [&line](const std::string& what) { line->show(what); };
  }
  c.baseURL = o.apiURL;
  c.apiKey = std::move(key);
  c.lang = o.lang;
  if (!e.http) return fail(messageError("api_no_client"));
  // SSL_CERT_FILE as OpenSSL reads it: the certificate authorities to trust.
  TRY(c.httpClient, e.http(e.getenv("SSL_CERT_FILE")));
  c.sleep = e.sleep;
  c.poll = o.poll;
  c.wait = o.wait;
  c.resumeState = &st;
  return c;
}

// Steps 4 and 5: the allowance of this run, from the credits left and the
// plan. The plan of a state that holds it keeps its allowance; a new plan
// replaces one without open batches. Errors: another plan's open batches,
// hashOf's.
Result<int64_t> settlePlan(const options& o, const client& c, const std::vector<std::string>& addresses, state& st,
                           int64_t credits) {
  int64_t allowance = c.test ? o.budget : std::min(o.budget, credits);
  // What decides the batches: the budget, the mode, the batch size they are
  // cut to (left out for a plan of an earlier version, which stored none)
  // and the addresses.
  auto planOf = [&](int64_t batchSize) {
    std::vector<std::string> planLines{std::to_string(o.budget), c.test ? "true" : "false"};
    if (batchSize != 0) planLines.push_back("batch size " + std::to_string(batchSize));
    planLines.insert(planLines.end(), addresses.begin(), addresses.end());
    return hashOf(planLines);
  };
  TRY(std::string stored, planOf(st.BatchSize));
  if (stored == st.Plan) {
    // The plan's own batches are collected as they were cut, whatever the
    // account's batch size is now (client::verify).
    return st.Left;  // the allowance the plan started with
  }
  if (st.holdsOpenBatches()) {
    // Replacing the plan would leave those batches paid for and never
    // collected, and the other list's rerun would pay for them again.
    return fail(messageError("probe_other_run", {o.statePath}));
  }
  TRY(st.Plan, planOf(c.batchSize));
  st.BatchSize = c.batchSize;
  st.Left = allowance;
  return allowance;
}

// Step 6: wave 1 takes the first address of each domain while the allowance
// lasts; the domains beyond it are budget_exhausted.
void selectWave1(const waves& w, int64_t allowance, outcomeMap& outcomes, probeReport& report) {
  for (size_t j = 0; j < w.firsts.size(); ++j) {
    const std::string& first = w.firsts[j];
    if (static_cast<int64_t>(j) < allowance) {
      report.wave1.push_back(first);
    } else {
      outcomes[first] = stageOutcome("no", "budget_exhausted");
      for (const auto& a : furtherOf(w, first)) outcomes[a] = stageOutcome("no", "budget_exhausted");
    }
  }
}

// Step 10: the further addresses of each answered domain are inferred from
// its first answer where that speaks for the domain, else join wave 2 while
// the allowance lasts.
void selectWave2(const waves& w, const verifyResult& v1, int64_t allowance, outcomeMap& outcomes, probeReport& report) {
  for (const auto& first : report.wave1) {
    auto it = v1.results.find(first);
    if (it == v1.results.end()) continue;
    const apiResult& answer = it->second;
    bool inferred = speaksForDomain(answer);
    for (const auto& a : furtherOf(w, first)) {
      if (inferred) {
        outcomes[a] = outcome{"no", answer.Verdict, answer.Code, "", true};
      } else if (static_cast<int64_t>(report.wave2.size()) < allowance) {
        report.wave2.push_back(a);
      } else {
        outcomes[a] = stageOutcome("no", "budget_exhausted");
      }
    }
  }
}

// Steps 7, 8, 11 and 12: verify sends the wave, its answers are recorded;
// returns what it gave and the credits its answers charged.
std::pair<verifyResult, int64_t> sendWave(client& c, const std::vector<std::string>& wave, outcomeMap& outcomes,
                                          probeReport& report) {
  verifyResult v = c.verify(wave);
  report.pending = report.pending || v.unfinished;
  report.throttled = c.throttled;
  const int64_t charged = recordWave(wave, v, outcomes);
  report.charged += charged;
  return {std::move(v), charged};
}

}  // namespace

std::optional<Error> runWaves(const env& e, const options& o, const std::vector<std::string>& addresses, const waves& w,
                              outcomeMap& outcomes, probeReport& report, std::optional<state>& resume) {
  auto key = apiKey(e);
  if (!key) return key.error();
  auto st = loadState(o.statePath);
  if (!st) return st.error();
  if (auto guarded = st->guard(); !guarded) return guarded.error();
  std::optional<statusLine> line;
  auto c = makeClient(e, o, std::move(*key), *st, line);
  if (!c) return c.error();
  auto credits = c->preflight();
  if (!credits && credits.error().find<waitOver>() != nullptr) {
    report.pending = report.throttled = true;
    return std::nullopt;
  }
  if (!credits) return credits.error();
  report.test = c->test;
  auto allowance = settlePlan(o, *c, addresses, *st, *credits);
  if (!allowance) return allowance.error();
  if (*allowance > 0 && !w.firsts.empty()) {
    if (auto saved = st->savePlan(); !saved) return saved.error();
  }

  selectWave1(w, *allowance, outcomes, report);
  auto [v1, charged1] = sendWave(*c, report.wave1, outcomes, report);
  // Step 9: wave 2 waits for the whole of wave 1.
  if (v1.err || v1.unfinished) {
    if (v1.unfinished) {
      for (const auto& first : report.wave1) {
        for (const auto& a : furtherOf(w, first)) outcomes[a] = stageOutcome("no", "batch_pending");
      }
    }
    return v1.err;
  }
  selectWave2(w, v1, *allowance - charged1, outcomes, report);
  auto [v2, charged2] = sendWave(*c, report.wave2, outcomes, report);
  (void)charged2;
  // Step 13: the commands complete the state once the answers are written.
  if (!v2.err && !report.pending) resume = std::move(*st);
  return v2.err;
}
// ---------------------------------------------------------------------------

Result<stateLock> lockStateFor(const options& o, size_t addresses) {
  // Without addresses no plan can be the one of a state's open batches
  // (a plan is saved only with addresses to send), so the state is not
  // needed.
  if (o.dryRun || o.budget < 1 || addresses == 0) return stateLock();
  // Saved over an input, the plan would replace the list, and completing
  // the state would delete it.
  for (const std::string* in : {&o.list, &o.history}) {
    if (*in != "-" && sameLocation(o.statePath, *in)) {
      return fail(messageError("state_is_input", {o.statePath}));
    }
  }
  return lockState(o.statePath);
}

void printPlan(const env& e, const translator& tr, const options& o, const probeReport& r, size_t undecided) {
  std::ostream& err = *e.err;
  err << format(tr("dry_count_now"), {r.wave1.size()}) << '\n';
  err << format(tr("dry_count_more"), {r.wave2.size()}) << '\n';
  err << format(tr("dry_count_max"), {undecided}) << '\n';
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
