#include "dns.h"

#include <ares.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "i18n.h"
#include "os.h"
#include "providers.h"

namespace truvello {
namespace {

using std::chrono::steady_clock;

struct channelDeleter {
  void operator()(ares_channel c) const { ares_destroy(c); }
};
using channelPtr = std::unique_ptr<std::remove_pointer_t<ares_channel>, channelDeleter>;

// c-ares retries with a doubled time-out each round (2 s, 4 s, 8 s for one
// server); our own clock ends a lookup at its deadline whatever c-ares does.
constexpr int firstTryMs = 2000;
constexpr int tries = 3;

void initLibrary() {
  startSockets();
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

dnsError failure(int status, const char* what, const std::string& name) {
  if (status == ARES_SUCCESS) return {};
  auto kind = (status == ARES_ENOTFOUND || status == ARES_ENODATA) ? dnsFailure::notFound : dnsFailure::other;
  return {kind, std::string(what) + " " + name + ": " + ares_strerror(status)};
}

dnsError deadlinePassed(const char* what, const std::string& name) {
  return {dnsFailure::other, std::string(what) + " " + name + ": deadline passed"};
}

// Runs the channel's queries until *done is set or the deadline passes; at
// the deadline every query of the channel is cancelled and false returned.
bool drive(ares_channel ch, const bool* done, deadline d) {
  while (!*done) {
    auto now = steady_clock::now();
    if (now >= d) {
      ares_cancel(ch);
      return false;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    socketWatch watches[ARES_GETSOCK_MAXNUM];
    size_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      const bool r = ARES_GETSOCK_READABLE(bits, i), w = ARES_GETSOCK_WRITABLE(bits, i);
      if (r || w) watches[n++] = {static_cast<uint64_t>(socks[i]), r, w};
    }
    auto leftUs = std::chrono::duration_cast<std::chrono::microseconds>(d - now).count();
    leftUs = std::min<long long>(leftUs, 3600LL * 1000000);
    timeval maxTv{};
    maxTv.tv_sec = static_cast<decltype(maxTv.tv_sec)>(leftUs / 1000000);
    maxTv.tv_usec = static_cast<decltype(maxTv.tv_usec)>(leftUs % 1000000);
    timeval tv{};
    timeval* wait = ares_timeout(ch, &maxTv, &tv);
    int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    int rc = waitForSockets(std::span(watches, n), ms);
    if (rc < 0) {
      ares_cancel(ch);
      return false;
    }
    if (rc == 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (size_t i = 0; i < n && !*done; i++) {
      const auto fd = static_cast<ares_socket_t>(watches[i].handle);
      if (watches[i].readable || watches[i].writable) {
        ares_process_fd(ch, watches[i].readable ? fd : ARES_SOCKET_BAD, watches[i].writable ? fd : ARES_SOCKET_BAD);
      }
    }
  }
  return true;
}

struct mxQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<mxRecord> records;
};

void onMX(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<mxQuery*>(arg);
  q->done = true;
  q->status = status;
  if (status != ARES_SUCCESS) return;
  ares_mx_reply* mx = nullptr;
  q->status = ares_parse_mx_reply(abuf, alen, &mx);
  for (auto* p = mx; p != nullptr; p = p->next) q->records.push_back({p->host ? p->host : "", p->priority});
  if (mx != nullptr) ares_free_data(mx);
}

struct hostQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

void onHost(void* arg, int status, int /*timeouts*/, ares_addrinfo* ai) {
  auto* q = static_cast<hostQuery*>(arg);
  q->done = true;
  q->status = status;
  if (ai == nullptr) return;
  for (auto* n = ai->nodes; n != nullptr; n = n->ai_next) {
    char buf[64] = {};  // the longest IPv6 text is 45 characters
    const void* src = nullptr;
    if (n->ai_family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
    if (n->ai_family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr;
    if (src != nullptr && ares_inet_ntop(n->ai_family, src, buf, sizeof buf) != nullptr) q->addrs.emplace_back(buf);
  }
  ares_freeaddrinfo(ai);
}

// The c-ares resolver. A channel serves one lookup at a time, because
// ares_cancel ends every query of a channel; idle channels are kept for the
// next lookup, so a run opens about as many channels as lookups run at once.
class caresResolver final : public resolver {
 public:
  explicit caresResolver(std::string servers) : servers_(std::move(servers)) { initLibrary(); }

  std::pair<std::vector<std::string>, dnsError> lookupHost(deadline d, const std::string& host) override {
    dnsError err;
    channelPtr ch = acquire(err);
    if (!ch) return {{}, err};
    hostQuery q;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = ARES_AI_NOSORT;  // the order is not used; sorting opens a socket per address
    ares_getaddrinfo(ch.get(), host.c_str(), nullptr, &hints, onHost, &q);
    bool finished = drive(ch.get(), &q.done, d);
    release(std::move(ch));
    if (!finished) return {{}, deadlinePassed("host", host)};
    if (!q.addrs.empty()) return {std::move(q.addrs), dnsError{}};
    if (q.status == ARES_SUCCESS) return {{}, {dnsFailure::notFound, "host " + host + ": no addresses"}};
    return {{}, failure(q.status, "host", host)};
  }

  std::pair<std::vector<mxRecord>, dnsError> lookupMX(deadline d, const std::string& domain) override {
    dnsError err;
    channelPtr ch = acquire(err);
    if (!ch) return {{}, err};
    mxQuery q;
    ares_query(ch.get(), domain.c_str(), 1 /* IN */, 15 /* MX */, onMX, &q);
    bool finished = drive(ch.get(), &q.done, d);
    release(std::move(ch));
    if (!finished) return {{}, deadlinePassed("MX", domain)};
    // An answer without MX records (a CNAME alone, say) is no MX at all.
    if (q.status == ARES_SUCCESS && q.records.empty())
      return {{}, {dnsFailure::notFound, "MX " + domain + ": no MX records"}};
    return {std::move(q.records), failure(q.status, "MX", domain)};
  }

 private:
  // An idle channel or a new one; nullptr with err set when none can be made.
  channelPtr acquire(dnsError& err) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        channelPtr ch = std::move(idle_.back());
        idle_.pop_back();
        return ch;
      }
    }
    ares_options o{};
    o.flags = ARES_FLAG_STAYOPEN;
    o.timeout = firstTryMs;
    o.tries = tries;
    char lookups[] = "fb";  // the hosts file, then DNS
    o.lookups = lookups;
    // No search list: a domain is asked as it is, never with the local
    // domain appended, which could lend it another name's addresses.
    o.domains = nullptr;
    o.ndomains = 0;
    ares_channel raw = nullptr;
    int status = ares_init_options(
        &raw, &o, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS);
    if (status != ARES_SUCCESS) {
      err = {dnsFailure::other, std::string("dns: ") + ares_strerror(status)};
      return nullptr;
    }
    channelPtr ch(raw);
    if (!servers_.empty()) {
      status = ares_set_servers_ports_csv(ch.get(), servers_.c_str());
      if (status != ARES_SUCCESS) {
        err = {dnsFailure::other, "dns servers " + servers_ + ": " + ares_strerror(status)};
        return nullptr;
      }
    }
    return ch;
  }

  void release(channelPtr ch) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(ch));
  }

