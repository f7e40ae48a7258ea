#include "clean.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "csv.h"
#include "dns.h"
#include "history.h"
#include "input.h"
#include "local.h"
#include "os.h"
#include "probe.h"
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

Result<output> openOut(const std::string& path, std::ostream& fallback,
                       const std::vector<std::string>& inputs, const std::string& statePath) {
  if (path.empty()) return output{&fallback, [] { return Status{}; }};
  if (!statePath.empty() && isStateWorkFile(path, statePath)) {
    return fail("--out " + path + " is a working file of the resume state " + statePath + "; choose another name");
  }
  if (fileExists(path)) {
    for (const auto& in : inputs) {
      // sameFile is false for an empty path or one whose status cannot be read.
      if (!in.empty() && sameFile(path, in)) {
        return fail("--out " + path + " is one of the input files; choose another name");
      }
    }
  }
  TRY(std::shared_ptr<outFile> f, outFile::create(path));
  return output{&f->stream(), [f] { return f->close(); }};
}

Error paidButNotWritten(Error cause, const probeOutcomes& p) {
  if (!p.resume && !p.report.pending && p.report.charged == 0) return cause;
  return Error::wrap("", std::move(cause),
                     "; the API's answers are paid for and the resume state keeps them: run the same command "
                     "again once the output can be written, and they are fetched again without paying twice");
}

exitStatus finish(const env& e, const translator& tr, const options& o, const probeReport& r,
                  std::optional<Error> held) {
  if (held) return {exitError, std::move(held)};
  if (!r.pending) return {exitOK, std::nullopt};
  *e.err << format(tr("pending"), {o.statePath}) << '\n';
  return {exitPending, std::nullopt};
}

namespace {

// The working data of one run. Every distinct address is stored once, as a
// key of index, and refers to its decision by number; equal decisions are
// stored once, with their results columns already written out.
struct decisionHash {
  size_t operator()(const decision& d) const noexcept {
    std::hash<std::string_view> h;
    size_t v = h(d.Action);
    for (std::string_view f : {d.Source, d.API, d.Code, d.Reason}) v = v * 1000003u ^ h(f);
    return v;
  }
};

constexpr uint32_t undecided = UINT32_MAX;

struct decisions {
  std::unordered_map<decision, uint32_t, decisionHash> index;
  std::vector<const decision*> table;  // number -> key in index (stable)

  uint32_t add(decision d) {
    auto [it, fresh] = index.try_emplace(std::move(d), static_cast<uint32_t>(table.size()));
    if (fresh) table.push_back(&it->first);
    return it->second;
  }
};

// The distinct addresses of the list, numbered in order of first appearance.
// A text is a view of the list's own cell when normalising left it a part of
// the cell, else a copy kept by the index; either stays valid for the run.
struct distinct {
  explicit distinct(size_t rows) : address(rows) { decided.reserve(rows); }

  std::pair<uint32_t, bool> add(std::string_view a, bool stable, uint64_t h) {
    auto r = address.add(a, h, stable);
    if (r.second) decided.push_back(undecided);
    return r;
  }

  textIndex address;          // number <-> text
  largeVector<uint32_t> decided;  // number -> decision number, or undecided
};

decision dnsDecision(std::string_view code, const translator& tr) {
  return decision{"do_not_send", "local_dns", "no", std::string(code), std::string(tr(code))};
}

// The error for a failed write of the results: the close function's own
// error when it has one, else the system's error for the stream.
Error writeError(const options& o, const output& out, int errnum) {
  if (auto st = out.close(); !st) return st.error();
  return osError("write", o.out.empty() ? std::string_view("standard output") : std::string_view(o.out),
                 errnum != 0 ? errnum : EIO);
}

}  // namespace

resultsWriter::resultsWriter(std::ostream& os) : os_(os) {
  buf_.reserve(limit + 4096);
  writing_.reserve(limit + 4096);
  thread_ = std::thread([this] { loop(); });
}

resultsWriter::~resultsWriter() { stop(); }

bool resultsWriter::finish() {
  handOver();
  stop();
  if (os_) {
    errno = 0;
    os_.flush();
    if (!os_) errno_ = errno;
  }
  return static_cast<bool>(os_);
}

void resultsWriter::handOver() {
  if (buf_.empty()) return;
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return !full_; });
  buf_.swap(writing_);
  full_ = true;
  cv_.notify_all();
  lock.unlock();
  buf_.clear();
}

