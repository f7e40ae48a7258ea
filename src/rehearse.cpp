#include "rehearse.h"

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <unordered_map>
#include <unordered_set>

#include "clean.h"
#include "csv.h"
#include "dns.h"
#include "i18n.h"
#include "input.h"
#include "local.h"
#include "probe.h"
#include "tabwriter.h"
#include "text.h"

namespace truvello {

const std::array<rule, 9> rules = {{
    {"reject_syntax", false, [](const facts& f) { return f.badSyntax; }},
    {"require_mx", false, [](const facts& f) { return !f.dead.empty(); }},
    {"reject_invalid", false, [](const facts& f) { return f.invalid(); }},
    {"block_disposable", false, [](const facts& f) { return f.disposable; }},
    {"block_legacy", false, [](const facts& f) { return f.legacy; }},
    {"block_free", false, [](const facts& f) { return f.free; }},
    {"reject_invalid_block_disposable", false,
     [](const facts& f) { return f.invalid() || f.disposable; }},
    {"mailbox_reject_invalid", true,
     [](const facts& f) { return f.invalid() || f.api.Verdict == "invalid"; }},
    {"mailbox_reject_invalid_risky", true,
     [](const facts& f) {
       return f.badSyntax || !f.dead.empty() || f.disposable || f.legacy ||
              f.api.Verdict == "invalid" || f.api.Verdict == "risky";
     }},
}};

std::optional<std::string_view> outcomeLabel(std::string_view cell) {
  const std::string word = lowerTrim(cell);
  for (const auto& [w, label] : outcomeLabels) {
    if (w == word) return label;
  }
  return std::nullopt;
}

std::string_view signupClass(std::string_view label, std::span<const Event> events) {
  auto has = [&](std::string_view kind) {
    return std::any_of(events.begin(), events.end(), [&](const Event& ev) { return ev.Kind == kind; });
  };
  if (has("fraud")) return "junk";
  if (!label.empty()) return label;
  if (has("payment") || has("activation")) return "good";
  if (has("hard_bounce")) return "junk";
  return "";
}

namespace {

struct signup {
  std::string address;
  std::string_view cls;  // "good", "junk" or ""
  const facts* f = nullptr;  // shared by every row of the address; map nodes do not move
  std::string blockedBy;
};

// Everything that the steps before the mailbox stage gather.
struct gathered {
  std::vector<signup> rows;
  std::unordered_map<std::string, facts, stringHash, std::equal_to<>> factsOf;
  std::vector<std::string> distinct;  // in the order of their first row
  std::vector<std::string> probeList;
};

Result<gathered> gather(const env& e, const options& o) {
  TRY(records recs, readRecords(o.list));
  TRY(column emailCol, pickColumn(o.list, recs.columns(), o.emailCol));
  std::optional<column> outcomeCol;
  if (auto c = pickColumn(o.list, recs.columns(), o.outcomeCol)) {
    outcomeCol = std::move(*c);
  } else if (o.outcomeCol != "outcome") {
    return std::unexpected(std::move(c.error()));
  }
  TRY(history hist, readHistory(o.history));

  gathered g;
  std::vector<std::string> domainsToLookUp;
  std::unordered_set<std::string> domainSeen;
  for (size_t i = 0; i < recs.size(); ++i) {
    normalized n = normalize(recs.cell(i, emailCol));
    const std::string_view cell = outcomeCol ? recs.cell(i, *outcomeCol) : std::string_view{};
    auto label = outcomeLabel(cell);
    if (!label) {
      return fail(format("%s row %d: outcome %q not understood (use paid, activated, fraud or leave it empty)",
                         {o.list, static_cast<int64_t>(i) + 1, cell}));
    }
    g.rows.push_back({n.address, signupClass(*label, hist.find(n.address)), nullptr, {}});
    if (auto known = g.factsOf.find(n.address); known != g.factsOf.end()) {
      g.rows.back().f = &known->second;
      continue;
    }

    facts f;
    f.noDomain = !n.ok;
    f.badSyntax = !n.ok && std::all_of(n.address.begin(), n.address.end(),
                                       [](char c) { return static_cast<unsigned char>(c) <= 126; });
    if (n.ok) {
      f.disposable = listed(n.domain, disposableDomains());
      f.legacy = listed(n.domain, legacyDomains());
      f.free = listed(n.domain, freeDomains());
      if (domainSeen.insert(n.domain).second) domainsToLookUp.push_back(n.domain);
    }
    g.distinct.push_back(n.address);
    g.rows.back().f = &g.factsOf.emplace(std::move(n.address), std::move(f)).first->second;
  }

  std::unordered_map<std::string, std::string> found;
  if (!o.noDNS && !domainsToLookUp.empty()) {
    found = lookupDomains(*e.dns, domainsToLookUp,
                          e.errIsTerminal ? terminalProgress(*e.err) : lookupProgress{});
  }
  for (const auto& address : g.distinct) {
    facts& f = g.factsOf.find(address)->second;
    if (f.noDomain) continue;
    if (auto r = found.find(std::string(domainOf(address))); r != found.end()) {
      if (r->second == "null_mx") f.dead = "domain_null_mx";
      if (r->second == "no_mail_host") f.dead = "domain_no_mail_host";
    }
    if (f.dead.empty() && !f.disposable && !f.legacy) g.probeList.push_back(address);
  }
  return g;
}

std::string reasonCodes(const facts& f) {
  std::string s;
  auto add = [&](std::string_view code) {
    if (!s.empty()) s += ';';
    s += code;
  };
  if (f.badSyntax) add("syntax_invalid");
  if (f.disposable) add("disposable_domain");
  if (f.legacy) add("legacy_domain");
  if (f.free) add("free_provider");
  if (!f.dead.empty()) add(f.dead);
  if (!f.api.Code.empty()) add(f.api.Code);
  return s;
}

Error writeError(const std::string& path) { return osError("write", path, errno != 0 ? errno : EIO); }

// The detail file, through a buffer of 4096 bytes.
Status writeDetail(std::ostream& out, const std::string& path, const gathered& g) {
  std::string buf;
  auto drain = [&](size_t atLeast) {
    if (buf.size() < atLeast) return true;
    errno = 0;
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.clear();
    return static_cast<bool>(out);
  };
  appendCSVRecord(buf, {"row", "email", "outcome", "api", "reason_codes", "blocked_by"});
  for (size_t i = 0; i < g.rows.size(); ++i) {
    const signup& s = g.rows[i];
    const facts& f = *s.f;
    appendCSVRecord(buf, {std::to_string(i + 1), csvCell(s.address), s.cls,
                          f.api.API.empty() ? "no" : f.api.API, csvCell(reasonCodes(f)), s.blockedBy});
    if (!drain(4096)) return fail(writeError(path));
  }
  if (!drain(1)) return fail(writeError(path));
  errno = 0;
  if (!out.flush()) return fail(writeError(path));
  return {};
}

}  // namespace

exitStatus rehearse(const env& e, options o) {
  const translator tr = translate(o.lang);

  auto got = gather(e, o);
  if (!got) return {exitError, std::move(got.error())};
  gathered& g = *got;

  output out;
  if (!o.out.empty()) {
    auto opened = openOut(o.out, *e.out, {o.list, o.history, o.statePath});
    if (!opened) return {exitError, std::move(opened.error())};
    out = std::move(*opened);
  }

  probeResult pr = probe(e, o, g.probeList);
  size_t answered = 0;
  for (auto& [address, oc] : pr.outcomes) {
    auto f = g.factsOf.find(address);
    if (f == g.factsOf.end()) continue;
    f->second.api = std::move(oc);
    if (!f->second.api.Verdict.empty()) ++answered;
  }

  int64_t good = 0, junk = 0, none = 0;
  for (const auto& s : g.rows) (s.cls == "good" ? good : s.cls == "junk" ? junk : none)++;

  std::ostream& so = *e.out;
  so << format(tr("reh_title"), {static_cast<int64_t>(g.rows.size()), good, junk, none}) << "\n\n";

  std::vector<std::string> table{std::string(tr("reh_header"))};
  for (const rule& r : rules) {
    if (r.mailbox && answered == 0) continue;
    int64_t all = 0, rg = 0, rj = 0, rn = 0;
    for (auto& s : g.rows) {
      if (!r.match(*s.f)) continue;
      ++all;
      (s.cls == "good" ? rg : s.cls == "junk" ? rj : rn)++;
      if (!s.blockedBy.empty()) s.blockedBy += ';';
      s.blockedBy += r.name;
    }
    const std::string key = "rule_" + std::string(r.name);
    table.push_back(format("%s\t%d\t%d\t%d\t%d\t%s", {r.name, all, rg, rj, rn, tr(key)}));
  }
  so << alignColumns(table) << "\n";
  if (answered > 0) so << format(tr("reh_checked"), {answered, g.distinct.size()}) << "\n";
  so << tr("reh_caveats") << "\n";

  if (out.stream != nullptr) {
    auto written = writeDetail(*out.stream, o.out, g);
    auto closed = out.close ? out.close() : Status{};
    // A failed write wins over the close error it may cause.
    if (!written) return {exitError, std::move(written.error())};
    if (!closed) return {exitError, std::move(closed.error())};
  }

  std::ostream& se = *e.err;
  const probeReport& rep = pr.report;
  if (o.dryRun) {
    printPlan(e, tr, o, rep);
  } else {
    const size_t sent = rep.wave1.size() + rep.wave2.size();
    se << format(tr("sum_sent"), {sent, rep.charged}) << "\n";
    const size_t kept = g.distinct.size() - std::min(sent, g.distinct.size());
    se << format(tr("sum_private"), {kept, g.distinct.size()}) << "\n";
    if (rep.test) se << format(tr("sum_test"), {}) << "\n";
  }
  return finish(e, tr, o, rep, std::move(pr.err));
}

}  // namespace truvello
