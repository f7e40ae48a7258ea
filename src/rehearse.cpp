#include "rehearse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <memory>
#include <optional>
#include <cerrno>
#include <ostream>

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
     [](const facts& f) { return f.invalid() || f.verdict() == "invalid"; }},
    {"mailbox_reject_invalid_risky", true,
     [](const facts& f) {
       return f.badSyntax || !f.dead.empty() || f.disposable || f.legacy ||
              f.verdict() == "invalid" || f.verdict() == "risky";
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

struct signup {
  uint32_t address;  // number in gathered::addresses
  uint8_t cls;       // index in classNames
  uint16_t blocked;  // bit r: rules[r] counted the row
};

// What the domain lists and DNS say of one domain.
struct domainFacts {
  bool disposable = false, legacy = false, free = false;
  std::string_view dead;
};

// Everything that the steps before the mailbox stage gather. Addresses are
// numbered in the order of their first row.
struct gathered {
  explicit gathered(size_t count) : addresses(count) {}
  std::unique_ptr<records> recs;  // the file, which addresses may be views of
  textArena changed;              // copies of the addresses that normalising changed; texts of addresses may be views of them
  largeVector<signup> rows;
  textIndex addresses;
  largeVector<facts> factsOf;  // by address number
  largeVector<uint32_t> probeList;
};

Result<gathered> gather(const env& e, const options& o) {
  // The history is read alongside the sign-ups; the sign-ups' errors come first.
  auto histRead = readHistoryAsync(o.history);
  TRY(records recs, readRecords(o.list, {o.emailCol, o.outcomeCol}));
  TRY(column emailCol, pickColumn(o.list, recs.columns(), o.emailCol));
  std::optional<column> outcomeCol;
  if (auto c = pickColumn(o.list, recs.columns(), o.outcomeCol)) {
    outcomeCol = std::move(*c);
  } else if (o.outcomeCol != "outcome") {
    return std::unexpected(std::move(c.error()));
  }
  const size_t rows = recs.size();
  gathered g(rows);
  // The addresses are normalised ahead of the loop below from now on.
  std::optional<normaliser> ahead;
  ahead.emplace(recs, emailCol, g.changed);
  TRY(history hist, histRead.get());

  g.rows.reserve(rows);
  g.factsOf.reserve(rows);
  textIndex domainIndex(1 << 16);
  std::vector<domainFacts> domainsFacts;
  largeVector<uint32_t> domainOfAddress;  // by address number; npos without a domain
  domainOfAddress.reserve(rows);
  // Rows go in small batches so that the table slots of a batch are fetched
  // from memory before they are needed.
  constexpr size_t batch = 16;
  std::array<const normaliser::item*, batch> items{};
  for (size_t base = 0; base < rows; base += batch) {
    const size_t m = std::min(batch, rows - base);
    ahead->release(base);
    for (size_t j = 0; j < m; ++j) {
      items[j] = &ahead->get(base + j);
      g.addresses.prefetch(items[j]->hash);
      hist.prefetch(items[j]->hash);
    }
    for (size_t j = 0; j < m; ++j) {
      g.addresses.prefetchEntry(items[j]->hash);
      hist.prefetchEntry(items[j]->hash);
    }
    for (size_t j = 0; j < m; ++j) {
      g.addresses.prefetchText(items[j]->hash);
      hist.prefetchText(items[j]->hash);
    }
    for (size_t j = 0; j < m; ++j) {
      const size_t i = base + j;
      const normalizedView& n = items[j]->n;
      const std::string_view cell = outcomeCol ? recs.cell(i, *outcomeCol) : std::string_view{};
      auto label = outcomeLabel(cell);
      if (!label) {
        return fail(format("%s row %d: outcome %q not understood (use paid, activated, fraud or leave it empty)",
                           {o.list, static_cast<int64_t>(i) + 1, cell}));
      }
      const uint64_t h = items[j]->hash;
      const uint8_t cls = classNumber(signupClass(*label, hist.find(n.address, h)));
      // Every prepared address stays valid with the file and g.changed.
      const auto [k, fresh] = g.addresses.add(n.address, h, true);
      g.rows.push_back({k, cls, 0});
      if (!fresh) continue;

      facts f;
      f.noDomain = !n.ok;
      f.badSyntax = !n.ok && std::all_of(n.address.begin(), n.address.end(),
                                         [](char c) { return static_cast<unsigned char>(c) <= 126; });
      uint32_t dk = textIndex::npos;
      if (n.ok) {
        // The index keeps copies of the domains, close together in memory.
        const auto [d, newDomain] = domainIndex.add(n.domain, false);
        if (newDomain) {
          const std::string_view dom = domainIndex[d];
          domainsFacts.push_back({listed(dom, disposableDomains()), listed(dom, legacyDomains()),
                                  listed(dom, freeDomains()), {}});
        }
        dk = d;
      }
      g.factsOf.push_back(f);
      domainOfAddress.push_back(dk);
    }
  }
  ahead.reset();  // done with recs, which moves to g below

  if (!o.noDNS && domainIndex.size() > 0) {
    const std::vector<std::string> lookUp(domainIndex.texts().begin(), domainIndex.texts().end());
    const auto found = lookupDomains(*e.dns, lookUp, e.errIsTerminal ? terminalProgress(*e.err) : lookupProgress{});
    for (uint32_t d = 0; d < lookUp.size(); ++d) {
      auto r = found.find(lookUp[d]);
      if (r == found.end()) continue;
      if (r->second == "null_mx") domainsFacts[d].dead = "domain_null_mx";
      if (r->second == "no_mail_host") domainsFacts[d].dead = "domain_no_mail_host";
    }
  }
  for (uint32_t k = 0; k < g.factsOf.size(); ++k) {
    facts& f = g.factsOf[k];
    if (domainOfAddress[k] == textIndex::npos) continue;
    const domainFacts& df = domainsFacts[domainOfAddress[k]];
    f.disposable = df.disposable;
    f.legacy = df.legacy;
    f.free = df.free;
    f.dead = df.dead;
    if (f.dead.empty() && !f.disposable && !f.legacy) g.probeList.push_back(k);
  }
  g.recs = std::make_unique<records>(std::move(recs));
  return g;
}

void appendReasonCodes(std::string& s, const facts& f) {
  bool first = true;
  auto add = [&](std::string_view code) {
    if (!first) s += ';';
    s += code;
    first = false;
  };
  if (f.badSyntax) add("syntax_invalid");
  if (f.disposable) add("disposable_domain");
  if (f.legacy) add("legacy_domain");
  if (f.free) add("free_provider");
  if (!f.dead.empty()) add(f.dead);
  if (f.api != nullptr && !f.api->Code.empty()) add(f.api->Code);
}

// The detail file, written by a second thread in large pieces.
Status writeDetail(std::ostream& out, const std::string& path, const gathered& g) {
  resultsWriter w(out);
  std::string& buf = w.buffer();
  std::string field;
  appendCSVRecord(buf, {"row", "email", "outcome", "api", "reason_codes", "blocked_by"});
  std::array<char, 24> num{};
  const size_t rows = g.rows.size();
  for (size_t i = 0; i < rows; ++i) {
    // Rows refer to addresses all over memory: ask for them ahead of use.
    if (i + 16 < rows) {
      __builtin_prefetch(&g.addresses.texts()[g.rows[i + 16].address]);
      __builtin_prefetch(&g.factsOf[g.rows[i + 16].address]);
    }
    if (i + 8 < rows) __builtin_prefetch(g.addresses[g.rows[i + 8].address].data());
    const signup& s = g.rows[i];
    const facts& f = g.factsOf[s.address];
    auto [end, ec] = std::to_chars(num.data(), num.data() + num.size(), i + 1);
    (void)ec;
    buf.append(num.data(), end);
    appendCSVCell(buf, g.addresses[s.address]);
    appendCSVField(buf, classNames[s.cls], false);
    appendCSVField(buf, f.api == nullptr || f.api->API.empty() ? std::string_view("no") : f.api->API, false);
    field.clear();
    appendReasonCodes(field, f);
    appendCSVCell(buf, field);
    field.clear();
    for (size_t r = 0; r < rules.size(); ++r) {
      if ((s.blocked >> r & 1) == 0) continue;
      if (!field.empty()) field += ';';
      field += rules[r].name;
    }
    appendCSVField(buf, field, false);
    buf.push_back('\n');
    w.maybeFlush();
  }
  if (!w.finish()) return fail(osError("write", path, w.savedErrno() != 0 ? w.savedErrno() : EIO));
  return {};
}

}  // namespace

exitStatus rehearse(const env& e, options o) {
  const translator tr = translate(o.lang);
  auto lock = lockStateFor(o);
  if (!lock) return {exitError, lock.error()};

  auto got = gather(e, o);
  if (!got) return {exitError, std::move(got.error())};
  gathered& g = *got;

  output out;
  if (!o.out.empty()) {
    auto opened = openOut(o.out, *e.out, {o.list, o.history, o.statePath}, o.statePath);
    if (!opened) return {exitError, std::move(opened.error())};
    out = std::move(*opened);
  }

  largeVector<std::string_view> probeTexts;
  probeTexts.reserve(g.probeList.size());
  for (uint32_t k : g.probeList) probeTexts.push_back(g.addresses[k]);
  probeOutcomes pr = probe(e, o, probeTexts);
  size_t answered = 0;
  for (size_t i = 0; i < g.probeList.size(); ++i) {
    const outcome& oc = pr.table[pr.of[i]];
    g.factsOf[g.probeList[i]].api = &oc;
    if (!oc.Verdict.empty()) ++answered;
  }

  std::array<int64_t, classNames.size()> byClass{};
  for (const signup& s : g.rows) ++byClass[s.cls];

  std::ostream& so = *e.out;
  so << format(tr("reh_title"), {static_cast<int64_t>(g.rows.size()), byClass[1], byClass[2], byClass[0]})
     << "\n\n";

  // Which rules block each distinct address; then the rows are counted.
  uint16_t shown = 0;
  for (size_t r = 0; r < rules.size(); ++r) {
    if (!rules[r].mailbox || answered > 0) shown |= static_cast<uint16_t>(1u << r);
  }
  largeVector<uint16_t> blocks(g.factsOf.size());
  for (size_t k = 0; k < g.factsOf.size(); ++k) {
    uint16_t m = 0;
    for (size_t r = 0; r < rules.size(); ++r) {
      if ((shown >> r & 1) && rules[r].match(g.factsOf[k])) m |= static_cast<uint16_t>(1u << r);
    }
    blocks[k] = m;
  }
  std::array<std::array<int64_t, classNames.size()>, rules.size()> counts{};
  for (signup& s : g.rows) {
    s.blocked = blocks[s.address];
    for (uint16_t m = s.blocked; m != 0; m &= static_cast<uint16_t>(m - 1)) ++counts[std::countr_zero(m)][s.cls];
  }
  std::vector<std::string> table{std::string(tr("reh_header"))};
  for (size_t r = 0; r < rules.size(); ++r) {
    if ((shown >> r & 1) == 0) continue;
    const auto& c = counts[r];
    const std::string key = "rule_" + std::string(rules[r].name);
    table.push_back(format("%s\t%d\t%d\t%d\t%d\t%s", {rules[r].name, c[0] + c[1] + c[2], c[1], c[2], c[0], tr(key)}));
  }
  so << alignColumns(table) << "\n";
  if (answered > 0) so << format(tr("reh_checked"), {answered, g.addresses.size()}) << "\n";
  so << tr("reh_caveats") << "\n";

  if (out.stream != nullptr) {
    auto written = writeDetail(*out.stream, o.out, g);
    auto closed = out.close ? out.close() : Status{};
    // A failed write wins over the close error it may cause.
    if (!written) return {exitError, paidButNotWritten(std::move(written.error()), pr)};
    if (!closed) return {exitError, paidButNotWritten(std::move(closed.error()), pr)};
  }
  // Only now may the state forget the batches whose answers were written.
  if (pr.resume) {
    if (auto done = pr.resume->complete(); !done) pr.err = done.error();
  }

  std::ostream& se = *e.err;
  const probeReport& rep = pr.report;
  if (o.dryRun) {
    printPlan(e, tr, o, rep);
  } else {
    const size_t sent = rep.wave1.size() + rep.wave2.size();
    se << format(tr("sum_sent"), {sent, rep.charged}) << "\n";
    const size_t kept = g.addresses.size() - std::min(sent, g.addresses.size());
    se << format(tr("sum_private"), {kept, g.addresses.size()}) << "\n";
    if (rep.test) se << format(tr("sum_test"), {}) << "\n";
  }
  return finish(e, tr, o, rep, std::move(pr.err));
}

}  // namespace truvello
