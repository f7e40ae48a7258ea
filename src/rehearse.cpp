#include "rehearse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>

#include "command.h"
#include "csv.h"
#include "dns.h"
#include "engine.h"
#include "i18n.h"
#include "input.h"
#include "local.h"
#include "probe.h"
#include "providers.h"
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
    {"reject_invalid_block_disposable", false, [](const facts& f) { return f.invalid() || f.disposable; }},
    {"mailbox_reject_invalid", true, [](const facts& f) { return f.invalid() || f.verdict() == "invalid"; }},
    {"mailbox_reject_invalid_risky", true,
     [](const facts& f) {
       return f.badSyntax || !f.dead.empty() || f.disposable || f.legacy || f.verdict() == "invalid" ||
              f.verdict() == "risky";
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

constexpr std::array<std::string_view, 3> classNames = {"", "good", "junk"};

uint8_t classNumber(std::string_view cls) {
  return static_cast<uint8_t>(std::find(classNames.begin(), classNames.end(), cls) - classNames.begin());
}

// What the domain lists and DNS say of one domain.
struct domainFacts {
  bool disposable = false, legacy = false, free = false;
  bool lookupFailed = false;  // the DNS lookup ended in "temporary"
  std::string_view typo;
  std::string_view dead;
};

struct signupRow {
  uint8_t cls = 0;       // index in classNames
  uint16_t blocked = 0;  // bit r: rules[r] counted the row
};

// The sign-ups: rows that refer to their distinct addresses, numbered in the
// order of their first row.
struct signups {
  records file;  // which the addresses may be views of
  std::optional<column> outcomeCol;
  column addressColumn;
  addressBook book;
  largeVector<signupRow> rows;
  largeVector<facts> factsOf;  // by address number
  // Domains whose DNS lookup failed, and the distinct addresses at them.
  int64_t failedDomains = 0, failedAddresses = 0;
};

// Reading and numbering. Errors: noMemory, those of readRecords and pickColumn (for
// the outcome column only when it was named).
Result<signups> readAndNumber(const env& e, const options& o) {
  TRY(records file, readRecords(o.list, {o.emailCol, o.outcomeCol}, o.sheet, rowText::drop, {.start = e.startThread}));
  TRY(column emailCol, pickAddressColumn(o.list, file.columns(), o.emailCol, "--email-column"));
  signups s;
  s.addressColumn = emailCol;
  if (auto c = pickColumn(o.list, file.columns(), o.outcomeCol)) {
    s.outcomeCol = std::move(*c);
  } else if (o.outcomeCol != "outcome") {
    return std::unexpected(std::move(c.error()));
  }
  try {
    s.book = numberAddresses(file, emailCol, {.domains = domainNumbers::keep, .normaliseOn = e.startThread});
  } catch (const std::bad_alloc&) {
    return fail(noMemory(o.list));
  }
  s.file = std::move(file);
  return s;
}

// Each row's class (signupClass): its outcome word and its address's
// history events of any date. Errors: "%s row %d: outcome %q not understood
// (...)" for the first row whose word is not in outcomeLabels.
Status classifyRows(signups& s, const history& hist, const options& o) {
  // By address and label: the class that the label gives with the address's
  // events, which are looked up once an address.
  largeVector<std::array<uint8_t, classNames.size()>> withHistory;
  if (!hist.empty()) {
    withHistory.resize(s.book.addresses.size());
    hist.findEach(
        s.book.addresses.size(),
        [&](size_t k) {
          const std::string_view a = s.book.addresses[static_cast<uint32_t>(k)];
          return textKey{a, textIndex::hashText(a)};
        },
        [&](size_t k, std::span<const Event> events) {
          for (size_t label = 0; label < classNames.size(); ++label) {
            withHistory[k][label] = classNumber(signupClass(classNames[label], events));
          }
        });
  }
  const size_t rows = s.book.rowAddress.size();
  s.rows.resize(rows);
  for (size_t i = 0; i < rows; ++i) {
    const std::string_view cell = s.outcomeCol ? s.file.cell(i, *s.outcomeCol) : std::string_view{};
    auto label = outcomeLabel(cell);
    if (!label) {
      return fail(messageError("reh_bad_outcome", {o.list, static_cast<int64_t>(i) + 1, cell}));
    }
    const uint8_t n = classNumber(*label);
    s.rows[i].cls = hist.empty() ? n : withHistory[s.book.rowAddress[i]][n];
  }
  return {};
}

// Domain lists and DNS: what they say of each domain, asked once a domain.
// Errors: those of lookupDomainsChecked.
Result<std::vector<domainFacts>> factsOfDomains(const env& e, const options& o, const textIndex& domains) {
  std::vector<domainFacts> df(domains.size());
  for (uint32_t d = 0; d < domains.size(); ++d) {
    df[d] = {listed(domains[d], disposableDomains()),
             listed(domains[d], legacyDomains()),
             listed(domains[d], freeDomains()),
             false,
             likelyTypoOf(domains[d]),
             {}};
  }
  if (o.noDNS || domains.size() == 0) return df;
  std::vector<std::string> lookUp;
  lookUp.reserve(domains.size());
  for (uint32_t d = 0; d < domains.size(); ++d) lookUp.emplace_back(domains[d]);
  TRY(const auto found,
      lookupDomainsChecked(*e.dns, lookUp, e.errIsTerminal ? terminalProgress(*e.err) : lookupProgress{}, lookupTimeout,
                           e.startThread));
  for (uint32_t d = 0; d < lookUp.size(); ++d) {
    auto r = found.find(lookUp[d]);
    if (r == found.end()) continue;
    df[d].lookupFailed = r->second == "temporary";
    if (r->second == "null_mx") df[d].dead = "domain_null_mx";
    if (r->second == "no_mail_host") df[d].dead = "domain_no_mail_host";
  }
  return df;
}

// Domain lists and DNS, then the facts of every address but the mailbox
// stage's. Returns the addresses for the mailbox stage: accepted, at a
// domain that takes mail and that no list of disposable or legacy domains
// names. The domain numbers are done with here: they leave the book, so
// that their memory is free before the mailbox stage. Errors: those of
// factsOfDomains.
Result<largeVector<uint32_t>> gatherFacts(const env& e, const options& o, signups& s) {
  const textIndex domains = std::move(s.book.domains);
  const largeVector<uint32_t> domainOf = std::move(s.book.domainOf);
  TRY(const std::vector<domainFacts> df, factsOfDomains(e, o, domains));
  s.failedDomains = std::count_if(df.begin(), df.end(), [](const domainFacts& d) { return d.lookupFailed; });
  s.factsOf.resize(s.book.addresses.size());
  largeVector<uint32_t> toProbe;
  for (uint32_t k = 0; k < s.book.addresses.size(); ++k) {
    facts& f = s.factsOf[k];
    if (domainOf[k] == textIndex::npos) {
      const std::string_view a = s.book.addresses[k];
      f.noDomain = true;
      f.badSyntax = std::all_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) <= 126; });
      continue;
    }
    const domainFacts& d = df[domainOf[k]];
    s.failedAddresses += d.lookupFailed ? 1 : 0;
    f.disposable = d.disposable;
    f.legacy = d.legacy;
    f.free = d.free;
    f.typo = d.typo;
    f.dead = d.dead;
    if (f.dead.empty() && !f.disposable && !f.legacy && f.typo.empty()) toProbe.push_back(k);
  }
  return toProbe;
}

