#include "dns.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

namespace truvello {
namespace {

using namespace std::chrono_literals;

const dnsError notFound{dnsFailure::notFound, "no such name"};
const dnsError timedOut{dnsFailure::other, "deadline passed"};
const dnsError serverFailed{dnsFailure::other, "server failure"};

// Answers every domain from a script and records the calls.
struct scriptedResolver : resolver {
  std::vector<mxRecord> mx;
  dnsError mxErr;
  std::vector<std::string> addrs;
  dnsError hostErr;
  int hostCalls = 0;
  std::vector<deadline> deadlines;

  std::pair<std::vector<std::string>, dnsError> LookupHost(deadline d, const std::string&) override {
    hostCalls++;
    deadlines.push_back(d);
    return {addrs, hostErr};
  }
  std::pair<std::vector<mxRecord>, dnsError> LookupMX(deadline d, const std::string&) override {
    deadlines.push_back(d);
    return {mx, mxErr};
  }
};

TEST(LookupDomain, Words) {
  struct {
    const char* name;
    std::vector<mxRecord> mx;
    dnsError mxErr;
    std::vector<std::string> addrs;
    dnsError hostErr;
    std::string want;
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
    scriptedResolver r;
    r.mx = c.mx;
    r.mxErr = c.mxErr;
    r.addrs = c.addrs;
    r.hostErr = c.hostErr;
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(lookupDomain(r, "a.test", 3s), c.want) << c.name;
    EXPECT_EQ(r.hostCalls, c.hostCalls) << c.name;
    // One deadline, timeout from the start, serves both lookups.
    for (auto d : r.deadlines) {
      EXPECT_EQ(d, r.deadlines[0]) << c.name;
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
  size_t total = 0;
  size_t started = 0;
  size_t inFlight = 0;
  size_t most = 0;
  bool reached = false;
  std::vector<std::string> asked;

  std::pair<std::vector<std::string>, dnsError> LookupHost(deadline, const std::string&) override {
    return {{"192.0.2.1"}, {}};
  }
  std::pair<std::vector<mxRecord>, dnsError> LookupMX(deadline, const std::string& domain) override {
    std::unique_lock lock(mu);
    asked.push_back(domain);
    started++;
    inFlight++;
    most = std::max(most, inFlight);
    if (inFlight == maxInFlight) reached = true;
    cv.notify_all();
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
  for (int i = 0; i < 45; i++) domains.push_back((i % 2 ? "n" : "m") + std::to_string(i) + ".test");
  domains.push_back("m0.test");  // a repeat is looked up once
  r.total = 45;
  std::vector<size_t> done;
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
  for (size_t i = 0; i < done.size(); i++) EXPECT_EQ(done[i], i + 1);
}

TEST(LookupDomains, EmptyListMakesNoLookup) {
  gatedResolver r;
  bool called = false;
  EXPECT_TRUE(lookupDomains(r, {}, [&](size_t, size_t) { called = true; }).empty());
  EXPECT_TRUE(r.asked.empty());
  EXPECT_FALSE(called);
}

TEST(TerminalProgress, RewritesOneLineAndErasesIt) {
  std::ostringstream err;
  auto progress = terminalProgress(err, 0s);
  progress(9, 10);
  progress(10, 10);
  EXPECT_EQ(err.str(), "\rDNS: 9/10 domains\r" + std::string(17, ' ') + "\r");

  // A run that ends before the first update leaves nothing at all.
  std::ostringstream quick;
  auto slow = terminalProgress(quick, 1h);
  slow(1, 2);
  slow(2, 2);
  EXPECT_EQ(quick.str(), "");
}

}  // namespace
}  // namespace truvello