void resultsWriter::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void resultsWriter::loop() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [&] { return full_ || stop_; });
    if (!full_) return;
    // writing_ is this thread's while full_ is set.
    lock.unlock();
    if (os_) {
      errno = 0;
      os_.write(writing_.data(), static_cast<std::streamsize>(writing_.size()));
      if (!os_) errno_ = errno;
    }
    writing_.clear();
    lock.lock();
    full_ = false;
    cv_.notify_all();
  }
}

normaliser::normaliser(const records& recs, const column& col, textArena& copies)
    : recs_(recs), col_(col), copies_(copies), rows_(recs.size()), ring_(ringSize) {
  thread_ = std::thread([this] { run(); });
}

normaliser::~normaliser() {
  stop_.store(true);
  consumed_.store(rows_, std::memory_order_release);
  consumed_.notify_one();
  thread_.join();
}

void normaliser::release(size_t row) {
  if (row < released_ + chunk) return;
  released_ = row;
  consumed_.store(row, std::memory_order_release);
  consumed_.notify_one();
}

const normaliser::item& normaliser::get(size_t row) {
  if (row >= ready_) {
    size_t p;
    while ((p = produced_.load(std::memory_order_acquire)) <= row) produced_.wait(p, std::memory_order_acquire);
    ready_ = p;
  }
  return ring_[row & (ringSize - 1)];
}

void normaliser::run() {
  std::string scratch;
  for (size_t base = 0; base < rows_; base += chunk) {
    const size_t end = std::min(rows_, base + chunk);
    size_t c;
    while (end > (c = consumed_.load(std::memory_order_acquire)) + ringSize) {
      if (stop_.load()) return;
      consumed_.wait(c, std::memory_order_acquire);
    }
    if (stop_.load()) return;
    for (size_t i = base; i < end; ++i) {
      item& it = ring_[i & (ringSize - 1)];
      it.n = normalizeView(recs_.cell(i, col_), scratch);
      if (!it.n.address.empty() && it.n.address.data() == scratch.data()) {
        const std::string_view kept = copies_.put(scratch);
        it.n.domain = kept.substr(kept.size() - it.n.domain.size());
        it.n.address = kept;
      }
      it.hash = textIndex::hashOf(it.n.address);
    }
    produced_.store(end, std::memory_order_release);
    produced_.notify_one();
  }
}