// The mailbox stage over toProbe; each address's outcome goes to its facts.
// Returns the outcomes, which the facts point into, and how many addresses
// have an answer.
std::pair<probeOutcomes, size_t> askMailboxes(const env& e, const options& o, signups& s,
                                              const largeVector<uint32_t>& toProbe) {
  largeVector<std::string_view> texts;
  texts.reserve(toProbe.size());
  for (uint32_t k : toProbe) texts.push_back(s.book.addresses[k]);
  std::pair<probeOutcomes, size_t> r{probe(e, o, texts), 0};
  for (size_t i = 0; i < toProbe.size(); ++i) {
    const outcome& oc = r.first.table[r.first.of[i]];
    s.factsOf[toProbe[i]].api = &oc;
    if (!oc.Verdict.empty()) ++r.second;
  }
  return r;
}

// The TAB-separated titles of a header as two lines: each title but the
// last broken at its last space, the last one on the second line.
std::pair<std::string, std::string> splitTitles(std::string_view header) {
  std::pair<std::string, std::string> lines;
  for (bool first = true; !header.empty() || first; first = false) {
    const size_t tab = header.find('\t');
    const std::string_view title = header.substr(0, tab);
    header = tab == std::string_view::npos ? std::string_view() : header.substr(tab + 1);
    if (!first) {
      lines.first += '\t';
      lines.second += '\t';
    }
    const size_t space = title.rfind(' ');
    if (tab == std::string_view::npos || space == std::string_view::npos) {
      lines.second += title;
    } else {
      lines.first += title.substr(0, space);
      lines.second += title.substr(space + 1);
    }
    if (tab == std::string_view::npos) break;
  }
  return lines;
}

