/*
 * Checks the domain lookups, their checked variant and the terminal progress line without a real
 * DNS server. Each lookup test hands in a resolver that answers from values set in the test, then
 * compares the words returned with those wanted and looks at what the resolver was asked.
 * Resolvers that several threads may call note their questions under a mutex. The progress tests
 * write to string streams and, where seconds matter, use a clock variable that the test moves by
 * hand.
 */
#include "dns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/fakes.h"
#include "text.h"

namespace truvello {
namespace {

using namespace std::chrono_literals;

// The kind decides the word, not the text: after notFound for MX the host lookup still follows,
// while timedOut and serverFailed, both of kind other, end in "temporary".
const dnsError notFound{dnsFailure::notFound, "no such name"};
const dnsError timedOut{dnsFailure::other, "deadline passed"};
const dnsError serverFailed{dnsFailure::other, "server failure"};

TEST(LookupDomain, Words) {
  // Records outrank an error that comes with them, and a null MX counts only as the single record:
  // two dots still want "mx".
  struct {
    const char* name;
    std::vector<mxRecord> mx;
    dnsError mxErr;
    std::vector<std::string> addrs;
    dnsError hostErr;
    std::string want;
    // 0 means the MX answer settled the word alone. The two rows with a failed MX lookup have an
    // address ready, yet want "temporary" and no host lookup: a failure must not pass for "no MX".
    int hostCalls;
  } cases[] = {
      {"one MX", {{"mx.a.test", 10}}, {}, {}, {}, "mx", 0},
      {"null MX as dot", {{".", 0}}, {}, {}, {}, "null_mx", 0},
      {"null MX as empty host", {{"", 0}}, {}, {}, {}, "null_mx", 0},
      {"null MX with another preference", {{"", 10}}, {}, {}, {}, "null_mx", 0},
      {"two MX, one of them dot", {{".", 0}, {"mx.a.test", 10}}, {}, {}, {}, "mx", 0},
      {"two MX, both dot", {{".", 0}, {".", 0}}, {}, {}, {}, "mx", 0},
      {"MX records with an error", {{"mx.a.test", 10}}, serverFailed, {}, {}, "mx", 0},
      {"null MX with an error", {{"", 0}}, timedOut, {}, {}, "null_mx", 0},
      {"no MX, addresses", {}, notFound, {"192.0.2.1"}, {}, "implicit_mx", 1},
      {"no MX, addresses with an error", {}, notFound, {"192.0.2.1"}, serverFailed, "implicit_mx", 1},
      {"both not found", {}, notFound, {}, notFound, "no_mail_host", 1},
      {"both empty without error", {}, {}, {}, {}, "no_mail_host", 1},
      {"MX time-out", {}, timedOut, {"192.0.2.1"}, {}, "temporary", 0},
      {"MX server failure", {}, serverFailed, {"192.0.2.1"}, {}, "temporary", 0},
      {"no MX, host server failure", {}, notFound, {}, serverFailed, "temporary", 1},
      {"no MX, host time-out", {}, {}, {}, timedOut, "temporary", 1},
  };
  for (const auto& c : cases) {
    scriptedResolver r({{"a.test", {c.mx, c.mxErr, c.addrs, c.hostErr}}});
    // Read before the call, so that before + 3s is the earliest deadline possible; the clock read
    // after the call gives the latest.
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(lookupDomain(r, "a.test", 3s), c.want) << c.name;
    EXPECT_EQ(r.calls()["host a.test"], c.hostCalls) << c.name;
    // One deadline, timeout from the start, serves both lookups.
    const std::vector<deadline> deadlines = r.deadlines();
    // The equality has weight in the rows with a host lookup, where a deadline computed afresh for
    // the second lookup would differ from the first.
    for (auto d : deadlines) {
      EXPECT_EQ(d, deadlines[0]) << c.name;
      EXPECT_GE(d, before + 3s) << c.name;
      EXPECT_LE(d, std::chrono::steady_clock::now() + 3s) << c.name;
    }
  }
}

// Holds every lookup until 20 are in progress at once (or every domain has
// started), so that a limit above 20 shows in the highest count seen.
struct gatedResolver : resolver {
  std::mutex mu;
  std::condition_variable cv;
  // Set by the test to the number of distinct domains; the gate opens when that many have started,
  // even if 20 were never in progress together.
  size_t total = 0;
  size_t started = 0;
  size_t inFlight = 0;
  size_t most = 0;
  // Stays true once set, so lookups after the first 20 pass without waiting, although inFlight has
  // dropped by then.
  bool reached = false;
  std::vector<std::string> asked;

