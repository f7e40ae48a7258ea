#include "clean.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "csv.h"
#include "dns.h"
#include "engine.h"
#include "history.h"
#include "input.h"
#include "local.h"
#include "os.h"
#include "probe.h"
#include "providers.h"
#include "state.h"
#include "text.h"

namespace truvello {

namespace {

std::string_view actionOf(std::string_view verdict) {
  if (verdict == "valid") return "send";
  if (verdict == "invalid") return "do_not_send";
  return "review";
}

}  // namespace

decision fromOutcome(const outcome& oc, const translator& tr) {
  decision d;
  d.API = oc.API;
  d.Code = oc.Code;
  if (oc.Verdict.empty()) {
    d.Action = "not_checked";
    d.Source = "none";
    d.Reason = tr(oc.Code);
  } else if (oc.Inferred && oc.Code == "catch_all") {
    d.Action = "review";
    d.Source = "api_domain";
    d.Reason = tr("inferred_catch_all");
  } else if (oc.Inferred && oc.Verdict == "unknown") {
    d.Action = "review";
    d.Source = "api_domain";
    d.Reason = format(tr("inferred_blocked"), {oc.Code});
  } else if (oc.Inferred) {
    d.Action = actionOf(oc.Verdict);
    d.Source = "api_domain";
    d.Reason = format(tr("inferred_domain"), {oc.Code});
  } else {
    d.Action = actionOf(oc.Verdict);
    d.Source = "api";
    d.Reason = oc.Reason;
  }
  return d;
}

namespace {

struct decisionHash {
  size_t operator()(const decision& d) const noexcept {
    std::hash<std::string_view> h;
    size_t v = h(d.Action);
    for (std::string_view f : {d.Source, d.API, d.Code, d.Reason}) v = v * 1000003u ^ h(f);
    return v;
  }
};

constexpr uint32_t undecided = UINT32_MAX;

// Equal decisions are stored once, numbered, with their results columns
// written out once.
struct decisions {
  std::unordered_map<decision, uint32_t, decisionHash> index;
  std::vector<const decision*> table;  // number -> key in index (stable)