// The rules: which block each distinct address, marked on its rows, which
// are then counted by class; the report on standard output. The rules that
// need mailbox answers are left out when there are none.
// On a terminal (e.outWidth) the descriptions wrap to its width, and a run
// without --budget says that the mailbox rules are missing; a report that
// goes to a file or a pipe keeps its fixed layout. Returns the rows' classes
// and the rules' counts as members of the summary for scripts. Errors:
// "write standard output: reason" when the report could not be written.
Result<nlohmann::ordered_json> reportRules(const env& e, const translator& tr, const options& o, signups& s,
                                           size_t answered) {
  std::array<int64_t, classNames.size()> byClass{};
  for (const signupRow& row : s.rows) ++byClass[row.cls];

  // Written in one piece, so that the error of a failed write is the one
  // the report met.
  std::ostringstream so;
  so << format(tr("reh_title"), {static_cast<int64_t>(s.rows.size()), byClass[1], byClass[2], byClass[0]}) << "\n\n";

  uint16_t shown = 0;
  for (size_t r = 0; r < rules.size(); ++r) {
    if (!rules[r].mailbox || answered > 0) shown |= static_cast<uint16_t>(1u << r);
  }
  largeVector<uint16_t> blocks(s.factsOf.size());
  for (size_t k = 0; k < s.factsOf.size(); ++k) {
    uint16_t m = 0;
    for (size_t r = 0; r < rules.size(); ++r) {
      if ((shown >> r & 1) && rules[r].match(s.factsOf[k])) m |= static_cast<uint16_t>(1u << r);
    }
    blocks[k] = m;
  }
  std::array<std::array<int64_t, classNames.size()>, rules.size()> counts{};
  for (size_t i = 0; i < s.rows.size(); ++i) {
    signupRow& row = s.rows[i];
    row.blocked = blocks[s.book.rowAddress[i]];
    for (uint16_t m = row.blocked; m != 0; m &= static_cast<uint16_t>(m - 1)) ++counts[std::countr_zero(m)][row.cls];
  }
  std::vector<std::string> table;
  if (e.outWidth > 0) {
    // A terminal gets narrow count columns: each title over two lines.
    auto [top, bottom] = splitTitles(tr("reh_header"));
    table = {top, bottom};
  } else {
    table = {std::string(tr("reh_header"))};
  }
  for (size_t r = 0; r < rules.size(); ++r) {
    if ((shown >> r & 1) == 0) continue;
    const auto& c = counts[r];
    const std::string key = "rule_" + std::string(rules[r].name);
    table.push_back(format("%s\t%d\t%d\t%d\t%d\t%s", {rules[r].name, c[0] + c[1] + c[2], c[1], c[2], c[0], tr(key)}));
  }
  so << alignColumns(table, 2, e.outWidth);
  if (e.outWidth > 0 && answered == 0 && o.budget == 0) so << tr("reh_mailbox_left_out") << "\n";
  so << "\n";
  if (answered > 0) so << format(tr("reh_checked"), {answered, s.book.addresses.size()}) << "\n";
  so << tr("reh_caveats") << "\n";
  errno = 0;
  *e.out << so.view();
  e.out->flush();
  if (!*e.out) return fail(osError("write", "standard output", errno != 0 ? errno : EIO));

  nlohmann::ordered_json shownRules = nlohmann::ordered_json::array();
  for (size_t r = 0; r < rules.size(); ++r) {
    if ((shown >> r & 1) == 0) continue;
    const auto& c = counts[r];
    shownRules.push_back({{"name", rules[r].name},
                          {"blocked", c[0] + c[1] + c[2]},
                          {"good", c[1]},
                          {"junk", c[2]},
                          {"no_outcome", c[0]}});
  }
  return nlohmann::ordered_json{{"rows", static_cast<int64_t>(s.rows.size())},
                                {"unique", static_cast<int64_t>(s.book.addresses.size())},
                                {"classes", {{"good", byClass[1]}, {"junk", byClass[2]}, {"no_outcome", byClass[0]}}},
                                {"answered", answered},
                                {"rules", std::move(shownRules)}};
}

void appendReasonCodes(std::string& s, const facts& f) {
  bool first = true;
  auto add = [&](std::string_view code) {
    if (!first) s += ';';
    s += code;
    first = false;
  };
  if (f.badSyntax) add("syntax_invalid");
  if (!f.typo.empty()) add("domain_typo");
  if (f.disposable) add("disposable_domain");
  if (f.legacy) add("legacy_domain");
  if (f.free) add("free_provider");
  if (!f.dead.empty()) add(f.dead);
  if (f.api != nullptr && !f.api->Code.empty()) add(f.api->Code);
}