exitStatus clean(const env& e, options o) {
  const translator tr = translate(o.lang);
  // A run that may pay holds the resume state from the start: a second run
  // on it stops here, before it reads or writes anything.
  auto lock = lockStateFor(o);
  if (!lock) return {exitError, lock.error()};

  // Reading. Nothing has been written when one of these fails. The history
  // is read alongside the list; the list's errors come first.
  auto histRead = readHistoryAsync(o.history);
  auto recs = readRecords(o.list, {o.emailCol});
  if (!recs) return {exitError, recs.error()};
  auto col = pickColumn(o.list, recs->columns(), o.emailCol);
  if (!col) return {exitError, col.error()};
  // The addresses are normalised ahead of the numbering (below) from now on.
  textArena changed;  // addresses that normalising changed
  normaliser ahead(*recs, *col, changed);

  // Numbering, in row order, with what needs nothing but the address: the
  // syntax stage, and whether the domain lists name the domain (used after
  // the own history, below). This goes on while the history may still be
  // being read.
  const size_t rows = recs->size();
  distinct d(rows);
  decisions dec;
  largeVector<uint32_t> rowAddress(rows);
  largeVector<uint8_t> listedDomain;  // by address number
  listedDomain.reserve(rows);
  // The domain lists are asked once per domain: most domains have many
  // addresses. The index keeps copies of the domains, close together in
  // memory, rather than views of addresses all over the list.
  textIndex domainSeen(1 << 16);
  std::vector<uint8_t> domainListed;  // by domain number
  // The hash of each distinct address, for the lookups in the history.
  const bool withHistory = !o.history.empty();
  largeVector<uint64_t> hashes;
  if (withHistory) hashes.reserve(rows);
  // Rows go in small batches so that the table slots of a batch are fetched
  // from memory before they are needed.
  constexpr size_t batch = 16;
  std::array<const normaliser::item*, batch> items{};
  for (size_t base = 0; base < rows; base += batch) {
    const size_t m = std::min(batch, rows - base);
    ahead.release(base);
    for (size_t j = 0; j < m; ++j) {
      items[j] = &ahead.get(base + j);
      d.address.prefetch(items[j]->hash);
    }
    for (size_t j = 0; j < m; ++j) d.address.prefetchEntry(items[j]->hash);
    for (size_t j = 0; j < m; ++j) d.address.prefetchText(items[j]->hash);
    for (size_t j = 0; j < m; ++j) {
      // Every prepared address stays valid for the run.
      const normaliser::item& it = *items[j];
      const auto [k, fresh] = d.add(it.n.address, true, it.hash);
      rowAddress[base + j] = k;
      if (!fresh) continue;  // takes its first occurrence's decision
      if (withHistory) hashes.push_back(it.hash);
      if (!it.n.ok) {
        d.decided[k] = dec.add(std::move(*localDecision(it.n.address, "", false, tr)));
        listedDomain.push_back(0);
        continue;
      }
      const auto [dk, freshDomain] = domainSeen.add(it.n.domain, false);
      if (freshDomain) domainListed.push_back(localDecision(it.n.address, it.n.domain, true, tr).has_value());
      listedDomain.push_back(domainListed[dk]);
    }
  }

  auto hist = histRead.get();
  if (!hist) return {exitError, hist.error()};

  // Then, for each address of valid syntax in order of first appearance:
  // own history, domain lists. What is left goes on to DNS and the API.
  const uint32_t addresses = static_cast<uint32_t>(d.address.size());
  largeVector<uint32_t> pending;
  pending.reserve(addresses);
  auto decideValid = [&](uint32_t k) {
    const std::string_view a = d.address[k];
    if (auto own = hist->empty() ? std::nullopt : decideOwn(hist->find(a, hashes[k]), o.now, tr)) {
      d.decided[k] = dec.add(std::move(*own));
    } else if (listedDomain[k]) {
      d.decided[k] = dec.add(std::move(*localDecision(a, domainOf(a), true, tr)));
    } else {
      pending.push_back(k);
    }
  };
  std::array<uint32_t, batch> valid{};
  for (uint32_t next = 0; next < addresses;) {
    size_t m = 0;
    for (; next < addresses && m < batch; ++next) {
      if (d.decided[next] == undecided) valid[m++] = next;
    }
    if (!hist->empty()) {
      for (size_t j = 0; j < m; ++j) hist->prefetch(hashes[valid[j]]);
      for (size_t j = 0; j < m; ++j) hist->prefetchEntry(hashes[valid[j]]);
      for (size_t j = 0; j < m; ++j) hist->prefetchText(hashes[valid[j]]);
    }
    for (size_t j = 0; j < m; ++j) decideValid(valid[j]);
  }

  // DNS: each distinct domain of what is left, looked up once.
  if (!o.noDNS && !pending.empty()) {
    std::vector<std::string> domainList;
    std::unordered_set<std::string_view> seenDomain;
    for (uint32_t k : pending) {
      std::string_view dom = domainOf(d.address[k]);
      if (seenDomain.insert(dom).second) domainList.emplace_back(dom);
    }
    auto words = lookupDomains(*e.dns, domainList, e.errIsTerminal ? terminalProgress(*e.err) : lookupProgress{});
    largeVector<uint32_t> left;
    left.reserve(pending.size());
    for (uint32_t k : pending) {
      auto w = words.find(std::string(domainOf(d.address[k])));
      if (w != words.end() && w->second == "null_mx") {
        d.decided[k] = dec.add(dnsDecision("domain_null_mx", tr));
      } else if (w != words.end() && w->second == "no_mail_host") {
        d.decided[k] = dec.add(dnsDecision("domain_no_mail_host", tr));
      } else {
        left.push_back(k);
      }
    }
    pending = std::move(left);
  }

  // The output is opened before anything can be sent to the API.
  // The resume state counts as an input: writing over it would lose the ids
  // of batches already paid for.
  auto out = openOut(o.out, *e.out, {o.list, o.history, o.statePath}, o.statePath);
  if (!out) return {exitError, out.error()};

  // Mailbox stage; its error is held until the results and summary are out.
  // Without a dry run or a budget the list of addresses is not needed.
  largeVector<std::string_view> pendingList;
  if (probeReads(o)) {
    pendingList.reserve(pending.size());
    for (uint32_t k : pending) pendingList.push_back(d.address[k]);
  }
  probeOutcomes pr = probe(e, o, pendingList);
  std::vector<uint32_t> decisionOf(pr.table.size());
  for (size_t j = 0; j < pr.table.size(); ++j) decisionOf[j] = dec.add(fromOutcome(pr.table[j], tr));
  for (size_t i = 0; i < pending.size(); ++i) {
    d.decided[pending[i]] = decisionOf[pendingList.empty() ? 0 : pr.of[i]];
  }

  // Results: one record per data row, in input order. The columns after the
  // address are written once per distinct decision.
  std::vector<std::string> tail(dec.table.size());
  for (size_t j = 0; j < dec.table.size(); ++j) {
    const decision& x = *dec.table[j];
    appendCSVRecord(tail[j], {x.Action, x.Source, x.API, csvCell(x.Code), csvCell(x.Reason)});
  }
  resultsWriter w(*out->stream);
  std::string& buf = w.buffer();
  appendCSVRecord(buf, {"row", "email", "action", "source", "api", "reason_code", "reason"});
  std::array<char, 24> num{};
  for (size_t i = 0; i < rows; ++i) {
    // Rows refer to addresses all over memory: ask for them ahead of use.
    if (i + 16 < rows) {
      __builtin_prefetch(&d.address.texts()[rowAddress[i + 16]]);
      __builtin_prefetch(&d.decided[rowAddress[i + 16]]);
    }
    if (i + 8 < rows) __builtin_prefetch(d.address[rowAddress[i + 8]].data());
    const uint32_t k = rowAddress[i];
    auto [end, ec] = std::to_chars(num.data(), num.data() + num.size(), i + 1);
    (void)ec;
    buf.append(num.data(), end);
    appendCSVCell(buf, d.address[k]);
    buf.push_back(',');
    buf.append(tail[d.decided[k]]);
    w.maybeFlush();
  }
  if (!w.finish()) return {exitError, paidButNotWritten(writeError(o, *out, w.savedErrno()), pr)};
  if (auto st = out->close(); !st) return {exitError, paidButNotWritten(st.error(), pr)};
  // Only now may the state forget the batches whose answers were written.
  if (pr.resume) {
    if (auto done = pr.resume->complete(); !done) pr.err = done.error();
  }

  // Summary, counted over distinct addresses.
  std::vector<int64_t> uses(dec.table.size());
  for (uint32_t j : d.decided) ++uses[j];
  int64_t own = 0, rules = 0, dns = 0, inferred = 0;
  int64_t send = 0, doNotSend = 0, review = 0, notChecked = 0;
  for (size_t j = 0; j < dec.table.size(); ++j) {
    const decision& x = *dec.table[j];
    const int64_t n = uses[j];
    if (x.Source == "own_history") own += n;
    else if (x.Source == "local_rules") rules += n;
    else if (x.Source == "local_dns") dns += n;
    else if (x.Source == "api_domain") inferred += n;
    if (x.Action == "send") send += n;
    else if (x.Action == "do_not_send") doNotSend += n;
    else if (x.Action == "review") review += n;
    else if (x.Action == "not_checked") notChecked += n;
  }
  const int64_t unique = static_cast<int64_t>(d.address.size());
  const int64_t sent = static_cast<int64_t>(pr.report.wave1.size() + pr.report.wave2.size());
  std::ostream& err = *e.err;
  err << format(tr("sum_title"), {rows, unique}) << '\n';
  err << format(tr("sum_local"), {own + rules + dns}) << '\n';
  err << format(tr("sum_own"), {own}) << '\n';
  err << format(tr("sum_rules"), {rules}) << '\n';
  err << format(tr("sum_dns"), {dns}) << '\n';
  if (o.dryRun) {
    printPlan(e, tr, o, pr.report);
  } else {
    err << format(tr("sum_sent"), {sent, pr.report.charged}) << '\n';
    err << format(tr("sum_inferred"), {inferred}) << '\n';
    err << format(tr("sum_private"), {unique - sent, unique}) << '\n';
  }
  err << format(tr("sum_not_checked"), {notChecked}) << '\n';
  err << format(tr("sum_actions"), {send, doNotSend, review, notChecked}) << '\n';
  if (pr.report.test) err << format(tr("sum_test"), {}) << '\n';
  if (!o.dryRun && o.budget == 0 && !pending.empty()) {
    err << format(tr("sum_hint_budget"), {pending.size()}) << '\n';
  }

  return finish(e, tr, o, pr.report, std::move(pr.err));
}

}  // namespace truvello
