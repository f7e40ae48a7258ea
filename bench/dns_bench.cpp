// Looks up distinct domains with lookupDomains and the real resolver, and
// prints domains per second and the CPU time this process spent. Run inside
// the namespace of tests/dns/run-in-netns.sh, whose unbound answers every
// name under bench-mx.test (an MX record) and bench-a.test (an address only).
//
//   dns_bench_driver [DOMAINS] [RUNS]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dns.h"

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct runResult {
  double wall, cpu;
};

// Half the domains have an MX record; the other half need the host lookup too.
runResult lookUp(truvello::resolver& r, int run, int n) {
  std::vector<std::string> domains;
  for (int i = 0; i < n; i++) {
    domains.push_back("r" + std::to_string(run) + "d" + std::to_string(i) +
                      (i % 2 ? ".bench-a.test" : ".bench-mx.test"));
  }
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  auto words = truvello::lookupDomains(r, domains);
  auto t1 = std::chrono::steady_clock::now();
  double cpu1 = cpuSeconds();
  for (int i = 0; i < n; i++) {
    const char* want = i % 2 ? "implicit_mx" : "mx";
    if (words[domains[i]] != want) {
      std::fprintf(stderr, "dns_bench: %s gave %s, want %s\n", domains[i].c_str(), words[domains[i]].c_str(), want);
      std::exit(1);
    }
  }
  return {std::chrono::duration<double>(t1 - t0).count(), cpu1 - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  auto r = truvello::systemResolver();
  lookUp(*r, 0, 1000);  // warm-up: threads, channels, unbound's first answers
  std::vector<runResult> results;
  for (int i = 1; i <= runs; i++) results.push_back(lookUp(*r, i, n));
  std::sort(results.begin(), results.end(), [](auto a, auto b) { return a.wall < b.wall; });
  auto m = results[results.size() / 2];
  std::printf(
      "%d distinct domains, %zu in flight, median of %d runs: %.0f domains/s, wall %.3f s, CPU %.3f s (%.0f%% of one "
      "core, %.1f us per domain)\n",
      n, truvello::maxInFlight, runs, n / m.wall, m.wall, m.cpu, 100 * m.cpu / m.wall, 1e6 * m.cpu / n);
  std::printf(
      "| DNS stage: %d distinct domains, lookupDomains against unbound on loopback (%.0f domains/s) | %.0f ms | %.0f "
      "ms | | | >= 5,000 domains/s |\n",
      n, n / m.wall, 1000 * m.wall, 1000 * m.cpu);
  return 0;
}