  // Any name has an address, which turns a domain without MX into "implicit_mx".
  std::pair<std::vector<std::string>, dnsError> lookupHost(deadline, const std::string&) override {
    return {{"192.0.2.1"}, {}};
  }
  std::pair<std::vector<mxRecord>, dnsError> lookupMX(deadline, const std::string& domain) override {
    std::unique_lock lock(mu);
    asked.push_back(domain);
    started++;
    inFlight++;
    most = std::max(most, inFlight);
    if (inFlight == maxInFlight) reached = true;
    cv.notify_all();
    // The wait gives up the mutex, which lets other lookups enter and be counted. The 10 s bound
    // keeps a limit below 20 from hanging the test: it goes on, and reached stays false.
    cv.wait_for(lock, 10s, [&] { return reached || started == total; });
    inFlight--;
    // Every other domain has no MX, so both lookups run inside the limit.
    if (domain.starts_with("n")) return {{}, notFound};
    return {{{"mx." + domain, 10}}, {}};
  }
};

TEST(LookupDomains, AtMostTwentyAtOnceAndEveryDomainOnce) {
  gatedResolver r;
  std::vector<std::string> domains;
  // Gives m0, n1, m2 and so on to m44; the first letter picks the resolver's answer, so odd
  // numbers want "implicit_mx" and even ones "mx".
  for (int i = 0; i < 45; i++) domains.push_back((i % 2 ? "n" : "m") + std::to_string(i) + ".test");
  domains.push_back("m0.test");  // a repeat is looked up once
  r.total = 45;
  std::vector<size_t> done;
  // done needs no lock because progress is never called by two threads at once. The total is 45,
  // not 46: the repeated m0.test does not count.
  auto words = lookupDomains(r, domains, [&](size_t d, size_t total) {
    EXPECT_EQ(total, 45u);
    done.push_back(d);
  });
  EXPECT_TRUE(r.reached);
  EXPECT_EQ(r.most, maxInFlight);
  EXPECT_EQ(r.asked.size(), 45u);
  ASSERT_EQ(words.size(), 45u);
  for (int i = 0; i < 45; i++) {
    EXPECT_EQ(words[domains[i]], i % 2 ? "implicit_mx" : "mx") << domains[i];
  }
  ASSERT_EQ(done.size(), 45u);
  // The counts must arrive in order, 1 to 45, with none skipped or repeated.
  for (size_t i = 0; i < done.size(); i++) EXPECT_EQ(done[i], i + 1);
}

TEST(LookupDomains, WithoutThreadsEveryLookupIsMadeOnTheCallingThread) {
  // Answers every domain with one MX and notes the threads that asked.
  struct notingResolver : resolver {
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::pair<std::vector<std::string>, dnsError> lookupHost(deadline, const std::string&) override { return {}; }
    std::pair<std::vector<mxRecord>, dnsError> lookupMX(deadline, const std::string& domain) override {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      return {{{"mx." + domain, 10}}, {}};
    }
  } r;
  std::vector<std::string> domains;
  for (int i = 0; i < 30; i++) domains.push_back("d" + std::to_string(i) + ".test");
  auto words = lookupDomains(r, domains, {}, lookupTimeout, noThread);
  ASSERT_EQ(words.size(), domains.size());
  for (const auto& d : domains) EXPECT_EQ(words[d], "mx") << d;
  // The 30 lookups collapse to one id in the set; a lookup from any other thread would add a
  // second.
  EXPECT_EQ(r.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(LookupDomains, EmptyListMakesNoLookup) {
  gatedResolver r;
  bool called = false;
  EXPECT_TRUE(lookupDomains(r, {}, [&](size_t, size_t) { called = true; }).empty());
  EXPECT_TRUE(r.asked.empty());
  EXPECT_FALSE(called);
}

// Answers by domain: "mx", "nx" (no such name) or "fail" (server failure);
// records what was asked.
struct zoneResolver : resolver {
  // Filled before the lookups start and only read during them, so answer takes no lock; mu guards
  // asked alone. A name that is not here counts as "nx".
  std::unordered_map<std::string, std::string> zone;
  std::mutex mu;
  std::vector<std::string> asked;

  std::string answer(const std::string& name) const {
    auto a = zone.find(name);
    return a == zone.end() ? "nx" : a->second;
  }
  // Never gives an address, so without an MX a domain ends as "no_mail_host" for "nx" and
  // "temporary" for "fail".
  std::pair<std::vector<std::string>, dnsError> lookupHost(deadline, const std::string& host) override {
    return {{}, answer(host) == "fail" ? serverFailed : notFound};
  }
  std::pair<std::vector<mxRecord>, dnsError> lookupMX(deadline, const std::string& domain) override {
    {
      std::lock_guard lock(mu);
      asked.push_back(domain);
    }
    const std::string a = answer(domain);
    if (a == "mx") return {{{"mx." + domain, 10}}, {}};
    return {{}, a == "fail" ? serverFailed : notFound};
  }
};

TEST(LookupDomainsChecked, KnownMailDomainsMustHaveMail) {
  const std::string lie =
      "DNS answers cannot be trusted on this network: the resolver says that %s cannot receive mail, which is not "
      "true. Run again on another network or with another DNS resolver, or skip the DNS check with --no-dns";
  // In the hotmail.com row, a.test has no mail either, but it is not a known mail domain, so the
  // error names hotmail.com. In the "fail" row gmail.com comes back as "temporary", which is
  // accepted.
  struct {
    const char* name;
    std::unordered_map<std::string, std::string> zone;
    std::vector<std::string> domains;
    std::vector<std::string> asked;  // sorted
    std::string err;                 // the domain named, or empty
  } cases[] = {
      {"honest, provider in the list: nothing more asked",
       {{"gmail.com", "mx"}, {"shop.test", "nx"}},
       {"shop.test", "gmail.com"},
       {"gmail.com", "shop.test"},
       ""},
      {"honest, no provider: gmail.com asked alongside",
       {{"gmail.com", "mx"}},
       {"shop.test"},
       {"gmail.com", "shop.test"},
       ""},
      {"provider without mail", {{"yahoo.com", "mx"}}, {"a.test", "hotmail.com", "yahoo.com"}, {}, "hotmail.com"},
      {"nothing exists, no provider", {}, {"a.test", "b.test"}, {}, "gmail.com"},
      {"a failed lookup proves nothing", {{"gmail.com", "fail"}}, {"a.test"}, {}, ""},
      {"a list's own gmail.com is checked once", {}, {"gmail.com"}, {"gmail.com"}, "gmail.com"},
  };
  for (auto& c : cases) {
    zoneResolver r;
    r.zone = c.zone;
    auto words = lookupDomainsChecked(r, c.domains);
    if (!c.err.empty()) {
      ASSERT_FALSE(words) << c.name;
      EXPECT_EQ(words.error().text(), format(lie, {c.err})) << c.name;
      continue;
    }
    ASSERT_TRUE(words) << c.name << ": " << words.error().text();
    // The map holds the list's domains only.
    EXPECT_EQ(words->size(), c.domains.size()) << c.name;
    for (const auto& d : c.domains) EXPECT_TRUE(words->contains(d)) << c.name << " " << d;
    if (!c.asked.empty()) {
      // Worker threads ask in no fixed order, so the record is sorted before the comparison.
      std::sort(r.asked.begin(), r.asked.end());
      EXPECT_EQ(r.asked, c.asked) << c.name;
    }
  }
  // In this empty zone gmail.com has no mail, so asking for it would give an error instead of an
  // empty map.
  zoneResolver none;
  EXPECT_TRUE(lookupDomainsChecked(none, {})->empty());
  EXPECT_TRUE(none.asked.empty());
}

TEST(TerminalProgress, RewritesOneLineAndErasesIt) {
  std::ostringstream err;
  auto progress = terminalProgress(err, 0s);
  progress(9, 10);
  progress(10, 10);
  // "DNS: 9/10 domains" is 17 characters long, hence 17 spaces to blank it. The last call erases
  // the line without showing 10/10 first.
  EXPECT_EQ(err.str(), "\rDNS: 9/10 domains\r" + std::string(17, ' ') + "\r");

  // After a second: the rate since the start and the time left at that rate.
  std::ostringstream timed;
  // The clock lambda holds t by reference, so each change of t moves the time that the progress
  // line sees.
  auto t = std::chrono::steady_clock::time_point();
  auto withRate = terminalProgress(timed, 0s, [&] { return t; });
  t += 500ms;
  withRate(10, 1000);
  // Now 2 s after the start: 100 domains make 50/s, and the 900 left take 18 s.
  t += 1500ms;
  withRate(100, 1000);
  // At 4 s, 101 domains make 25.25/s, shown as 25; the 899 left take about 35.6 s, shown as 36.
  t = std::chrono::steady_clock::time_point() + 4s;
  withRate(101, 1000);
  EXPECT_EQ(timed.str(),
            "\rDNS: 10/1000 domains"
            "\rDNS: 100/1000 domains, 50/s, 18 s left"
            "\rDNS: 101/1000 domains, 25/s, 36 s left");
  std::ostringstream slowRun;
  // Back to zero before the new line is made, so its run starts there. After 10 s, 10 domains make
  // 1/s, and the 990 s left, 16.5 minutes, show as 17 min.
  t = std::chrono::steady_clock::time_point();
  auto slowLine = terminalProgress(slowRun, 0s, [&] { return t; });
  t += 10s;
  slowLine(10, 1000);
  EXPECT_EQ(slowRun.str(), "\rDNS: 10/1000 domains, 1/s, 17 min left");

  // A run that ends before the first update leaves nothing at all.
  std::ostringstream quick;
  auto slow = terminalProgress(quick, 1h);
  slow(1, 2);
  slow(2, 2);
  EXPECT_EQ(quick.str(), "");
}

}  // namespace
}  // namespace truvello