  std::string servers_;
  std::mutex mu_;
  std::vector<channelPtr> idle_;
};

// One line on err that rewrites itself, at most a few times a second, and is
// erased when the last domain has ended. Calls must not overlap.
class progressLine {
 public:
  progressLine(std::ostream& err, std::chrono::nanoseconds interval, progressClock clock)
      : err_(err), interval_(interval), clock_(std::move(clock)), start_(clock_()), last_(start_) {}

  void operator()(size_t done, size_t total) {
    if (done >= total) {
      if (width_ > 0) err_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
      width_ = 0;
      return;
    }
    auto now = clock_();
    if (now - last_ < interval_) return;
    last_ = now;
    std::string line = "DNS: " + std::to_string(done) + "/" + std::to_string(total) + " domains";
    // The rate is the average since the start: a second of lookups, at
    // least, before it says anything.
    const std::chrono::duration<double> ran = now - start_;
    if (ran >= std::chrono::seconds(1) && done > 0) {
      const double rate = static_cast<double>(done) / ran.count();
      const auto left = static_cast<long long>(std::ceil(static_cast<double>(total - done) / rate));
      line += ", " + std::to_string(std::llround(rate)) + "/s, " +
              (left < 120 ? std::to_string(left) + " s" : std::to_string((left + 59) / 60) + " min") + " left";
    }
    width_ = std::max(width_, line.size());
    line.resize(width_, ' ');
    err_ << '\r' << line << std::flush;
  }