  uint32_t add(decision d) {
    auto [it, fresh] = index.try_emplace(std::move(d), static_cast<uint32_t>(table.size()));
    if (fresh) table.push_back(&it->first);
    return it->second;
  }
};

// The working data of one clean run: the list's distinct addresses, each decided
// once, by the first stage that decides it; the rows refer to them.
struct cleanRun {
  records list;  // which the addresses may be views of
  column addressColumn;
  addressBook book;
  decisions dec;
  largeVector<uint32_t> decided;      // by address number: decision number, or undecided
  std::vector<uint8_t> lookupFailed;  // by domain number: its DNS lookup ended in "temporary"
};

// Goes through the items [0, n) of a stage in which an item's decision
// depends on that item alone: decide(i) gives item i's decision, or none;
// use(i, number) takes the number in dec of the decision given. The second
// half of the items is decided on a thread of its own (start), into a table
// of its own whose decisions join dec afterwards in item order, so that dec
// and the calls of use are those of one thread going through the items in
// order. decide runs on either thread: it writes nothing but what belongs
// to item i alone, and reads nothing that use writes for another item. use
// runs on the calling thread. An exception of decide comes out here.
template <class Decide, class Use>
void decideInHalves(decisions& dec, size_t n, threadStart start, Decide&& decide, Use&& use) {
  // Below this a thread costs more than it spares.
  constexpr size_t fewItems = 4096;
  const size_t half = n / 2;
  struct decided {
    decisions table;
    std::vector<std::pair<size_t, uint32_t>> of;  // item, number in table
  };
  background<decided> second(
      [&] {
        decided d;
        for (size_t i = half; i < n; ++i) {
          if (auto x = decide(i)) d.of.emplace_back(i, d.table.add(std::move(*x)));
        }
        return d;
      },
      n < fewItems ? noThread : start);
  for (size_t i = 0; i < half; ++i) {
    if (auto x = decide(i)) use(i, dec.add(std::move(*x)));
  }
  const decided d = second.get();
  std::vector<uint32_t> joined(d.table.table.size(), undecided);
  for (const auto& [i, j] : d.of) {
    if (joined[j] == undecided) joined[j] = dec.add(*d.table.table[j]);
    use(i, joined[j]);
  }
}

// Syntax: an address that normalize did not accept is decided here
// (syntax_invalid, address_unsupported).
void decideBySyntax(cleanRun& r, const translator& tr, threadStart start) {
  const addressBook& b = r.book;
  decideInHalves(
      r.dec, r.decided.size(), start,
      [&](size_t k) -> std::optional<decision> {
        if (b.accepted(static_cast<uint32_t>(k))) return std::nullopt;
        return syntaxDecision(b.addresses[static_cast<uint32_t>(k)], tr);
      },
      [&](size_t k, uint32_t j) { r.decided[k] = j; });
}

// Reading and numbering, with the syntax stage: the distinct addresses of
// the list in order of first appearance. Errors: those of readRecords and
// pickColumn, noMemory; nothing has been written then.
Result<cleanRun> readAndNumber(const env& e, const options& o, const translator& tr) {
  // The results with every column need every cell, which the rows' texts
  // give again; else only the addresses.
  TRY(records list, readRecords(o.list, {o.emailCol}, o.sheet, o.keepColumns ? rowText::keep : rowText::drop,
                                {.start = e.startThread}));
  TRY(column col, pickAddressColumn(o.list, list.columns(), o.emailCol, "--email-column"));
  cleanRun r;
  try {
    // The hashes serve the lookups in the history.
    r.book = numberAddresses(list, col,
                             {.domains = domainNumbers::keep,
                              .hashes = o.history.empty() ? addressHashes::skip : addressHashes::keep,
                              .normaliseOn = e.startThread});
    r.list = std::move(list);
    r.addressColumn = col;
    r.decided.assign(r.book.addresses.size(), undecided);
    decideBySyntax(r, tr, e.startThread);
  } catch (const std::bad_alloc&) {
    return fail(noMemory(o.list));
  }
  return r;
}

// Own history: an address still undecided with usable evidence in the
// user's history is decided by the newest (decideOwn). The second half of
// the addresses is looked up on a thread of its own (start), into a table of
// its own; its decisions join the run's after the first half's, in address
// order, so that the run's table is the same as one thread's.
void decideByOwnHistory(cleanRun& r, const history& hist, instant now, const translator& tr, threadStart start) {
  if (hist.empty()) return;
  const addressBook& b = r.book;
  const size_t n = b.addresses.size(), half = n / 2;
  // decide(k, d) for each address k in [from, to) that its history decides.
  auto decideRange = [&](size_t from, size_t to, auto&& decide) {
    hist.findEach(
        to - from,
        [&](size_t i) {
          const auto k = static_cast<uint32_t>(from + i);
          return textKey{b.addresses[k], b.hashes[k]};
        },
        [&](size_t i, std::span<const Event> events) {
          const auto k = static_cast<uint32_t>(from + i);
          if (r.decided[k] != undecided) return;
          if (auto own = decideOwn(events, now, tr)) decide(k, std::move(*own));
        });
  };
  struct decided {
    decisions table;
    std::vector<std::pair<uint32_t, uint32_t>> of;  // address, number in table
  };
  // Reads only its own half of r.decided; the calling thread writes only
  // the first half until it has the result.
  background<decided> second(
      [&] {
        decided d;
        decideRange(half, n, [&](uint32_t k, decision x) { d.of.emplace_back(k, d.table.add(std::move(x))); });
        return d;
      },
      start);
  decideRange(0, half, [&](uint32_t k, decision x) { r.decided[k] = r.dec.add(std::move(x)); });
  const decided d = second.get();
  std::vector<uint32_t> joined(d.table.table.size(), undecided);
  for (const auto& [k, j] : d.of) {
    if (joined[j] == undecided) joined[j] = r.dec.add(*d.table.table[j]);
    r.decided[k] = joined[j];
  }
}

// Domain lists: an address still undecided at a likely typo of a big
// provider's domain, or at a disposable or legacy domain or under one, is
// for review; a typo wins. Each domain is asked once; a typo's reason names
// the address as it was meant.
void decideByDomainLists(cleanRun& r, const translator& tr, threadStart start) {
  constexpr uint32_t typo = undecided - 1;
  const addressBook& b = r.book;
  std::vector<uint32_t> byDomain(b.domains.size(), undecided);
  // By domain: the provider it is a likely typo of; each domain's written
  // only by the thread that asks of it.
  std::vector<std::string_view> providerOf(b.domains.size());
  decideInHalves(
      r.dec, b.domains.size(), start,
      [&](size_t d) -> std::optional<decision> {
        const std::string_view domain = b.domains[static_cast<uint32_t>(d)];
        if (std::string_view provider = likelyTypoOf(domain); !provider.empty()) {
          providerOf[d] = provider;
          return std::nullopt;
        }
        return domainListDecision(domain, tr);
      },
      [&](size_t d, uint32_t j) { byDomain[d] = j; });
  for (size_t d = 0; d < providerOf.size(); ++d) {
    if (!providerOf[d].empty()) byDomain[d] = typo;
  }
  // The typos' decisions, each of its own, are all new: they come in
  // address order after the domains' decisions, as in one pass.
  decideInHalves(
      r.dec, r.decided.size(), start,
      [&](size_t k) -> std::optional<decision> {
        if (r.decided[k] != undecided) return std::nullopt;
        const uint32_t d = b.domainOf[k];
        if (byDomain[d] != typo) return std::nullopt;
        return typoDecision(b.addresses[static_cast<uint32_t>(k)], providerOf[d], tr);
      },
      [&](size_t k, uint32_t j) { r.decided[k] = j; });
  for (uint32_t k = 0; k < r.decided.size(); ++k) {
    if (r.decided[k] == undecided) r.decided[k] = byDomain[b.domainOf[k]];
  }
}

decision notCheckedDecision(std::string_view code, const translator& tr) {
  return decision{"not_checked", "none", "no", std::string(code), std::string(tr(code))};
}

decision dnsDecision(std::string_view code, const translator& tr) {
  return decision{"do_not_send", "local_dns", "no", std::string(code), std::string(tr(code))};
}

// DNS: an address still undecided at a domain that takes no mail (a null MX,
// or no mail host) is not to be sent to. Each domain of those addresses is
// looked up once, in order of its first address. Errors: those of
// lookupDomainsChecked, when nothing has been decided.
Status decideByDNS(cleanRun& r, const env& e, const translator& tr) {
  const addressBook& b = r.book;
  std::vector<uint8_t> asked(b.domains.size());
  std::vector<uint32_t> lookedUp;  // domain numbers
  std::vector<std::string> domainList;
  for (uint32_t k = 0; k < r.decided.size(); ++k) {
    if (r.decided[k] != undecided || asked[b.domainOf[k]]) continue;
    asked[b.domainOf[k]] = 1;
    lookedUp.push_back(b.domainOf[k]);
    domainList.emplace_back(b.domains[b.domainOf[k]]);
  }
  if (domainList.empty()) return {};
  TRY(auto words,
      lookupDomainsChecked(*e.dns, domainList, e.errIsTerminal ? terminalProgress(*e.err) : lookupProgress{},
                           lookupTimeout, e.startThread));
  std::vector<uint32_t> byDomain(b.domains.size(), undecided);
  r.lookupFailed.assign(b.domains.size(), 0);
  for (size_t i = 0; i < lookedUp.size(); ++i) {
    auto w = words.find(domainList[i]);
    if (w == words.end()) continue;
    r.lookupFailed[lookedUp[i]] = w->second == "temporary";
    if (w->second == "null_mx") byDomain[lookedUp[i]] = r.dec.add(dnsDecision("domain_null_mx", tr));
    if (w->second == "no_mail_host") byDomain[lookedUp[i]] = r.dec.add(dnsDecision("domain_no_mail_host", tr));
  }
  for (uint32_t k = 0; k < r.decided.size(); ++k) {
    if (r.decided[k] == undecided) r.decided[k] = byDomain[b.domainOf[k]];
  }
  return {};
}

// The addresses that no stage before the mailbox stage decided, in order of
// first appearance.
largeVector<uint32_t> undecidedAddresses(const cleanRun& r) {
  largeVector<uint32_t> left;
  left.reserve(r.decided.size());
  for (uint32_t k = 0; k < r.decided.size(); ++k) {
    if (r.decided[k] == undecided) left.push_back(k);
  }
  return left;
}

// The mailbox stage over the addresses left (probe); its error is held in
// the outcomes. Without a dry run or a budget it needs no addresses.
probeOutcomes askMailboxes(const env& e, const options& o, const cleanRun& r, const largeVector<uint32_t>& left) {
  largeVector<std::string_view> addresses;
  if (probeReads(o)) {
    addresses.reserve(left.size());
    for (uint32_t k : left) addresses.push_back(r.book.addresses[k]);
  }
  return probe(e, o, addresses);
}

// The decisions of the mailbox stage: each address left takes its outcome's
// (fromOutcome); one that probe was not shown stays mailbox_not_checked,
// table[0].
void decideByMailbox(cleanRun& r, const largeVector<uint32_t>& left, const probeOutcomes& pr, const translator& tr) {
  std::vector<uint32_t> decisionOf(pr.table.size());
  for (size_t j = 0; j < pr.table.size(); ++j) decisionOf[j] = r.dec.add(fromOutcome(pr.table[j], tr));
  for (size_t i = 0; i < left.size(); ++i) r.decided[left[i]] = decisionOf[pr.of.empty() ? 0 : pr.of[i]];
}

// Whether the DNS lookup of address k's domain failed.
bool lookupFailedFor(const cleanRun& r, uint32_t k) {
  return !r.lookupFailed.empty() && r.lookupFailed[r.book.domainOf[k]] != 0;
}

// An address left unchecked whose domain DNS did not vouch for says so:
// mailbox_not_checked tells that the domain can receive mail, which only a
// lookup that succeeded shows.
void sayWhatWasNotChecked(cleanRun& r, const options& o, const largeVector<uint32_t>& left, const translator& tr) {
  const auto notChecked = r.dec.index.find(notCheckedDecision("mailbox_not_checked", tr));
  if (notChecked == r.dec.index.end()) return;
  const uint32_t was = notChecked->second;
  if (o.noDNS) {
    const uint32_t skipped = r.dec.add(notCheckedDecision("domain_not_checked", tr));
    for (uint32_t k : left) {
      if (r.decided[k] == was) r.decided[k] = skipped;
    }
  } else if (std::find(r.lookupFailed.begin(), r.lookupFailed.end(), 1) != r.lookupFailed.end()) {
    const uint32_t failed = r.dec.add(notCheckedDecision("domain_lookup_failed", tr));
    for (uint32_t k : left) {
      if (r.decided[k] == was && lookupFailedFor(r, k)) r.decided[k] = failed;
    }
  }
}

// The names of the columns that the results with every column add after the
// list's: one that a column of the list already has (compared as column
// names are) takes "result_" in front, until it is a name of its own.
std::vector<std::string> addedColumnNames(const std::vector<std::string>& listColumns) {
  std::vector<std::string> taken = listColumns, names;
  for (std::string name : {"action", "source", "api", "reason_code", "reason", "duplicate_of"}) {
    while (std::find(taken.begin(), taken.end(), name) != taken.end()) name = "result_" + name;
    taken.push_back(name);
    names.push_back(std::move(name));
  }
  return names;
}

// appendCSVField of csvCell(cell).
void appendGuarded(std::string& buf, std::string_view cell, bool first, char separator) {
  if (first) {
    appendCSVField(buf, csvCell(cell), true, separator);
  } else {
    appendCSVCell(buf, cell, separator);
  }
}

// The results file: one record per data row, in input order, or per row
// whose action --only names. A record is the row's number and address then
// the decision; with --keep-columns it is every cell of the row, then the
// decision and duplicate_of. The decision's columns are written out once per
// distinct decision. Closes out. Errors: the close function's, else "write
// NAME: reason" for a write that failed.
Status writeResults(const env& e, const options& o, const output& out, const cleanRun& r, const csvStyle& style) {
  const char sep = style.separator;
  const bool every = o.keepColumns;
  std::vector<std::string> tail(r.dec.table.size());
  std::vector<uint8_t> written(r.dec.table.size(), 1);
  for (size_t j = 0; j < r.dec.table.size(); ++j) {
    const decision& x = *r.dec.table[j];
    tail[j].push_back(sep);
    appendCSVRecord(tail[j], {x.Action, x.Source, x.API, csvCell(x.Code), csvCell(x.Reason)},
                    every ? csvStyle{.separator = sep, .lineEnd = "", .start = ""} : style);
    if (!o.only.empty()) written[j] = std::find(o.only.begin(), o.only.end(), x.Action) != o.only.end();
  }
  std::string header(style.start);
  const addressBook& b = r.book;
  const std::string_view name = o.out.empty() ? std::string_view("standard output") : std::string_view(o.out);
  const std::span<const uint32_t> decided(r.decided);
  Status st;
  if (!every) {
    appendCSVRecord(header, {"row", "email", "action", "source", "api", "reason_code", "reason"}, style);
    st = writeRecords(
        *out.stream, name, header, b.rowAddress, b.addresses, decided,
        [&](std::string& buf, size_t i, uint32_t j) {
          if (!written[j]) return;
          appendRowStart(buf, i, b.addresses[b.rowAddress[i]], sep);
          buf.append(tail[j]);
        },
        e.startThread);
  } else {
    const std::vector<std::string>& names = r.list.header();
    for (size_t c = 0; c < names.size(); ++c) appendGuarded(header, names[c], c == 0, sep);
    // The list has a column at least: the one of the addresses.
    for (const std::string& added : addedColumnNames(r.list.columns())) appendCSVField(header, added, false, sep);
    header.append(style.lineEnd);
    // By address, its decision and first row, side by side, so that the
    // writer's look-ahead fetches both. An empty address (no address at all)
    // is nobody's duplicate.
    struct decidedFirst {
      uint32_t decision, firstRow;
    };
    largeVector<decidedFirst> of(b.addresses.size());
    for (size_t k = 0; k < of.size(); ++k) of[k] = {decided[k], UINT32_MAX};
    for (size_t i = 0; i < b.rowAddress.size(); ++i) {
      uint32_t& f = of[b.rowAddress[i]].firstRow;
      if (f == UINT32_MAX) f = static_cast<uint32_t>(i);
    }
    st = writeRecords(
        *out.stream, name, header, b.rowAddress, b.addresses, std::span<const decidedFirst>(of),
        [&, cells = std::vector<std::string_view>(), num = std::array<char, 16>()](std::string& buf, size_t i,
                                                                                   const decidedFirst& x) mutable {
          const uint32_t j = x.decision;
          if (!written[j]) return;
          if (const std::string_view plain = r.list.plainText(i, sep); !plain.empty()) {
            buf.append(plain);
          } else {
            textArena owned;
            r.list.rowCells(i, cells, owned);
            for (size_t c = 0; c < cells.size(); ++c) appendGuarded(buf, cells[c], c == 0, sep);
          }
          buf.append(tail[j]);
          buf.push_back(sep);
          if (x.firstRow != i && !b.addresses[b.rowAddress[i]].empty()) {
            auto [end, ec] = std::to_chars(num.data(), num.data() + num.size(), x.firstRow + 1);
            (void)ec;
            buf.append(num.data(), end);
          }
          buf.append(style.lineEnd);
        },
        e.startThread);
  }
  auto closed = out.close();
  if (!st && closed) return st;
  return closed;
}

// What the summary tells, counted over distinct addresses.
struct cleanCounts {
  int64_t rows = 0, unique = 0, sent = 0;
  int64_t own = 0, rules = 0, dns = 0, api = 0, inferred = 0, none = 0;  // by source
  int64_t send = 0, doNotSend = 0, review = 0, notChecked = 0;           // by action
  // Addresses at domains whose lookup failed, those of them planned in a
  // dry run, and the domains.
  int64_t failedAddresses = 0, failedPlanned = 0, failedDomains = 0;
};

cleanCounts countDecisions(const cleanRun& r, const probeOutcomes& pr, const largeVector<uint32_t>& left) {
  cleanCounts c;
  std::vector<int64_t> uses(r.dec.table.size());
  for (uint32_t j : r.decided) ++uses[j];
  for (size_t j = 0; j < r.dec.table.size(); ++j) {
    const decision& x = *r.dec.table[j];
    const int64_t n = uses[j];
    if (x.Source == "own_history")
      c.own += n;
    else if (x.Source == "local_rules")
      c.rules += n;
    else if (x.Source == "local_dns")
      c.dns += n;
    else if (x.Source == "api")
      c.api += n;
    else if (x.Source == "api_domain")
      c.inferred += n;
    else if (x.Source == "none")
      c.none += n;
    if (x.Action == "send")
      c.send += n;
    else if (x.Action == "do_not_send")
      c.doNotSend += n;
    else if (x.Action == "review")
      c.review += n;
    else if (x.Action == "not_checked")
      c.notChecked += n;
  }
  c.rows = static_cast<int64_t>(r.book.rowAddress.size());
  c.unique = static_cast<int64_t>(r.book.addresses.size());
  c.sent = static_cast<int64_t>(pr.report.wave1.size() + pr.report.wave2.size());
  const bool anyFailed = std::find(r.lookupFailed.begin(), r.lookupFailed.end(), 1) != r.lookupFailed.end();
  for (size_t i = 0; anyFailed && i < left.size(); ++i) {
    const uint32_t k = left[i];
    if (!lookupFailedFor(r, k)) continue;
    ++c.failedAddresses;
    const std::string& code = r.dec.table[r.decided[k]]->Code;
    if (code == "would_send" || code == "would_send_conditional") ++c.failedPlanned;
  }
  c.failedDomains = std::count(r.lookupFailed.begin(), r.lookupFailed.end(), 1);
  return c;
}

// The summary on standard error.
void printSummary(const env& e, const translator& tr, const options& o, const cleanCounts& c, const probeOutcomes& pr,
                  size_t left) {
  std::ostream& err = *e.err;
  err << format(tr("sum_title"), {c.rows, c.unique}) << '\n';
  err << format(tr("sum_local"), {c.own + c.rules + c.dns}) << '\n';
  err << format(tr("sum_own"), {c.own}) << '\n';
  err << format(tr("sum_rules"), {c.rules}) << '\n';
  err << format(tr("sum_dns"), {c.dns}) << '\n';
  if (o.dryRun) {
    printPlan(e, tr, o, pr.report, left);
    if (c.failedPlanned > 0) err << format(tr("dry_dns_failed"), {c.failedPlanned}) << '\n';
  } else {
    err << format(tr("sum_sent"), {c.sent, pr.report.charged}) << '\n';
    err << format(tr("sum_inferred"), {c.inferred}) << '\n';
    err << format(tr("sum_private"), {c.unique - c.sent, c.unique}) << '\n';
  }
  err << format(tr("sum_not_checked"), {c.notChecked}) << '\n';
  err << format(tr("sum_actions"), {c.send, c.doNotSend, c.review, c.notChecked}) << '\n';
  if (pr.report.test) err << format(tr("sum_test"), {}) << '\n';
  if (!o.dryRun && o.budget == 0 && left > 0) err << format(tr("sum_hint_budget"), {left}) << '\n';
  if (c.failedAddresses > 0) err << format(tr("warn_dns_failed"), {c.failedDomains, c.failedAddresses}) << '\n';
}

// The summary for scripts (--summary-json).
nlohmann::ordered_json summaryObject(const options& o, const cleanCounts& c, const probeOutcomes& pr, int exitCode) {
  return {
      {"command", "clean"},
      {"rows", c.rows},
      {"unique", c.unique},
      {"decisions",
       {{"send", c.send}, {"do_not_send", c.doNotSend}, {"review", c.review}, {"not_checked", c.notChecked}}},
      {"stages",
       {{"own_history", c.own},
        {"local_rules", c.rules},
        {"local_dns", c.dns},
        {"api", c.api},
        {"api_domain", c.inferred},
        {"none", c.none}}},
      {"dry_run", o.dryRun},
      // In a dry run the waves are what would be sent.
      {"sent", o.dryRun ? 0 : c.sent},
      {"would_send", o.dryRun ? c.sent : 0},
      {"credits_charged", pr.report.charged},
      {"dns_lookups_failed", {{"domains", c.failedDomains}, {"addresses", c.failedAddresses}}},
      {"test_mode", pr.report.test},
      {"pending", pr.report.pending},
      {"exit_code", exitCode},
  };
}

}  // namespace

// Each address is decided by the first stage that decides it, in this
// order: syntax, own history, domain lists, DNS, the mailbox stage.
exitStatus clean(const env& e, const options& o) {
  const translator tr = translate(o.lang);
  // The history is read alongside the list; the list's errors come first.
  auto histRead = readHistoryAsync(o.history, e.startThread);
  auto r = readAndNumber(e, o, tr);
  if (!r) return {exitError, r.error()};
  auto hist = histRead->get();
  if (!hist) return {exitError, hist.error()};
  tellOfReading(e, tr, o.list, &r->list, r->addressColumn, fileRole::list);
  tellOfReading(e, tr, o.history, hist->file(), hist->emailColumn(), fileRole::history);
  warnOfRunawayQuote(e, tr, o.list, r->list.runaway());
  warnOfRunawayQuote(e, tr, o.history, hist->runaway());

  decideByOwnHistory(*r, *hist, o.now, tr, e.startThread);
  decideByDomainLists(*r, tr, e.startThread);
  // A resolver caught lying ends the run before anything is written or sent:
  // its verdicts would throw good addresses away.
  if (!o.noDNS) {
    if (auto checked = decideByDNS(*r, e, tr); !checked) return {exitError, std::move(checked.error())};
  }

  const largeVector<uint32_t> left = undecidedAddresses(*r);
  // A run that calls the API holds the resume state from here to its end: a
  // second run on it stops here, before it writes anything.
  auto lock = lockStateFor(o, left.size());
  if (!lock) return {exitError, lock.error()};

  if (auto st = checkSummaryPath(o); !st) return {exitError, st.error()};
  // The output is opened before anything can be sent to the API.
  // The resume state counts as an input: writing over it would lose the ids
  // of batches already paid for.
  auto out = openOut(o.out, *e.out, {o.list, o.history, o.statePath}, o.statePath);
  if (!out) return {exitError, out.error()};

  probeOutcomes pr = askMailboxes(e, o, *r, left);
  decideByMailbox(*r, left, pr, tr);
  sayWhatWasNotChecked(*r, o, left, tr);

  if (auto written = writeResults(e, o, *out, *r, resultsStyle(o)); !written) {
    return {exitError, paidButNotWritten(std::move(written.error()), pr.report, pr.resume)};
  }
  forgetPaidBatches(pr.resume, pr.err);

  const cleanCounts counts = countDecisions(*r, pr, left);
  printSummary(e, tr, o, counts, pr, left.size());
  if (auto saved = writeSummaryJSON(o, summaryObject(o, counts, pr, endCode(pr.report, pr.err)).dump(2)); !saved) {
    if (!pr.err) pr.err = saved.error();
  }
  return finish(e, tr, o, pr.report, std::move(pr.err));
}

}  // namespace truvello
