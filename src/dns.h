#pragma once
// DNS mail-host checks: the resolver interface, the system resolver on
// c-ares, and the per-domain lookups.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "threads.h"

namespace truvello {

using deadline = std::chrono::steady_clock::time_point;

struct mxRecord {
  std::string host;
  uint16_t pref = 0;
};

// How a lookup failed: a not-found error (no such name, or no records of the
// type) is told apart from every other failure.
enum class dnsFailure { none, notFound, other };
struct dnsError {
  dnsFailure kind = dnsFailure::none;
  std::string text;
};

// DNS lookups under a deadline; safe for concurrent use. A lookup still
// running at the deadline ends with a failure that is not notFound.
class resolver {
 public:
  virtual ~resolver() = default;
  virtual std::pair<std::vector<std::string>, dnsError> lookupHost(deadline d, const std::string& host) = 0;
  virtual std::pair<std::vector<mxRecord>, dnsError> lookupMX(deadline d, const std::string& domain) = 0;
};

// The operating system's resolver configuration (resolv.conf, hosts file).
std::shared_ptr<resolver> systemResolver();

// The same, but asking only the given servers, a comma-separated list such
// as "127.0.0.1:5353,[::1]:53"; a bad list makes every lookup fail with an
// error that is not notFound.
std::shared_ptr<resolver> systemResolver(const std::string& servers);

inline constexpr std::chrono::nanoseconds lookupTimeout = std::chrono::seconds(8);

// One of "mx", "null_mx", "implicit_mx", "no_mail_host", "temporary"; one
// deadline, timeout from now, covers the MX and the host lookup together.
std::string lookupDomain(resolver& r, const std::string& domain, std::chrono::nanoseconds timeout = lookupTimeout);

// Called after each domain ends, with the number done and the total.
using lookupProgress = std::function<void(size_t done, size_t total)>;

using progressClock = std::function<std::chrono::steady_clock::time_point()>;

// A progress callback for a terminal: one line on err that rewrites itself
// ("\r" and the count; after a second, the rate and the time left) at most
// once per interval, and is erased when the last domain has ended.
lookupProgress terminalProgress(std::ostream& err, std::chrono::nanoseconds interval = std::chrono::milliseconds(200),
                                progressClock clock = std::chrono::steady_clock::now);

// How many domains lookupDomains looks up at once, at most.
inline constexpr size_t maxInFlight = 20;

// Looks every domain up, at most 20 at a time on threads from start (all on
// the calling thread when it gives none), each distinct domain once; returns
// when all have ended. progress is called after each domain, never
// by two threads at once. What a lookup throws (std::bad_alloc) comes out
// here once every worker has stopped.
std::unordered_map<std::string, std::string> lookupDomains(resolver& r, const std::vector<std::string>& domains,
                                                           const lookupProgress& progress = {},
                                                           std::chrono::nanoseconds timeout = lookupTimeout,
                                                           threadStart start = systemThread);

// lookupDomains, with its answers checked first: every domain known to
// receive mail (knownMailDomain) among domains, or wellKnownMailDomain
// looked up alongside them when there is none, must not come back as a
// domain without mail ("null_mx", "no_mail_host"); a lookup that failed
// proves nothing either way. The map holds the given domains only; none is
// asked for an empty list. Errors: "DNS answers cannot be trusted on this
// network: ..." naming the first such domain in list order.
Result<std::unordered_map<std::string, std::string>> lookupDomainsChecked(
    resolver& r, const std::vector<std::string>& domains, const lookupProgress& progress = {},
    std::chrono::nanoseconds timeout = lookupTimeout, threadStart start = systemThread);

}  // namespace truvello