 private:
  std::ostream& err_;
  std::chrono::nanoseconds interval_;
  progressClock clock_;
  steady_clock::time_point start_, last_;
  size_t width_ = 0;
};

}  // namespace

std::shared_ptr<resolver> systemResolver() { return std::make_shared<caresResolver>(""); }

std::shared_ptr<resolver> systemResolver(const std::string& servers) {
  return std::make_shared<caresResolver>(servers);
}

lookupProgress terminalProgress(std::ostream& err, std::chrono::nanoseconds interval, progressClock clock) {
  auto line = std::make_shared<progressLine>(err, interval, std::move(clock));
  return [line](size_t done, size_t total) { (*line)(done, total); };
}

std::string lookupDomain(resolver& r, const std::string& domain, std::chrono::nanoseconds timeout) {
  deadline d = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(timeout);
  auto [mx, mxErr] = r.lookupMX(d, domain);
  if (!mx.empty()) {
    // A null MX is a single record; among several, a "." host is just a bad record.
    if (mx.size() == 1 && (mx[0].host.empty() || mx[0].host == ".")) return "null_mx";
    return "mx";
  }
  if (mxErr.kind == dnsFailure::other) return "temporary";
  auto [addrs, hostErr] = r.lookupHost(d, domain);
  if (!addrs.empty()) return "implicit_mx";
  if (hostErr.kind == dnsFailure::other) return "temporary";
  return "no_mail_host";
}

std::unordered_map<std::string, std::string> lookupDomains(resolver& r, const std::vector<std::string>& domains,
                                                           const lookupProgress& progress,
                                                           std::chrono::nanoseconds timeout, threadStart start) {
  std::vector<const std::string*> todo;
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& d : domains) {
      if (seen.insert(d).second) todo.push_back(&d);
    }
  }
  std::unordered_map<std::string, std::string> words;
  if (todo.empty()) return words;

  std::mutex mu;  // guards words, done and the progress calls
  size_t done = 0;
  std::atomic<size_t> next{0};
  std::exception_ptr failure;  // the first worker's, under mu; the others then stop
  auto work = [&] {
    try {
      for (size_t i = next++; i < todo.size(); i = next++) {
        std::string word = lookupDomain(r, *todo[i], timeout);
        std::lock_guard lock(mu);
        words[*todo[i]] = std::move(word);
        done++;
        if (progress) progress(done, todo.size());
      }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
      next = todo.size();
    }
  };

  // Each worker holds at most one lookup, so at most maxInFlight run at once.
  size_t want = std::min(todo.size(), maxInFlight);
  // Without more threads to be had, the ones already running share the work.
  std::vector<std::thread> workers;
  workers.reserve(want);
  while (workers.size() < want) {
    std::thread t = start(work);
    if (!t.joinable()) break;
    workers.push_back(std::move(t));
  }
  if (workers.empty()) work();
  for (auto& t : workers) t.join();
  if (failure) std::rethrow_exception(failure);
  return words;
}

Result<std::unordered_map<std::string, std::string>> lookupDomainsChecked(resolver& r,
                                                                          const std::vector<std::string>& domains,
                                                                          const lookupProgress& progress,
                                                                          std::chrono::nanoseconds timeout,
                                                                          threadStart start) {
  if (domains.empty()) return std::unordered_map<std::string, std::string>{};
  const bool listHasKnown = std::any_of(domains.begin(), domains.end(), knownMailDomain);
  // Looked up together with the list's domains, so that it costs no extra
  // round trip.
  std::vector<std::string> withKnown;
  if (!listHasKnown) {
    withKnown = domains;
    withKnown.emplace_back(wellKnownMailDomain);
  }
  auto words = lookupDomains(r, listHasKnown ? domains : withKnown, progress, timeout, start);
  const auto lies = [&](const std::string& d) {
    auto w = words.find(d);
    return knownMailDomain(d) && w != words.end() && (w->second == "no_mail_host" || w->second == "null_mx");
  };
  const std::vector<std::string>& asked = listHasKnown ? domains : withKnown;
  if (auto bad = std::find_if(asked.begin(), asked.end(), lies); bad != asked.end()) {
    return fail(messageError("dns_untrusted", {*bad}));
  }
  if (!listHasKnown) words.erase(std::string(wellKnownMailDomain));
  return words;
}

}  // namespace truvello