// The detail file: one record per sign-up, in input order. Errors:
// "write PATH: reason".
Status writeDetail(const env& e, std::ostream& out, const std::string& path, const signups& s, const csvStyle& style) {
  const char sep = style.separator;
  std::string header(style.start);
  appendCSVRecord(header, {"row", "email", "outcome", "api", "reason_codes", "blocked_by"}, style);
  return writeRows(
      out, path, header, s.book.rowAddress, s.book.addresses, std::span<const facts>(s.factsOf),
      [&, field = std::string()](std::string& buf, size_t i, const facts& f) mutable {
        const signupRow& row = s.rows[i];
        appendCSVField(buf, classNames[row.cls], false, sep);
        appendCSVField(buf, f.api == nullptr || f.api->API.empty() ? std::string_view("no") : f.api->API, false, sep);
        field.clear();
        appendReasonCodes(field, f);
        appendCSVCell(buf, field, sep);
        field.clear();
        for (size_t r = 0; r < rules.size(); ++r) {
          if ((row.blocked >> r & 1) == 0) continue;
          if (!field.empty()) field += ';';
          field += rules[r].name;
        }
        appendCSVField(buf, field, false, sep);
        buf.append(style.lineEnd);
      },
      e.startThread, sep);
}

}  // namespace

exitStatus rehearse(const env& e, const options& o) {
  const translator tr = translate(o.lang);

  // The history is read alongside the sign-ups; the sign-ups' errors come
  // first. It is needed only for the classes.
  auto histRead = readHistoryAsync(o.history, e.startThread);
  auto s = readAndNumber(e, o);
  if (!s) return {exitError, std::move(s.error())};
  {
    auto hist = histRead->get();
    if (!hist) return {exitError, std::move(hist.error())};
    tellOfReading(e, tr, o.list, &s->file, s->addressColumn, fileRole::list);
    tellOfReading(e, tr, o.history, hist->file(), hist->emailColumn(), fileRole::history);
    warnOfRunawayQuote(e, tr, o.list, s->file.runaway());
    warnOfRunawayQuote(e, tr, o.history, hist->runaway());
    if (auto classified = classifyRows(*s, *hist, o); !classified) return {exitError, std::move(classified.error())};
  }
  auto gathered = gatherFacts(e, o, *s);
  if (!gathered) return {exitError, std::move(gathered.error())};
  const largeVector<uint32_t> toProbe = std::move(*gathered);
  // A run that calls the API holds the resume state from here to its end.
  auto lock = lockStateFor(o, toProbe.size());
  if (!lock) return {exitError, lock.error()};

  if (auto st = checkSummaryPath(o); !st) return {exitError, st.error()};
  output out;
  if (!o.out.empty()) {
    auto opened = openOut(o.out, *e.out, {o.list, o.history, o.statePath}, o.statePath);
    if (!opened) return {exitError, std::move(opened.error())};
    out = std::move(*opened);
  }

  auto [pr, answered] = askMailboxes(e, o, *s, toProbe);
  // A report that was not written keeps the state: the rerun shows it
  // without paying again.
  auto reported = reportRules(e, tr, o, *s, answered);
  if (!reported) return {exitError, paidButNotWritten(std::move(reported.error()), pr.report, pr.resume)};
  nlohmann::ordered_json summary = std::move(*reported);

  if (out.stream != nullptr) {
    auto written = writeDetail(e, *out.stream, o.out, *s, resultsStyle(o));
    auto closed = out.close ? out.close() : Status{};
    // A failed write wins over the close error it may cause.
    if (!written) return {exitError, paidButNotWritten(std::move(written.error()), pr.report, pr.resume)};
    if (!closed) return {exitError, paidButNotWritten(std::move(closed.error()), pr.report, pr.resume)};
  }
  forgetPaidBatches(pr.resume, pr.err);

  std::ostream& se = *e.err;
  const probeReport& rep = pr.report;
  const size_t addresses = s->book.addresses.size();
  if (o.dryRun) {
    printPlan(e, tr, o, rep, toProbe.size());
  } else {
    const size_t sent = rep.wave1.size() + rep.wave2.size();
    se << format(tr("sum_sent"), {sent, rep.charged}) << "\n";
    const size_t kept = addresses - std::min(sent, addresses);
    se << format(tr("sum_private"), {kept, addresses}) << "\n";
    if (rep.test) se << format(tr("sum_test"), {}) << "\n";
  }
  if (s->failedAddresses > 0) se << format(tr("warn_dns_failed"), {s->failedDomains, s->failedAddresses}) << "\n";
  if (!o.summaryJSON.empty()) {
    nlohmann::ordered_json j = {{"command", "rehearse"}};
    j.update(summary);
    j["dry_run"] = o.dryRun;
    const size_t waves = rep.wave1.size() + rep.wave2.size();
    j["sent"] = o.dryRun ? 0 : waves;
    j["would_send"] = o.dryRun ? waves : 0;
    j["credits_charged"] = rep.charged;
    j["dns_lookups_failed"] = {{"domains", s->failedDomains}, {"addresses", s->failedAddresses}};
    j["test_mode"] = rep.test;
    j["pending"] = rep.pending;
    j["exit_code"] = endCode(rep, pr.err);
    if (auto saved = writeSummaryJSON(o, j.dump(2)); !saved && !pr.err) pr.err = saved.error();
  }
  return finish(e, tr, o, rep, std::move(pr.err));
}

}  // namespace truvello
